// The header of a BMP file as stb_image reads it, for the fast decoder: the
// size, the row order and layout, and each channel's mask.
#ifndef VANTRI_BMP_HEADER_H
#define VANTRI_BMP_HEADER_H

#include <cstddef>
#include <cstdint>

#include "simd/cpu.h"

namespace vantri {
namespace bmp {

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

// The header as stb reads it; false where stb fails or reads the file in a
// way this decoder does not follow.
bool read_header(const unsigned char* bytes, size_t length, Bmp* bmp);

}  // namespace bmp
}  // namespace vantri

#endif
