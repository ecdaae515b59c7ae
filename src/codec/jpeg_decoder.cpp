// The fast JPEG decoder (see jpeg_decoder.h). Top to bottom: the arithmetic
// that must match the general decoder bit for bit (IDCT, upsampling, colour),
// the Huffman tables and the bit reader, the segment parser (which follows
// the general decoder's reading of the stream step by step and hands over
// wherever it could part from it), the blocks of baseline and progressive
// scans, and the schedule. The general decoder decodes every scan into
// whole component planes and then upsamples and converts one output row at a
// time; this one makes the same rows from a ring of four rows of MCUs per
// plane, while a baseline frame's only scan is decoded, or after the last
// scan of a progressive frame as its blocks are transformed. Only a
// baseline frame of several scans takes whole planes.
//
// Entropy-coded data is located before it is decoded: each restart interval
// is the run of bytes up to the next marker, copied without its stuffed
// zeros so that the bit reader never looks at a byte's value. The general
// decoder reads such data through a 32-bit buffer that fills with zeros once
// it meets a marker; as long as a decode never consumes a bit past the real
// data, what it decodes is what any correct reader decodes, so this decoder
// reads through a 64-bit buffer and checks, at the end of every interval,
// that the bits it consumed are the interval's own, up to fewer than 8 bits
// of padding. Any other ending (data cut short, left over, a marker inside an
// interval) is handed over.
#include "jpeg_decoder.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bytes.h"
#include "cpu.h"
#include "internal.h"

namespace vantri {

namespace {

std::atomic<bool> s_disabled{false};

// The entropy decoder's helpers must be inlined into each of its two
// compilations (below), or the BMI2 one would call baseline code.
#define VANTRI_INLINE __attribute__((always_inline))

// ---------------------------------------------------------------------------
// The exact arithmetic.

// The IDCT's fixed-point constants, rounded as the general decoder rounds
// them (a float times 4096, plus a double 0.5, truncated).
constexpr int f2f(float x) { return static_cast<int>(x * 4096 + 0.5); }
constexpr short f2f_0_5411961 = f2f(0.5411961f);
constexpr short f2f_m1_847759065 = f2f(-1.847759065f);
constexpr short f2f_0_765366865 = f2f(0.765366865f);
constexpr short f2f_1_175875602 = f2f(1.175875602f);
constexpr short f2f_m0_899976223 = f2f(-0.899976223f);
constexpr short f2f_m2_562915447 = f2f(-2.562915447f);
constexpr short f2f_m1_961570560 = f2f(-1.961570560f);
constexpr short f2f_0_298631336 = f2f(0.298631336f);
constexpr short f2f_3_072711026 = f2f(3.072711026f);
constexpr short f2f_m0_390180644 = f2f(-0.390180644f);
constexpr short f2f_2_053119869 = f2f(2.053119869f);
constexpr short f2f_1_501321110 = f2f(1.501321110f);

// The blocks waiting for their IDCT are kept in pairs, row r of the first
// in the low half of 16 values, of the second in the high one: one 256-bit
// load then takes a row of both.
constexpr int queue_row = 16;

// One 8x8 block of dequantised coefficients (rows queue_row values apart,
// 16-byte aligned) to pixels.
void idct_sse2(uint8_t* out, int stride, const int16_t* data) {
    __m128i row0 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 0 * queue_row));
    __m128i row1 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 1 * queue_row));
    __m128i row2 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 2 * queue_row));
    __m128i row3 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 3 * queue_row));
    __m128i row4 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 4 * queue_row));
    __m128i row5 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 5 * queue_row));
    __m128i row6 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 6 * queue_row));
    __m128i row7 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + 7 * queue_row));
    __m128i p0, p1, p2, p3;
#define V __m128i
#define OP(name) _mm_##name
#define ZERO _mm_setzero_si128()
#define SET1_32(x) _mm_set1_epi32(x)
#define VANTRI_DCT_CONST_TAIL(x, y)
#include "jpeg_idct.inc"
#undef V
#undef OP
#undef ZERO
#undef SET1_32
#undef VANTRI_DCT_CONST_TAIL
    const __m128i rows[4] = {p0, p2, p1, p3};
    for (int i = 0; i < 4; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * i) * stride), rows[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * i + 1) * stride),
                         _mm_shuffle_epi32(rows[i], 0x4e));
    }
}

// Row r of a pair of blocks (32-byte aligned): the first's in the low lane,
// the second's in the high one.
VANTRI_TARGET_AVX2 inline __m256i pair_row(const int16_t* pair, int r) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(pair + r * queue_row));
}

// Two blocks at once, one per 128-bit lane: the same operations.
VANTRI_TARGET_AVX2 void idct_avx2_pair(uint8_t* out_a, int stride_a, uint8_t* out_b, int stride_b,
                                       const int16_t* pair) {
    __m256i row0 = pair_row(pair, 0), row1 = pair_row(pair, 1), row2 = pair_row(pair, 2);
    __m256i row3 = pair_row(pair, 3), row4 = pair_row(pair, 4), row5 = pair_row(pair, 5);
    __m256i row6 = pair_row(pair, 6), row7 = pair_row(pair, 7);
    __m256i p0, p1, p2, p3;
#define V __m256i
#define OP(name) _mm256_##name
#define ZERO _mm256_setzero_si256()
#define SET1_32(x) _mm256_set1_epi32(x)
#define VANTRI_DCT_CONST_TAIL(x, y) , x, y, x, y, x, y, x, y
#include "jpeg_idct.inc"
#undef V
#undef OP
#undef ZERO
#undef SET1_32
#undef VANTRI_DCT_CONST_TAIL
    const __m256i rows[4] = {p0, p2, p1, p3};
    for (int i = 0; i < 4; ++i) {
        const __m128i lo = _mm256_castsi256_si128(rows[i]);
        const __m128i hi = _mm256_extracti128_si256(rows[i], 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_a + (2 * i) * stride_a), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_a + (2 * i + 1) * stride_a),
                         _mm_shuffle_epi32(lo, 0x4e));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_b + (2 * i) * stride_b), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_b + (2 * i + 1) * stride_b),
                         _mm_shuffle_epi32(hi, 0x4e));
    }
}

// A block whose only non-zero coefficient is the DC one: the IDCT above
// gives every pixel the same value, computed here with its saturations.
uint8_t idct_dc_only(int16_t dc) {
    int v = (dc * 4096 + 512) >> 10;
    v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
    v = (v * 4096 + 65536 + (128 << 17)) >> 17;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Colour conversion in 20-bit fixed point; the Cb term of green is truncated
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

// Eight pixels at a time: y << 4 plus a rounding bit, chroma scaled by 256
// and multiplied keeping the high 16 bits, sums shifted down by 4.
void ycbcr_row_sse2(uint8_t* out, const uint8_t* y, const uint8_t* pcb, const uint8_t* pcr,
                    int count) {
    const __m128i signflip = _mm_set1_epi8(-0x80);
    const __m128i cr_const0 = _mm_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
    const __m128i cr_const1 = _mm_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
    const __m128i cb_const0 = _mm_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
    const __m128i cb_const1 = _mm_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
    const __m128i y_bias = _mm_set1_epi8(static_cast<char>(128));
    const __m128i xw = _mm_set1_epi16(255);
    int i = 0;
    for (; i + 7 < count; i += 8) {
        const __m128i y_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + i));
        const __m128i cr_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pcr + i));
        const __m128i cb_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pcb + i));
        const __m128i cr_biased = _mm_xor_si128(cr_bytes, signflip);
        const __m128i cb_biased = _mm_xor_si128(cb_bytes, signflip);
        const __m128i yw = _mm_unpacklo_epi8(y_bias, y_bytes);
        const __m128i crw = _mm_unpacklo_epi8(_mm_setzero_si128(), cr_biased);
        const __m128i cbw = _mm_unpacklo_epi8(_mm_setzero_si128(), cb_biased);
        const __m128i yws = _mm_srli_epi16(yw, 4);
        const __m128i cr0 = _mm_mulhi_epi16(cr_const0, crw);
        const __m128i cb0 = _mm_mulhi_epi16(cb_const0, cbw);
        const __m128i cb1 = _mm_mulhi_epi16(cbw, cb_const1);
        const __m128i cr1 = _mm_mulhi_epi16(crw, cr_const1);
        const __m128i rws = _mm_add_epi16(cr0, yws);
        const __m128i gwt = _mm_add_epi16(cb0, yws);
        const __m128i bws = _mm_add_epi16(yws, cb1);
        const __m128i gws = _mm_add_epi16(gwt, cr1);
        const __m128i rw = _mm_srai_epi16(rws, 4);
        const __m128i bw = _mm_srai_epi16(bws, 4);
        const __m128i gw = _mm_srai_epi16(gws, 4);
        const __m128i brb = _mm_packus_epi16(rw, bw);
        const __m128i gxb = _mm_packus_epi16(gw, xw);
        const __m128i t0 = _mm_unpacklo_epi8(brb, gxb);
        const __m128i t1 = _mm_unpackhi_epi8(brb, gxb);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(t0, t1));
    }
    ycbcr_row_scalar(out, y, pcb, pcr, i, count);
}

