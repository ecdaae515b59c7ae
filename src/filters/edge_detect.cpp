// Edge detect: a grey map of the Sobel gradient magnitude. Each sample's
// brightness is its luma truncated to an integer; the 3x3 tables gx_k and
// gy_k weight those integers (edges clamped), and the pixel's grey is the
// truncated sqrtf of GX^2 + GY^2, saturated at 255. Alpha is kept.
//
// Schedule: every luma is read by nine output pixels, so the integer lumas of
// three rows are kept in a small ring (from lib_malloc, three rows of 16-bit
// values); each row is converted once. A cached row carries one extra value
// at each end, the clamped edge sample, so the gradients need no clamping.
// The gradients fit 16 bits, and GX^2 + GY^2 is one multiply-add of 16-bit
// pairs into 32 bits, 8 (SSE2) or 16 (AVX2) pixels at a time.
#include <vantri.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
int thunk_edge_detect(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_edge_detect(const char* input_path, const char* output_path) {
    using namespace vantri;
    return process_image(input_path, output_path, "edge_detect", thunk_edge_detect, nullptr);
}

namespace vantri {
namespace {
int thunk_edge_detect(Image* image, const void* params) {
    (void)params;
    return apply_edge_detect(image);
}

// Row r meets the row above for r = 0, column c the column to the left for
// c = 0; applied without mirroring.
const int gx_k[3][3] = {
    {-1, 0, 1},
    {-2, 0, 2},
    {-1, 0, 1},
};
const int gy_k[3][3] = {
    {-1, -2, -1},
    {0, 0, 0},
    {1, 2, 1},
};

// The grey of one pixel from its gradients; the square sum is at most
// 510^2 + 1020^2, exact as a float.
inline unsigned char edge_grey(int gx, int gy) {
    const int m = static_cast<int>(sqrtf(static_cast<float>(gx * gx + gy * gy)));
    return static_cast<unsigned char>(clamp_byte(m));
}

// One output pixel from three cached luma rows (each readable at -1 and
// width); the tails that the vector loops leave.
inline void edge_pixel(const int16_t* const lumas[3], int x, const unsigned char* in,
                       unsigned char* out) {
    int gx = 0, gy = 0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int l = lumas[r][x - 1 + c];
            gx += gx_k[r][c] * l;
            gy += gy_k[r][c] * l;
        }
    }
    const size_t i = static_cast<size_t>(x) * 4;
    out[i] = out[i + 1] = out[i + 2] = edge_grey(gx, gy);
    out[i + 3] = in[i + 3];
}

inline int16_t pixel_luma(const unsigned char* row, int x) {
    const unsigned char* p = row + static_cast<size_t>(x) * 4;
    return static_cast<int16_t>(luma_int(p[0], p[1], p[2]));
}

// Fills the ends of a cached row with the clamped edge samples.
inline void pad_lumas(int16_t* lumas, int width) {
    lumas[-1] = lumas[clamp_index(-1, width)];
    lumas[width] = lumas[clamp_index(width, width)];
}

inline const __m128i* at(const unsigned char* row, int x) {
    return reinterpret_cast<const __m128i*>(row + static_cast<size_t>(x) * 4);
}

// ---- SSE2 ----------------------------------------------------------------

void luma_row_portable(const unsigned char* in, int16_t* lumas, int width) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i l = _mm_packs_epi32(luma_int4(_mm_loadu_si128(at(in, x))),
                                          luma_int4(_mm_loadu_si128(at(in, x + 4))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lumas + x), l);
    }
    for (; x < width; ++x) lumas[x] = pixel_luma(in, x);
    pad_lumas(lumas, width);
}

inline __m128i load_lumas(const int16_t* row, int x) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
}

// Pixels x .. x+7.
inline void edge8(const int16_t* const lumas[3], int x, const unsigned char* in, unsigned char* out) {
    const __m128i u0 = load_lumas(lumas[0], x - 1), u1 = load_lumas(lumas[0], x),
                  u2 = load_lumas(lumas[0], x + 1);
    const __m128i m0 = load_lumas(lumas[1], x - 1), m2 = load_lumas(lumas[1], x + 1);
    const __m128i d0 = load_lumas(lumas[2], x - 1), d1 = load_lumas(lumas[2], x),
                  d2 = load_lumas(lumas[2], x + 1);
    const __m128i mid = _mm_sub_epi16(m2, m0);
    const __m128i gx = _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(u2, u0), _mm_sub_epi16(d2, d0)),
                                     _mm_add_epi16(mid, mid));
    const __m128i gy = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(d0, d2), _mm_add_epi16(d1, d1)),
                                     _mm_add_epi16(_mm_add_epi16(u0, u2), _mm_add_epi16(u1, u1)));
    const __m128i lo = _mm_unpacklo_epi16(gx, gy), hi = _mm_unpackhi_epi16(gx, gy);
    const __m128i m_lo = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(_mm_madd_epi16(lo, lo))));
    const __m128i m_hi = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(_mm_madd_epi16(hi, hi))));
    // The unsigned pack saturates at 255 (m is never negative).
    const __m128i words = _mm_packs_epi32(m_lo, m_hi);
    const __m128i bytes = _mm_packus_epi16(words, words);
    const __m128i pairs = _mm_unpacklo_epi8(bytes, bytes);
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i q0 = _mm_or_si128(_mm_and_si128(_mm_unpacklo_epi16(pairs, pairs), colour),
                                    _mm_and_si128(_mm_loadu_si128(at(in, x)), alpha));
    const __m128i q1 = _mm_or_si128(_mm_and_si128(_mm_unpackhi_epi16(pairs, pairs), colour),
                                    _mm_and_si128(_mm_loadu_si128(at(in, x + 4)), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(x) * 4), q0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(x + 4) * 4), q1);
}

