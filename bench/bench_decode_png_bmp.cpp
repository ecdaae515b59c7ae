// Decoding PNG and BMP from memory to RGBA: the fast decoders on each
// instruction set, stb_image (the library's decode with the fast decoders
// off) and libpng's simplified API as the peer. The files are made in
// memory from the 12-megapixel photograph: an RGB PNG written by libpng at
// its default settings (adaptive filters, zlib level 6), and a 24-bit and a
// 32-bit bottom-up BMP. The logo in images/ is read as it is.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bmp/decoder.h"
#include "codec.h"
#include "simd/cpu.h"
#include "png/decoder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the PNG in memory and aborts if libpng fails, since the benchmarks that use it would have
// no input.
Bytes photo_png() {
    const vantri::Image& image = vb::photo();
    Bytes rgb(static_cast<size_t>(image.width) * image.height * 3);
    // Drops the alpha byte of each pixel: for i = 1, bytes 4 to 6 of the RGBA source go to bytes 3
    // to 5 of rgb.
    for (size_t i = 0; i < rgb.size() / 3; ++i) memcpy(&rgb[3 * i], image.pixels + 4 * i, 3);
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed, which the second call then uses as
    // the buffer's capacity. A row stride of 0 means tightly packed rows.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr)) abort();
    Bytes file(size);
    if (!png_image_write_to_memory(&png, file.data(), &size, 0, rgb.data(), 0, nullptr)) abort();
    // The second call sets size to the bytes really written, so anything beyond them is cut off.
    file.resize(size);
    return file;
}

// Expects bits to be 24 or 32; the pixel step and the row size both rely on whole bytes per pixel.
Bytes photo_bmp(int bits) {
    const vantri::Image& image = vb::photo();
    // BMP rows are padded to a multiple of 4 bytes. A 24-bit row 5 pixels wide has 15 bytes: 15 +
    // 3 = 18, and clearing the two low bits gives 16.
    const size_t stride = (static_cast<size_t>(image.width) * bits / 8 + 3) & ~size_t{3};
    const uint32_t pixels = static_cast<uint32_t>(stride * image.height);
    // The headers take 14 + 40 = 54 bytes. Filling with zeros also supplies the row padding and
    // the header fields not set below, among them compression, where 0 means uncompressed.
    Bytes file(54 + pixels, 0);
    auto le32 = [&](size_t at, uint32_t v) {
        // Low byte first, as BMP stores its numbers: 54 becomes 54, 0, 0, 0.
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(v >> 8 * i);
    };
    file[0] = 'B';
    file[1] = 'M';
    le32(2, 54 + pixels);
    le32(10, 54);
    le32(14, 40);
    le32(18, static_cast<uint32_t>(image.width));
    // A positive height declares the rows bottom-up, which the copy loop must match.
    le32(22, static_cast<uint32_t>(image.height));
    // Planes and bits per pixel are 16-bit fields; their high bytes stay zero.
    file[26] = 1;
    file[28] = static_cast<unsigned char>(bits);
    le32(34, pixels);
    for (int y = 0; y < image.height; ++y) {
        // Row 0 of the file is the last row of the image.
        const unsigned char* in = image.pixels + static_cast<size_t>(image.height - 1 - y) * image.width * 4;
        unsigned char* out = &file[54 + y * stride];
        for (int x = 0; x < image.width; ++x, in += 4, out += bits / 8) {
            // BMP stores blue, green, red, so the first and third bytes change places.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            if (bits == 32) out[3] = in[3];
        }
    }
    return file;
}

