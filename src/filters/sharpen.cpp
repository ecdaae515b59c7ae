// Sharpen: pushes every colour channel away from the mean of its four direct
// neighbours. With m = amount + 1 and q = amount * 0.25, a channel C whose
// neighbours add up to N (as integers) becomes t = C * m - N * q, rounded and
// clamped to 0..255. Samples beyond an edge repeat the edge pixel; alpha is
// copied. amount 0 is a no-op that allocates nothing.
//
// The interior of each row runs in SIMD lanes, one pixel per lane: one body,
// 8 lanes wide in the AVX2 instance and 4 in the portable (SSE2) one. The
// first and last column, whose left or right neighbour is clamped, and the
// tail go through the scalar form of the same arithmetic.
#include <cstdint>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

// t = C * m - N * q: both products rounded, then their difference. Works on
// a float or on lanes of floats.
template <class F>
VANTRI_INLINE void sharpen_value(const F& centre, const F& neighbours, float m, float q, F* t) {
    *t = centre * m - neighbours * q;
}

void sharpen_pixel(const unsigned char* centre, const unsigned char* up, const unsigned char* down,
                   const unsigned char* left, const unsigned char* right, float m, float q,
                   unsigned char* out) {
    for (int c = 0; c < 3; ++c) {
        const int neighbours = up[c] + down[c] + left[c] + right[c];
        float t;
        sharpen_value(static_cast<float>(centre[c]), static_cast<float>(neighbours), m, q, &t);
        out[c] = round_channel(t);
    }
    out[3] = centre[3];
}

// N pixels from column x of a row whose left and right neighbours exist.
template <int N>
VANTRI_INLINE void sharpen_lanes(const unsigned char* row, const unsigned char* up, const unsigned char* down,
                                 float m, float q, unsigned char* out) {
    using L = Lanes<N>;
    using U = typename L::U;
    using I = typename L::I;
    using F = typename L::F;
    const U centre = L::pixels(row);
    const U left = L::pixels(row - 4);
    const U right = L::pixels(row + 4);
    const U above = L::pixels(up);
    const U below = L::pixels(down);
    // The four neighbours' channels are added two to a 32-bit lane, in
    // 16-bit halves that cannot overflow (4 * 255): red and blue in one sum,
    // green (and alpha, unused) in the other. These are the same integer
    // sums as one channel at a time.
    const uint32_t even = 0x00FF00FFu;
    const U red_blue = (above & even) + (below & even) + (left & even) + (right & even);
    const U green = ((above >> 8) & even) + ((below >> 8) & even) + ((left >> 8) & even) + ((right >> 8) & even);
    const U sums[3] = {red_blue & 0xFFFF, green & 0xFFFF, red_blue >> 16};
    U pixels = centre & 0xFF000000u;
    for (int c = 0; c < 3; ++c) {
        const int shift = 8 * c;
        const F neighbours = __builtin_convertvector(__builtin_convertvector(sums[c], I), F);
        const F own = __builtin_convertvector(__builtin_convertvector((centre >> shift) & 0xFF, I), F);
        F t;
        sharpen_value(own, neighbours, m, q, &t);
        U channel;
        round_channel_lanes(t, &channel);
        pixels |= channel << shift;
    }
    L::pixels(out) = pixels;
}

template <int N>
VANTRI_INLINE void sharpen_image(const unsigned char* in, unsigned char* out, int width, int height,
                                 float m, float q) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = in + static_cast<size_t>(y) * row_bytes;
        const unsigned char* up = in + static_cast<size_t>(clamp_index(y - 1, height)) * row_bytes;
        const unsigned char* down = in + static_cast<size_t>(clamp_index(y + 1, height)) * row_bytes;
        unsigned char* dst = out + static_cast<size_t>(y) * row_bytes;
        const size_t last = row_bytes - 4;
        sharpen_pixel(row, up, down, row, row + (width > 1 ? 4 : 0), m, q, dst);
        size_t at = 4;
        for (; at + 4 * N <= last; at += 4 * N) sharpen_lanes<N>(row + at, up + at, down + at, m, q, dst + at);
        for (; at < last; at += 4) {
            sharpen_pixel(row + at, up + at, down + at, row + at - 4, row + at + 4, m, q, dst + at);
        }
        if (width > 1) sharpen_pixel(row + last, up + last, down + last, row + last - 4, row + last, m, q, dst + last);
    }
}

void sharpen_portable(const unsigned char* in, unsigned char* out, int width, int height, float m, float q) {
    sharpen_image<4>(in, out, width, height, m, q);
}
VANTRI_TARGET_AVX2 void sharpen_avx2(const unsigned char* in, unsigned char* out, int width, int height,
                                     float m, float q) {
    sharpen_image<8>(in, out, width, height, m, q);
}

}  // namespace

int apply_sharpen(Image* image, float amount) {
    // Written so that NaN fails too: it would otherwise sharpen to black.
    if (!(amount >= 0.0f && amount <= 5.0f)) {
        set_err("sharpen: amount %g out of range 0.0..5.0", static_cast<double>(amount));
        return 0;
    }
    if (amount == 0.0f) {
        clear_err();
        return 1;
    }
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    if (!out) {
        set_err("sharpen: memory allocation failed");
        return 0;
    }
    const float q = amount * 0.25f;
    const float m = amount + 1.0f;
    // An empty image has no first and last column to start a row with.
    if (width > 0) {
        const auto sharpen = for_active_isa(sharpen_portable, sharpen_avx2);
        sharpen(image->pixels, out, width, height, m, q);
    }
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(sharpen, FLOAT, amount);
