// Fuzz target: the BMP and PNG writers on pictures of any small size and any
// content, on the instruction set the first byte picks (unless
// VANTRI_FORCE_ISA names one). The BMP file must be stb_image_write's byte
// for byte; the PNG file must decode (with the library's decoder, stb_image)
// to the same pixels. The first byte's second bit makes every alpha 255, so
// that the PNG writer's RGB path, which random bytes would seldom reach, is
// fuzzed as often as its RGBA one. Bytes 1-3 give the size (up to 1024
// pixels wide, 64 rows, 2^14 pixels in all), the rest is the picture,
// repeated to fill it.
//
// Built with -fsanitize=fuzzer this is a libFuzzer target; linked with
// replay_main.cpp instead it replays files of inputs, so the regression
// corpus runs in the ordinary test suite.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "simd/cpu.h"
#include "fuzz_support.h"
#include "reference/stb_writer.h"

namespace {

constexpr size_t header_bytes = 4;
constexpr int max_pixels = 1 << 14;

[[noreturn]] void fail(const char* what, int width, int height) {
    fprintf(stderr, "fuzz_write_bmp_png: %dx%d: %s\n", width, height, what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < header_bytes) return 0;
    static Scratch scratch;
    static const std::string out = scratch.path("out");
    const char* path = out.c_str();

    vantri::Isa isa = (data[0] & 1) != 0 && vantri::cpu_has_avx2() ? vantri::Isa::avx2
                                                                  : vantri::Isa::portable;
    vantri::testing::isa_from_environment(&isa);  // a path it names wins
    vantri::testing::force_isa(isa);
    const int width = (data[1] | (data[2] & 3) << 8) + 1;
    int height = data[3] % 64 + 1;
    if (width * height > max_pixels) height = max_pixels / width;

    std::vector<unsigned char> rgba(static_cast<size_t>(width) * height * 4, 0);
    const uint8_t* body = data + header_bytes;
    const size_t body_size = size - header_bytes;
    for (size_t i = 0; body_size > 0 && i < rgba.size(); ++i) rgba[i] = body[i % body_size];
    if ((data[0] & 2) != 0)
        for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;

    if (!vantri::write_image(vantri::Container::bmp, path, width, height, rgba.data()))
        fail("BMP writer failed", width, height);
    if (read_file(path) != ref::stb_bmp(width, height, rgba.data()))
        fail("BMP differs from stb_image_write's", width, height);

    if (!vantri::write_image(vantri::Container::png, path, width, height, rgba.data()))
        fail("PNG writer failed", width, height);
    const std::string png = read_file(path);
    int w = 0, h = 0;
    unsigned char* back = vantri::decode_rgba(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h);
    if (!back) fail("PNG does not decode", width, height);
    const bool same = w == width && h == height && memcmp(back, rgba.data(), rgba.size()) == 0;
    free(back);
    if (!same) fail("PNG decodes to other pixels", width, height);

    vantri::testing::clear_forced_isa();
    return 0;
}
