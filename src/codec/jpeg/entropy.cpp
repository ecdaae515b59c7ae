// The JPEG writer's entropy coder, the parts out of line (see entropy.h).
#include "jpeg/entropy.h"

namespace vantri {
namespace jpeg {

void build_encoding_table(const unsigned char counts[16], const unsigned char* symbols,
                          EncodingTable* table) {
    uint32_t code[256] = {};
    uint32_t length[256] = {};
    uint32_t next_code = 0;
    int next = 0;
    for (int bits = 1; bits <= 16; ++bits) {
        for (int i = 0; i < counts[bits - 1]; ++i) {
            const int symbol = symbols[next++];
            code[symbol] = next_code++;
            length[symbol] = static_cast<uint32_t>(bits);
        }
        next_code <<= 1;
    }
    // An unlisted symbol keeps its magnitude bits and no code.
    for (int s = 0; s < 256; ++s) {
        const uint32_t size = static_cast<uint32_t>(s & 15);
        table->symbol[s] = {code[s] << size, length[s] + size};
        table->symbol[256 + s] = {(code[s] + 1) << size, length[s] + size};
    }
}

unsigned char* stuff_zeros(unsigned char* start, unsigned char* end) {
    // A photograph has one 0xFF in a few hundred bytes, and most groups of
    // blocks have none: memchr tells at once.
    auto* first = static_cast<unsigned char*>(
        memchr(start, 0xFF, static_cast<size_t>(end - start)));
    if (!first) return end;
    size_t count = 0;
    for (const unsigned char* p = first; p != end; ++p) count += *p == 0xFF;
    unsigned char* const stuffed_end = end + count;
    // From the back, the bytes after each 0xFF move on by the number of 0xFF
    // up to and including it, and its zero goes in before them: every byte
    // moves once, whatever the bytes are.
    unsigned char* in_place = end;  // the bytes from here on are in their places
    unsigned char* search_end = end;
    for (; count > 0; --count) {
        auto* ff = static_cast<unsigned char*>(
            memrchr(first, 0xFF, static_cast<size_t>(search_end - first)));
        memmove(ff + 1 + count, ff + 1, static_cast<size_t>(in_place - (ff + 1)));
        ff[count] = 0;
        in_place = ff + 1;  // the 0xFF itself moves with the bytes before it
        search_end = ff;
    }
    return stuffed_end;
}

}  // namespace jpeg
}  // namespace vantri
