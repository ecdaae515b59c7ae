// The inflater (see inflate.h). libdeflate, faster still, reads some corrupt
// streams where stb fails (repeats of code lengths past their end, the
// missing codeword of an empty or one-codeword code) or differently (the
// reserved length and distance symbols), and no check of its result can
// tell all of these apart.
#include "png/inflate.h"

#include <cstdint>
#include <cstring>

#include "simd/cpu.h"

namespace vantri {
namespace png {

namespace {

// ---- the inflater ---------------------------------------------------------
//
// stb's reading of a deflate stream, exactly where stb succeeds, and a
// refusal (a hand-over) wherever stb fails or where its reading is its own:
// - Huffman codes are built as stb builds them: more codes of a length than
//   the length allows, or an over-subscribed code, fail; an incomplete code
//   is accepted and fails only when a missing codeword is met.
// - Code lengths: a repeat with no length before it, or past the number of
//   lengths declared, fails.
// - stb reads length symbols 286 and 287 as length 0 and distance symbols
//   30 and 31 as distance 0 (a copy of the bytes being written): refused.
// - A copy from before the start fails; data beyond the image is refused
//   (stb would keep it, unused, but the buffer here has the image's size).
// - stb reads bytes past the end as zeros but refuses to decode a code with
//   fewer than 16 bits of input left: refused unless the stream ends at least
//   2 bytes before the input does (the Adler-32, which stb does not check,
//   is normally there).

constexpr int fast_bits = 10;

const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                    33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a codeword stands for, as the decoding loop wants it: the codeword's
// length (bits 0-3), the number of extra bits after it (bits 4-7), a kind
// (bits 8-10) and a value (bits 16-31: the literal, or the base of a length
// or distance to which the extra bits add).
enum : uint32_t { literal = 1u << 8, end_of_block = 1u << 9, reserved = 1u << 10 };

enum class Alphabet { lengths, literals_and_lengths, distances };

uint32_t meaning(Alphabet alphabet, int symbol, int length) {
    const uint32_t n = static_cast<uint32_t>(length);
    if (alphabet == Alphabet::lengths) return n | static_cast<uint32_t>(symbol) << 16;
    if (alphabet == Alphabet::distances) {
        if (symbol >= 30) return n | reserved;
        return n | static_cast<uint32_t>(distance_extra[symbol]) << 4 |
               static_cast<uint32_t>(distance_base[symbol]) << 16;
    }
    if (symbol < 256) return n | literal | static_cast<uint32_t>(symbol) << 16;
    if (symbol == 256) return n | end_of_block;
    if (symbol > 285) return n | reserved;
    return n | static_cast<uint32_t>(length_extra[symbol - 257]) << 4 |
           static_cast<uint32_t>(length_base[symbol - 257]) << 16;
}

struct Huffman {
    Alphabet alphabet;
    // Indexed by the next fast_bits bits of input: the meaning of the
    // codeword they start with, or 0 for a longer (or missing) one.
    uint32_t fast[1 << fast_bits];
    // Canonical decoding of the longer codewords.
    uint16_t first_code[16], first_index[16], count[16];
    uint16_t symbols[288];
};

uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t r = 0;
    for (int i = 0; i < length; ++i) r |= (code >> i & 1) << (length - 1 - i);
    return r;
}

bool build_huffman(Huffman* h, Alphabet alphabet, const uint8_t* lengths, int n) {
    h->alphabet = alphabet;
    memset(h->count, 0, sizeof h->count);
    memset(h->fast, 0, sizeof h->fast);
    for (int i = 0; i < n; ++i) ++h->count[lengths[i]];
    h->count[0] = 0;
    for (int i = 1; i < 16; ++i) {
        if (h->count[i] > (1 << i)) return false;  // stb: "bad sizes"
    }
    uint32_t code = 0, index = 0, next[16];
    for (int i = 1; i < 16; ++i) {
        next[i] = code;
        h->first_code[i] = static_cast<uint16_t>(code);
        h->first_index[i] = static_cast<uint16_t>(index);
        code += h->count[i];
        if (h->count[i] && code - 1 >= (1u << i)) return false;  // stb: "bad codelengths"
        code <<= 1;
        index += h->count[i];
    }
    for (int symbol = 0; symbol < n; ++symbol) {
        const int length = lengths[symbol];
        if (!length) continue;
        const uint32_t c = next[length]++;
        h->symbols[h->first_index[length] + c - h->first_code[length]] = static_cast<uint16_t>(symbol);
        if (length <= fast_bits) {
            const uint32_t entry = meaning(alphabet, symbol, length);
            for (uint32_t j = reverse_bits(c, length); j < (1u << fast_bits); j += 1u << length) h->fast[j] = entry;
        }
    }
    return true;
}

struct Bits {
    const unsigned char* in;
    const unsigned char* end;
    uint64_t buffer = 0;
    int count = 0;   // bits in the buffer
    int zeros = 0;   // bytes of zeros read past the end

