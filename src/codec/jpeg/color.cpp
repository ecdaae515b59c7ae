// Upsampling and colour conversion of the fast JPEG decoder (see color.h):
// the arithmetic that must match the general decoder bit for bit, then the
// output stage of the decoder, which runs it over the component planes.
#include "jpeg/color.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "simd/simd.h"
#include "simd/cpu.h"
#include "internal.h"
#include "jpeg/decoder_state.h"

namespace vantri {
namespace jpeg {

// to 16 fractional bits, which is what lets a 16-bit SIMD version (below)
// give exactly the same bytes.
constexpr int fixed20(float x) { return static_cast<int>(x * 4096.0f + 0.5f) << 8; }

inline void ycbcr_pixel(uint8_t* out, int y, int cb, int cr) {
    const int y_fixed = (y << 20) + (1 << 19);
    cr -= 128;
    cb -= 128;
    int r = y_fixed + cr * fixed20(1.40200f);
    // The product is negative for positive cb; its mask is taken on the
    // two's-complement bits, as an unsigned operation to keep it defined.
    const int cb_g = static_cast<int>(static_cast<unsigned>(cb * -fixed20(0.34414f)) & 0xffff0000u);
    int g = y_fixed + cr * -fixed20(0.71414f) + cb_g;
    int b = y_fixed + cb * fixed20(1.77200f);
    r >>= 20;
    g >>= 20;
    b >>= 20;
    out[0] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
    out[1] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : g);
    out[2] = static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
    out[3] = 255;
}

void ycbcr_row_scalar(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                      int from, int count) {
    for (int i = from; i < count; ++i) ycbcr_pixel(out + 4 * i, y[i], cb[i], cr[i]);
}

// ---- the colour conversion in vectors, one body for both widths

// The fixed-point constants of the 16-bit conversion: each weight times
// 4096, rounded, multiplied keeping the high 16 bits of the product.
constexpr short cr_red = static_cast<short>(1.40200f * 4096.0f + 0.5f);
constexpr short cr_green = -static_cast<short>(0.71414f * 4096.0f + 0.5f);
constexpr short cb_green = -static_cast<short>(0.34414f * 4096.0f + 0.5f);
constexpr short cb_blue = static_cast<short>(1.77200f * 4096.0f + 0.5f);

// N bytes widened into N lanes, in order, and the high 16 bits of each
// lane's product: no vector operator does either.
VANTRI_INLINE void widen(const uint8_t* p, Words<8>::U* out) {
    *out = (Words<8>::U)_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                          _mm_setzero_si128());
}
VANTRI_TARGET_AVX2 inline void widen(const uint8_t* p, Words<16>::U* out) {
    *out = (Words<16>::U)_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
VANTRI_INLINE void mulhi(const Words<8>::S& a, const Words<8>::S& b, Words<8>::S* out) {
    *out = (Words<8>::S)_mm_mulhi_epi16((__m128i)a, (__m128i)b);
}
VANTRI_TARGET_AVX2 inline void mulhi(const Words<16>::S& a, const Words<16>::S& b,
                                     Words<16>::S* out) {
    *out = (Words<16>::S)_mm256_mulhi_epi16((__m256i)a, (__m256i)b);
}

// The arithmetic, on N pixels: y as y << 8 | 128 and the chroma as
// (value ^ 0x80) << 8 in 16-bit lanes; y << 4 plus a rounding bit, chroma
// scaled by 256 and multiplied keeping the high 16 bits, sums shifted down
// by 4. The results are r, g and b before their saturation to bytes.
template <int N>
VANTRI_INLINE void ycbcr_words(const typename Words<N>::U& yw, const typename Words<N>::U& crw,
                               const typename Words<N>::U& cbw, typename Words<N>::S* r,
                               typename Words<N>::S* g, typename Words<N>::S* b) {
    using S = typename Words<N>::S;
    using U = typename Words<N>::U;
    const U yws = yw >> 4;
    const S red = S{} + cr_red, green_cr = S{} + cr_green, green_cb = S{} + cb_green,
            blue = S{} + cb_blue;
    S cr0, cb0, cb1, cr1;
    mulhi(red, (S)crw, &cr0);
    mulhi(green_cb, (S)cbw, &cb0);
    mulhi((S)cbw, blue, &cb1);
    mulhi((S)crw, green_cr, &cr1);
    *r = (S)((U)cr0 + yws) >> 4;
    *b = (S)(yws + (U)cb1) >> 4;
    *g = (S)((U)cb0 + yws + (U)cr1) >> 4;
}

// The RGBA bytes of the pixels whose r, g and b a ycbcr_words made,
// saturated: packing has no vector operator. The 128-bit form stores 8
// pixels; the 256-bit one works within each 128-bit lane, so it leaves
// pixels 0-3 | 8-11 in *lo and 4-7 | 12-15 in *hi.
VANTRI_INLINE void pack_rgba(const Words<8>::S& r, const Words<8>::S& g, const Words<8>::S& b,
                             __m128i* lo, __m128i* hi) {
    const __m128i brb = _mm_packus_epi16((__m128i)r, (__m128i)b);
    const __m128i gxb = _mm_packus_epi16((__m128i)g, _mm_set1_epi16(255));
    const __m128i t0 = _mm_unpacklo_epi8(brb, gxb);
    const __m128i t1 = _mm_unpackhi_epi8(brb, gxb);
    *lo = _mm_unpacklo_epi16(t0, t1);
    *hi = _mm_unpackhi_epi16(t0, t1);
}
VANTRI_TARGET_AVX2 inline void pack_rgba(const Words<16>::S& r, const Words<16>::S& g,
                                         const Words<16>::S& b, __m256i* lo, __m256i* hi) {
    const __m256i brb = _mm256_packus_epi16((__m256i)r, (__m256i)b);
    const __m256i gxb = _mm256_packus_epi16((__m256i)g, _mm256_set1_epi16(255));
    const __m256i t0 = _mm256_unpacklo_epi8(brb, gxb);
    const __m256i t1 = _mm256_unpackhi_epi8(brb, gxb);
    *lo = _mm256_unpacklo_epi16(t0, t1);
    *hi = _mm256_unpackhi_epi16(t0, t1);
}

// N pixels' RGBA bytes stored in order.
VANTRI_INLINE void store_rgba(uint8_t* out, const Words<8>::S& r, const Words<8>::S& g,
                              const Words<8>::S& b) {
    __m128i lo, hi;
    pack_rgba(r, g, b, &lo, &hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
}
VANTRI_TARGET_AVX2 inline void store_rgba(uint8_t* out, const Words<16>::S& r,
                                          const Words<16>::S& g, const Words<16>::S& b) {
    __m256i lo, hi;
    pack_rgba(r, g, b, &lo, &hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// A row, N pixels at a time, the rest one by one.
template <int N>
VANTRI_INLINE void ycbcr_row_body(uint8_t* out, const uint8_t* y, const uint8_t* cb,
                                  const uint8_t* cr, int count) {
    using W = Words<N>;
    using U = typename W::U;
    int i = 0;
    for (; i + N - 1 < count; i += N) {
        U yw, crw, cbw;
        widen(y + i, &yw);
        widen(cr + i, &crw);
        widen(cb + i, &cbw);
        yw = yw << 8 | 128;
        crw = (crw ^ 0x80) << 8;
        cbw = (cbw ^ 0x80) << 8;
        typename W::S r, g, b;
        ycbcr_words<N>(yw, crw, cbw, &r, &g, &b);
        store_rgba(out + 4 * i, r, g, b);
    }
    ycbcr_row_scalar(out, y, cb, cr, i, count);
}

void ycbcr_row_portable(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                        int count) {
    ycbcr_row_body<8>(out, y, cb, cr, count);
}

VANTRI_TARGET_AVX2 void ycbcr_row_avx2(uint8_t* out, const uint8_t* y, const uint8_t* cb,
                                       const uint8_t* cr, int count) {
    ycbcr_row_body<16>(out, y, cb, cr, count);
}

// The same arithmetic on 16 pixels for the rows upsampled as they are
// converted (below), which keep the 128-bit lanes' order: the RGBA bytes of
// lane 0's eight pixels in the low lanes of lo (pixels 0-3) and hi (4-7),
// lane 1's in their high lanes.
VANTRI_TARGET_AVX2 inline void ycbcr_lanes_avx2(__m256i yw, __m256i crw, __m256i cbw, __m256i* lo,
                                                __m256i* hi) {
    Words<16>::S r, g, b;
    ycbcr_words<16>((Words<16>::U)yw, (Words<16>::U)crw, (Words<16>::U)cbw, &r, &g, &b);
    pack_rgba(r, g, b, lo, hi);
}

// Sixteen bytes widened to sixteen 16-bit lanes, in order.
VANTRI_TARGET_AVX2 inline __m256i load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

const uint8_t* resample_1(uint8_t*, const uint8_t* near, const uint8_t*, int, int) {
    return near;
}

const uint8_t* resample_v2(uint8_t* out, const uint8_t* near, const uint8_t* far, int w, int) {
    for (int i = 0; i < w; ++i) out[i] = static_cast<uint8_t>((3 * near[i] + far[i] + 2) >> 2);
    return out;
}

// The factor-2 filters weigh a sample 3:1 with its neighbour on each side;
// at the ends of a row the missing neighbour is the sample itself, which is
// what the general decoder's special cases for the first and last outputs
// work out to. Horizontal only: (3 * in[i] + in[i -/+ 1] + 2) >> 2, except
// that the general decoder's next-to-last output weighs the samples the
// other way round. Both directions: the vertical sums t = 3 * near + far
// filtered the same way, (3 * t[i] + t[i -/+ 1] + 8) >> 4.
inline int h2_even(const uint8_t* in, int i, int w) {
    if (i == w - 1 && w > 1) return (3 * in[w - 2] + in[w - 1] + 2) >> 2;
    return (3 * in[i] + in[i > 0 ? i - 1 : 0] + 2) >> 2;
}
inline int h2_odd(const uint8_t* in, int i, int w) {
    return (3 * in[i] + in[i + 1 < w ? i + 1 : w - 1] + 2) >> 2;
}
inline int hv2_sum(const uint8_t* near, const uint8_t* far, int i) { return 3 * near[i] + far[i]; }
inline int hv2_even(const uint8_t* near, const uint8_t* far, int i) {
    return (3 * hv2_sum(near, far, i) + hv2_sum(near, far, i > 0 ? i - 1 : 0) + 8) >> 4;
}
inline int hv2_odd(const uint8_t* near, const uint8_t* far, int i, int w) {
    return (3 * hv2_sum(near, far, i) + hv2_sum(near, far, i + 1 < w ? i + 1 : w - 1) + 8) >> 4;
}

namespace {

// The inner samples (those with both neighbours) in vectors, eight or
// sixteen at a time, the ends and the rest one by one.
template <bool avx2>
int h2_inner(uint8_t* out, const uint8_t* in, int w);
template <bool avx2>
int hv2_inner(uint8_t* out, const uint8_t* near, const uint8_t* far, int w);

template <>
int h2_inner<false>(uint8_t* out, const uint8_t* in, int w) {
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    int i = 1;
    for (; i + 8 < w; i += 8) {
        auto load = [&](int at) {
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at)), zero);
        };
        const __m128i c = load(i);
        const __m128i base = _mm_add_epi16(_mm_add_epi16(c, _mm_add_epi16(c, c)), two);
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(base, load(i - 1)), 2);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(base, load(i + 1)), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                         _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
    }
    return i;
}

template <>
VANTRI_TARGET_AVX2 int h2_inner<true>(uint8_t* out, const uint8_t* in, int w) {
    const __m256i two = _mm256_set1_epi16(2);
    int i = 1;
    for (; i + 16 < w; i += 16) {
        const __m256i c = load16(in + i);
        const __m256i base = _mm256_add_epi16(_mm256_add_epi16(c, _mm256_add_epi16(c, c)), two);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(base, load16(in + i - 1)), 2);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(base, load16(in + i + 1)), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                            _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd),
                                                _mm256_unpackhi_epi16(even, odd)));
    }
    return i;
}

