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
// The factor needs a square root and a division per pixel; both are exact
// IEEE operations in SSE and AVX, so 4 or 8 pixels at a time give the same
// bytes as one at a time.
#include <vantri.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
int thunk_vignette(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_vignette(const char* input_path, const char* output_path,
                                          float strength) {
    using namespace vantri;
    const float params = strength;
    return process_image(input_path, output_path, "vignette", thunk_vignette, &params);
}

namespace vantri {
namespace {
int thunk_vignette(Image* image, const void* params) {
    return apply_vignette(image, *static_cast<const float*>(params));
}

inline void square_root(const float& x, float* root) { *root = sqrtf(x); }
inline void square_root(const __m128& x, __m128* root) { *root = _mm_sqrt_ps(x); }
VANTRI_TARGET_AVX2 inline void square_root(const __m256& x, __m256* root) {
    *root = _mm256_sqrt_ps(x);
}

// The factor of one pixel, or of one pixel per lane: the same operations in
// the same order for float, __m128 and __m256 (GCC's vector operators round
// every lane like the scalar operator, and contraction is off).
// (Operands and result by reference: a 256-bit vector passed by value to a
// function compiled without AVX would change the calling convention.)
template <typename V>
__attribute__((always_inline)) inline void vignette_factor(const V& dx, const V& dy2,
                                                           const V& corner, const V& s, V* k) {
    V d;
    square_root(dx * dx + dy2, &d);
    const V u = d / corner;
    *k = 1.0f - (u * u) * s;
}

struct Geometry {
    float cx, cy, corner, s;
};

// One pixel: the scalar form, also the tail of the vector rows.
inline void vignette_pixel(unsigned char* p, int x, float dy2, const Geometry& g) {
    float k;
    vignette_factor(static_cast<float>(x) - g.cx, dy2, g.corner, g.s, &k);
    for (int c = 0; c < 3; ++c) p[c] = round_channel(static_cast<float>(p[c]) * k);
}

// The vector rows leave out the clamp of round_channel: k lies in 0..1 (u
// never exceeds 1), so v * k + 0.5f lies in 0..255.5 and truncates to a byte.
void vignette_row_sse2(unsigned char* row, int width, float dy2, const Geometry& g) {
    const __m128 cx = _mm_set1_ps(g.cx), dy2v = _mm_set1_ps(dy2);
    const __m128 corner = _mm_set1_ps(g.corner), s = _mm_set1_ps(g.s);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128 xs = _mm_cvtepi32_ps(_mm_setr_epi32(x, x + 1, x + 2, x + 3));
        __m128 k;
        vignette_factor(xs - cx, dy2v, corner, s, &k);
        __m128i* p = reinterpret_cast<__m128i*>(row + static_cast<size_t>(x) * 4);
        const __m128i rgba = _mm_loadu_si128(p);
        __m128 r, gr, b;
        unpack_rgb(rgba, &r, &gr, &b);
        const __m128i ri = _mm_cvttps_epi32(r * k + half);
        const __m128i gi = _mm_cvttps_epi32(gr * k + half);
        const __m128i bi = _mm_cvttps_epi32(b * k + half);
        const __m128i out = _mm_or_si128(
            _mm_or_si128(ri, _mm_slli_epi32(gi, 8)),
            _mm_or_si128(_mm_slli_epi32(bi, 16), _mm_and_si128(rgba, alpha)));
        _mm_storeu_si128(p, out);
    }
    for (; x < width; ++x) vignette_pixel(row + static_cast<size_t>(x) * 4, x, dy2, g);
}

VANTRI_TARGET_AVX2 void vignette_row_avx2(unsigned char* row, int width, float dy2,
                                          const Geometry& g) {
    const __m256 cx = _mm256_set1_ps(g.cx), dy2v = _mm256_set1_ps(dy2);
    const __m256 corner = _mm256_set1_ps(g.corner), s = _mm256_set1_ps(g.s);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 xs = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), lane));
        __m256 k;
        vignette_factor(xs - cx, dy2v, corner, s, &k);
        __m256i* p = reinterpret_cast<__m256i*>(row + static_cast<size_t>(x) * 4);
        const __m256i rgba = _mm256_loadu_si256(p);
        __m256 r, gr, b;
        unpack_rgb8(rgba, &r, &gr, &b);
        const __m256i ri = _mm256_cvttps_epi32(r * k + half);
        const __m256i gi = _mm256_cvttps_epi32(gr * k + half);
        const __m256i bi = _mm256_cvttps_epi32(b * k + half);
        const __m256i out = _mm256_or_si256(
            _mm256_or_si256(ri, _mm256_slli_epi32(gi, 8)),
            _mm256_or_si256(_mm256_slli_epi32(bi, 16), _mm256_and_si256(rgba, alpha)));
        _mm256_storeu_si256(p, out);
    }
    for (; x < width; ++x) vignette_pixel(row + static_cast<size_t>(x) * 4, x, dy2, g);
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

    const bool avx2 = active_isa() == Isa::avx2;
    const size_t stride = static_cast<size_t>(image->width) * 4;
    for (int y = 0; y < image->height; ++y) {
        const float dy = static_cast<float>(y) - g.cy;
        const float dy2 = dy * dy;
        unsigned char* row = image->pixels + stride * static_cast<size_t>(y);
        if (avx2) {
            vignette_row_avx2(row, image->width, dy2, g);
        } else {
            vignette_row_sse2(row, image->width, dy2, g);
        }
    }
    clear_err();
    return 1;
}

}  // namespace vantri
