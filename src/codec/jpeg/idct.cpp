// The IDCT of the fast JPEG decoder (see idct.h).
#include "jpeg/idct.h"

#include <immintrin.h>

#include "simd/cpu.h"

namespace vantri {
namespace jpeg {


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
#include "jpeg/idct.inc"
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
#include "jpeg/idct.inc"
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


namespace {

// The queued blocks in the order they were decoded, then none.
template <bool pairs>
VANTRI_INLINE void transform_queue(IdctQueue& q) {
    for (int i = 0; i < q.count;) {
        // A block with only its DC coefficient is filled with one value
        // unless it shares a pair with one that needs the transform,
        // which gives it the same value at no extra cost.
        if (pairs && (i & 1) == 0 && i + 1 < q.count && !(q.dc_only[i] && q.dc_only[i + 1])) {
            idct_avx2_pair(q.out[i], q.stride[i], q.out[i + 1], q.stride[i + 1], q.pairs[i >> 1]);
            i += 2;
        } else if (q.dc_only[i]) {
            const uint8_t v = idct_dc_only(q.block(i)[0]);
            for (int r = 0; r < 8; ++r) memset(q.out[i] + r * q.stride[i], v, 8);
            ++i;
        } else {
            idct_sse2(q.out[i], q.stride[i], q.block(i));
            ++i;
        }
    }
    q.count = 0;
}

__attribute__((noinline)) void transform_portable(IdctQueue& q) { transform_queue<false>(q); }
__attribute__((noinline)) VANTRI_TARGET_AVX2 void transform_avx2(IdctQueue& q) {
    transform_queue<true>(q);
}

}  // namespace

IdctQueue::IdctQueue() : transform(for_active_isa(transform_portable, transform_avx2)) {}

}  // namespace jpeg
}  // namespace vantri