template <>
int hv2_inner<false>(uint8_t* out, const uint8_t* near, const uint8_t* far, int w) {
    const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
    auto sum = [&](int at) {
        const __m128i n = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(near + at)), zero);
        const __m128i f = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(far + at)), zero);
        return _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), f);
    };
    int i = 1;
    for (; i + 8 < w; i += 8) {
        const __m128i c = sum(i);
        const __m128i base = _mm_add_epi16(_mm_add_epi16(c, _mm_add_epi16(c, c)), eight);
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(base, sum(i - 1)), 4);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(base, sum(i + 1)), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                         _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
    }
    return i;
}

VANTRI_TARGET_AVX2 inline __m256i hv2_sum16(const uint8_t* near, const uint8_t* far) {
    const __m256i n = load16(near);
    return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), load16(far));
}

template <>
VANTRI_TARGET_AVX2 int hv2_inner<true>(uint8_t* out, const uint8_t* near, const uint8_t* far, int w) {
    const __m256i eight = _mm256_set1_epi16(8);
    int i = 1;
    for (; i + 16 < w; i += 16) {
        const __m256i c = hv2_sum16(near + i, far + i);
        const __m256i base = _mm256_add_epi16(_mm256_add_epi16(c, _mm256_add_epi16(c, c)), eight);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(base, hv2_sum16(near + i - 1, far + i - 1)), 4);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(base, hv2_sum16(near + i + 1, far + i + 1)), 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                            _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd),
                                                _mm256_unpackhi_epi16(even, odd)));
    }
    return i;
}

}  // namespace