// Sixteen bytes spread so that 0-7 are the low half of the low lane and 8-15
// the low half of the high one.
VANTRI_TARGET_AVX2 inline __m256i spread(const uint8_t* p) {
    return _mm256_permute4x64_epi64(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 0x50);
}

// The SSE2 operations on sixteen pixels, y as y << 8 | 128 and the chroma
// as (value ^ 0x80) << 8 in 16-bit lanes: the RGBA bytes of lane 0's eight
// pixels in the low lanes of lo (pixels 0-3) and hi (4-7), lane 1's in their
// high lanes.
VANTRI_TARGET_AVX2 inline void ycbcr_lanes_avx2(__m256i yw, __m256i crw, __m256i cbw, __m256i* lo,
                                                __m256i* hi) {
    const __m256i cr_const0 = _mm256_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
    const __m256i cr_const1 = _mm256_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
    const __m256i cb_const0 = _mm256_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
    const __m256i cb_const1 = _mm256_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
    const __m256i xw = _mm256_set1_epi16(255);
    const __m256i yws = _mm256_srli_epi16(yw, 4);
    const __m256i cr0 = _mm256_mulhi_epi16(cr_const0, crw);
    const __m256i cb0 = _mm256_mulhi_epi16(cb_const0, cbw);
    const __m256i cb1 = _mm256_mulhi_epi16(cbw, cb_const1);
    const __m256i cr1 = _mm256_mulhi_epi16(crw, cr_const1);
    const __m256i rws = _mm256_add_epi16(cr0, yws);
    const __m256i gwt = _mm256_add_epi16(cb0, yws);
    const __m256i bws = _mm256_add_epi16(yws, cb1);
    const __m256i gws = _mm256_add_epi16(gwt, cr1);
    const __m256i rw = _mm256_srai_epi16(rws, 4);
    const __m256i bw = _mm256_srai_epi16(bws, 4);
    const __m256i gw = _mm256_srai_epi16(gws, 4);
    const __m256i brb = _mm256_packus_epi16(rw, bw);
    const __m256i gxb = _mm256_packus_epi16(gw, xw);
    const __m256i t0 = _mm256_unpacklo_epi8(brb, gxb);
    const __m256i t1 = _mm256_unpackhi_epi8(brb, gxb);
    *lo = _mm256_unpacklo_epi16(t0, t1);
    *hi = _mm256_unpackhi_epi16(t0, t1);
}

// Sixteen pixels at a time, the same operations on each.
VANTRI_TARGET_AVX2 void ycbcr_row_avx2(uint8_t* out, const uint8_t* y, const uint8_t* pcb,
                                       const uint8_t* pcr, int count) {
    const __m256i signflip = _mm256_set1_epi8(-0x80);
    const __m256i y_bias = _mm256_set1_epi8(static_cast<char>(128));
    int i = 0;
    for (; i + 15 < count; i += 16) {
        const __m256i y_bytes = spread(y + i);
        const __m256i cr_biased = _mm256_xor_si256(spread(pcr + i), signflip);
        const __m256i cb_biased = _mm256_xor_si256(spread(pcb + i), signflip);
        const __m256i yw = _mm256_unpacklo_epi8(y_bias, y_bytes);
        const __m256i crw = _mm256_unpacklo_epi8(_mm256_setzero_si256(), cr_biased);
        const __m256i cbw = _mm256_unpacklo_epi8(_mm256_setzero_si256(), cb_biased);
        __m256i o0, o1;  // pixels 0-3 | 8-11, 4-7 | 12-15
        ycbcr_lanes_avx2(yw, crw, cbw, &o0, &o1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                            _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i + 32),
                            _mm256_permute2x128_si256(o0, o1, 0x31));
    }
    ycbcr_row_scalar(out, y, pcb, pcr, i, count);
}

