// The fast JPEG decoder's Huffman tables (see huffman.h).
#include "jpeg/huffman.h"

namespace vantri {
namespace jpeg {

// Turns a table's code counts and symbols into what the bit reader looks up, in two steps. The
// first assigns canonical codes from the counts alone, rejects a length with more codes than its
// bits can hold, and leaves the limits and offsets that decode longer codes. The second needs
// those counts stored and the symbols filled in; it spreads each short code over a direct lookup,
// then reads that lookup back to precompute whole coefficients, and pairs of them, for each 11-bit
// pattern.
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
        // Two codes of length 2 (00, 01) leave k = 2 and next = 4 at length 3, so delta is -2 and
        // code 100 finds symbol 2.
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
            // The loop header still advances code and symbol, and the shift below never goes
            // negative.
            if (s > lookup_bits) continue;
            // The bits after a code can be anything: a 3-bit code 101 fills the 256 entries from
            // 1280.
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
                // A leading 0 bit means negative: bits 01 of magnitude 2 give 1 - 3 = -2.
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
        // The default second step consumes the first one's bits, so it must not stay 0 here.
        h->second[i] = used;
        // An end of block right after, if its code is among the bits looked
        // at too: most blocks end so.
        const int next = h->lookup[(i << used) & ((1 << lookup_bits) - 1)];
        // The shift brought in zeros below the real bits, so a match may rest on bits not seen;
        // the sums against coefficient_bits reject those.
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
            // The total counts from the start of the first code: 3 bits used, then a 3-bit code
            // with magnitude 2, give 8.
            h->second[i] = static_cast<int32_t>(static_cast<uint32_t>(v2) << 16) |
                           1 << 12 | (next_rs >> 4) << 8 | total;
        }
    }
}


}  // namespace jpeg
}  // namespace vantri