template <bool avx2>
const uint8_t* resample_h2(uint8_t* out, const uint8_t* in, const uint8_t*, int w, int) {
    out[0] = static_cast<uint8_t>(h2_even(in, 0, w));
    out[1] = static_cast<uint8_t>(h2_odd(in, 0, w));
    for (int i = w > 1 ? h2_inner<avx2>(out, in, w) : 1; i < w; ++i) {
        out[2 * i] = static_cast<uint8_t>(h2_even(in, i, w));
        out[2 * i + 1] = static_cast<uint8_t>(h2_odd(in, i, w));
    }
    return out;
}

template <bool avx2>
const uint8_t* resample_hv2(uint8_t* out, const uint8_t* near, const uint8_t* far, int w, int) {
    out[0] = static_cast<uint8_t>(hv2_even(near, far, 0));
    out[1] = static_cast<uint8_t>(hv2_odd(near, far, 0, w));
    for (int i = w > 1 ? hv2_inner<avx2>(out, near, far, w) : 1; i < w; ++i) {
        out[2 * i] = static_cast<uint8_t>(hv2_even(near, far, i));
        out[2 * i + 1] = static_cast<uint8_t>(hv2_odd(near, far, i, w));
    }
    return out;
}

const uint8_t* resample_nearest(uint8_t* out, const uint8_t* near, const uint8_t*, int w,
                                int hs) {
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < hs; ++j) out[i * hs + j] = near[i];
    return out;
}