// Sixteen bytes widened to sixteen 16-bit lanes, in order.
VANTRI_TARGET_AVX2 inline __m256i load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Upsampling of one row of a component, w samples in, w * hs out (the
// general decoder's filters: triangle filters for factors of 2, the nearest
// sample otherwise). Each returns the row to read.
using ResampleFn = const uint8_t* (*)(uint8_t* out, const uint8_t* near, const uint8_t* far,
                                      int w, int hs);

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

// Row-major position of the k-th coefficient in zigzag order; corrupt runs
// that step past the end land on the last coefficient, as in the general
// decoder.
constexpr uint8_t dezigzag[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// The same positions in a block of the IDCT queue, whose rows are queue_row
// values apart.
struct QueueZigzag {
    uint8_t at[64 + 16];
};
constexpr QueueZigzag make_queue_zigzag() {
    QueueZigzag t{};
    for (int k = 0; k < 64 + 16; ++k)
        t.at[k] = static_cast<uint8_t>(dezigzag[k] / 8 * queue_row + dezigzag[k] % 8);
    return t;
}
constexpr QueueZigzag queue_zigzag = make_queue_zigzag();

// A queue block cleared with plain stores: a memset of this size becomes
// "rep stos", whose start-up costs more than the rest of a typical block's
// decoding.
inline void clear_queue_block(int16_t* data) {
    for (int r = 0; r < 8; ++r)
        _mm_store_si128(reinterpret_cast<__m128i*>(data + r * queue_row), _mm_setzero_si128());
}

// ---------------------------------------------------------------------------
// Huffman tables and the bit reader.

// Eleven bits cover most codes with their magnitude bits; twelve cover a few
// more but make the tables of a frame twice the size, and the cache misses
// cost more than the longer codes saved.
constexpr int lookup_bits = 11;
constexpr int coefficient_bits = 11;
// Bits of an AC entry below the value: the code and magnitude bits used (in
// bits 0-3, with 4 and 5 clear, so that the entry itself is a shift count),
// then these flags, the run, and the length of an end of block that follows.
constexpr int coefficient_advance = 0x40, coefficient_end = 0x80;

struct Huffman {
    bool defined = false;
    // Whether the lookups below are those of the current definition. A
    // segment only records a table and checks its code lengths; the lookups
    // are made when a scan that uses the table starts, so that a stream of
    // many table segments costs what reading them costs.
    bool built = false;
    int count = 0;  // symbols
    uint8_t counts[16];  // codes of each length, 1 to 16 bits
    uint8_t values[256];
    // Codes of up to lookup_bits bits: length << 8 | symbol, 0 if longer.
    uint16_t lookup[1 << lookup_bits];
    // A whole code where it and its magnitude bits fit in coefficient_bits;
    // else 0. DC tables: the difference << 16 | bits used. AC tables:
    // value << 16 | end-of-block length << 12 | run << 8 | flags | bits
    // used, where every entry is a step "move run positions on, store the
    // value there, move on one more (with coefficient_advance)": a
    // coefficient, a run of 16 zeros (run 15, value 0) or an end of block
    // (coefficient_end, no advance, value 0, stored where nothing was yet).
    // A coefficient or a run of zeros followed by an end of block within
    // those bits also has coefficient_end and the end of block's length.
    int32_t coefficient[1 << coefficient_bits];
    // Where the entry above is a coefficient or a run of zeros not followed
    // by an end of block, the next one if its code and magnitude bits also
    // fit in those bits: value << 16 | 1 << 12 | run << 8 | the bits used by
    // both; else just the first one's bits used (a step that stores a zero
    // where nothing was yet). Two coefficients per lookup halve the chain of
    // a table load feeding the next shift, which is what a Huffman decoder
    // waits on, and one shift for both keeps a step off that chain too.
    int32_t second[1 << coefficient_bits];
    // Canonical decoding of longer codes: the first 16-bit value past the
    // codes of each length, and the offset from a code to its symbol index.
    uint32_t maxcode[18];
    int delta[17];
};

// The general decoder's checks on a table's code counts, made where it makes
// them (at the table's segment, whether or not a scan uses the table), with
// the canonical decoding of long codes; false where it fails.
bool check_huffman(Huffman* h, const int* counts) {
    int k = 0;
    for (int i = 0; i < 16; ++i) {
        h->counts[i] = static_cast<uint8_t>(counts[i]);
        k += counts[i];
    }
    h->count = k;
    unsigned next = 0;
    k = 0;
    for (int j = 1; j <= 16; ++j) {
        h->delta[j] = k - static_cast<int>(next);
        if (counts[j - 1]) {
            k += counts[j - 1];
            next += static_cast<unsigned>(counts[j - 1]);
            if (next - 1 >= (1u << j)) return false;
        }
        h->maxcode[j] = next << (16 - j);
        next <<= 1;
    }
    h->maxcode[17] = 0xffffffffu;
    return true;
}

// The lookups of a checked table whose symbols are known: codes of up to
// lookup_bits bits, and the whole-coefficient entries.
void build_huffman(Huffman* h, bool ac) {
    memset(h->lookup, 0, sizeof h->lookup);
    unsigned code = 0;
    int symbol = 0;
    for (int s = 1; s <= 16; ++s, code <<= 1) {
        for (int j = 0; j < h->counts[s - 1]; ++j, ++code, ++symbol) {
            if (s > lookup_bits) continue;
            const int first = static_cast<int>(code) << (lookup_bits - s);
            for (int m = 0; m < 1 << (lookup_bits - s); ++m)
                h->lookup[first + m] = static_cast<uint16_t>(s << 8 | h->values[symbol]);
        }
    }
    for (int i = 0; i < 1 << coefficient_bits; ++i) {
        h->coefficient[i] = 0;
        h->second[i] = 0;
        const int entry = h->lookup[i >> (coefficient_bits - lookup_bits)];
        if (!entry) continue;
        const int len = entry >> 8;
        const int rs = entry & 255;
        const int run = ac ? rs >> 4 : 0, magnitude = ac ? rs & 15 : rs;
        if (!ac) {
            // A DC difference: its size category, then its bits.
            if (magnitude > 15 || len + magnitude > coefficient_bits) continue;
            int v = 0;
            if (magnitude) {
                v = (i >> (coefficient_bits - len - magnitude)) & ((1 << magnitude) - 1);
                if (v < 1 << (magnitude - 1)) v -= (1 << magnitude) - 1;
            }
            h->coefficient[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16) | (len + magnitude);
            continue;
        }
        if (magnitude == 0 && run != 15) {
            // Baseline's end of block (any run but 15).
            h->coefficient[i] = len | coefficient_end;
            continue;
        }
        const int used = len + magnitude;
        if (used > coefficient_bits) continue;
        int v = 0;
        if (magnitude) {
            v = (i >> (coefficient_bits - used)) & ((1 << magnitude) - 1);
            if (v < 1 << (magnitude - 1)) v -= (1 << magnitude) - 1;
        }
        h->coefficient[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16) | run << 8 |
                            coefficient_advance | used;
        h->second[i] = used;
        // An end of block right after, if its code is among the bits looked
        // at too: most blocks end so.
        const int next = h->lookup[(i << used) & ((1 << lookup_bits) - 1)];
        const int next_len = next >> 8, next_rs = next & 255;
        const int next_magnitude = next_rs & 15;
        if (!next) continue;
        if (next_magnitude == 0 && next_rs != 0xF0) {
            if (used + next_len <= coefficient_bits)
                h->coefficient[i] |= coefficient_end | next_len << 12;
        } else if (used + next_len + next_magnitude <= coefficient_bits) {
            const int total = used + next_len + next_magnitude;
            int v2 = 0;
            if (next_magnitude) {
                v2 = (i >> (coefficient_bits - total)) & ((1 << next_magnitude) - 1);
                if (v2 < 1 << (next_magnitude - 1)) v2 -= (1 << next_magnitude) - 1;
            }
            h->second[i] = static_cast<int32_t>(static_cast<uint32_t>(v2) << 16) |
                           1 << 12 | (next_rs >> 4) << 8 | total;
        }
    }
}

// A scan's table: built if its definition is new since the last scan that
// used it.
void prepare_huffman(Huffman* h, bool ac) {
    if (h->built) return;
    build_huffman(h, ac);
    h->built = true;
}

// One block consumes at most 64 codes of at most 16 bits with at most 15
// magnitude or correction bits each: under 260 bytes. With this many zero
// bytes after an interval's data, and a check after every block that it has
// not read past the data, the bit reader never needs to look for the end.
constexpr size_t interval_padding = 512;

// Bits of one restart interval, most significant first, read from a copy of
// its data without the stuffed zeros and followed by interval_padding zero
// bytes. Every bit that entered the buffer came from memory up to p, so what
// has been consumed is known without a counter on the way.
struct BitReader {
    const uint8_t* p;      // the first byte not yet wholly in the buffer
    const uint8_t* start;  // the data's first byte
    uint64_t buffer;
    int bits;
    uint64_t limit;  // the interval's data bits

    uint64_t consumed() const {
        return 8 * static_cast<uint64_t>(p - start) - static_cast<uint64_t>(bits);
    }
    // Past the data there are only zeros: the interval fails anyway.
    bool past_end() const { return consumed() > limit; }

    void skip(int n) {
        buffer <<= n;
        bits -= n;
    }
    // n (1-16) bits as a signed value, the JPEG way.
    int extend(int n) {
        const uint32_t v = static_cast<uint32_t>(buffer >> (64 - n));
        skip(n);
        return v >> (n - 1) ? static_cast<int>(v) : static_cast<int>(v) - (1 << n) + 1;
    }
    // A symbol, or -1 where no code matches.
    int decode(const Huffman& h) {
        const int entry = h.lookup[buffer >> (64 - lookup_bits)];
        if (entry) {
            skip(entry >> 8);
            return entry & 255;
        }
        const uint32_t top = static_cast<uint32_t>(buffer >> 48);
        int k = lookup_bits + 1;
        while (k <= 16 && top >= h.maxcode[k]) ++k;
        if (k > 16) return -1;
        const int index = static_cast<int>(top >> (16 - k)) + h.delta[k];
        if (index < 0 || index >= h.count) return -1;
        skip(k);
        return h.values[index];
    }
};

// 56 to 63 bits in the buffer, without a branch: eight bytes are loaded
// whole, and p moves on by the bytes now wholly in the buffer (the bits of a
// byte partly in are loaded again next time, the same bits).
__attribute__((always_inline)) inline void refill(BitReader& r) {
    uint64_t v;
    memcpy(&v, r.p, 8);
    r.buffer |= __builtin_bswap64(v) >> r.bits;
    r.p += (63 - r.bits) >> 3;
    r.bits |= 56;
}
// At least 32 bits in the buffer.
__attribute__((always_inline)) inline void ensure32(BitReader& r) {
    if (r.bits < 32) refill(r);
}

// ---------------------------------------------------------------------------
// The stream.

constexpr int marker_none = 0xFF;

struct IdctQueue;

enum class ScanKind { baseline, dc, ac_first, ac_refine };

struct Component {
    int id, h, v, tq;
    int hd = 0, ha = 0;
    uint32_t dc_pred = 0;
    int x, y, w2, h2;
    // Plane row y is at data + w2 * (y & row_mask): all rows, or a ring of
    // a power of two of them.
    int row_mask = -1;
    uint8_t* data = nullptr;
    int16_t* coefficients = nullptr;  // progressive only: every block's
    bool coded = false;
};

struct Decoder {
    const uint8_t* bytes;
    size_t length;
    size_t at = 0;
    bool overrun = false;
    int marker = marker_none;  // found at the end of entropy-coded data

    bool avx2 = false;
    int width = 0, height = 0, components = 0;
    Component comp[3];
    int h_max = 1, v_max = 1, mcu_x = 0, mcu_y = 0;
    int restart_interval = 0;
    bool jfif = false;
    int app14_transform = -1;
    int rgb_ids = 0;

    Huffman dc[4], ac[4];
    bool quant_defined[4] = {false, false, false, false};
    alignas(16) uint16_t dequant[4][64] = {};
    uint16_t dequant_zigzag[4][80] = {};  // the same in zigzag order

    uint8_t* scratch = nullptr;            // every component's plane
    int16_t* coefficient_block = nullptr;  // and a progressive frame's coefficients
    uint8_t* plain = nullptr;              // a scan's interval without its stuffing
    size_t plain_bytes = 0;                // its length; zeros follow
    int64_t intervals_taken = 0;           // in every scan so far,
    uint64_t interval_bytes = 0;           // and the bytes of their data
    int scan_n = 0, order[4] = {0, 0, 0, 0};
    bool progressive = false;
    int spec_start = 0, spec_end = 63, succ_high = 0, succ_low = 0;
    unsigned eob_run = 0;

    ~Decoder() {
        free(scratch);
        free(coefficient_block);
        free(plain);
        free(output);
        free(lines);
        free(chroma_sums);
    }

    int get8() {
        if (at >= length) {
            overrun = true;
            return 0;
        }
        return bytes[at++];
    }
    int get16() {
        const int hi = get8();
        return hi << 8 | get8();
    }
    int get_marker() {
        if (marker != marker_none) {
            const int m = marker;
            marker = marker_none;
            return m;
        }
        int x = get8();
        if (x != 0xFF) return marker_none;
        while (x == 0xFF) x = get8();
        return x;
    }
    bool skip(int n) {
        if (static_cast<size_t>(n) > length - at) return false;
        at += static_cast<size_t>(n);
        return true;
    }

    bool process_marker(int m);
    bool frame_header();
    bool scan_header();
    bool bmi2 = false;
    bool pdep = false;  // BMI2's deposit is fast

    // Upsampling and colour conversion, row by row, into `output`.
    struct Resampler {
        ResampleFn fn;
        int line0, line1;  // plane rows
        int hs, vs, w_lores, ystep, ypos;
        uint8_t* linebuf;
    } res[3];
    uint8_t* output = nullptr;
    uint8_t* lines = nullptr;
    int16_t* chroma_sums = nullptr;  // 4:2:0's vertical sums of a row
    int next_row = 0;
    // 4:2:0 (2) or 4:2:2 (1) YCbCr on AVX2, upsampled as it is converted;
    // else 0.
    int fused_vs = 0;
    bool is_rgb = false;
    bool streamed = false;

    bool allocate_planes(bool ring);
    bool start_output();
    bool rgb_components() const;
    void emit_rows(int upto);
    template <class Mcus, class RowDone>
    bool scan_intervals(Mcus mcus, RowDone row_done);
    template <class Block>
    bool each_block(BitReader& br, int mx, int my, int n, Block block);
    template <bool with_bmi2, ScanKind kind>
    bool scan_mcus(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    // The entropy decoding compiled twice: for any x86-64, and with BMI2's
    // shifts by a register (one instruction where the baseline needs three),
    // which is most of the time of a Huffman decoder. Both decode the same.
    bool baseline_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool baseline_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool dc_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool dc_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_first_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_first_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_refine_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_refine_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool decode_scan();
    bool finish_progressive();
    unsigned char* run();
};

// Tables, restart interval and the application segments the colour rule
// reads; anything else fails (or would fail) in the general decoder too.
bool Decoder::process_marker(int m) {
    if (m == 0xDD) {
        if (get16() != 4) return false;
        restart_interval = get16();
        return !overrun;
    }
    if (m == 0xDB) {
        int left = get16() - 2;
        while (left > 0) {
            const int q = get8();
            const int precision = q >> 4, t = q & 15;
            if (precision > 1 || t > 3) return false;
            for (int i = 0; i < 64; ++i) {
                const uint16_t q = static_cast<uint16_t>(precision ? get16() : get8());
                dequant[t][dezigzag[i]] = q;
                dequant_zigzag[t][i] = q;
            }
            // Corrupt runs past the end use the last coefficient's.
            for (int i = 64; i < 80; ++i) dequant_zigzag[t][i] = dequant_zigzag[t][63];
            quant_defined[t] = true;
            left -= precision ? 129 : 65;
        }
        return left == 0 && !overrun;
    }
    if (m == 0xC4) {
        int left = get16() - 2;
        while (left > 0) {
            const int q = get8();
            const int tc = q >> 4, th = q & 15;
            if (tc > 1 || th > 3) return false;
            int counts[16], n = 0;
            for (int i = 0; i < 16; ++i) {
                counts[i] = get8();
                n += counts[i];
            }
            if (n > 256 || overrun) return false;
            Huffman* h = tc == 0 ? &dc[th] : &ac[th];
            if (!check_huffman(h, counts)) return false;
            for (int i = 0; i < n; ++i) h->values[i] = static_cast<uint8_t>(get8());
            if (overrun) return false;
            h->defined = true;
            h->built = false;
            left -= 17 + n;
        }
        return left == 0;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        int left = get16();
        if (left < 2 || overrun) return false;
        left -= 2;
        if (m == 0xE0 && left >= 5) {
            static const uint8_t tag[5] = {'J', 'F', 'I', 'F', 0};
            bool ok = true;
            for (int i = 0; i < 5; ++i) ok &= get8() == tag[i];
            left -= 5;
            if (ok) jfif = true;
        } else if (m == 0xEE && left >= 12) {
            static const uint8_t tag[6] = {'A', 'd', 'o', 'b', 'e', 0};
            bool ok = true;
            for (int i = 0; i < 6; ++i) ok &= get8() == tag[i];
            left -= 6;
            if (ok) {
                get8();   // version
                get16();  // flags
                get16();
                app14_transform = get8();
                left -= 6;
            }
        }
        return !overrun && skip(left);
    }
    return false;
}

// A size the general decoder accepts: a * b + add without overflow of int.
bool fits(int64_t a, int64_t b, int64_t add) { return a * b + add <= INT_MAX; }

bool Decoder::frame_header() {
    const int lf = get16();
    if (lf < 11 || get8() != 8) return false;
    height = get16();
    width = get16();
    components = get8();
    if (overrun || height == 0 || width == 0) return false;
    // Four components (CMYK, YCCK) are the general decoder's.
    if (components != 1 && components != 3) return false;
    if (lf != 8 + 3 * components) return false;
    static const int rgb[3] = {'R', 'G', 'B'};
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        c.id = get8();
        if (components == 3 && c.id == rgb[i]) ++rgb_ids;
        const int q = get8();
        c.h = q >> 4;
        c.v = q & 15;
        c.tq = get8();
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return false;
    }
    if (overrun) return false;
    // The general decoder's size limits: the components, each plane (its
    // MCU-padded size plus alignment), the output and its line buffers.
    if (!fits(static_cast<int64_t>(width) * height, components, 0)) return false;
    if (!fits(static_cast<int64_t>(width) * height, 4, 1)) return false;
    for (int i = 0; i < components; ++i) {
        if (comp[i].h > h_max) h_max = comp[i].h;
        if (comp[i].v > v_max) v_max = comp[i].v;
    }
    for (int i = 0; i < components; ++i)
        if (h_max % comp[i].h != 0 || v_max % comp[i].v != 0) return false;
    mcu_x = (width + h_max * 8 - 1) / (h_max * 8);
    mcu_y = (height + v_max * 8 - 1) / (v_max * 8);
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        c.x = (width * c.h + h_max - 1) / h_max;
        c.y = (height * c.v + v_max - 1) / v_max;
        c.w2 = mcu_x * c.h * 8;
        c.h2 = mcu_y * c.v * 8;
        if (!fits(c.w2, c.h2, 15)) return false;
        if (progressive && !fits(static_cast<int64_t>(c.w2) * c.h2, 2, 15)) return false;
    }
    return true;
}

// The planes share one block: the same memory as separate ones, but large
// enough for the allocator to back it with huge pages, whose first touch
// costs a fraction of the page faults of small pages. A streamed scan needs
// only three rows of MCUs of each plane; it keeps four (a power of two of
// rows), reused in turn.
//
// A progressive frame's coefficients, most of its memory, are a block of
// their own; the general decoder's start zeroed. A first scan that is a
// first DC scan of every block of every component, as real encoders begin,
// clears each block as it decodes it, so then the block is taken as it
// comes. Otherwise it comes zeroed from lib_calloc rather than by writing
// the zeros: a header of a few hundred bytes can declare a gigabyte of
// coefficients ahead of a first code that is wrong, and fresh pages cost
// nothing until a scan writes them.
bool Decoder::allocate_planes(bool ring) {
    size_t plane_bytes = 0, coefficient_bytes = 0;
    bool written = progressive && spec_start == 0 && succ_high == 0;
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        const int unit = scan_n == 1 && !progressive ? 8 : c.v * 8;
        const bool wrap = ring && 4 * unit < c.h2;
        c.row_mask = wrap ? 4 * unit - 1 : -1;
        plane_bytes += static_cast<size_t>(c.w2) * (wrap ? 4 * unit : c.h2);
        if (progressive) coefficient_bytes += static_cast<size_t>(c.w2) * c.h2 * 2;
        // A scan of one component codes its blocks, not the MCUs' padding.
        bool in_scan = false;
        for (int k = 0; k < scan_n; ++k) in_scan |= order[k] == i;
        const bool whole =
            scan_n > 1 || (((c.x + 7) >> 3) == c.w2 / 8 && ((c.y + 7) >> 3) == c.h2 / 8);
        written &= in_scan && whole;
    }
    scratch = static_cast<uint8_t*>(lib_malloc(plane_bytes));
    if (!scratch) return false;
    if (progressive) {
        coefficient_block = static_cast<int16_t*>(written ? lib_malloc(coefficient_bytes)
                                                          : lib_calloc(coefficient_bytes));
        if (!coefficient_block) return false;
    }
    int16_t* next_coefficients = coefficient_block;
    uint8_t* next = scratch;
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        if (progressive) {
            c.coefficients = next_coefficients;
            next_coefficients += static_cast<size_t>(c.w2) * c.h2;
        }
        c.data = next;
        next += static_cast<size_t>(c.w2) * (c.row_mask == -1 ? c.h2 : c.row_mask + 1);
    }
    return true;
}

