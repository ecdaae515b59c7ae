// The same whole calls made with the libraries the big image toolkits are
// built on, in the same run as vantri's own (bench_whole_call.cpp): file in,
// RGBA in memory, file out, single thread. JPEG goes through libjpeg-turbo at
// quality 92 with 4:4:4 sampling (what vantri writes), PNG through libpng at
// compression level 1, with its default (adaptive) row filters and, as
// "fast", with the "up" filter on every row and zlib's run-length strategy,
// which on photographs is about 1.8 times faster. They are the yardstick
// for vantri's codecs, never a part of the library.
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

namespace {

using vantri::Container;

bool read_whole(const std::string& path, std::string* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    bytes->clear();
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    return fclose(file) == 0;
}

bool write_whole(const std::string& path, const void* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

// RGBA pixels of a JPEG or PNG file; width and height through the pointers.
unsigned char* peer_decode(Container format, const std::string& bytes, int* width, int* height) {
    if (format == Container::jpeg) {
        tjhandle tj = tjInitDecompress();
        int subsampling = 0, colourspace = 0;
        auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        unsigned char* pixels = nullptr;
        if (tjDecompressHeader3(tj, data, bytes.size(), width, height, &subsampling,
                                &colourspace) == 0) {
            pixels = static_cast<unsigned char*>(malloc(size_t(*width) * *height * 4));
            if (tjDecompress2(tj, data, bytes.size(), pixels, *width, 0, *height, TJPF_RGBA, 0)) {
                free(pixels);
                pixels = nullptr;
            }
        }
        tjDestroy(tj);
        return pixels;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return nullptr;
    image.format = PNG_FORMAT_RGBA;
    auto* pixels = static_cast<unsigned char*>(malloc(PNG_IMAGE_SIZE(image)));
    if (!png_image_finish_read(&image, nullptr, pixels, 0, nullptr)) {
        free(pixels);
        return nullptr;
    }
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return pixels;
}

bool peer_encode(Container format, bool fast_png, const std::string& path, int width, int height,
                 const unsigned char* pixels) {
    if (format == Container::jpeg) {
        tjhandle tj = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        const bool ok = tjCompress2(tj, pixels, width, 0, height, TJPF_RGBA, &jpeg, &size,
                                    TJSAMP_444, 92, 0) == 0 &&
                        write_whole(path, jpeg, size);
        tjFree(jpeg);
        tjDestroy(tj);
        return ok;
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 1);
    if (fast_png) {
        png_set_filter(png, 0, PNG_FILTER_UP);
        png_set_compression_strategy(png, Z_RLE);
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<unsigned char*>(pixels) + size_t(y) * width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return fclose(file) == 0;
}

const char* extension(Container format) { return format == Container::jpeg ? "jpg" : "png"; }

// A whole call without a filter, as a peer toolkit makes it.
void BM_peer_call(benchmark::State& state, Container from, Container to, bool fast_png) {
    const std::string in = vb::photo_file(from);
    const std::string out = vb::output_path(std::string("peer.") + extension(to));
    std::string bytes;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int width = 0, height = 0;
        unsigned char* pixels = nullptr;
        if (read_whole(in, &bytes)) pixels = peer_decode(from, bytes, &width, &height);
        if (!pixels || !peer_encode(to, fast_png, out, width, height, pixels)) state.SkipWithError("peer failed");
        free(pixels);
        seconds += vb::seconds_since(start);
    }
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK_CAPTURE(BM_peer_call, jpeg_to_jpeg, Container::jpeg, Container::jpeg, false)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_peer_call, jpeg_to_png, Container::jpeg, Container::png, false)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_peer_call, jpeg_to_png_fast, Container::jpeg, Container::png, true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_peer_call, png_to_png, Container::png, Container::png, false)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_peer_call, png_to_png_fast, Container::png, Container::png, true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
