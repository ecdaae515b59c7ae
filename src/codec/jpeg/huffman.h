// The fast JPEG decoder's Huffman tables, built as lookups of whole
// coefficients, and its bit reader over one restart interval's data.
#ifndef VANTRI_JPEG_HUFFMAN_H
#define VANTRI_JPEG_HUFFMAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantri {
namespace jpeg {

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
bool check_huffman(Huffman* h, const int* counts);
// The lookups of a checked table whose symbols are known: codes of up to
// lookup_bits bits, and the whole-coefficient entries.
void build_huffman(Huffman* h, bool ac);

// used it.
inline void prepare_huffman(Huffman* h, bool ac) {
    if (h->built) return;
    build_huffman(h, ac);
    h->built = true;
}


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

// A DC difference, its code and magnitude bits, through the whole-code table
// at `index` (the buffer's top coefficient_bits bits, which a caller may take
// before a refill) or else code by code; false on a code no table holds.
__attribute__((always_inline)) inline bool decode_dc_difference(BitReader& r, const Huffman& h,
                                                               size_t index, int* diff) {
    if (const int32_t e = h.coefficient[index]) {
        r.skip(e & 63);
        *diff = e >> 16;
        return true;
    }
    const int t = r.decode(h);
    if (t < 0 || t > 15) return false;
    *diff = t ? r.extend(t) : 0;
    return true;
}

}  // namespace jpeg
}  // namespace vantri

#endif
