// BMP decoding for uncompressed 16-, 24- and 32-bit files (BI_RGB and
// BI_BITFIELDS), byte for byte what stb_image makes of them; every other
// file goes to stb_image (decode.cpp). The header is read by header.cpp.
//
// What stb_image does, and so what this decoder does:
// - Headers of 12 (OS/2, 24-bit only here), 40, 56, 108 and 124 bytes. With
//   BI_BITFIELDS a 40- or 56-byte header is followed by three masks (red,
//   green, blue: no alpha); a 108- or 124-byte one holds four. Without
//   BI_BITFIELDS 16-bit pixels are 5-5-5 and 32-bit ones B, G, R, A bytes,
//   whatever masks the header holds, except that a 108- or 124-byte 16-bit
//   file keeps its alpha mask.
// - The pixels must start right after the header and masks (stb refuses
//   any gap when there is no palette). Rows are padded to 4 bytes and run
//   bottom to top unless the height is negative.
// - 32-bit BI_RGB: if every alpha byte is 0, alpha becomes 255.
// - A mask's value is moved so that its top bit lands on bit 7, cut to its
//   bit count and widened back by repeating its bits (stb's shiftsigned).
//   Masks of 8 contiguous bits on byte boundaries reduce to picking bytes.
// Headers that stb refuses or reads in its own way go to it unread.
#include "bmp/decoder.h"

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bmp/header.h"
#include "bytes.h"
#include "simd/cpu.h"
#include "internal.h"
#include "png/decoder.h"

namespace vantri {
namespace bmp {

namespace {

VANTRI_INLINE uint32_t load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// B, G, R (and A) bytes to R, G, B, A.
VANTRI_INLINE uint32_t swap_red_blue(uint32_t v) {
    return (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
}

// B, G, R and any fourth byte to R, G, B, 255.
VANTRI_INLINE uint32_t opaque_from_bgr(uint32_t v) { return __builtin_bswap32(v << 8) | 0xFF000000u; }

// Eight 24-bit pixels from 32 readable bytes: their 24 bytes spread over the
// two 128-bit lanes, then each lane's four pixels reordered and made opaque.
VANTRI_TARGET_AVX2 inline void opaque_from_bgr8(const unsigned char* in, unsigned char* out) {
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                           2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m256i v = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), spread);
    const __m256i rgba = _mm256_or_si256(_mm256_shuffle_epi8(v, order), _mm256_set1_epi32(-16777216));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), rgba);
}


// ---- the schedule ---------------------------------------------------------