// A row of 4:2:0 or 4:2:2 colour upsampled and converted in one pass: the
// chroma filters' sums (as in hv2_inner / h2_inner) go to the colour
// arithmetic in the 16-bit lanes they are computed in, never through a row
// of bytes. The same values, so the same pixels as upsampling first; the
// ends of the row, where a filter has a missing neighbour, one by one.
template <bool vertical>
inline int chroma_2x(const uint8_t* near, const uint8_t* far, int p, int w) {
    const int i = p >> 1;
    if (vertical) return p & 1 ? hv2_odd(near, far, i, w) : hv2_even(near, far, i);
    return p & 1 ? h2_odd(near, i, w) : h2_even(near, i, w);
}

// The 4:2:0 filter's vertical sums 3 * near + far of a row of w samples,
// made once: the horizontal step reads each three times.
VANTRI_TARGET_AVX2 void vertical_sums_avx2(int16_t* out, const uint8_t* near, const uint8_t* far,
                                           int w) {
    int i = 0;
    for (; i + 16 <= w; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), hv2_sum16(near + i, far + i));
    for (; i < w; ++i) out[i] = static_cast<int16_t>(hv2_sum(near, far, i));
}

// Sixteen filtered chroma values from the sums (or samples) at, before and
// after them, even outputs in *even and odd ones in *odd, each as the
// colour arithmetic takes it: (value ^ 0x80) << 8, the word the plain row's
// unpacking makes of its byte. With the filter's sum less 128 times its
// divisor, that word is the sum shifted left instead of right and masked:
// (s >> n) - 128 = (s - (128 << n)) >> n, whose low byte is bits n to n + 7.
template <bool vertical>
VANTRI_TARGET_AVX2 inline void chroma_2x_words(__m256i c, __m256i left, __m256i right,
                                               __m256i* even, __m256i* odd) {
    constexpr int shift = vertical ? 4 : 2;
    const __m256i bias = _mm256_set1_epi16(static_cast<short>((vertical ? 8 : 2) - (128 << shift)));
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xff00));
    const __m256i base = _mm256_add_epi16(_mm256_add_epi16(c, _mm256_add_epi16(c, c)), bias);
    *even = _mm256_and_si256(_mm256_slli_epi16(_mm256_add_epi16(base, left), 8 - shift), high);
    *odd = _mm256_and_si256(_mm256_slli_epi16(_mm256_add_epi16(base, right), 8 - shift), high);
}

