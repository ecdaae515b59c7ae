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

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bmp/header.h"
#include "bytes.h"
#include "simd/cpu.h"
#include "internal.h"
#include "outcome.h"

namespace vantri {
namespace bmp {

namespace {

inline int high_bit(uint32_t z) { return z == 0 ? -1 : 31 - __builtin_clz(z); }

// One channel through its mask, as stb widens it.
struct Channel {
    uint32_t mask;
    int shift, count;
    VANTRI_INLINE uint32_t operator()(uint32_t pixel) const {
        static const uint32_t mul_table[9] = {0, 0xff, 0x55, 0x49, 0x11, 0x21, 0x41, 0x81, 0x01};
        static const uint32_t shift_table[9] = {0, 0, 0, 1, 0, 2, 4, 6, 0};
        uint32_t v = pixel & mask;
        v = shift < 0 ? v << -shift : v >> shift;
        v >>= 8 - count;
        return (v * mul_table[count]) >> shift_table[count];
    }
};

inline Channel channel_of(uint32_t mask) {
    return {mask, high_bit(mask) - 7, __builtin_popcount(mask)};
}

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

struct Bmp {
    int width, height;
    bool bottom_up;
    int bits;
    const unsigned char* pixels;
    size_t stride;
    // 32-bit BI_RGB: all-zero alpha becomes opaque.
    bool alpha_fix;
    // For 16-bit files and 32-bit masks other than B, G, R, A bytes.
    bool masked;
    Channel red, green, blue, alpha;
    bool has_alpha;
};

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

// The pixels' layout from the header, as stb reads the file:
// Handover::taken, or why this decoder leaves the file to stb (where stb
// fails, or reads the file in a way this decoder does not follow).
Handover lay_out(const Header& header, const unsigned char* bytes, Bmp* bmp) {
    const size_t length = header.length;
    if (length < 18 || !header.bm) return Handover::signature;
    const uint32_t offset = header.offset;
    const uint32_t size = header.size;
    if (size != 12 && size != 40 && size != 56 && size != 108 && size != 124) return Handover::header;
    if (length < 14 + size) return Handover::truncated;
    int64_t width, height;
    uint32_t compression = 0;
    if (header.planes != 1) return Handover::header;
    bmp->bits = static_cast<int>(header.bits);
    if (size == 12) {
        width = header.width;
        height = header.height;
        if (bmp->bits != 24) return Handover::bit_depth;  // stb refuses 32, and 16 reads a palette
    } else {
        width = header.width;
        height = static_cast<int32_t>(header.height);
        compression = header.compression;
    }
    const int bits = bmp->bits;
    if (bits != 16 && bits != 24 && bits != 32) return Handover::bit_depth;
    if (compression != 0 && (compression != 3 || bits == 24)) return Handover::compression;
    // Masks: where they are read from, and which defaults replace them.
    uint32_t masks[4] = {0, 0, 0, 0};
    size_t start = 14 + size;
    if (compression == 3 && (size == 40 || size == 56)) {
        if (length < start + 12) return Handover::truncated;
        for (int i = 0; i < 3; ++i) masks[i] = header.masks_after[i];
        if (masks[0] == masks[1] && masks[1] == masks[2]) return Handover::masks;  // stb: "bad BMP"
        start += 12;
    } else if (size == 108 || size == 124) {
        for (int i = 0; i < 4; ++i) masks[i] = header.masks_within[i];
    }
    bmp->alpha_fix = false;
    if (compression == 0) {
        if (bits == 16) {
            masks[0] = 31u << 10;
            masks[1] = 31u << 5;
            masks[2] = 31u;
        } else if (bits == 32) {
            masks[0] = 0xFF0000u;
            masks[1] = 0xFF00u;
            masks[2] = 0xFFu;
            masks[3] = 0xFF000000u;
            bmp->alpha_fix = true;
        }
    }
    if (offset != start) return Handover::offset;  // stb: "bad offset"

    // Sizes: stb's limits, then its int product of the output.
    constexpr int64_t max_dimension = 1 << 24;
    bmp->bottom_up = height > 0;
    if (height < 0) height = -height;
    if (width <= 0 || height == 0 || width > max_dimension || height > max_dimension)
        return Handover::size_limit;
    if (4 * width * height > INT_MAX) return Handover::size_limit;
    bmp->width = static_cast<int>(width);
    bmp->height = static_cast<int>(height);
    bmp->stride = static_cast<size_t>((width * bits / 8 + 3) & ~int64_t{3});
    bmp->pixels = bytes + offset;
    // Every row there, the last one's padding aside.
    const size_t last = static_cast<size_t>(width) * bits / 8;
    if (length - offset < bmp->stride * static_cast<size_t>(height - 1) + last)
        return Handover::truncated;

    bmp->masked = false;
    if (bits == 32 && masks[0] == 0xFF0000u && masks[1] == 0xFF00u && masks[2] == 0xFFu &&
        masks[3] == 0xFF000000u)
        return Handover::taken;
    if (bits == 24) return Handover::taken;
    bmp->masked = true;
    if (!masks[0] || !masks[1] || !masks[2]) return Handover::masks;  // stb: "bad masks"
    bmp->red = channel_of(masks[0]);
    bmp->green = channel_of(masks[1]);
    bmp->blue = channel_of(masks[2]);
    bmp->alpha = channel_of(masks[3]);
    bmp->has_alpha = masks[3] != 0;
    if (bmp->red.count > 8 || bmp->green.count > 8 || bmp->blue.count > 8 || bmp->alpha.count > 8)
        return Handover::masks;  // stb: "bad masks"
    return Handover::taken;
}

}  // namespace
}  // namespace bmp

using namespace bmp;

unsigned char* fast_bmp(const bmp::Header& header, const unsigned char* bytes, int length,
                        int* width, int* height, Handover* why) {
    *why = Handover::disabled;
    if (!fast_png_bmp_enabled()) return nullptr;
    *why = Handover::signature;
    if (length <= 0) return nullptr;
    Bmp bmp;
    *why = lay_out(header, bytes, &bmp);
    if (*why != Handover::taken) return nullptr;
    unsigned char* out = alloc_pixels(bmp.width, bmp.height);
    if (!out) {
        *why = Handover::out_of_memory;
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

unsigned char* fast_bmp(const unsigned char* bytes, int length, int* width, int* height,
                        Handover* why) {
    const bmp::Header header = bmp::read_header(bytes, length > 0 ? static_cast<size_t>(length) : 0);
    return fast_bmp(header, bytes, length, width, height, why);
}

}  // namespace vantri
