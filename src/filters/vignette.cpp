// Vignette: darkens towards the corners. Each colour channel is scaled by
// k = 1 - (u * u) * s, u being the distance from the centre relative to the
// corner distance and s the effective strength, so the factor is 1 at the
// centre and 1 - s at the four corner pixels. Alpha is left alone. Works in
// place and allocates nothing.
//
// strength up to 1 is s itself, above 1 up to 100 a percentage, above 100
// full strength. A negative or NaN strength is refused (a NaN would turn
// every colour black and still report success).
//
// The arithmetic of a pixel, in single precision: dx = x - cx and dy = y - cy
// from the centre (cx, cy) = ((width - 1) / 2, (height - 1) / 2); d =
// sqrtf(dx * dx + dy * dy); u = d / corner, corner = sqrtf(cx * cx + cy * cy)
// (1 for a one-pixel image); then k as above, and each channel becomes
// round_channel(C * k).
//
// Schedule: rows top to bottom, dy * dy once per row; along a row, pixels
// side by side in SIMD lanes (8 with AVX2, 4 in the portable SSE2 instance
// of the same body), the scalar form for the tail. The square root and the
// division are exact IEEE operations in every lane, so the lanes give the
// bytes of one pixel at a time.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

struct Geometry {
    float cx, cy, corner, s;
};

inline void square_root(const float& x, float* root) { *root = sqrtf(x); }

// The 8-lane forms of two steps of the row body below, for its AVX2
// instance. A body shared by both paths cannot call an AVX intrinsic (GCC
// does not inline an always_inline AVX function into a function compiled
// for baseline x86-64), but it may call a plain inline one: the call then
// stands in the AVX2 instance, where the compiler inlines it. (Two 4-lane
// square roots in its place measured a quarter slower: the divider, which
// runs both the square root and the division, is what the row waits for.)
VANTRI_TARGET_AVX2 inline void square_root8(const Lanes<8>::F& x, Lanes<8>::F* root) {
    *root = _mm256_sqrt_ps(x);
}
VANTRI_TARGET_AVX2 inline void keep8(Lanes<8>::F* v) { asm("" : "+x"(*v)); }

// The square root of every lane, the exact IEEE operation sqrtf is.
template <class F>
VANTRI_INLINE void square_root(const F& x, F* root) {
    if constexpr (sizeof(F) == 16) {
        *root = _mm_sqrt_ps(x);
    } else {
        square_root8(x, root);
    }
}

// Makes the value of v exist at this point of the body, in a register: an
// empty asm that emits nothing, but that the compiler may not look through.
template <class F>
VANTRI_INLINE void keep(F* v) {
    if constexpr (sizeof(F) == 16) {
        asm("" : "+x"(*v));
    } else {
        keep8(v);
    }
}

// The factor of one pixel, or of one pixel per lane: the same operations in
// the same order on a float or on lanes of floats (contraction is off).
// dy2 is dy * dy.
template <class F>
VANTRI_INLINE void vignette_factor(const F& dx, float dy2, float corner, float s, F* k) {
    F d;
    square_root(dx * dx + dy2, &d);
    const F u = d / corner;
    *k = 1.0f - (u * u) * s;
}

// One pixel: the scalar form, also the tail of the vector rows.
inline void vignette_pixel(unsigned char* p, int x, float dy2, const Geometry& g) {
    float k;
    vignette_factor(static_cast<float>(x) - g.cx, dy2, g.corner, g.s, &k);
    for (int c = 0; c < 3; ++c) p[c] = round_channel(static_cast<float>(p[c]) * k);
}

// N pixels a step. The lanes leave out the clamp of round_channel: k lies
// in 0..1 (u never exceeds 1), so C * k + 0.5f lies in 0..255.5 and
// truncates to a byte.
template <int N>
VANTRI_INLINE void vignette_row(unsigned char* row, int width, float dy2, const Geometry& g) {
    using L = Lanes<N>;
    using F = typename L::F;
    using I = typename L::I;
    using U = typename L::U;
    // Copies, so that the stores to the row (unsigned char, which may alias
    // anything) do not make every step load them again.
    const float cx = g.cx, corner = g.corner, s = g.s;
    I lane;
    for (int i = 0; i < N; ++i) lane[i] = i;
    int x = 0;
    for (; x + N <= width; x += N) {
        unsigned char* p = row + static_cast<size_t>(x) * 4;
        const U rgba = L::pixels(static_cast<const unsigned char*>(p));
        // The channels are converted to floats before the factor and kept
        // there: left to itself GCC moves each conversion to its one use,
        // behind the square root and the division, and the AVX2 row
        // measured 4 % slower so.
        F v[3];
        for (int c = 0; c < 3; ++c) {
            v[c] = __builtin_convertvector(__builtin_convertvector((rgba >> (8 * c)) & 0xFF, I), F);
            keep(&v[c]);
        }
        F k;
        vignette_factor(__builtin_convertvector(x + lane, F) - cx, dy2, corner, s, &k);
        U channels[3];
        for (int c = 0; c < 3; ++c) {
            channels[c] = __builtin_convertvector(__builtin_convertvector(v[c] * k + 0.5f, I), U);
        }
        L::pixels(p) = pack_with_alpha(channels[0], channels[1], channels[2], rgba);
    }
    for (; x < width; ++x) vignette_pixel(row + static_cast<size_t>(x) * 4, x, dy2, g);
}

void vignette_row_portable(unsigned char* row, int width, float dy2, const Geometry& g) {
    vignette_row<4>(row, width, dy2, g);
}
VANTRI_TARGET_AVX2 void vignette_row_avx2(unsigned char* row, int width, float dy2, const Geometry& g) {
    vignette_row<8>(row, width, dy2, g);
}

}  // namespace

int apply_vignette(Image* image, float strength) {
    if (strength < 0 || std::isnan(strength)) {
        // fabs keeps a NaN with its sign bit set from printing as "-nan".
        const float shown = std::isnan(strength) ? std::fabs(strength) : strength;
        set_err("vignette: strength must be non-negative, got %g", static_cast<double>(shown));
        return 0;
    }
    float s = strength;
    if (strength > 100.0f) {
        s = 1.0f;
    } else if (strength > 1.0f) {
        s = strength / 100.0f;
    }
    if (s == 0.0f) {
        clear_err();
        return 1;
    }
    Geometry g;
    g.cx = static_cast<float>(image->width - 1) * 0.5f;
    g.cy = static_cast<float>(image->height - 1) * 0.5f;
    g.corner = sqrtf(g.cx * g.cx + g.cy * g.cy);
    if (!(g.corner > 0.0f)) g.corner = 1.0f;
    g.s = s;

    const auto vignette_row_fn = for_active_isa(vignette_row_portable, vignette_row_avx2);
    const size_t stride = static_cast<size_t>(image->width) * 4;
    for (int y = 0; y < image->height; ++y) {
        const float dy = static_cast<float>(y) - g.cy;
        vignette_row_fn(image->pixels + stride * static_cast<size_t>(y), image->width, dy * dy, g);
    }
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(vignette, FLOAT, strength);