VANTRI_TARGET_AVX2 inline __m256i load_words(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <bool vertical>
VANTRI_TARGET_AVX2 inline void chroma_2x_lanes(const int16_t* sums, const uint8_t* near, int at,
                                               __m256i* even, __m256i* odd) {
    if (vertical)
        chroma_2x_words<true>(load_words(sums + at), load_words(sums + at - 1),
                              load_words(sums + at + 1), even, odd);
    else
        chroma_2x_words<false>(load16(near + at), load16(near + at - 1), load16(near + at + 1), even,
                               odd);
}

// Output row of `width` pixels from a full-resolution y row and the chroma
// rows (w samples each; far is the other row of a vertical filter). For
// 4:2:0, sums holds room for 2 * w values.
template <bool vertical>
VANTRI_TARGET_AVX2 void ycbcr_2x_row_avx2(uint8_t* out, const uint8_t* y, const uint8_t* cb_near,
                                          const uint8_t* cb_far, const uint8_t* cr_near,
                                          const uint8_t* cr_far, int w, int width, int16_t* sums) {
    const __m256i y_bias = _mm256_set1_epi8(static_cast<char>(128));
    int16_t* const cb_sums = sums;
    int16_t* const cr_sums = vertical ? sums + w : nullptr;  // none for 4:2:2
    if (vertical) {
        vertical_sums_avx2(cb_sums, cb_near, cb_far, w);
        vertical_sums_avx2(cr_sums, cr_near, cr_far, w);
    }
    // Samples i .. i + 15 make pixels 2i .. 2i + 31: the filters' unpacked
    // order (samples 0-3 | 8-11, then 4-7 | 12-15) is the y bytes' order
    // unpacked from one 32-byte load. The first i (at least 1, for the
    // filter's left neighbour) puts the stores on 32-byte boundaries where
    // the row allows, so that none is split across cache lines.
    int i = 1;
    const uintptr_t misaligned = reinterpret_cast<uintptr_t>(out + 8) & 31;
    if (misaligned % 8 == 0 && misaligned) i += static_cast<int>((32 - misaligned) / 8);
    const int first = width < 2 * i ? width : 2 * i;
    for (int p = 0; p < first; ++p)
        ycbcr_pixel(out + 4 * p, y[p], chroma_2x<vertical>(cb_near, cb_far, p, w),
                    chroma_2x<vertical>(cr_near, cr_far, p, w));
    for (; i + 16 < w; i += 16) {
        __m256i cb_even, cb_odd, cr_even, cr_odd;
        chroma_2x_lanes<vertical>(cb_sums, cb_near, i, &cb_even, &cb_odd);
        chroma_2x_lanes<vertical>(cr_sums, cr_near, i, &cr_even, &cr_odd);
        const __m256i y_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i));
        __m256i a0, a1, b0, b1;  // pixels 0-3 | 16-19, 4-7 | 20-23; 8-11 | 24-27, 12-15 | 28-31
        ycbcr_lanes_avx2(_mm256_unpacklo_epi8(y_bias, y_bytes), _mm256_unpacklo_epi16(cr_even, cr_odd),
                         _mm256_unpacklo_epi16(cb_even, cb_odd), &a0, &a1);
        ycbcr_lanes_avx2(_mm256_unpackhi_epi8(y_bias, y_bytes), _mm256_unpackhi_epi16(cr_even, cr_odd),
                         _mm256_unpackhi_epi16(cb_even, cb_odd), &b0, &b1);
        uint8_t* o = out + 8 * i;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a0, a1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(b0, b1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), _mm256_permute2x128_si256(a0, a1, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 96), _mm256_permute2x128_si256(b0, b1, 0x31));
    }
    for (int p = 2 * i > first ? 2 * i : first; p < width; ++p)
        ycbcr_pixel(out + 4 * p, y[p], chroma_2x<vertical>(cb_near, cb_far, p, w),
                    chroma_2x<vertical>(cr_near, cr_far, p, w));
}

