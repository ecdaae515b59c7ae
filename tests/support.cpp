/*
 * Gives the tests pixel buffers, files on disk and control over which instruction set runs.
 * Pictures travel to disk through the library's encoders and come back through read_bytes and its
 * decoder, or go straight into a malloc'd Image and back for filter runs. Failed fixture writes
 * throw, while reading a picture reports failure by returning false. The forced instruction set is
 * state shared with the library's dispatcher, so the runners set it before each body and clear it
 * at the end.
 */
#include "support.h"

#include <vantri_io.h>

#include "simd/cpu.h"

#include <vantri.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <ftw.h>

namespace vt {

Picture::Picture(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4) {
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = a;
    }
}

void Picture::set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint8_t* p = at(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

Picture random_picture(int width, int height, uint32_t seed) {
    Picture picture(width, height);
    std::mt19937 rng(seed);
    // Takes the top 8 of the generator's 32 bits. The standard fixes the mt19937 sequence, so a
    // seed gives the same bytes on every platform.
    for (auto& byte : picture.rgba) byte = static_cast<uint8_t>(rng() >> 24);
    return picture;
}

vantri::Image to_image(const Picture& picture) {
    vantri::Image image{picture.width, picture.height, nullptr};
    const size_t bytes = picture.rgba.size();
    // malloc(0) may return null, which the next line would take for exhaustion, so an empty
    // picture asks for one byte.
    image.pixels = static_cast<unsigned char*>(malloc(bytes ? bytes : 1));
    if (!image.pixels) throw std::bad_alloc();
    if (bytes) memcpy(image.pixels, picture.rgba.data(), bytes);
    return image;
}

Picture from_image(const vantri::Image& image) {
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    const size_t bytes = static_cast<size_t>(image.width) * image.height * 4;
    // Copies the pixels; the Image keeps its buffer and the caller still has to free it, as
    // run_filter does.
    picture.rgba.assign(image.pixels, image.pixels + bytes);
    return picture;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantri-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buffer.data();
}

// Called by nftw for each entry; a non-zero result from remove ends the walk.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    chmod(path, 0700);
    return ::remove(path);
}

TempDir::~TempDir() {
    // Restore write permission first, so read-only fixtures can go too.
    chmod(dir_.c_str(), 0700);
    // FTW_DEPTH visits a directory after its contents, so it is empty when remove reaches it.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static void expect_written(int ok, const std::string& path) {
    if (!ok) throw std::runtime_error("cannot write fixture " + path);
}

void write_png(const std::string& path, const Picture& p) {
    expect_written(vantri::write_image(vantri::Container::png, path.c_str(), p.width, p.height,
                                  p.rgba.data()),
                   path);
}
void write_bmp(const std::string& path, const Picture& p) {
    expect_written(vantri::write_image(vantri::Container::bmp, path.c_str(), p.width, p.height,
                                  p.rgba.data()),
                   path);
}
void write_jpg(const std::string& path, const Picture& p) {
    expect_written(vantri::write_image(vantri::Container::jpeg, path.c_str(), p.width, p.height,
                                  p.rgba.data()),
                   path);
}

bool read_picture(const std::string& path, Picture* picture) {
    const std::string bytes = read_bytes(path);
    // A missing file also arrives here as an empty string, so both cases return false before the
    // decoder is called.
    if (bytes.empty()) return false;
    int w = 0, h = 0;
    unsigned char* pixels =
        vantri::decode_rgba(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), &w, &h);
    if (!pixels) return false;
    picture->width = w;
    picture->height = h;
    picture->rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
    free(pixels);
    return true;
}

std::string bmp24_header(int32_t width, int32_t height) {
    std::string h(54, '\0');
    auto put = [&h](size_t at, uint32_t value, int bytes) {
        // Stores the value low byte first, as BMP requires: a width of 300 (0x12C) becomes 2C 01
        // 00 00, and a height of -2 becomes FE FF FF FF.
        for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<char>(value >> (8 * i));
    };
    h[0] = 'B';
    h[1] = 'M';
    put(10, 54, 4);  // pixel data offset
    put(14, 40, 4);  // info header size
    put(18, static_cast<uint32_t>(width), 4);
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);   // planes
    put(28, 24, 2);  // bits per pixel
    return h;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// F_OK asks only for existence, so a file without read permission still counts.
bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string last_error() { return vantri_last_error(); }

namespace {
// AVX2 is skipped silently on a processor without it, so body may run twice, once or not at all.
void run_on_paths(bool portable, bool avx2, const std::function<void(const char* isa)>& body) {
    if (portable) {
        if (!vantri::testing::force_isa(vantri::Isa::portable)) throw std::logic_error("force_isa");
        body("portable");
    }
    if (avx2 && vantri::cpu_has_avx2()) {
        if (!vantri::testing::force_isa(vantri::Isa::avx2)) throw std::logic_error("force_isa");
        body("avx2");
    }
    vantri::testing::clear_forced_isa();
}
}  // namespace

void for_each_isa(const std::function<void(const char* isa)>& body) {
    // The suite runs once per path with VANTRI_FORCE_ISA set; each run then
    // takes its own path only, so the two together cover each path once.
    vantri::Isa chosen = vantri::Isa::portable;
    const bool one_path = vantri::testing::isa_from_environment(&chosen);
    // With no path named both arguments are true; with avx2 named they are false and true. The
    // initial value of chosen has no effect when one_path is false.
    run_on_paths(!one_path || chosen == vantri::Isa::portable,
                 !one_path || chosen == vantri::Isa::avx2, body);
}

void for_every_isa(const std::function<void(const char* isa)>& body) {
    run_on_paths(true, true, body);
}

::testing::AssertionResult probe_agrees(const void* bytes, size_t length, int width, int height) {
    int w = 0, h = 0, format = 0;
    // The format is fetched but not compared; only the size decides the result.
    if (!vantri_io_probe(bytes, length, &w, &h, &format))
        return ::testing::AssertionFailure() << "the probe fails: " << vantri_io_last_error();
    if (w != width || h != height)
        return ::testing::AssertionFailure()
               << "probed " << w << "x" << h << ", decoded " << width << "x" << height;
    return ::testing::AssertionSuccess();
}

}  // namespace vt