bool Decoder::scan_header() {
    const int ls = get16();
    scan_n = get8();
    if (scan_n < 1 || scan_n > components || ls != 6 + 2 * scan_n) return false;
    for (int i = 0; i < scan_n; ++i) {
        const int id = get8(), q = get8();
        int which = 0;
        while (which < components && comp[which].id != id) ++which;
        if (which == components) return false;
        Component& c = comp[which];
        c.hd = q >> 4;
        c.ha = q & 15;
        if (c.hd > 3 || c.ha > 3) return false;
        order[i] = which;
    }
    spec_start = get8();
    spec_end = get8();
    const int approximation = get8();
    succ_high = approximation >> 4;
    succ_low = approximation & 15;
    if (overrun) return false;
    if (progressive) {
        if (spec_start > 63 || spec_end > 63 || spec_start > spec_end || succ_high > 13 ||
            succ_low > 13)
            return false;
        // A scan that codes DC must code nothing else; AC scans take one
        // component at a time.
        if ((spec_start == 0) != (spec_end == 0)) return false;
        if (spec_start != 0 && scan_n != 1) return false;
        // A component's first scan is its first DC scan, which writes
        // every block; encoders write them in that order. The general
        // decoder takes any order, but an AC scan first can place a few
        // coefficients, an end-of-band run apart, over all of a frame's
        // coefficients, each on a fresh page that costs its clearing, and
        // costs it twice if a later scan fails and the stream is handed
        // over: such a stream goes to the general decoder at once.
        if (spec_start != 0 || succ_high != 0)
            for (int i = 0; i < scan_n; ++i)
                if (!comp[order[i]].coded) return false;
    } else {
        if (spec_start != 0 || approximation != 0) return false;
        spec_end = 63;
    }
    // The general decoder would decode with tables never defined. The
    // tables used are built here, once for each definition.
    const bool uses_dc = !progressive || (spec_start == 0 && succ_high == 0);
    const bool uses_ac = !progressive || spec_start != 0;
    for (int i = 0; i < scan_n; ++i) {
        const Component& c = comp[order[i]];
        if (!quant_defined[c.tq]) return false;
        if ((uses_dc && !dc[c.hd].defined) || (uses_ac && !ac[c.ha].defined)) return false;
        if (uses_dc) prepare_huffman(&dc[c.hd], false);
        if (uses_ac) prepare_huffman(&ac[c.ha], true);
    }
    return true;
}

