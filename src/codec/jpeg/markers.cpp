// The JPEG segment syntax (see markers.h).
#include "jpeg/markers.h"

#include <cstring>

#include "bytes.h"

namespace vantri {
namespace jpeg {

// For 12 34 FF FF C4 from position 0, *stray is 2, the result 0xC4 and the position 5. A stream
// that ends in fill bytes gives -1. The position may already lie past the end, as after a segment
// size that is too large: nothing is read then and *stray is 0.
int Stream::next_marker(size_t* stray) {
    const size_t from = at;
    // memchr: many bytes at a time, to where a byte-by-byte search stops.
    if (at < length) {
        const void* ff = memchr(bytes + at, 0xFF, length - at);
        // With no 0xFF left, the whole rest counts as stray and the position ends at length, so
        // the result is -1.
        at = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - bytes) : length;
    }
    *stray = at > from ? at - from : 0;
    while (at < length && bytes[at] == 0xFF) ++at;
    return at < length ? bytes[at++] : -1;
}

int skip_entropy_coded(Stream* s) {
    size_t at = s->at;
    while (at < s->length) {
        const unsigned char* ff = find_ff(s->bytes + at, s->bytes + s->length);
        if (!ff) {
            at = s->length;
            break;
        }
        // Fill bytes are passed before the code is judged, so FF FF 00 counts as a stuffed zero
        // just as FF 00 does.
        at = static_cast<size_t>(ff - s->bytes) + 1;
        while (at < s->length && s->bytes[at] == 0xFF) ++at;
        if (at >= s->length) break;
        const int code = s->bytes[at++];
        if (code != 0x00 && (code < 0xD0 || code > 0xD7)) {
            s->at = at;
            return code;
        }
    }
    s->at = at;
    return -1;
}

bool starts_jpeg(const unsigned char* bytes, int length) {
    // Testing the length first keeps an empty or negative length from reading any byte.
    if (length < 2 || bytes[0] != 0xFF) return false;
    int at = 1;
    while (at < length && bytes[at] == 0xFF) ++at;
    return at < length && bytes[at] == 0xD8;
}

void read_huffman_spec(Stream* s, HuffmanSpec* spec) {
    const int q = s->get8();
    // The high four bits are the class, the low four the number: 0x11 is class 1, number 1.
    spec->table_class = q >> 4;
    spec->number = q & 15;
    spec->symbols = 0;
    for (int i = 0; i < 16; ++i) {
        spec->counts[i] = s->get8();
        spec->symbols += spec->counts[i];
    }
    // Sixteen counts of up to 255 can add up to 4080, more than values holds. Returning here
    // leaves values unset and the stream just past the counts, so callers must test symbols before
    // using them.
    if (spec->symbols > 256) return;
    for (int i = 0; i < spec->symbols; ++i) spec->values[i] = static_cast<uint8_t>(s->get8());
}

bool read_quantisation_spec(Stream* s, QuantisationSpec* spec) {
    const int q = s->get8();
    spec->precision = q >> 4;
    spec->number = q & 15;
    // Out of range, the values stay unset and unread, with the stream one byte on.
    if (spec->precision > 1 || spec->number > 3) return false;
    for (int i = 0; i < 64; ++i)
        spec->values[i] = static_cast<uint16_t>(spec->precision ? s->get16() : s->get8());
    return true;
}

void read_frame_spec(Stream* s, FrameSpec* spec) {
    spec->length = s->get16();
    spec->precision = s->get8();
    spec->height = s->get16();
    spec->width = s->get16();
    spec->count = s->get8();
    // With more than four components the stream stops short of the header's end, so a caller moves
    // on by the segment's length, not by this position.
    for (int i = 0; i < spec->count && i < 4; ++i) {
        spec->component[i].id = s->get8();
        spec->component[i].sampling = s->get8();
        spec->component[i].table = s->get8();
    }
}

void read_scan_spec(Stream* s, ScanSpec* spec) {
    spec->length = s->get16();
    spec->count = s->get8();
    for (int i = 0; i < spec->count; ++i) {
        const int id = s->get8(), tables = s->get8();
        // Components past the fourth are read but dropped, since the three bytes after the loop
        // follow the last of them.
        if (i < 4) spec->component[i] = {id, tables};
    }
    spec->spectral_start = s->get8();
    spec->spectral_end = s->get8();
    spec->approximation = s->get8();
}

Segments walk_segments(const unsigned char* bytes, int length) {
    Segments walk;
    // The defaults returned here report no fault and tables that fit, so callers have to look at
    // jpeg first.
    if (!starts_jpeg(bytes, length)) return walk;
    walk.jpeg = true;
    Stream s{bytes, static_cast<size_t>(length)};
    // Tables defined so far, one bit per table number (0-3).
    unsigned quantisation = 0, dc = 0, ac = 0;
    // The frame: component ids, their quantisation tables, and whether a
    // scan has coded them (a progressive frame needs a first DC scan).
    int components = 0;
    bool progressive = false;
    int ids[4] = {0, 0, 0, 0}, tq[4] = {0, 0, 0, 0};
    bool coded[4] = {false, false, false, false};
    auto fault = [&](Fault f) {
        // The first fault found stays; later ones don't replace it.
        if (walk.fault == Fault::none) walk.fault = f;
    };

    size_t stray = 0;
    s.next_marker(&stray);  // the start of image
    for (int marker = s.next_marker(&stray); marker >= 0 && marker != 0xD9;) {
        if (s.at + 2 > s.length) break;  // the decoder stops here
        const size_t start = s.at;
        const int size = static_cast<int>(be16(bytes + start));
        // The size counts its own two bytes, so a smaller one can't be valid. The checks after the
        // loop still run.
        if (size < 2) break;
        if (marker == 0xC4) {
            int left = size - 2;
            s.at = start + 2;
            // A table cut short by the end of the stream still counts the
            // codes that are there.
            while (left > 0 && s.at < s.length) {
                HuffmanSpec spec;
                read_huffman_spec(&s, &spec);
                if (spec.symbols > 256) {
                    walk.tables_fit = false;
                    return walk;
                }
                if (spec.table_class <= 1 && spec.number <= 3)
                    (spec.table_class == 0 ? dc : ac) |= 1u << spec.number;
                // One byte of class and number and 16 counts make 17. A size of 31 leaves 29,
                // which one table of 12 symbols uses up.
                left -= 17 + spec.symbols;
            }
        } else if (marker == 0xDB) {
            int left = size - 2;
            s.at = start + 2;
            while (left > 0) {
                QuantisationSpec spec;
                if (!read_quantisation_spec(&s, &spec)) break;  // the decoder fails
                quantisation |= 1u << spec.number;
                // One byte, then 64 values of two bytes or one. Past the end of the stream zeros
                // read as 8-bit table 0, but left still falls by 65 each time, so the loop ends.
                left -= spec.precision ? 129 : 65;
            }
        } else if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && components == 0) {
            // The decoder reads the first frame header only.
            progressive = marker == 0xC2;
            FrameSpec spec;
            s.at = start;
            read_frame_spec(&s, &spec);
            components = spec.count;
            // Other counts become 0, which keeps the four-entry arrays in bounds and lets no scan
            // component match.
            if (components != 1 && components != 3 && components != 4) components = 0;
            for (int i = 0; i < components; ++i) {
                ids[i] = spec.component[i].id;
                tq[i] = spec.component[i].table & 3;
            }
            walk.frame = true;
            walk.width = spec.width;
            walk.height = spec.height;
        } else if (marker == 0xDA) {
            ScanSpec spec;
            s.at = start;
            read_scan_spec(&s, &spec);
            // Zero here means a first scan of these bits, anything else a refining one: 0x01 is a
            // first scan, 0x10 a refinement.
            const int approximation_high = spec.approximation >> 4;
            for (int i = 0; i < spec.count && i < 4; ++i) {
                const int id = spec.component[i].id;
                const int tables = spec.component[i].tables;
                int which = 0;
                while (which < components && ids[which] != id) ++which;
                if (which == components) continue;  // the decoder fails
                const unsigned dc_table = 1u << (tables >> 4 & 3);
                const unsigned ac_table = 1u << (tables & 3);
                // Tested at the scan, not at the frame header, so a table may be defined between
                // the two.
                if (!(quantisation & 1u << tq[which])) fault(Fault::quantisation);
                if (!progressive) {
                    if (!(dc & dc_table) || !(ac & ac_table)) fault(Fault::huffman);
                    coded[which] = true;
                } else if (spec.spectral_start == 0) {
                    // A first DC scan codes the component; a refining DC
                    // scan uses no table.
                    if (approximation_high == 0) {
                        if (!(dc & dc_table)) fault(Fault::huffman);
                        coded[which] = true;
                    }
                } else if (!(ac & ac_table)) {
                    // AC scans, first or refining, need their table but don't mark the component
                    // as coded: without a first DC scan it ends as no_data.
                    fault(Fault::huffman);
                }
            }
        }
        // The declared size sets the next position, however much the body readers took. It may lie
        // past the end; both marker searches then return -1.
        s.at = start + static_cast<size_t>(size);
        if (marker != 0xDA) {
            marker = s.next_marker(&stray);
            continue;
        }
        // Entropy-coded data: stuffed 0xFF 0x00 and restart markers belong
        // to it; the first other marker ends it.
        marker = skip_entropy_coded(&s);
    }
    // Reached after a break too, so a stream cut off before a component's scan is reported unless
    // an earlier fault was kept.
    for (int i = 0; i < components; ++i) {
        if (!coded[i]) fault(Fault::no_data);
    }
    if (components == 0) fault(Fault::no_data);
    return walk;
}

}  // namespace jpeg
}  // namespace vantri
