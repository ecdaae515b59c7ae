// Fuzz target: the JPEG writer against stb_image_write, the reference it
// must match byte for byte, on pictures of any size up to 80 x 40 on each
// instruction-set path (the one VANTRI_FORCE_ISA names, if it names one). The first two bytes give the size, the third how the
// rest becomes pixels: tiled as they are (noise: large coefficients, many
// bytes to stuff), one byte per 4 x 4 square (smooth blocks, long runs of
// zeros), or a flat picture with a few pixels set (isolated terms, runs of
// 16 zeros and more).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simd/cpu.h"
#include "fuzz_support.h"
#include "reference/stb_writer.h"
#include "jpeg/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int width = data[0] % 80 + 1;
    const int height = data[1] % 40 + 1;
    const int mode = data[2] % 3;
    const uint8_t* content = data + 3;
    const size_t content_size = size - 3;
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    auto* rgba = static_cast<unsigned char*>(malloc(bytes));
    if (!rgba) abort();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* pixel = rgba + (static_cast<size_t>(y) * width + x) * 4;
            const size_t i = static_cast<size_t>(y) * width + x;
            for (int c = 0; c < 4; ++c) {
                switch (mode) {
                    case 0: pixel[c] = content[(4 * i + c) % content_size]; break;
                    case 1: {
                        const size_t square = static_cast<size_t>(y / 4) * ((width + 3) / 4) + x / 4;
                        pixel[c] = static_cast<unsigned char>(content[square % content_size] * (c + 1));
                        break;
                    }
                    default: pixel[c] = static_cast<unsigned char>(content[0] + 40 * c); break;
                }
            }
        }
    }
    if (mode == 2) {
        // Each further pair of bytes sets one pixel: its position, its level.
        for (size_t k = 1; k + 1 < content_size; k += 2) {
            const size_t i = (content[k] * 131u) % (static_cast<size_t>(width) * height);
            memset(rgba + 4 * i, content[k + 1], 3);
        }
    }

    const std::string expected = ref::stb_jpg(width, height, rgba);
    for (vantri::Isa isa : {vantri::Isa::portable, vantri::Isa::avx2}) {
        if (!fuzz_isa(isa) || !vantri::testing::force_isa(isa)) continue;  // no AVX2 here
        size_t length = 0;
        unsigned char* file = vantri::encode_jpeg(width, height, rgba, &length);
        if (!file) abort();
        if (length != expected.size() || memcmp(file, expected.data(), length) != 0) {
            fprintf(stderr, "fuzz_write_jpeg: %d x %d, %s path: %zu bytes, stb %zu\n", width, height,
                    isa == vantri::Isa::avx2 ? "AVX2" : "portable", length, expected.size());
            abort();
        }
        free(file);
    }
    vantri::testing::clear_forced_isa();
    free(rgba);
    return 0;
}