// Decodes one block into `data` (zeroed here), dequantised with the table in
// zigzag order; false on a code no table holds. *dc_only is true when the
// block ends right after its DC coefficient.
__attribute__((always_inline)) inline bool decode_block(BitReader& br, const Huffman& hdc,
                                                         const Huffman& hac,
                                                         const uint16_t* dq_zigzag,
                                                         uint32_t* pred, int16_t* data,
                                                         bool* dc_only) {
    clear_queue_block(data);
    // A block leaves at least 25 bits in the buffer (a refill, then at most
    // a 16-bit code and 15 magnitude bits), and the first block of a run of
    // MCUs starts from a refill: the DC code's index is there before the
    // refill, which then runs beside the table load.
    const size_t dc_index = br.buffer >> (64 - coefficient_bits);
    refill(br);
    int diff;
    if (const int32_t e = hdc.coefficient[dc_index]) {
        br.skip(e & 63);
        diff = e >> 16;
    } else {
        const int t = br.decode(hdc);
        if (t < 0 || t > 15) return false;
        diff = t ? br.extend(t) : 0;
    }
    *pred += static_cast<uint32_t>(diff);
    // The general decoder multiplies in int and keeps the low 16 bits.
    data[0] = static_cast<int16_t>(static_cast<uint16_t>(*pred * dq_zigzag[0]));
    // Every step is one table entry (see Huffman::coefficient) taken without
    // looking at what it is: the only data-dependent branch is the block's
    // end. k stays below 64 at the top of the loop.
    const int32_t* coefficient = hac.coefficient;
    const int32_t* second = hac.second;
    int k = 1;
    // So is each step's: a full buffer less a DC difference or a step still
    // holds more than the index's bits.
    size_t index = br.buffer >> (64 - coefficient_bits);
    refill(br);
    for (;;) {
        const int32_t c = coefficient[index];
        if (__builtin_expect(c != 0, 1)) {
            const int32_t c2 = second[index];
            k += c >> 8 & 15;
            data[queue_zigzag.at[k]] = static_cast<int16_t>(static_cast<uint16_t>(
                static_cast<uint32_t>(c >> 16) * dq_zigzag[k]));
            k += c >> 6 & 1;
            if (c & coefficient_end) {
                // The end of block after a coefficient is read only if the
                // block is not full.
                br.skip(c & 63);
                if (k < 64) br.skip(c >> 12 & 15);
                break;
            }
            if (k >= 64) {
                br.skip(c & 63);
                break;
            }
            // Without a branch, which would be as unpredictable as the
            // data: with no second coefficient this writes a zero to
            // position k, not written yet in this block, and moves nothing;
            // either way c2 holds the bits of the whole step.
            br.skip(c2 & 63);
            k += c2 >> 8 & 15;
            data[queue_zigzag.at[k]] = static_cast<int16_t>(static_cast<uint16_t>(
                static_cast<uint32_t>(c2 >> 16) * dq_zigzag[k]));
            k += c2 >> 12 & 1;
            if (k >= 64) break;
            index = br.buffer >> (64 - coefficient_bits);
            // Every time: a branch on the bits left would be as
            // unpredictable as the code lengths.
            refill(br);
            continue;
        }
        const int rs = br.decode(hac);
        if (rs < 0) return false;
        const int s = rs & 15, r = rs >> 4;
        if (s == 0) {
            if (rs != 0xF0) break;  // end of block
            k += 16;
        } else {
            k += r;
            data[queue_zigzag.at[k]] = static_cast<int16_t>(static_cast<uint16_t>(
                static_cast<uint32_t>(br.extend(s)) * dq_zigzag[k]));
            ++k;
        }
        if (k >= 64) break;
        refill(br);
        index = br.buffer >> (64 - coefficient_bits);
    }
    // An end of block straight after the DC coefficient.
    *dc_only = k == 1;
    return true;
}

// The progressive scans' blocks, as the general decoder decodes them:
// coefficients scaled by the successive-approximation shift, dequantised
// only at the end. They are kept in zigzag order (put in place at the end
// too), so that a band of a refining scan is a run of memory.
inline int zigzag_clamped(int k) { return k < 63 ? k : 63; }

// Bits from .. to (0 <= from <= to <= 63).
inline uint64_t band_mask(int from, int to) {
    return (to == 63 ? ~uint64_t{0} : (uint64_t{1} << (to + 1)) - 1) & ~((uint64_t{1} << from) - 1);
}

// Bit k set where block[k] is not zero.
inline uint64_t nonzero_mask(const int16_t* block) {
    uint64_t nonzero = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8)), zero);
        const uint64_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
        nonzero |= (~zeros & 0xFFFF) << i;
    }
    return nonzero;
}
inline int get_bits(BitReader& br, int n) {
    const int v = static_cast<int>(br.buffer >> (64 - n));
    br.skip(n);
    return v;
}
inline bool get_bit(BitReader& br) {
    const bool bit = br.buffer >> 63;
    br.skip(1);
    return bit;
}
inline int16_t add16(int16_t a, int b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
}
inline int16_t scaled(int v, int shift) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) << shift));
}

// A first DC scan (which clears the whole block) or a refining one.
__attribute__((always_inline)) inline bool decode_dc_progressive(BitReader& br, const Huffman& hdc,
                                                                  int succ_high, int succ_low,
                                                                  uint32_t* pred, int16_t* data) {
    ensure32(br);
    if (succ_high == 0) {
        // Plain stores and the whole-coefficient lookup, as for a baseline
        // block.
        for (int i = 0; i < 64; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i), _mm_setzero_si128());
        int diff;
        if (const int32_t e = hdc.coefficient[br.buffer >> (64 - coefficient_bits)]) {
            br.skip(e & 63);
            diff = e >> 16;
        } else {
            const int t = br.decode(hdc);
            if (t < 0 || t > 15) return false;
            diff = t ? br.extend(t) : 0;
        }
        *pred += static_cast<uint32_t>(diff);
        data[0] = scaled(static_cast<int>(*pred), succ_low);
    } else {
        // A bit per block, as likely 0 as 1: added, not branched on.
        data[0] = add16(data[0], static_cast<int>(get_bit(br)) << succ_low);
    }
    return true;
}

// Correction bits for the coefficients of `m`, in order, each already
// non-zero: one grows away from zero by `bit` where its bit is 1 unless it
// has that bit already. Up to 32 bits are taken from the buffer per refill,
// and each update is a select rather than a branch on the data.
__attribute__((always_inline)) inline void refine(BitReader& br, int16_t* data, uint64_t m, int bit) {
    while (m) {
        refill(br);
        uint64_t buffer = br.buffer;
        int taken = 0;
        do {
            int16_t* p = &data[__builtin_ctzll(m)];
            m &= m - 1;
            const bool correct = buffer >> 63;
            buffer <<= 1;
            ++taken;
            const int16_t v = *p;
            const int16_t grown = add16(v, v > 0 ? bit : -bit);
            *p = correct && (v & bit) == 0 ? grown : v;
        } while (m && taken < 32);
        br.buffer = buffer;
        br.bits -= taken;
    }
}

// Positions of the set bits of each byte: at[b][n] is that of the n-th.
struct SelectInByte {
    uint8_t at[256][8];
};
constexpr SelectInByte make_select_in_byte() {
    SelectInByte t{};
    for (int b = 0; b < 256; ++b)
        for (int i = 0, n = 0; i < 8; ++i)
            if (b >> i & 1) t.at[b][n++] = static_cast<uint8_t>(i);
    return t;
}
constexpr SelectInByte select_in_byte = make_select_in_byte();

// The lowest set bit of z after its lowest r (0-15) are cleared, or 0. BMI2's
// deposit does it in one instruction (written as assembly so that it can sit
// in code compiled for any x86-64 and run only where BMI2 is), but AMD
// processors before Zen 3 take hundreds of cycles for it. Elsewhere, without
// a loop as long as r: the set bits counted per byte, their running sums
// (one multiply) compared with r in every byte at once give the byte that
// holds the bit, and a table the bit within it.
template <bool with_bmi2>
__attribute__((always_inline)) inline uint64_t set_bit_after(uint64_t z, int r, bool use_pdep) {
    if (with_bmi2 && use_pdep) {
        uint64_t bit;
        asm("pdepq %2, %1, %0" : "=r"(bit) : "r"(uint64_t{1} << r), "rm"(z));
        return bit;
    }
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t c = z - ((z >> 1) & 0x5555555555555555ull);
    c = (c & 0x3333333333333333ull) + ((c >> 2) & 0x3333333333333333ull);
    c = (c + (c >> 4)) & 0x0f0f0f0f0f0f0f0full;
    const uint64_t prefix = c * ones;  // byte i: the set bits of bytes 0 to i
    // The high bit of each byte whose running sum is at most r: the bytes
    // below the one that holds the bit (sums are at most 64, so no borrow).
    const uint64_t below = ((static_cast<uint64_t>(r) * ones | highs) - prefix) & highs;
    const int byte = static_cast<int>(((below >> 7) * ones) >> 56);
    if (byte == 8) return 0;  // r or fewer set bits
    const int before = static_cast<int>(((prefix << 8) >> (8 * byte)) & 0xff);
    return uint64_t{1} << (8 * byte + select_in_byte.at[(z >> (8 * byte)) & 0xff][r - before]);
}

// A first AC scan's block: coefficients of the band, or part of an
// end-of-band run.
__attribute__((always_inline)) inline bool decode_ac_first(BitReader& br, const Huffman& hac,
                                                            int spec_start, int spec_end, int succ_low,
                                                            unsigned* eob_run, int16_t* data) {
    if (*eob_run) {
        --*eob_run;
        return true;
    }
    int k = spec_start;
    do {
        ensure32(br);
        const int32_t c = hac.coefficient[br.buffer >> (64 - coefficient_bits)];
        // End-of-band runs and runs of zeros (value 0) take the general
        // path.
        if (c >> 16) {
            k += c >> 8 & 15;
            br.skip(c & 63);
            data[zigzag_clamped(k++)] = scaled(c >> 16, succ_low);
            continue;
        }
        const int rs = br.decode(hac);
        if (rs < 0) return false;
        const int s = rs & 15, r = rs >> 4;
        if (s == 0) {
            if (r < 15) {
                *eob_run = 1u << r;
                if (r) *eob_run += static_cast<unsigned>(get_bits(br, r));
                --*eob_run;
                break;
            }
            k += 16;
        } else {
            k += r;
            data[zigzag_clamped(k++)] = scaled(br.extend(s), succ_low);
        }
    } while (k <= spec_end);
    return true;
}

// A refining AC scan's block.
template <bool with_bmi2>
__attribute__((always_inline)) inline bool decode_ac_refine(BitReader& br, const Huffman& hac,
                                                             int spec_start, int spec_end, int succ_low,
                                                             bool use_pdep, unsigned* eob_run,
                                                             int16_t* data) {
    const int bit = 1 << succ_low;
    if (*eob_run) {
        // Inside an end-of-band run only the non-zero coefficients of the
        // band take a bit each: found all at once, taken in order.
        --*eob_run;
        const uint64_t nonzero = nonzero_mask(data);
        refine(br, data, nonzero & band_mask(spec_start, spec_end), bit);
        return true;
    }
    const uint64_t nonzero = nonzero_mask(data);
    int k = spec_start;
    do {
        ensure32(br);
        const int rs = br.decode(hac);
        if (rs < 0) return false;
        int s = rs & 15, r = rs >> 4;
        if (s == 0) {
            if (r < 15) {
                *eob_run = (1u << r) - 1;
                if (r) *eob_run += static_cast<unsigned>(get_bits(br, r));
                r = 64;  // refine the rest of the band, write nothing
            }
            // r == 15: skip 16 zeros (15 here and the "write" of s == 0)
        } else {
            if (s != 1) return false;
            s = get_bit(br) ? bit : -bit;
        }
        // Walking on from k, every non-zero coefficient takes a correction
        // bit and zeros are counted; the zero after r of them gets s (a
        // run of 16 zeros "gets" 0). Found with masks: positions ahead of
        // k are untouched in this block so far.
        const uint64_t ahead = band_mask(k, spec_end);
        int pos = 64;
        if (r < 64) {
            const uint64_t z = set_bit_after<with_bmi2>(~nonzero & ahead, r, use_pdep);
            if (z) pos = __builtin_ctzll(z);
        }
        const uint64_t passed = pos < 64 ? ahead & ((uint64_t{1} << pos) - 1) : ahead;
        refine(br, data, nonzero & passed, bit);
        if (pos < 64) {
            data[pos] = static_cast<int16_t>(s);
            k = pos + 1;
        } else {
            k = spec_end + 1;
        }
    } while (k <= spec_end);
    return true;
}

// Blocks waiting for their IDCT, so that the AVX2 path can take two at once.
// They are transformed in the order they were decoded: a corrupt scan may
// code the same block twice.
struct IdctQueue {
    static constexpr int capacity = 16;
    alignas(32) int16_t pairs[capacity / 2][8 * queue_row];
    uint8_t* out[capacity];
    int stride[capacity];
    bool dc_only[capacity];
    int count = 0;
    bool avx2 = false;

    int16_t* next(uint8_t* destination, int row_stride) {
        out[count] = destination;
        stride[count] = row_stride;
        return block(count);
    }
    int16_t* block(int i) { return pairs[i >> 1] + 8 * (i & 1); }
    void push(bool only_dc) {
        dc_only[count] = only_dc;
        if (++count == capacity) flush();
    }
    // Out of line: inlined into the entropy decoding, its registers would
    // crowd out the bit reader's.
    __attribute__((noinline)) void flush() {
        for (int i = 0; i < count;) {
            // A block with only its DC coefficient is filled with one value
            // unless it shares a pair with one that needs the transform,
            // which gives it the same value at no extra cost.
            if (avx2 && (i & 1) == 0 && i + 1 < count && !(dc_only[i] && dc_only[i + 1])) {
                idct_avx2_pair(out[i], stride[i], out[i + 1], stride[i + 1], pairs[i >> 1]);
                i += 2;
            } else if (dc_only[i]) {
                const uint8_t v = idct_dc_only(block(i)[0]);
                for (int r = 0; r < 8; ++r) memset(out[i] + r * stride[i], v, 8);
                ++i;
            } else {
                idct_sse2(out[i], stride[i], block(i));
                ++i;
            }
        }
        count = 0;
    }
};

// Copies the data of the interval at `at` into `plain` without its stuffed
// zeros, followed by interval_padding zero bytes, and finds its end: the first 0xFF not
// followed by a stuffed zero. Fill bytes (0xFF 0xFF) and a stream without a
// marker are handed over. `plain` is zero past the *plain_bytes bytes of the
// interval before (it starts zeroed, and only intervals write it), so only
// what that one wrote past this one's data is cleared: a stream of restart
// intervals of a byte or none pays for its bytes, not for the padding of
// each.
bool take_interval(const uint8_t* bytes, size_t length, size_t at, size_t* end, uint8_t* plain,
                   size_t* plain_bytes) {
    size_t i = at, n = 0;
    for (;;) {
        const uint8_t* ff = find_ff(bytes + i, bytes + length);
        if (!ff) return false;
        const size_t j = static_cast<size_t>(ff - bytes);
        memcpy(plain + n, bytes + i, j - i);
        n += j - i;
        if (j + 1 >= length) return false;
        if (bytes[j + 1] == 0x00) {
            plain[n++] = 0xFF;
            i = j + 2;
            continue;
        }
        if (bytes[j + 1] == 0xFF) return false;
        if (*plain_bytes > n) memset(plain + n, 0, *plain_bytes - n);
        *end = j;
        *plain_bytes = n;
        return true;
    }
}

bool is_restart(int m) { return m >= 0xD0 && m <= 0xD7; }

// One scan, interval by interval: `mcus(br, mx, my, n)` decodes the n MCUs
// from column mx of MCU row my (all in one row and one interval) and checks
// br.past_end() after each block; `row_done(n)` follows the n-th row of MCUs.
// Leaves `at` past the marker that ends the scan, with the marker pending.
template <class Mcus, class RowDone>
__attribute__((always_inline)) inline bool Decoder::scan_intervals(Mcus mcus, RowDone row_done) {
    for (int i = 0; i < 3; ++i) comp[i].dc_pred = 0;
    eob_run = 0;
    const bool single = scan_n == 1;
    const Component& only = comp[order[0]];
    const int blocks_x = single ? (only.x + 7) >> 3 : mcu_x;
    const int blocks_y = single ? (only.y + 7) >> 3 : mcu_y;
    const int64_t total = static_cast<int64_t>(blocks_x) * blocks_y;
    const int64_t interval = restart_interval ? restart_interval : INT64_MAX;
    int64_t done = 0;
    int mx = 0, my = 0;  // the MCU's column and row
    while (done < total) {
        size_t end = 0;
        if (!take_interval(bytes, length, at, &end, plain, &plain_bytes)) return false;
        const size_t data_bytes = plain_bytes;
        // Each interval costs this decoder a fixed setup that the general
        // decoder, reading markers as they come, does not pay: thousands of
        // intervals of a few bytes each (no encoder writes them; a stream
        // built to be costly does) are handed over early, before that setup
        // adds up to more than the general decoder's whole decode.
        interval_bytes += data_bytes;
        if (++intervals_taken >= 4096 && interval_bytes < 4 * static_cast<uint64_t>(intervals_taken))
            return false;
        BitReader br{plain, plain, 0, 0, 8 * uint64_t{data_bytes}};
        const int64_t stop = total - done < interval ? total : done + interval;
        while (done < stop) {
            const int64_t left = stop - done;
            const int n = left < blocks_x - mx ? static_cast<int>(left) : blocks_x - mx;
            if (!mcus(br, mx, my, n)) return false;
            done += n;
            mx += n;
            if (mx == blocks_x) {
                mx = 0;
                row_done(++my);
            }
        }
        // The interval must end where its data does, up to the padding of
        // its last byte.
        const uint64_t consumed = br.consumed();
        if (consumed > 8 * data_bytes || 8 * data_bytes - consumed >= 8) return false;
        const int m = bytes[end + 1];
        at = end + 2;
        if (done < total) {
            if (!is_restart(m)) return false;  // the general decoder ends the scan early
            for (int i = 0; i < 3; ++i) comp[i].dc_pred = 0;
            eob_run = 0;
        } else {
            // A restart marker after the last interval, or one where no
            // interval ends, is taken differently by the general decoder.
            if (is_restart(m)) return false;
            marker = m;
        }
    }
    return true;
}

// Each block of n MCUs of a scan: `block(br, c, bx, by)` decodes the block at
// column bx, row by of component c. The bit reader must not get past the
// interval's padding.
template <class Block>
__attribute__((always_inline)) inline bool Decoder::each_block(BitReader& br, int mx, int my, int n,
                                                               Block block) {
    const bool single = scan_n == 1;
    for (int i = 0; i < n; ++i, ++mx) {
        for (int k = 0; k < scan_n; ++k) {
            Component& c = comp[order[k]];
            const int bh = single ? 1 : c.h, bv = single ? 1 : c.v;
            for (int y = 0; y < bv; ++y)
                for (int x = 0; x < bh; ++x)
                    if (!block(br, c, mx * bh + x, my * bv + y) || br.past_end()) return false;
        }
    }
    return true;
}

// The MCUs of a scan of one kind: a baseline scan's into the queue of blocks
// to transform, a progressive scan's into the coefficients. Each kind is a
// function of its own (per instruction set, below), with the bit reader and
// the end-of-band run copied into locals, so that the buffer, the block and
// the tables stay in registers across the blocks.
template <bool with_bmi2, ScanKind kind>
__attribute__((always_inline)) inline bool Decoder::scan_mcus(BitReader& in, IdctQueue& queue, int mx,
                                                              int my, int n) {
    BitReader br = in;
    // Baseline blocks take their first index before they refill.
    if (kind == ScanKind::baseline) refill(br);
    unsigned run = eob_run;
    auto coefficients = [&](const Component& c, int bx, int by) VANTRI_INLINE {
        return c.coefficients + 64 * (bx + static_cast<size_t>(by) * (c.w2 / 8));
    };
    bool ok;
    if (kind == ScanKind::baseline) {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) VANTRI_INLINE {
            uint8_t* out = c.data + static_cast<size_t>(c.w2) * ((by * 8) & c.row_mask) + bx * 8;
            int16_t* data = queue.next(out, c.w2);
            bool dc_only;
            if (!decode_block(r, dc[c.hd], ac[c.ha], dequant_zigzag[c.tq], &c.dc_pred, data, &dc_only))
                return false;
            queue.push(dc_only);
            return true;
        });
    } else if (kind == ScanKind::dc) {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) VANTRI_INLINE {
            return decode_dc_progressive(r, dc[c.hd], succ_high, succ_low, &c.dc_pred,
                                         coefficients(c, bx, by));
        });
    } else if (kind == ScanKind::ac_first) {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) VANTRI_INLINE {
            return decode_ac_first(r, ac[c.ha], spec_start, spec_end, succ_low, &run,
                                   coefficients(c, bx, by));
        });
    } else {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) VANTRI_INLINE {
            return decode_ac_refine<with_bmi2>(r, ac[c.ha], spec_start, spec_end, succ_low, pdep,
                                               &run, coefficients(c, bx, by));
        });
    }
    in = br;
    eob_run = run;
    return ok;
}

#define VANTRI_SCAN_MCUS(kind)                                                                    \
    __attribute__((noinline)) bool Decoder::kind##_mcus_portable(BitReader& br, IdctQueue& queue, \
                                                                 int mx, int my, int n) {         \
        return scan_mcus<false, ScanKind::kind>(br, queue, mx, my, n);                            \
    }                                                                                             \
    __attribute__((noinline, target("avx2,bmi2"))) bool Decoder::kind##_mcus_bmi2(                \
        BitReader& br, IdctQueue& queue, int mx, int my, int n) {                                 \
        return scan_mcus<true, ScanKind::kind>(br, queue, mx, my, n);                             \
    }
VANTRI_SCAN_MCUS(baseline)
VANTRI_SCAN_MCUS(dc)
VANTRI_SCAN_MCUS(ac_first)
VANTRI_SCAN_MCUS(ac_refine)
#undef VANTRI_SCAN_MCUS

bool Decoder::decode_scan() {
    using McusFn = bool (Decoder::*)(BitReader&, IdctQueue&, int, int, int);
    static constexpr McusFn portable[4] = {&Decoder::baseline_mcus_portable, &Decoder::dc_mcus_portable,
                                           &Decoder::ac_first_mcus_portable,
                                           &Decoder::ac_refine_mcus_portable};
    static constexpr McusFn fast[4] = {&Decoder::baseline_mcus_bmi2, &Decoder::dc_mcus_bmi2,
                                       &Decoder::ac_first_mcus_bmi2, &Decoder::ac_refine_mcus_bmi2};
    const ScanKind kind = !progressive    ? ScanKind::baseline
                          : spec_start == 0 ? ScanKind::dc
                          : succ_high == 0  ? ScanKind::ac_first
                                            : ScanKind::ac_refine;
    const McusFn fn = (bmi2 ? fast : portable)[static_cast<int>(kind)];
    IdctQueue queue;
    queue.avx2 = avx2;
    auto mcus = [&](BitReader& br, int mx, int my, int n) { return (this->*fn)(br, queue, mx, my, n); };
    auto nothing = [](int) {};
    if (!progressive) {
        // Streamed: the output rows of a row of MCUs are made once the next
        // row is decoded (their upsampling reaches one row into it).
        const int unit = scan_n == 1 ? 8 : v_max * 8;
        auto emit = [&](int done_rows) {
            queue.flush();
            if (done_rows >= 2) emit_rows((done_rows - 1) * unit);
        };
        const bool ok = streamed ? scan_intervals(mcus, emit) : scan_intervals(mcus, nothing);
        if (!ok) return false;
        queue.flush();
        if (streamed) emit_rows(height);
        for (int k = 0; k < scan_n; ++k) comp[order[k]].coded = true;
        return true;
    }
    if (!scan_intervals(mcus, nothing)) return false;
    if (kind == ScanKind::dc && succ_high == 0)
        for (int k = 0; k < scan_n; ++k) comp[order[k]].coded = true;
    return true;
}

// After the last scan: dequantise with the tables as they stand at the end
// and transform every block of every component.
bool Decoder::finish_progressive() {
    if (!start_output()) return false;
    IdctQueue queue;
    queue.avx2 = avx2;
    for (int row = 0; row < mcu_y; ++row) {
        for (int n = 0; n < components; ++n) {
            Component& c = comp[n];
            const uint16_t* dq = dequant[c.tq];
            const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
            for (int j = row * c.v; j < (row + 1) * c.v && j < h; ++j) {
                for (int i = 0; i < w; ++i) {
                    const int16_t* in =
                        c.coefficients + 64 * (i + static_cast<size_t>(j) * (c.w2 / 8));
                    uint8_t* out = c.data + static_cast<size_t>(c.w2) * ((j * 8) & c.row_mask) + i * 8;
                    int16_t* data = queue.next(out, c.w2);
                    // Most coefficients are zero: only the others are put
                    // in place.
                    clear_queue_block(data);
                    const uint64_t nonzero = nonzero_mask(in);
                    for (uint64_t m = nonzero; m; m &= m - 1) {
                        const int k = __builtin_ctzll(m), at = dezigzag[k];
                        data[queue_zigzag.at[k]] = static_cast<int16_t>(
                            static_cast<uint16_t>(static_cast<uint32_t>(in[k]) * dq[at]));
                    }
                    queue.push((nonzero & ~uint64_t{1}) == 0);
                }
            }
        }
        queue.flush();
        // As for a streamed scan: a row of MCUs is output once the next one
        // is in its planes.
        if (row >= 1) emit_rows(row * v_max * 8);
    }
    emit_rows(height);
    return true;
}