template const uint8_t* resample_h2<false>(uint8_t*, const uint8_t*, const uint8_t*, int, int);
template const uint8_t* resample_h2<true>(uint8_t*, const uint8_t*, const uint8_t*, int, int);
template const uint8_t* resample_hv2<false>(uint8_t*, const uint8_t*, const uint8_t*, int, int);
template const uint8_t* resample_hv2<true>(uint8_t*, const uint8_t*, const uint8_t*, int, int);
template VANTRI_TARGET_AVX2 void ycbcr_2x_row_avx2<false>(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                                       const uint8_t*, const uint8_t*, int, int, int16_t*);
template VANTRI_TARGET_AVX2 void ycbcr_2x_row_avx2<true>(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                                      const uint8_t*, const uint8_t*, int, int, int16_t*);

bool start_output(const Frame& frame, Output* o) {
    o->is_rgb = rgb_components(frame);
    const size_t row_bytes = static_cast<size_t>(frame.width) * 4;
    o->pixels = static_cast<uint8_t*>(lib_malloc(row_bytes * frame.height));
    if (!o->pixels) return false;
    // One buffer for the upsampled rows: each row takes up to width + 3
    // bytes (a factor of 4 rounds up past the width).
    const size_t line = static_cast<size_t>(frame.width) + 3;
    o->lines = static_cast<uint8_t*>(lib_malloc(line * frame.components));
    if (!o->lines) return false;
    for (int k = 0; k < frame.components; ++k) {
        Resampler& r = o->res[k];
        r.hs = frame.h_max / frame.comp[k].h;
        r.vs = frame.v_max / frame.comp[k].v;
        r.ystep = r.vs >> 1;
        r.w_lores = (frame.width + r.hs - 1) / r.hs;
        r.ypos = 0;
        r.line0 = r.line1 = 0;
        r.linebuf = o->lines + line * k;
        if (r.hs == 1 && r.vs == 1)
            r.fn = resample_1;
        else if (r.hs == 1 && r.vs == 2)
            r.fn = resample_v2;
        else if (r.hs == 2 && r.vs == 1)
            r.fn = for_active_isa(resample_h2<false>, resample_h2<true>);
        else if (r.hs == 2 && r.vs == 2)
            r.fn = for_active_isa(resample_hv2<false>, resample_hv2<true>);
        else
            r.fn = resample_nearest;
    }
    o->ycbcr_row = for_active_isa(ycbcr_row_portable, ycbcr_row_avx2);
    const Resampler* res = o->res;
    o->fused_row = nullptr;
    if (frame.components == 3 && !o->is_rgb && res[0].hs == 1 && res[0].vs == 1 &&
        res[1].hs == 2 && res[2].hs == 2 && res[1].vs == res[2].vs && res[1].vs <= 2)
        o->fused_row = res[1].vs == 2 ? for_active_isa<YcbcrFused>(nullptr, ycbcr_2x_row_avx2<true>)
                                      : for_active_isa<YcbcrFused>(nullptr, ycbcr_2x_row_avx2<false>);
    if (o->fused_row && res[1].vs == 2) {
        o->chroma_sums = static_cast<int16_t*>(lib_malloc(2 * sizeof(int16_t) * res[1].w_lores));
        if (!o->chroma_sums) return false;
    }
    o->next_row = 0;
    return true;
}

