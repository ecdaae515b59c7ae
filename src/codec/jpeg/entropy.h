// The JPEG writer's entropy coder: the Huffman codes of the quantised blocks
// and the bytes they make, as stb_image_write 1.16 writes them (0xFF followed
// by a stuffed 0x00, the last byte filled with 1 bits).
//
// It is scalar code, the same on both instruction-set paths (only the
// compiler's choice of shifts differs): a block of a photograph at quality
// 92 has three or four non-zero coefficients, and a Huffman coder is a chain
// of dependent shifts, so vectors would only widen work that is not there.
// What it is shaped by is branches: a mispredicted one costs as much as a
// whole coefficient's work. So the non-zero coefficients are walked from a
// bit mask (zeros cost nothing), each symbol's code and magnitude bits come
// from one table entry and go out in one put, the whole bytes of the bit
// buffer are stored after every coefficient without asking whether there are
// any, and the bytes to stuff are looked for once a group of blocks is
// written. What is left to predict is the end of each block's walk and a run
// of 16 zeros (rare).
#ifndef VANTRI_JPEG_ENTROPY_H
#define VANTRI_JPEG_ENTROPY_H

#include <cstdint>
#include <cstring>

#include "simd/cpu.h"

namespace vantri {
namespace jpeg {

// A symbol's Huffman code with room below it for the magnitude bits of the
// size in the symbol's low four bits (a DC symbol is that size; an AC symbol
// is run << 4 | size, and the end of block and the run of 16 zeros have size
// 0): `bits` is the code shifted left by that size, `length` the length of
// both. A symbol the table does not list has no code (length 0 but for its
// magnitude bits): stb writes no bits for it, and so does this writer; the
// blocks of 8-bit pixels never reach one (see encode_block).
struct SymbolCode {
    uint32_t bits;
    uint32_t length;
};

// By symbol, for a positive value and then for a negative one, whose entry
// has 1 << size added to its bits: the magnitude bits of a negative value
// are value - 1 in `size` bits, and value - 1 as 32 bits is that less
// 2^size (modulo 2^32), so that one addition gives code and magnitude bits
// for either sign, without a mask.
struct EncodingTable {
    SymbolCode symbol[2 * 256];
};

// The canonical codes of a table given as JPEG writes it: the number of codes
// of each length 1 to 16, then the symbols in code order.
void build_encoding_table(const unsigned char counts[16], const unsigned char* symbols,
                          EncodingTable* table);

// Puts a 0x00 after each 0xFF of the bytes from `start` to `end`, moving the
// bytes after it on; returns the new end. There must be room for one more
// byte per 0xFF.
unsigned char* stuff_zeros(unsigned char* start, unsigned char* end);

// Bits gathered most significant first at the top of a 64-bit buffer, zeros
// below them; the bytes they make are written unstuffed (stuff_zeros). Its
// owner keeps at most 63 bits in it between flushes, and at least 8 bytes of
// room at `at` (a flush stores all eight, then keeps those that are whole).
//
// The count of bits is what each put and flush wait for, so it is kept as
// itself: a put adds to it and a flush masks it, one operation each.
struct BitWriter {
    uint64_t buffer = 0;
    unsigned count = 0;  // bits in the buffer
    unsigned char* at = nullptr;

    // `bits` below 2^length, length 1 or more.
    VANTRI_INLINE void put(uint32_t bits, unsigned length) {
        count += length;
        // 64 - count, which is 1 to 63, as the shift instruction reads it.
        buffer |= uint64_t{bits} << ((0u - count) & 63);
    }

    // Stores the whole bytes; at most 7 bits stay.
    VANTRI_INLINE void flush() {
        const uint64_t big_endian = __builtin_bswap64(buffer);
        memcpy(at, &big_endian, 8);
        at += count >> 3;
        buffer <<= count & 56;
        count &= 7;
    }

    // stb's end of the scan: seven 1 bits, then the whole bytes, stuffed;
    // what is left of the last byte is dropped.
    void finish() {
        put(0x7F, 7);
        unsigned char* const start = at;
        flush();
        at = stuff_zeros(start, at);
        buffer = 0;
        count = 0;
    }
};

// A symbol's code and its value's magnitude bits, in one put: `base` is the
// symbol less its size (the run, for an AC term). The size of a value is the
// bit count of its magnitude, 0 for 0; its bits are the value itself when
// positive, value - 1 in `size` bits when negative.
VANTRI_INLINE void put_value(BitWriter* w, const EncodingTable& table, unsigned base, int value) {
    const uint32_t v = static_cast<uint32_t>(value);
    const uint32_t sign = static_cast<uint32_t>(value >> 31);  // all ones if negative
    const uint32_t low = v + sign;                             // value, or value - 1
    // 2 |value|: 2 value when positive, ~(2 value - 1) when negative; the
    // size is the index of its top bit (of 1 for a value of 0).
    const unsigned size = 31 ^ static_cast<unsigned>(__builtin_clz(((v + low) ^ sign) | 1));
    const SymbolCode code = table.symbol[(sign & 256) | base | size];
    w->put(code.bits + low, code.length);
}

// One block: the DC difference, then the AC terms of the zigzag positions
// set in `nonzero`, each the pair (zeros before it, size) and its magnitude
// bits; 16 zeros that precede a non-zero term are a symbol of their own, and
// an end of block follows unless position 63 is set. Position k of the block
// is at coefficient[k * stride]. Returns the block's DC term.
//
// The buffer's bound: 8-bit pixels give magnitudes of at most 10 bits at
// this quality (a DC term at most 1024 / 3, so a difference at most 683; an
// AC term at most 946 / 2, from the transform's largest gains and the
// smallest quantisers), so a DC symbol takes at most 11 + 11 bits and an AC
// one 16 + 11 (the longest codes, with bits to spare). A flush follows each
// AC symbol, or the DC one in a block without any, and leaves at most 7
// bits; with an end of block (4 bits), a block starts with at most 11, and
// its DC symbol and first AC one fit in 63. A run of 16 zeros (at most 11
// bits) has a flush of its own.
VANTRI_INLINE int encode_block(BitWriter* w, const int32_t* coefficient, unsigned stride,
                               uint64_t nonzero, int previous_dc, const EncodingTable& dc,
                               const EncodingTable& ac) {
    const int dc_term = coefficient[0];
    put_value(w, dc, 0, dc_term - previous_dc);
    uint64_t rest = nonzero & ~uint64_t{1};
    if (rest == 0) {
        w->flush();
        w->put(ac.symbol[0].bits, ac.symbol[0].length);
        return dc_term;
    }
    // Runs and positions are kept shifted left by 4, where the symbol holds
    // the run.
    unsigned next = 1 << 4;  // the position after the last term
    do {
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(rest));
        rest &= rest - 1;
        unsigned run = (k << 4) - next;
        next = (k + 1) << 4;
        if (__builtin_expect(run >= 16 << 4, 0)) {
            do {
                w->put(ac.symbol[0xF0].bits, ac.symbol[0xF0].length);
                w->flush();
                run -= 16 << 4;
            } while (run >= 16 << 4);
        }
        put_value(w, ac, run, coefficient[k * stride]);
        w->flush();
    } while (rest != 0);
    if (next != 64 << 4) w->put(ac.symbol[0].bits, ac.symbol[0].length);
    return dc_term;
}

}  // namespace jpeg
}  // namespace vantri

#endif
