// The entropy decoding of a baseline scan's block: Huffman codes of the DC
// difference and the AC run/size pairs, dequantised in zigzag order into a
// block of the IDCT queue. Always inlined into each compilation of the scan
// loops (scan.cpp).
#ifndef VANTRI_JPEG_BASELINE_H
#define VANTRI_JPEG_BASELINE_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/huffman.h"
#include "jpeg/idct.h"

namespace vantri {
namespace jpeg {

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
    if (!decode_dc_difference(br, hdc, dc_index, &diff)) return false;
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

}  // namespace jpeg
}  // namespace vantri

#endif