// 32-bit B, G, R, A rows; returns the OR of every alpha byte.
VANTRI_INLINE uint32_t convert_bgra(const Bmp& bmp, unsigned char* out) {
    typedef uint32_t U __attribute__((vector_size(32)));
    const size_t row_pixels = static_cast<size_t>(bmp.width);
    U seen = {};
    uint32_t tail_seen = 0;
    for (int y = 0; y < bmp.height; ++y) {
        const unsigned char* in = bmp.pixels + static_cast<size_t>(y) * bmp.stride;
        unsigned char* row = out + static_cast<size_t>(bmp.bottom_up ? bmp.height - 1 - y : y) * row_pixels * 4;
        size_t x = 0;
        for (; x + 8 <= row_pixels; x += 8) {
            U v;
            memcpy(&v, in + 4 * x, 32);
            seen |= v;
            v = (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
            memcpy(row + 4 * x, &v, 32);
        }
        for (; x < row_pixels; ++x) {
            const uint32_t v = load32(in + 4 * x);
            tail_seen |= v;
            const uint32_t s = swap_red_blue(v);
            memcpy(row + 4 * x, &s, 4);
        }
    }
    for (int i = 0; i < 8; ++i) tail_seen |= seen[i];
    return tail_seen >> 24;
}

// 24-bit B, G, R rows. A pixel is read as 4 bytes wherever a fourth byte
// exists in the file, which is everywhere but possibly the very last pixel;
// on AVX2, eight at a time wherever 32 bytes can be read.
template <bool Avx2>
VANTRI_INLINE void convert_bgr(const Bmp& bmp, const unsigned char* end, unsigned char* out) {
    const size_t row_pixels = static_cast<size_t>(bmp.width);
    for (int y = 0; y < bmp.height; ++y) {
        const unsigned char* in = bmp.pixels + static_cast<size_t>(y) * bmp.stride;
        unsigned char* row = out + static_cast<size_t>(bmp.bottom_up ? bmp.height - 1 - y : y) * row_pixels * 4;
        const size_t readable = static_cast<size_t>(end - in);
        size_t x = 0;
        if (Avx2) {
            for (; x + 8 <= row_pixels && 3 * x + 32 <= readable; x += 8) opaque_from_bgr8(in + 3 * x, row + 4 * x);
        }
        const size_t whole = readable >= 3 * row_pixels + 1 ? row_pixels : row_pixels - 1;
        for (; x < whole; ++x) {
            const uint32_t s = opaque_from_bgr(load32(in + 3 * x));
            memcpy(row + 4 * x, &s, 4);
        }
        for (; x < row_pixels; ++x) {
            const unsigned char* p = in + 3 * x;
            const uint32_t s = p[2] | p[1] << 8 | p[0] << 16 | 0xFF000000u;
            memcpy(row + 4 * x, &s, 4);
        }
    }
}

// 16- and 32-bit pixels through their masks.
void convert_masked(const Bmp& bmp, unsigned char* out) {
    const size_t row_pixels = static_cast<size_t>(bmp.width);
    for (int y = 0; y < bmp.height; ++y) {
        const unsigned char* in = bmp.pixels + static_cast<size_t>(y) * bmp.stride;
        unsigned char* row = out + static_cast<size_t>(bmp.bottom_up ? bmp.height - 1 - y : y) * row_pixels * 4;
        for (size_t x = 0; x < row_pixels; ++x) {
            const uint32_t v = bmp.bits == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
            row[4 * x + 0] = static_cast<unsigned char>(bmp.red(v));
            row[4 * x + 1] = static_cast<unsigned char>(bmp.green(v));
            row[4 * x + 2] = static_cast<unsigned char>(bmp.blue(v));
            row[4 * x + 3] = static_cast<unsigned char>(bmp.has_alpha ? bmp.alpha(v) : 255);
        }
    }
}

template <bool Avx2>
VANTRI_INLINE uint32_t convert_body(const Bmp& bmp, const unsigned char* end, unsigned char* out) {
    if (bmp.masked) {
        convert_masked(bmp, out);
        return 255;
    }
    if (bmp.bits == 32) return convert_bgra(bmp, out);
    convert_bgr<Avx2>(bmp, end, out);
    return 255;
}

uint32_t convert_portable(const Bmp& bmp, const unsigned char* end, unsigned char* out) {
    return convert_body<false>(bmp, end, out);
}

VANTRI_TARGET_AVX2 uint32_t convert_avx2(const Bmp& bmp, const unsigned char* end, unsigned char* out) {
    return convert_body<true>(bmp, end, out);
}

// The header as stb reads it; false where stb fails or reads the file in a

}  // namespace
}  // namespace bmp

using namespace bmp;

unsigned char* fast_bmp(const unsigned char* bytes, int length, int* width, int* height,
                        bool* out_of_memory) {
    *out_of_memory = false;
    if (!fast_png_bmp_enabled() || length <= 0) return nullptr;
    Bmp bmp;
    if (!read_header(bytes, static_cast<size_t>(length), &bmp)) return nullptr;
    unsigned char* out = alloc_pixels(bmp.width, bmp.height);
    if (!out) {
        *out_of_memory = true;
        return nullptr;
    }
    const unsigned char* end = bytes + length;
    const uint32_t alpha_seen = for_active_isa(convert_portable, convert_avx2)(bmp, end, out);
    if (bmp.alpha_fix && alpha_seen == 0) {
        const size_t pixels = static_cast<size_t>(bmp.width) * bmp.height;
        for (size_t i = 0; i < pixels; ++i) out[4 * i + 3] = 255;
    }
    *width = bmp.width;
    *height = bmp.height;
    return out;
}

}  // namespace vantri