    VANTRI_INLINE void refill() {
        if (end - in >= 8) {
            uint64_t word;
            memcpy(&word, in, 8);
            buffer |= word << count;
            in += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56) {
            if (in < end) {
                buffer |= static_cast<uint64_t>(*in++) << count;
            } else {
                ++zeros;
            }
            count += 8;
        }
    }
    // At most 56 bits after a refill.
    VANTRI_INLINE uint32_t take(int n) {
        const uint32_t v = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
        buffer >>= n;
        count -= n;
        return v;
    }
    // Bits taken from the input so far, zeros past the end included.
    size_t consumed(const unsigned char* start) const {
        return 8 * (static_cast<size_t>(in - start) + zeros) - static_cast<size_t>(count);
    }
};

// The meaning of the next codeword of `h` with the codeword taken (but not
// its extra bits), or 0 for a missing codeword. Needs 15 bits.
VANTRI_INLINE uint32_t decode_slowly(Bits* bits, const Huffman& h) {
    uint32_t code = 0;
    for (int length = 1; length < 16; ++length) {
        code = code << 1 | static_cast<uint32_t>(bits->buffer >> (length - 1) & 1);
        const uint32_t offset = code - h.first_code[length];
        if (h.count[length] && offset < h.count[length]) {
            bits->take(length);
            return meaning(h.alphabet, h.symbols[h.first_index[length] + offset], length);
        }
    }
    return 0;
}

// The next codeword of `h` and its extra bits: its meaning, with the value
// made whole; 0 for a missing codeword. Needs 15 + 13 bits.
VANTRI_INLINE uint32_t decode(Bits* bits, const Huffman& h) {
    uint32_t entry = h.fast[bits->buffer & ((1u << fast_bits) - 1)];
    if (entry) {
        bits->take(static_cast<int>(entry & 15));
    } else {
        entry = decode_slowly(bits, h);
        if (!entry) return 0;
    }
    const int extra = static_cast<int>(entry >> 4 & 15);
    return extra ? entry + (bits->take(extra) << 16) : entry;
}

bool read_dynamic_codes(Bits* bits, Huffman* litlen, Huffman* distance) {
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bits->refill();
    const int hlit = static_cast<int>(bits->take(5)) + 257;
    const int hdist = static_cast<int>(bits->take(5)) + 1;
    const int hclen = static_cast<int>(bits->take(4)) + 4;
    uint8_t pre[19] = {0};
    for (int i = 0; i < hclen; ++i) {
        bits->refill();
        pre[order[i]] = static_cast<uint8_t>(bits->take(3));
    }
    Huffman precode;
    if (!build_huffman(&precode, Alphabet::lengths, pre, 19)) return false;
    uint8_t lengths[288 + 32];
    const int total = hlit + hdist;
    for (int n = 0; n < total;) {
        bits->refill();
        const uint32_t entry = decode(bits, precode);
        if (!entry) return false;
        const int c = static_cast<int>(entry >> 16);
        if (c < 16) {
            lengths[n++] = static_cast<uint8_t>(c);
            continue;
        }
        uint8_t fill = 0;
        int repeat;
        if (c == 16) {
            if (n == 0) return false;
            repeat = static_cast<int>(bits->take(2)) + 3;
            fill = lengths[n - 1];
        } else if (c == 17) {
            repeat = static_cast<int>(bits->take(3)) + 3;
        } else {
            repeat = static_cast<int>(bits->take(7)) + 11;
        }
        if (total - n < repeat) return false;
        memset(lengths + n, fill, static_cast<size_t>(repeat));
        n += repeat;
    }
    return build_huffman(litlen, Alphabet::literals_and_lengths, lengths, hlit) &&
           build_huffman(distance, Alphabet::distances, lengths + hlit, hdist);
}

// The fixed codes of deflate, built once: a stream may hold a fixed block
// every few bytes (a writer that flushes often), and building them for each
// would cost more than decoding the block.
struct FixedCodes {
    Huffman litlen, distance;
    FixedCodes() {
        uint8_t lengths[288 + 32];
        memset(lengths, 8, 144);
        memset(lengths + 144, 9, 112);
        memset(lengths + 256, 7, 24);
        memset(lengths + 280, 8, 8);
        memset(lengths + 288, 5, 32);
        build_huffman(&litlen, Alphabet::literals_and_lengths, lengths, 288);
        build_huffman(&distance, Alphabet::distances, lengths + 288, 32);
    }
};

const FixedCodes& fixed() {
    static const FixedCodes codes;
    return codes;
}

}  // namespace

// Inflates the zlib stream `data` (header included) into exactly `size`
// bytes at `out`. False to hand over. With `first_bytes`, succeeds as soon
// as `size` bytes are out, whatever follows them: the bytes stb uses of a
// stream it has decoded, since it keeps only the image's share.
Handover inflate(const unsigned char* data, size_t length, unsigned char* out, size_t size,
                 bool first_bytes) {
    // The header as stb checks it: at least one byte after it, FCHECK, no
    // preset dictionary, deflate.
    if (length < 3 || (data[0] * 256 + data[1]) % 31 != 0 || (data[1] & 32) || (data[0] & 15) != 8)
        return Handover::zlib_header;
    const unsigned char* start = data + 2;
    Bits bits{start, data + length};
    unsigned char* const begin = out;
    unsigned char* const end = out + size;
    Huffman litlen, distance;
    const Huffman* literal_codes = nullptr;
    const Huffman* distance_codes = nullptr;
    Handover why = Handover::deflate;
    for (bool last = false; !last;) {
        bits.refill();
        last = bits.take(1);
        const uint32_t type = bits.take(2);
        if (type == 0) {
            // Stored: whole bytes from here on, the buffer's first.
            bits.take(bits.count & 7);
            if (bits.zeros > bits.count / 8) goto done;
            const unsigned char* at = bits.in - (bits.count / 8 - bits.zeros);
            if (bits.end - at < 4) goto done;
            const uint32_t len = at[0] | at[1] << 8, nlen = at[2] | at[3] << 8;
            if (nlen != (len ^ 0xFFFF)) goto done;
            at += 4;
            if (static_cast<size_t>(bits.end - at) < len) goto done;
            if (static_cast<size_t>(end - out) < len) {
                if (!first_bytes) {
                    why = Handover::data_length;
                    goto done;
                }
                memcpy(out, at, static_cast<size_t>(end - out));
                why = Handover::taken;
                goto done;
            }
            memcpy(out, at, len);
            out += len;
            bits.in = at + len;
            bits.buffer = 0;
            bits.count = 0;
            bits.zeros = 0;
            continue;
        }
        if (type == 3) goto done;
        if (type == 1) {
            literal_codes = &fixed().litlen;
            distance_codes = &fixed().distance;
        } else if (read_dynamic_codes(&bits, &litlen, &distance)) {
            literal_codes = &litlen;
            distance_codes = &distance;
        } else {
            goto done;
        }
        for (;;) {
            bits.refill();
            // Zeros past the end decode as something: stop at a few.
            if (bits.zeros > 8) goto done;
            // Runs of literals whose codes are in the table, as many as the
            // buffer holds.
            uint32_t entry = literal_codes->fast[bits.buffer & ((1u << fast_bits) - 1)];
            if (entry & literal) {
                do {
                    if (out == end) {
                        why = first_bytes ? Handover::taken : Handover::data_length;
                        goto done;
                    }
                    bits.take(static_cast<int>(entry & 15));
                    *out++ = static_cast<unsigned char>(entry >> 16);
                    if (bits.count < fast_bits) break;
                    entry = literal_codes->fast[bits.buffer & ((1u << fast_bits) - 1)];
                } while (entry & literal);
                continue;
            }
            entry = decode(&bits, *literal_codes);
            if (entry & literal) {
                if (out == end) {
                    why = first_bytes ? Handover::taken : Handover::data_length;
                    goto done;
                }
                *out++ = static_cast<unsigned char>(entry >> 16);
                continue;
            }
            if (entry & end_of_block) break;
            if (!entry || (entry & reserved)) goto done;
            size_t len = entry >> 16;
            bits.refill();
            const uint32_t far = decode(&bits, *distance_codes);
            if (!far || (far & reserved)) goto done;
            const size_t dist = far >> 16;
            if (static_cast<size_t>(out - begin) < dist) goto done;
            if (static_cast<size_t>(end - out) < len) {
                if (!first_bytes) {
                    why = Handover::data_length;
                    goto done;
                }
                len = static_cast<size_t>(end - out);  // the copy reaches the image's end
            }
            const unsigned char* from = out - dist;
            if (dist >= 16 && static_cast<size_t>(end - out) >= len + 16) {
                // Sixteen or eight bytes at a time: each read is of bytes
                // already written.
                for (size_t i = 0; i < len; i += 16) memcpy(out + i, from + i, 16);
                out += len;
            } else if (dist >= 8 && static_cast<size_t>(end - out) >= len + 8) {
                for (size_t i = 0; i < len; i += 8) memcpy(out + i, from + i, 8);
                out += len;
            } else if (dist == 1) {
                memset(out, *from, len);
                out += len;
            } else {
                for (size_t i = 0; i < len; ++i) out[i] = from[i];
                out += len;
            }
            if (first_bytes && out == end) {
                why = Handover::taken;
                goto done;
            }
        }
    }
    // All of the image, and 2 bytes of input left after the last block.
    if (out != end)
        why = Handover::data_length;
    else if (first_bytes || (bits.zeros * 8 <= bits.count &&
                             bits.consumed(start) + 16 <= 8 * static_cast<size_t>(bits.end - start)))
        why = Handover::taken;
    else
        why = Handover::truncated;
done:
    return why;
}

}  // namespace png
}  // namespace vantri
