// The fast JPEG decoder's IDCT and the queue of blocks waiting for it: the
// general decoder's integer transform (idct.inc), one block at a time on
// SSE2 and two at once on AVX2, and the layout of a queued block.
#ifndef VANTRI_JPEG_IDCT_H
#define VANTRI_JPEG_IDCT_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "simd/cpu.h"

namespace vantri {
namespace jpeg {

// The blocks waiting for their IDCT are kept in pairs, row r of the first
// in the low half of 16 values, of the second in the high one: one 256-bit
// load then takes a row of both.
constexpr int queue_row = 16;

// One 8x8 block of dequantised coefficients (rows queue_row values apart,
// 16-byte aligned) to pixels.
void idct_sse2(uint8_t* out, int stride, const int16_t* data);
// Two blocks at once, one per 128-bit lane: the same operations.
VANTRI_TARGET_AVX2 void idct_avx2_pair(uint8_t* out_a, int stride_a, uint8_t* out_b, int stride_b,
                    const int16_t* pair);
// A block whose only non-zero coefficient is the DC one: the IDCT above
// gives every pixel the same value, computed here with its saturations.
uint8_t idct_dc_only(int16_t dc);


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
    // The transforms of the instruction set in use: two blocks at once
    // where it has AVX2.
    void (*transform)(IdctQueue& queue);

    IdctQueue();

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
    void flush() { transform(*this); }
};

}  // namespace jpeg
}  // namespace vantri

#endif