void edge_row_portable(const int16_t* const lumas[3], const unsigned char* in, unsigned char* out,
                       int width) {
    int x = 0;
    for (; x + 8 <= width; x += 8) edge8(lumas, x, in, out);
    for (; x < width; ++x) edge_pixel(lumas, x, in, out);
}

// ---- AVX2 ----------------------------------------------------------------

VANTRI_TARGET_AVX2 inline __m256i load8(const unsigned char* row, int x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + static_cast<size_t>(x) * 4));
}

VANTRI_TARGET_AVX2 void luma_row_avx2(const unsigned char* in, int16_t* lumas, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        // The pack interleaves the two halves; the permute restores the order.
        const __m256i l = _mm256_packs_epi32(luma_int8(load8(in, x)), luma_int8(load8(in, x + 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lumas + x), _mm256_permute4x64_epi64(l, 0xD8));
    }
    for (; x < width; ++x) lumas[x] = pixel_luma(in, x);
    pad_lumas(lumas, width);
}

VANTRI_TARGET_AVX2 inline __m256i load_lumas16(const int16_t* row, int x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
}

// Pixels x .. x+15. Unpacks and packs work within each 128-bit half, so the
// 16-bit pairs of pixels 0-3 and 8-11 share one vector; the final pack puts
// them back in order.
VANTRI_TARGET_AVX2 inline void edge16(const int16_t* const lumas[3], int x, const unsigned char* in,
                                      unsigned char* out) {
    const __m256i u0 = load_lumas16(lumas[0], x - 1), u1 = load_lumas16(lumas[0], x),
                  u2 = load_lumas16(lumas[0], x + 1);
    const __m256i m0 = load_lumas16(lumas[1], x - 1), m2 = load_lumas16(lumas[1], x + 1);
    const __m256i d0 = load_lumas16(lumas[2], x - 1), d1 = load_lumas16(lumas[2], x),
                  d2 = load_lumas16(lumas[2], x + 1);
    const __m256i mid = _mm256_sub_epi16(m2, m0);
    const __m256i gx = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_sub_epi16(u2, u0), _mm256_sub_epi16(d2, d0)), _mm256_add_epi16(mid, mid));
    const __m256i gy =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_add_epi16(d0, d2), _mm256_add_epi16(d1, d1)),
                         _mm256_add_epi16(_mm256_add_epi16(u0, u2), _mm256_add_epi16(u1, u1)));
    const __m256i lo = _mm256_unpacklo_epi16(gx, gy), hi = _mm256_unpackhi_epi16(gx, gy);
    const __m256i m_lo =
        _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(lo, lo))));
    const __m256i m_hi =
        _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(hi, hi))));
    const __m256i words = _mm256_packs_epi32(m_lo, m_hi);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i pairs = _mm256_unpacklo_epi8(bytes, bytes);
    const __m256i q_lo = _mm256_unpacklo_epi16(pairs, pairs);  // pixels 0-3 | 8-11
    const __m256i q_hi = _mm256_unpackhi_epi16(pairs, pairs);  // pixels 4-7 | 12-15
    const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i first = _mm256_or_si256(
        _mm256_and_si256(_mm256_permute2x128_si256(q_lo, q_hi, 0x20), colour),
        _mm256_and_si256(load8(in, x), alpha));
    const __m256i second = _mm256_or_si256(
        _mm256_and_si256(_mm256_permute2x128_si256(q_lo, q_hi, 0x31), colour),
        _mm256_and_si256(load8(in, x + 8), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(x) * 4), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(x + 8) * 4), second);
}

VANTRI_TARGET_AVX2 void edge_row_avx2(const int16_t* const lumas[3], const unsigned char* in,
                                      unsigned char* out, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) edge16(lumas, x, in, out);
    for (; x < width; ++x) edge_pixel(lumas, x, in, out);
}

}  // namespace

int apply_edge_detect(Image* image) {
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    // Three cached rows, each with one clamped sample before and after.
    const size_t cached = static_cast<size_t>(width) + 2;
    auto* cache = out ? static_cast<int16_t*>(lib_malloc(3 * cached * sizeof(int16_t))) : nullptr;
    if (!out || !cache) {
        free(out);
        set_err("edge_detect: memory allocation failed");
        return 0;
    }
    const bool avx2 = active_isa() == Isa::avx2;
    const auto luma_row = avx2 ? luma_row_avx2 : luma_row_portable;
    const auto edge_row = avx2 ? edge_row_avx2 : edge_row_portable;
    const size_t stride = static_cast<size_t>(width) * 4;
    const unsigned char* in = image->pixels;
    // Source row n lives in slot n % 3: the rows y-1, y and y+1 never collide.
    auto slot = [&](int row) { return cache + static_cast<size_t>(row % 3) * cached + 1; };
    int ready = -1;
    for (int y = 0; y < height && width > 0; ++y) {
        for (const int next = clamp_index(y + 1, height); ready < next;) {
            ++ready;
            luma_row(in + static_cast<size_t>(ready) * stride, slot(ready), width);
        }
        const int16_t* const lumas[3] = {slot(clamp_index(y - 1, height)), slot(y),
                                         slot(clamp_index(y + 1, height))};
        edge_row(lumas, in + static_cast<size_t>(y) * stride, out + static_cast<size_t>(y) * stride,
                 width);
    }
    free(cache);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri
