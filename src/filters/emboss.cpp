// Emboss: a grey relief around mid-grey 128. Each pixel's R, G and B are
// summed over its 3x3 neighbourhood with the weights of emboss_k (integer
// arithmetic, edges clamped), the three signed sums are weighted like a luma
// and 128.5f is added; the truncated, saturated value becomes the pixel's
// grey. Alpha is kept. Writes a new buffer; needs no other memory.
//
// Schedule: rows are clamped by choosing the row pointers, so only the first
// and last column need clamped sampling. Everything between runs 4 (SSE2) or
// 8 (AVX2) pixels at a time; the channel sums fit 16 bits, so R and B share
// one vector of 16-bit lanes and G rides with A in another.
#include <vantri.h>

#include <cstddef>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
int thunk_emboss(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_emboss(const char* input_path, const char* output_path) {
    using namespace vantri;
    return process_image(input_path, output_path, "emboss", thunk_emboss, nullptr);
}

namespace vantri {
namespace {
int thunk_emboss(Image* image, const void* params) {
    (void)params;
    return apply_emboss(image);
}

// Row r meets the row above for r = 0, column c the column to the left for
// c = 0; applied without mirroring.
const int emboss_k[3][3] = {
    {-2, -1, 0},
    {-1, 0, 1},
    {0, 1, 2},
};

// The grey of one pixel from its signed channel sums: the luma weighting and
// order of additions, then 128.5f in one addition. |g - 128.5| <= 1020, so the
// truncation stays within int.
inline unsigned char emboss_grey(int sr, int sg, int sb) {
    const float g = luma(static_cast<float>(sr), static_cast<float>(sg),
                         static_cast<float>(sb)) + 128.5f;
    return static_cast<unsigned char>(clamp_byte(static_cast<int>(g)));
}

// One output pixel, sampling through clamp_index: the border columns and the
// tails that the vector loops leave.
inline void emboss_pixel(const unsigned char* const rows[3], int x, int width,
                         unsigned char* out) {
    int sr = 0, sg = 0, sb = 0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int w = emboss_k[r][c];
            if (w == 0) continue;
            const unsigned char* p = rows[r] + static_cast<size_t>(clamp_index(x - 1 + c, width)) * 4;
            sr += w * p[0];
            sg += w * p[1];
            sb += w * p[2];
        }
    }
    unsigned char* o = out + static_cast<size_t>(x) * 4;
    o[0] = o[1] = o[2] = emboss_grey(sr, sg, sb);
    o[3] = rows[1][static_cast<size_t>(x) * 4 + 3];
}

// ---- SSE2: 4 pixels ------------------------------------------------------
// The six weighted samples of emboss_k, named by position: a (above left, -2),
// b (above, -1), c (left, -1), d (right, +1), e (below, +1), f (below right,
// +2). Both the 16-bit halves of each lane hold one channel 0..255 and the
// sums stay within +-1020.

inline __m128i emboss_sum4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
    const __m128i plus = _mm_sub_epi16(_mm_add_epi16(d, e), _mm_add_epi16(b, c));
    const __m128i twice = _mm_sub_epi16(f, a);
    return _mm_add_epi16(plus, _mm_add_epi16(twice, twice));
}

inline __m128i load4(const unsigned char* row, int x) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(x) * 4));
}

// Pixels x .. x+3, all with both horizontal neighbours inside the row.
inline void emboss4(const unsigned char* const rows[3], int x, unsigned char* out) {
    const __m128i a = load4(rows[0], x - 1), b = load4(rows[0], x);
    const __m128i c = load4(rows[1], x - 1), d = load4(rows[1], x + 1);
    const __m128i e = load4(rows[2], x), f = load4(rows[2], x + 1);
    const __m128i low = _mm_set1_epi32(0x00FF00FF);
    const __m128i rb = emboss_sum4(_mm_and_si128(a, low), _mm_and_si128(b, low),
                                   _mm_and_si128(c, low), _mm_and_si128(d, low),
                                   _mm_and_si128(e, low), _mm_and_si128(f, low));
    const __m128i ga = emboss_sum4(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8),
                                   _mm_srli_epi16(c, 8), _mm_srli_epi16(d, 8),
                                   _mm_srli_epi16(e, 8), _mm_srli_epi16(f, 8));
    const __m128 sr = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(rb, 16), 16));
    const __m128 sg = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(ga, 16), 16));
    const __m128 sb = _mm_cvtepi32_ps(_mm_srai_epi32(rb, 16));
    const __m128i v = _mm_cvttps_epi32(_mm_add_ps(luma4(sr, sg, sb), _mm_set1_ps(128.5f)));
    // Saturating packs are clamp_byte; then each grey is spread over R, G, B.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_packs_epi32(v, v));
    const __m128i pairs = _mm_unpacklo_epi8(bytes, bytes);
    const __m128i grey = _mm_and_si128(_mm_unpacklo_epi16(pairs, pairs), _mm_set1_epi32(0x00FFFFFF));
    const __m128i alpha = _mm_and_si128(load4(rows[1], x), _mm_set1_epi32(static_cast<int>(0xFF000000u)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(x) * 4),
                     _mm_or_si128(grey, alpha));
}

void emboss_row_portable(const unsigned char* const rows[3], unsigned char* out, int width) {
    int x = 0;
    if (width > 0) emboss_pixel(rows, x++, width, out);
    for (; x + 5 <= width; x += 4) emboss4(rows, x, out);
    for (; x < width; ++x) emboss_pixel(rows, x, width, out);
}

// ---- AVX2: 8 pixels ------------------------------------------------------

VANTRI_TARGET_AVX2 inline __m256i emboss_sum8(__m256i a, __m256i b, __m256i c, __m256i d,
                                              __m256i e, __m256i f) {
    const __m256i plus = _mm256_sub_epi16(_mm256_add_epi16(d, e), _mm256_add_epi16(b, c));
    const __m256i twice = _mm256_sub_epi16(f, a);
    return _mm256_add_epi16(plus, _mm256_add_epi16(twice, twice));
}

VANTRI_TARGET_AVX2 inline __m256i load8(const unsigned char* row, int x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + static_cast<size_t>(x) * 4));
}

VANTRI_TARGET_AVX2 inline void emboss8(const unsigned char* const rows[3], int x, unsigned char* out) {
    const __m256i a = load8(rows[0], x - 1), b = load8(rows[0], x);
    const __m256i c = load8(rows[1], x - 1), d = load8(rows[1], x + 1);
    const __m256i e = load8(rows[2], x), f = load8(rows[2], x + 1);
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    const __m256i rb = emboss_sum8(_mm256_and_si256(a, low), _mm256_and_si256(b, low),
                                   _mm256_and_si256(c, low), _mm256_and_si256(d, low),
                                   _mm256_and_si256(e, low), _mm256_and_si256(f, low));
    const __m256i ga = emboss_sum8(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8),
                                   _mm256_srli_epi16(c, 8), _mm256_srli_epi16(d, 8),
                                   _mm256_srli_epi16(e, 8), _mm256_srli_epi16(f, 8));
    const __m256 sr = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(rb, 16), 16));
    const __m256 sg = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(ga, 16), 16));
    const __m256 sb = _mm256_cvtepi32_ps(_mm256_srai_epi32(rb, 16));
    const __m256i v = _mm256_cvttps_epi32(_mm256_add_ps(luma8(sr, sg, sb), _mm256_set1_ps(128.5f)));
    // The packs and unpacks work within each 128-bit half, so the pixels
    // come out in order without a lane crossing.
    const __m256i words = _mm256_packs_epi32(v, v);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i pairs = _mm256_unpacklo_epi8(bytes, bytes);
    const __m256i grey =
        _mm256_and_si256(_mm256_unpacklo_epi16(pairs, pairs), _mm256_set1_epi32(0x00FFFFFF));
    const __m256i alpha =
        _mm256_and_si256(load8(rows[1], x), _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(x) * 4),
                        _mm256_or_si256(grey, alpha));
}

VANTRI_TARGET_AVX2 void emboss_row_avx2(const unsigned char* const rows[3], unsigned char* out,
                                        int width) {
    int x = 0;
    if (width > 0) emboss_pixel(rows, x++, width, out);
    for (; x + 9 <= width; x += 8) emboss8(rows, x, out);
    for (; x < width; ++x) emboss_pixel(rows, x, width, out);
}

}  // namespace

int apply_emboss(Image* image) {
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    if (!out) {
        set_err("emboss: memory allocation failed");
        return 0;
    }
    const auto row_fn = active_isa() == Isa::avx2 ? emboss_row_avx2 : emboss_row_portable;
    const size_t stride = static_cast<size_t>(width) * 4;
    const unsigned char* in = image->pixels;
    for (int y = 0; y < height; ++y) {
        const unsigned char* const rows[3] = {
            in + static_cast<size_t>(clamp_index(y - 1, height)) * stride,
            in + static_cast<size_t>(y) * stride,
            in + static_cast<size_t>(clamp_index(y + 1, height)) * stride,
        };
        row_fn(rows, out + static_cast<size_t>(y) * stride, width);
    }
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri
