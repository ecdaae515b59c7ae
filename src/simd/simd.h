// Vector forms of the pixel helpers, for filters that process several pixels
// at once. Each lane performs exactly the scalar operations of pixel.h, in the
// same order and precision (no FMA), so a vector result equals the scalar one
// bit for bit; only the number of pixels per instruction differs.
//
// Most loops are written once, as a body over Lanes<N> (below) that compiles
// to SSE2 in a portable function and to AVX2 in a VANTRI_TARGET_AVX2 one. The
// few SSE2 intrinsic forms here serve loops that both paths share.
#ifndef VANTRI_SIMD_H
#define VANTRI_SIMD_H

#include <immintrin.h>

#include <cstdint>

#include "simd/cpu.h"

namespace vantri {

// ---- SSE2: 4 pixels ------------------------------------------------------

// The red, green and blue bytes of 4 packed RGBA pixels as floats.
inline void unpack_rgb(__m128i rgba, __m128* r, __m128* g, __m128* b) {
    const __m128i mask = _mm_set1_epi32(0xFF);
    *r = _mm_cvtepi32_ps(_mm_and_si128(rgba, mask));
    *g = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(rgba, 8), mask));
    *b = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(rgba, 16), mask));
}

inline __m128 luma4(__m128 r, __m128 g, __m128 b) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.299f), r),
                                 _mm_mul_ps(_mm_set1_ps(0.587f), g)),
                      _mm_mul_ps(_mm_set1_ps(0.114f), b));
}

// Integer lumas (truncated toward zero) of 4 packed RGBA pixels.
inline __m128i luma_int4(__m128i rgba) {
    __m128 r, g, b;
    unpack_rgb(rgba, &r, &g, &b);
    return _mm_cvttps_epi32(luma4(r, g, b));
}

// ---- Generic lanes -------------------------------------------------------
//
// GCC vector types for a loop body written once for both paths. A body
// templated on the lane count N and force-inlined into a portable function
// compiles to SSE2; inlined into a VANTRI_TARGET_AVX2 one, to AVX2. Each
// element-wise + - * / is one IEEE single-precision operation per lane, so
// the two paths give identical results. Pass these vectors by reference or
// pointer, never by value: a by-value 32-byte vector in a function compiled
// without AVX has a different calling convention.

// Loads and stores of N floats or N packed pixels at any 4-byte boundary:
// `F v = Lanes<N>::floats(p);` and `Lanes<N>::floats(p) = v;`. They go
// through memcpy, which every compiler turns into one unaligned move (a
// reference to an under-aligned vector type is not enough: clang then emits
// aligned loads, which fault).
//
// The 8-lane loads return a 32-byte vector by value from a function compiled
// without AVX, which GCC notes as an ABI change. They are always inlined into
// the AVX2 functions that use them, so no such call ever exists; the note is
// silenced for the files that include this header.
#pragma GCC diagnostic ignored "-Wpsabi"
template <int N>
struct Lanes {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int32_t I __attribute__((vector_size(4 * N)));
    typedef uint32_t U __attribute__((vector_size(4 * N)));
    // What a store assigns through. (Two plain structs: a vector type passed
    // as a template argument loses its vector attribute.)
    struct FloatStore {
        float* p;
        VANTRI_INLINE void operator=(const F& v) const { __builtin_memcpy(p, &v, sizeof v); }
    };
    struct PixelStore {
        unsigned char* p;
        VANTRI_INLINE void operator=(const U& v) const { __builtin_memcpy(p, &v, sizeof v); }
    };
    static VANTRI_INLINE F floats(const float* p) {
        F v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static VANTRI_INLINE FloatStore floats(float* p) { return {p}; }
    static VANTRI_INLINE U pixels(const unsigned char* p) {
        U v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static VANTRI_INLINE PixelStore pixels(unsigned char* p) { return {p}; }
};

// 16-bit lanes for integer arithmetic on widened bytes (the JPEG decoder's
// colour conversion): N of them, 8 in an SSE2 register, 16 in an AVX2 one.
// `+` and `-` wrap, as the 16-bit instructions do, on the unsigned type;
// `>>` shifts in sign bits on the signed one.
template <int N>
struct Words {
    typedef int16_t S __attribute__((vector_size(2 * N)));
    typedef uint16_t U __attribute__((vector_size(2 * N)));
};

// N bytes as a vector (the PNG writer's residuals): `-` wraps modulo 256.
template <int N>
struct ByteLanes {
    typedef uint8_t V __attribute__((vector_size(N)));
    static VANTRI_INLINE V load(const unsigned char* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static VANTRI_INLINE void store(unsigned char* p, const V& v) { __builtin_memcpy(p, &v, sizeof v); }
};

// The first 64-byte cache-line boundary at or after `block`, as floats: a
// scratch allocation made 64 bytes larger than its rows starts them there,
// so that no aligned row's vectors straddle two lines.
inline float* cache_line_start(void* block) {
    constexpr uintptr_t line = 64;
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(block) + line - 1) / line * line);
}

// round_channel in every lane: (int)(x + 0.5f), truncating, clamped to
// 0..255. Only for lanes whose sum with 0.5f fits an int.
template <class F, class U>
VANTRI_INLINE void round_channel_lanes(const F& x, U* out) {
    using I = decltype(x < x);
    I v = __builtin_convertvector(x + 0.5f, I);
    v = v < 0 ? 0 : v;
    v = v > 255 ? 255 : v;
    *out = __builtin_convertvector(v, U);
}

// t clamped into 0..255 in every lane, NaN giving 0 (maxps returns its
// second operand when either is NaN): one max and one min instruction. GCC
// makes neither of the vector ?: form, and the four instructions more per
// vector cost a sixth of a 3x3 kernel's work. One overload per width, as
// for any intrinsic a lane body needs: the AVX2 one is a plain inline
// function, inlined once the body stands in an AVX2 function (GCC refuses
// to force-inline it into a body compiled for baseline x86-64).
VANTRI_INLINE void clamp_channel_lanes(const Lanes<4>::F& t, Lanes<4>::F* out) {
    *out = _mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(255.0f));
}
VANTRI_TARGET_AVX2 inline void clamp_channel_lanes(const Lanes<8>::F& t, Lanes<8>::F* out) {
    *out = _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
}

// round_channel for any float in every lane: x + 0.5f clamped into 0..255
// before truncating gives what clamp_byte gives after it, and the clamp
// also covers values beyond an int. NaN gives 0.
template <class F, class U>
VANTRI_INLINE void round_clamped_lanes(const F& x, U* out) {
    using I = decltype(x < x);
    F t;
    clamp_channel_lanes(x + 0.5f, &t);
    *out = __builtin_convertvector(__builtin_convertvector(t, I), U);
}

// Three channels (each 0..255, one per lane) and the alpha byte of the
// source pixels, packed as RGBA: every filter that keeps alpha ends so.
template <class U>
VANTRI_INLINE U pack_with_alpha(const U& r, const U& g, const U& b, const U& source) {
    return r | (g << 8) | (b << 16) | (source & 0xFF000000u);
}

// ---- Brightness in lanes (emboss, edge detect) ---------------------------

// luma of pixel.h in every lane: the same products and sums in the same
// order. Also serves a plain float, so that a filter's scalar form and its
// lanes share one expression.
template <class F>
VANTRI_INLINE void luma_lanes(const F& r, const F& g, const F& b, F* out) {
    *out = (0.299f * r + 0.587f * g) + 0.114f * b;
}

}  // namespace vantri

#endif