unsigned char* Decoder::run() {
    // Start of image, then segments up to the frame header; stray bytes
    // between segments are skipped, as the general decoder skips them.
    if (get_marker() != 0xD8) return nullptr;
    int m = get_marker();
    while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        if (m == marker_none || !process_marker(m)) return nullptr;
        m = get_marker();
        while (m == marker_none) {
            if (at >= length) return nullptr;
            m = get_marker();
        }
        if (overrun) return nullptr;
    }
    progressive = m == 0xC2;
    if (!frame_header()) return nullptr;
    for (m = get_marker(); m != 0xD9; m = get_marker()) {
        if (overrun) return nullptr;
        if (m == 0xDA) {
            if (!scan_header()) return nullptr;
            // A scan after a streamed one would change rows already made.
            if (streamed) return nullptr;
            if (!scratch) {
                // A baseline frame whose first scan codes every component
                // once is converted while it is decoded.
                bool distinct = true, power_of_two = true;
                for (int i = 0; i < scan_n; ++i) {
                    for (int j = 0; j < i; ++j) distinct &= order[i] != order[j];
                    power_of_two &= comp[order[i]].v != 3;
                }
                streamed = !progressive && scan_n == components && distinct && power_of_two;
                // A progressive frame is transformed and output row by
                // row at the end: its planes are a ring too.
                bool ring = streamed;
                if (progressive) {
                    ring = true;
                    for (int i = 0; i < components; ++i) ring &= comp[i].v != 3;
                }
                if (!allocate_planes(ring)) return nullptr;
                if (streamed && !start_output()) return nullptr;
            }
            // An interval's data is never longer than the stream.
            if (!plain && !(plain = static_cast<uint8_t*>(lib_calloc(length + interval_padding)))) return nullptr;
            if (!decode_scan()) return nullptr;
        } else if (m == 0xDC) {
            const int ld = get16(), lines_declared = get16();
            if (ld != 4 || lines_declared != height) return nullptr;
        } else if (m == marker_none || !process_marker(m)) {
            return nullptr;
        }
    }
    if (overrun) return nullptr;
    for (int i = 0; i < components; ++i)
        if (!comp[i].coded || !quant_defined[comp[i].tq]) return nullptr;
    if (streamed) {
        // The colour rule reads segments up to the end of the image.
        if (rgb_components() != is_rgb) return nullptr;
    } else if (progressive) {
        if (!finish_progressive()) return nullptr;
    } else {
        if (!start_output()) return nullptr;
        emit_rows(height);
    }
    uint8_t* pixels = output;
    output = nullptr;
    return pixels;
}

// Three components are R, G, B (not Y, Cb, Cr) if their ids say so, or if
// an Adobe segment says "no transform" and there is no JFIF segment.
bool Decoder::rgb_components() const {
    return components == 3 && (rgb_ids == 3 || (app14_transform == 0 && !jfif));
}

bool Decoder::start_output() {
    is_rgb = rgb_components();
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    output = static_cast<uint8_t*>(lib_malloc(row_bytes * height));
    if (!output) return false;
    // One buffer for the upsampled rows: each row takes up to width + 3
    // bytes (a factor of 4 rounds up past the width).
    const size_t line = static_cast<size_t>(width) + 3;
    lines = static_cast<uint8_t*>(lib_malloc(line * components));
    if (!lines) return false;
    for (int k = 0; k < components; ++k) {
        Resampler& r = res[k];
        r.hs = h_max / comp[k].h;
        r.vs = v_max / comp[k].v;
        r.ystep = r.vs >> 1;
        r.w_lores = (width + r.hs - 1) / r.hs;
        r.ypos = 0;
        r.line0 = r.line1 = 0;
        r.linebuf = lines + line * k;
        if (r.hs == 1 && r.vs == 1)
            r.fn = resample_1;
        else if (r.hs == 1 && r.vs == 2)
            r.fn = resample_v2;
        else if (r.hs == 2 && r.vs == 1)
            r.fn = avx2 ? resample_h2<true> : resample_h2<false>;
        else if (r.hs == 2 && r.vs == 2)
            r.fn = avx2 ? resample_hv2<true> : resample_hv2<false>;
        else
            r.fn = resample_nearest;
    }
    fused_vs = 0;
    if (avx2 && components == 3 && !is_rgb && res[0].hs == 1 && res[0].vs == 1 &&
        res[1].hs == 2 && res[2].hs == 2 && res[1].vs == res[2].vs && res[1].vs <= 2)
        fused_vs = res[1].vs;
    if (fused_vs == 2) {
        chroma_sums = static_cast<int16_t*>(lib_malloc(2 * sizeof(int16_t) * res[1].w_lores));
        if (!chroma_sums) return false;
    }
    next_row = 0;
    return true;
}

// Output rows next_row .. upto - 1: each component's row (or the two rows a
// vertical filter weighs) upsampled, then converted.
void Decoder::emit_rows(int upto) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    const uint8_t* rows[3] = {nullptr, nullptr, nullptr};
    const uint8_t* near[3] = {nullptr, nullptr, nullptr};
    const uint8_t* far[3] = {nullptr, nullptr, nullptr};
    for (; next_row < upto && next_row < height; ++next_row) {
        uint8_t* out = output + row_bytes * next_row;
        for (int k = 0; k < components; ++k) {
            Resampler& r = res[k];
            const Component& c = comp[k];
            const uint8_t* line0 = c.data + static_cast<size_t>(c.w2) * (r.line0 & c.row_mask);
            const uint8_t* line1 = c.data + static_cast<size_t>(c.w2) * (r.line1 & c.row_mask);
            const bool bottom = r.ystep >= (r.vs >> 1);
            near[k] = bottom ? line1 : line0;
            far[k] = bottom ? line0 : line1;
            if (!fused_vs || k == 0) rows[k] = r.fn(r.linebuf, near[k], far[k], r.w_lores, r.hs);
            if (++r.ystep >= r.vs) {
                r.ystep = 0;
                r.line0 = r.line1;
                if (++r.ypos < c.y) ++r.line1;
            }
        }
        if (fused_vs == 2) {
            ycbcr_2x_row_avx2<true>(out, rows[0], near[1], far[1], near[2], far[2], res[1].w_lores,
                                    width, chroma_sums);
        } else if (fused_vs == 1) {
            ycbcr_2x_row_avx2<false>(out, rows[0], near[1], far[1], near[2], far[2], res[1].w_lores,
                                     width, chroma_sums);
        } else if (components == 1) {
            for (int i = 0; i < width; ++i) {
                out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = rows[0][i];
                out[4 * i + 3] = 255;
            }
        } else if (is_rgb) {
            for (int i = 0; i < width; ++i) {
                out[4 * i] = rows[0][i];
                out[4 * i + 1] = rows[1][i];
                out[4 * i + 2] = rows[2][i];
                out[4 * i + 3] = 255;
            }
        } else if (avx2) {
            ycbcr_row_avx2(out, rows[0], rows[1], rows[2], width);
        } else {
            ycbcr_row_sse2(out, rows[0], rows[1], rows[2], width);
        }
    }
}

__attribute__((target("bmi2"))) uint64_t set_bit_after_bmi2(uint64_t z, int r) {
    return set_bit_after<true>(z, r, true);
}

// AMD processors before Zen 3 (family 0x19), and Hygon's, which are Zen 1,
// run BMI2's deposit in microcode.
bool slow_pdep() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;    // AuthenticAMD
    const bool hygon = b == 0x6f677948 && d == 0x6e65476e && c == 0x656e6975;  // HygonGenuine
    if (!(amd || hygon) || !__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned family = ((a >> 8) & 15) + ((a >> 20) & 255);
    return family < 0x19;
}

}  // namespace

unsigned char* fast_decode_jpeg(const unsigned char* bytes, int length, int* width,
                                int* height) {
    if (s_disabled.load(std::memory_order_relaxed) || !bytes || length < 2) return nullptr;
    auto* decoder = static_cast<Decoder*>(lib_malloc(sizeof(Decoder)));
    if (!decoder) return nullptr;
    new (decoder) Decoder();
    decoder->bytes = bytes;
    decoder->length = static_cast<size_t>(length);
    decoder->avx2 = active_isa() == Isa::avx2;
    __builtin_cpu_init();
    decoder->bmi2 = decoder->avx2 && __builtin_cpu_supports("bmi2");
    decoder->pdep = decoder->bmi2 && !slow_pdep();
    unsigned char* pixels = decoder->run();
    if (pixels) {
        *width = decoder->width;
        *height = decoder->height;
    }
    decoder->~Decoder();
    free(decoder);
    return pixels;
}

namespace testing {
void disable_fast_jpeg(bool disable) { s_disabled.store(disable, std::memory_order_relaxed); }

void jpeg_ycbcr_to_rgba(unsigned char* out, const unsigned char* y, const unsigned char* cb,
                        const unsigned char* cr, int count, bool simd) {
    if (!simd)
        ycbcr_row_scalar(out, y, cb, cr, 0, count);
    else if (active_isa() == Isa::avx2)
        ycbcr_row_avx2(out, y, cb, cr, count);
    else
        ycbcr_row_sse2(out, y, cb, cr, count);
}

unsigned long long jpeg_set_bit_after(unsigned long long z, int r, bool deposit) {
    return deposit ? set_bit_after_bmi2(z, r) : set_bit_after<false>(z, r, false);
}
}  // namespace testing

}  // namespace vantri
