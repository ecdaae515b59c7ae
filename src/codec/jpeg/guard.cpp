// The guards around stb_image's JPEG reader (see guard.h).
#include "jpeg/guard.h"

#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace vantri {
namespace jpeg {

// Skips entropy-coded data from *at: stuffed zeros (0xFF 0x00), restart
// markers and fill bytes belong to it, and the first other marker ends it.
// Returns that marker's code with *at past it, or -1 with *at at the end.
static int skip_entropy_coded(const unsigned char* bytes, int length, int* position) {
    int at = *position;
    while (at < length) {
        const unsigned char* ff = find_ff(bytes + at, bytes + length);
        if (!ff) {
            at = length;
            break;
        }
        at = static_cast<int>(ff - bytes) + 1;
        while (at < length && bytes[at] == 0xFF) ++at;
        if (at >= length) break;
        const int code = bytes[at++];
        if (code != 0x00 && (code < 0xD0 || code > 0xD7)) {
            *position = at;
            return code;
        }
    }
    *position = at;
    return -1;
}

Walk walk(const unsigned char* bytes, int length) {
    Walk walk;
    auto byte = [&](int64_t i) -> int { return i < length ? bytes[i] : 0; };
    // Tables defined so far, one bit per table number (0-3).
    unsigned quantisation = 0, dc = 0, ac = 0;
    // The frame: component ids, their quantisation tables, and whether a
    // scan has coded them (a progressive frame needs a first DC scan).
    int components = 0;
    bool progressive = false;
    int ids[4] = {0, 0, 0, 0}, tq[4] = {0, 0, 0, 0};
    bool coded[4] = {false, false, false, false};
    auto fault = [&](Fault f) {
        if (walk.fault == Fault::none) walk.fault = f;
    };

    // After the start-of-image marker, which may follow fill bytes.
    int at = 1;
    while (at < length && bytes[at] == 0xFF) ++at;
    ++at;
    auto next_marker = [&]() -> int {
        // memchr: many bytes at a time, to where a byte-by-byte search
        // stops.
        if (at < length) {
            const void* ff = memchr(bytes + at, 0xFF, static_cast<size_t>(length - at));
            at = ff ? static_cast<int>(static_cast<const unsigned char*>(ff) - bytes) : length;
        }
        while (at < length && bytes[at] == 0xFF) ++at;
        return at < length ? bytes[at++] : -1;
    };
    auto segment_length = [&]() -> int {
        if (at + 2 > length) return -1;
        return bytes[at] << 8 | bytes[at + 1];
    };
    for (int marker = next_marker(); marker >= 0 && marker != 0xD9;) {
        const int size = segment_length();
        if (size < 2) break;  // the decoder stops here
        const int body = at + 2;
        if (marker == 0xC4) {
            int left = size - 2;
            int table = body;
            // A table cut short by the end of the stream still counts the
            // codes that are there.
            while (left > 0 && table < length) {
                const int kind = bytes[table] >> 4, number = bytes[table] & 15;
                int symbols = 0;
                for (int i = 1; i <= 16 && table + i < length; ++i) symbols += bytes[table + i];
                if (symbols > 256) {
                    walk.tables_fit = false;
                    return walk;
                }
                if (kind <= 1 && number <= 3) (kind == 0 ? dc : ac) |= 1u << number;
                table += 17 + symbols;
                left -= 17 + symbols;
            }
        } else if (marker == 0xDB) {
            int left = size - 2;
            int table = body;
            while (left > 0) {
                const int precision = byte(table) >> 4, number = byte(table) & 15;
                if (precision > 1 || number > 3) break;  // the decoder fails
                quantisation |= 1u << number;
                table += precision ? 129 : 65;
                left -= precision ? 129 : 65;
            }
        } else if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && components == 0) {
            // The decoder reads the first frame header only.
            progressive = marker == 0xC2;
            components = byte(body + 5);
            if (components != 1 && components != 3 && components != 4) components = 0;
            for (int i = 0; i < components; ++i) {
                ids[i] = byte(body + 6 + 3 * i);
                tq[i] = byte(body + 8 + 3 * i) & 3;
            }
        } else if (marker == 0xDA) {
            const int count = byte(body);
            const int spectral_start = byte(body + 1 + 2 * count);
            const int approximation_high = byte(body + 3 + 2 * count) >> 4;
            for (int i = 0; i < count && i < 4; ++i) {
                const int id = byte(body + 1 + 2 * i);
                const int tables = byte(body + 2 + 2 * i);
                int which = 0;
                while (which < components && ids[which] != id) ++which;
                if (which == components) continue;  // the decoder fails
                const unsigned dc_table = 1u << (tables >> 4 & 3);
                const unsigned ac_table = 1u << (tables & 3);
                if (!(quantisation & 1u << tq[which])) fault(Fault::quantisation);
                if (!progressive) {
                    if (!(dc & dc_table) || !(ac & ac_table)) fault(Fault::huffman);
                    coded[which] = true;
                } else if (spectral_start == 0) {
                    // A first DC scan codes the component; a refining DC
                    // scan uses no table.
                    if (approximation_high == 0) {
                        if (!(dc & dc_table)) fault(Fault::huffman);
                        coded[which] = true;
                    }
                } else if (!(ac & ac_table)) {
                    fault(Fault::huffman);
                }
            }
        }
        at += size;
        if (marker != 0xDA) {
            marker = next_marker();
            continue;
        }
        // Entropy-coded data: stuffed 0xFF 0x00 and restart markers belong
        // to it; the first other marker ends it.
        marker = skip_entropy_coded(bytes, length, &at);
    }
    for (int i = 0; i < components; ++i) {
        if (!coded[i]) fault(Fault::no_data);
    }
    if (components == 0) fault(Fault::no_data);
    return walk;
}

// As the decoder sees it: 0xFF, any number of fill bytes, then 0xD8.
bool is_jpeg(const unsigned char* bytes, int length) {
    if (length < 2 || bytes[0] != 0xFF) return false;
    int at = 1;
    while (at < length && bytes[at] == 0xFF) ++at;
    return at < length && bytes[at] == 0xD8;
}

Outcome refusal_before_stb(const Walk& walk) {
    return walk.tables_fit ? Outcome::decoded : Outcome::bad_huffman_table;
}

Outcome refusal_after_stb(const Walk& walk) {
    switch (walk.fault) {
        case Fault::none: break;
        case Fault::quantisation: return Outcome::bad_quantisation_table;
        case Fault::huffman: return Outcome::bad_huffman_code;
        case Fault::no_data: return Outcome::no_image_data;
    }
    return Outcome::decoded;
}

}  // namespace jpeg
}  // namespace vantri
