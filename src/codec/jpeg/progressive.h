// The entropy decoding of a progressive scan's block, one function per kind
// of scan: a DC scan (first or refining), a first AC scan and a refining AC
// scan. Always inlined into each compilation of the scan loops (scan.cpp).
#ifndef VANTRI_JPEG_PROGRESSIVE_H
#define VANTRI_JPEG_PROGRESSIVE_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/huffman.h"

namespace vantri {
namespace jpeg {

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
        if (!decode_dc_difference(br, hdc, br.buffer >> (64 - coefficient_bits), &diff)) return false;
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

// set_bit_after with BMI2's deposit, for the tests.
uint64_t set_bit_after_bmi2(uint64_t z, int r);

}  // namespace jpeg
}  // namespace vantri

#endif
