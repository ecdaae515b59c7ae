// The BMP writer. The file is stb_image_write's 4-component BMP: a 14-byte
// file header, a 108-byte version 4 info header declaring 32 bits per pixel
// with bit-field masks (BI_BITFIELDS, alpha in the top byte), then the rows
// bottom to top, each pixel as B, G, R, A, with no padding (a row of 4-byte
// pixels is always a multiple of 4 bytes).
//
// The only work is swapping R and B in every pixel. Rows are swizzled into a
// buffer of a few hundred kilobytes, which stays in cache while it is filled
// and is handed to the output in one piece.
#include "bmp/writer.h"

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simd/cpu.h"
#include "internal.h"
#include "output.h"

namespace vantri {

namespace {

constexpr int header_bytes = 14 + 108;

// The arithmetic of one pixel, RGBA in memory order to BGRA: as a
// little-endian word 0xAABBGGRR becomes 0xAARRGGBB.
inline uint32_t bgra(uint32_t rgba) {
    return (rgba & 0xFF00FF00u) | (rgba >> 16 & 0xFFu) | (rgba & 0xFFu) << 16;
}

void put16(unsigned char* at, uint32_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The two headers, field by field as stb_image_write fills them: file size,
// two reserved words, the offset of the pixels; then the info header's size,
// the dimensions, one plane, 32 bits, BI_BITFIELDS (3), five zero fields
// (image size, resolutions, palette counts), the red, green, blue and alpha
// masks, and zero for the colour space, its end points and gamma.
void fill_header(unsigned char header[header_bytes], int width, int height) {
    memset(header, 0, header_bytes);
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, static_cast<uint32_t>(header_bytes) +
                          static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4u);
    put32(header + 10, header_bytes);
    put32(header + 14, 108);
    put32(header + 18, static_cast<uint32_t>(width));
    put32(header + 22, static_cast<uint32_t>(height));
    put16(header + 26, 1);
    put16(header + 28, 32);
    put32(header + 30, 3);
    put32(header + 54, 0x00FF0000u);
    put32(header + 58, 0x0000FF00u);
    put32(header + 62, 0x000000FFu);
    put32(header + 66, 0xFF000000u);
}

// ---- The schedule: n pixels from `from` to `to` ---------------------------

inline void swizzle_scalar(const unsigned char* from, unsigned char* to, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t pixel;
        memcpy(&pixel, from + 4 * i, 4);
        pixel = bgra(pixel);
        memcpy(to + 4 * i, &pixel, 4);
    }
}

// SSE2 has no byte shuffle: the same masks and shifts as bgra(), on four
// pixels at a time.
void swizzle_portable(const unsigned char* from, unsigned char* to, size_t n) {
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m128i low = _mm_set1_epi32(0xFF);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i));
        const __m128i swapped =
            _mm_or_si128(_mm_and_si128(v, keep),
                         _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                      _mm_slli_epi32(_mm_and_si128(v, low), 16)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * i), swapped);
    }
    swizzle_scalar(from + 4 * i, to + 4 * i, n - i);
}

VANTRI_TARGET_AVX2 void swizzle_avx2(const unsigned char* from, unsigned char* to, size_t n) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * i), _mm256_shuffle_epi8(a, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * i + 32),
                            _mm256_shuffle_epi8(b, order));
    }
    swizzle_scalar(from + 4 * i, to + 4 * i, n - i);
}

// Pixels per piece handed to the output: 256 KiB, the size of the output's
// own buffer, so that each piece goes to the file directly.
constexpr size_t piece_pixels = size_t{1} << 16;

}  // namespace

bool write_bmp(Output* out, int width, int height, const unsigned char* rgba) {
    unsigned char header[header_bytes];
    fill_header(header, width, height);
    if (!out->write(header, header_bytes)) return false;

    const size_t row_pixels = static_cast<size_t>(width);
    const size_t total = row_pixels * static_cast<size_t>(height);
    const size_t piece = total < piece_pixels ? total : piece_pixels;
    auto* buffer = static_cast<unsigned char*>(lib_malloc(piece * 4));
    if (!buffer) return false;
    const auto swizzle = for_active_isa(swizzle_portable, swizzle_avx2);

    // Pieces of the bottom-up pixel sequence: whole rows where they fit,
    // parts of a row where one is longer than a piece.
    size_t fill = 0;
    bool ok = true;
    for (int y = height - 1; y >= 0 && ok; --y) {
        const unsigned char* row = rgba + static_cast<size_t>(y) * row_pixels * 4;
        size_t done = 0;
        while (done < row_pixels) {
            size_t n = row_pixels - done;
            if (n > piece - fill) n = piece - fill;
            swizzle(row + done * 4, buffer + fill * 4, n);
            fill += n;
            done += n;
            if (fill == piece) {
                if (!out->write(buffer, fill * 4)) {
                    ok = false;
                    break;
                }
                fill = 0;
            }
        }
    }
    if (ok && fill > 0) ok = out->write(buffer, fill * 4);
    free(buffer);
    return ok;
}

void bgra_from_rgba(const unsigned char* from, unsigned char* to, size_t n) {
    for_active_isa(swizzle_portable, swizzle_avx2)(from, to, n);
}

}  // namespace vantri