// Output rows next_row .. upto - 1: each component's row (or the two rows a
// vertical filter weighs) upsampled, then converted.
void emit_rows(const Frame& frame, const Planes& planes, Output* o, int upto) {
    const int width = frame.width;
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    const uint8_t* rows[3] = {nullptr, nullptr, nullptr};
    const uint8_t* near[3] = {nullptr, nullptr, nullptr};
    const uint8_t* far[3] = {nullptr, nullptr, nullptr};
    int row = o->next_row;
    for (; row < upto && row < frame.height; ++row) {
        uint8_t* out = o->pixels + row_bytes * row;
        for (int k = 0; k < frame.components; ++k) {
            Resampler& r = o->res[k];
            const Component& c = frame.comp[k];
            const Plane& plane = planes.plane[k];
            const uint8_t* line0 = plane.data + static_cast<size_t>(c.w2) * (r.line0 & plane.row_mask);
            const uint8_t* line1 = plane.data + static_cast<size_t>(c.w2) * (r.line1 & plane.row_mask);
            const bool bottom = r.ystep >= (r.vs >> 1);
            near[k] = bottom ? line1 : line0;
            far[k] = bottom ? line0 : line1;
            if (!o->fused_row || k == 0) rows[k] = r.fn(r.linebuf, near[k], far[k], r.w_lores, r.hs);
            if (++r.ystep >= r.vs) {
                r.ystep = 0;
                r.line0 = r.line1;
                if (++r.ypos < c.y) ++r.line1;
            }
        }
        if (o->fused_row) {
            o->fused_row(out, rows[0], near[1], far[1], near[2], far[2], o->res[1].w_lores, width,
                         o->chroma_sums);
        } else if (frame.components == 1) {
            for (int i = 0; i < width; ++i) {
                out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = rows[0][i];
                out[4 * i + 3] = 255;
            }
        } else if (o->is_rgb) {
            for (int i = 0; i < width; ++i) {
                out[4 * i] = rows[0][i];
                out[4 * i + 1] = rows[1][i];
                out[4 * i + 2] = rows[2][i];
                out[4 * i + 3] = 255;
            }
        } else {
            o->ycbcr_row(out, rows[0], rows[1], rows[2], width);
        }
    }
    o->next_row = row;
}

}  // namespace jpeg
}  // namespace vantri