Bytes read_file(const std::string& path) {
    const std::string bytes = vb::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

// The first call builds all four files, whichever is asked for. BM_decode calls this before its
// timing starts, so that cost stays out of the results.
const Bytes& file_of(int which) {
    static const Bytes png = photo_png();
    static const Bytes bmp24 = photo_bmp(24);
    static const Bytes bmp32 = photo_bmp(32);
    static const Bytes logo = read_file(std::string(VANTRI_BENCH_IMAGES) + "/logo_alpha_500x500.png");
    switch (which) {
        case 0: return png;
        case 1: return bmp24;
        case 2: return bmp32;
        default: return logo;
    }
}

enum Decoder { fast_portable, fast_avx2, stb, libpng };

// Returns a buffer that the caller must free, or null if the decoder refuses the file.
unsigned char* decode(Decoder decoder, const Bytes& file, int* width, int* height) {
    const int length = static_cast<int>(file.size());
    vantri::Handover why = vantri::Handover::taken;
    switch (decoder) {
        case fast_portable:
        case fast_avx2: {
            // PNG is tried first, so a BMP's time includes the refused PNG attempt. There is no
            // fallback to stb_image: a file that neither fast decoder takes gives null and not a
            // slower result under the wrong name.
            unsigned char* p = vantri::fast_png(file.data(), length, width, height, &why);
            if (!p) p = vantri::fast_bmp(file.data(), length, width, height, &why);
            return p;
        }
        case stb: {
            // Switched off around this one call and back on before returning, so other decoders
            // are unaffected.
            vantri::testing::enable_fast_png_bmp(false);
            unsigned char* p = vantri::decode_rgba(file.data(), length, width, height);
            vantri::testing::enable_fast_png_bmp(true);
            return p;
        }
        case libpng: {
            png_image png;
            memset(&png, 0, sizeof png);
            png.version = PNG_IMAGE_VERSION;
            if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) return nullptr;
            // Must follow the begin call, which fills in the file's own format, and precede
            // PNG_IMAGE_SIZE, which computes the buffer size from this field.
            png.format = PNG_FORMAT_RGBA;
            auto* p = static_cast<unsigned char*>(malloc(PNG_IMAGE_SIZE(png)));
            if (!p || !png_image_finish_read(&png, nullptr, p, 0, nullptr)) {
                free(p);
                // If malloc failed, the finish call never ran, so the read state still has to be
                // released here.
                png_image_free(&png);
                return nullptr;
            }
            *width = static_cast<int>(png.width);
            *height = static_cast<int>(png.height);
            return p;
        }
    }
    return nullptr;
}

void BM_decode(benchmark::State& state, int which, Decoder decoder) {
    const Bytes& file = file_of(which);
    if (file.empty()) {
        state.SkipWithError("file missing");
        return;
    }
    if (decoder == fast_avx2 && !vantri::testing::force_isa(vantri::Isa::avx2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    // stb and libpng force no instruction set.
    if (decoder == fast_portable) vantri::testing::force_isa(vantri::Isa::portable);
    int width = 0, height = 0;
    // One untimed call first, which also checks that the decoder takes the file.
    unsigned char* first = decode(decoder, file, &width, &height);
    if (!first) state.SkipWithError("the decoder does not take the file");
    free(first);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        unsigned char* pixels = decode(decoder, file, &width, &height);
        // The clock stops before the free, so ms/MP leaves freeing out, while the benchmark's own
        // time column includes it.
        seconds += vb::seconds_since(start);
        free(pixels);
    }
    // Undone here so that the forced instruction set does not carry over to the next benchmark.
    vantri::testing::clear_forced_isa();
    vb::report_ms_per_mp(state, seconds, static_cast<double>(width) * height);
}

// The which argument is the index that file_of takes.
#define VANTRI_DECODE_BENCH(name, which, decoder) \
    BENCHMARK_CAPTURE(BM_decode, name, which, decoder)->Unit(benchmark::kMillisecond)->UseRealTime()

VANTRI_DECODE_BENCH(png_photo_fast_portable, 0, fast_portable);
VANTRI_DECODE_BENCH(png_photo_fast_avx2, 0, fast_avx2);
VANTRI_DECODE_BENCH(png_photo_stb, 0, stb);
VANTRI_DECODE_BENCH(png_photo_libpng, 0, libpng);
VANTRI_DECODE_BENCH(png_logo_fast_portable, 3, fast_portable);
VANTRI_DECODE_BENCH(png_logo_fast_avx2, 3, fast_avx2);
VANTRI_DECODE_BENCH(png_logo_stb, 3, stb);
VANTRI_DECODE_BENCH(png_logo_libpng, 3, libpng);
// The BMP runs have no libpng entry, as libpng reads only PNG.
VANTRI_DECODE_BENCH(bmp24_photo_fast_portable, 1, fast_portable);
VANTRI_DECODE_BENCH(bmp24_photo_fast_avx2, 1, fast_avx2);
VANTRI_DECODE_BENCH(bmp24_photo_stb, 1, stb);
VANTRI_DECODE_BENCH(bmp32_photo_fast_portable, 2, fast_portable);
VANTRI_DECODE_BENCH(bmp32_photo_fast_avx2, 2, fast_avx2);
VANTRI_DECODE_BENCH(bmp32_photo_stb, 2, stb);

}  // namespace
