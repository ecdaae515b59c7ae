// EXIF made fit to go with a filtered picture. EXIF is a TIFF structure: a
// header naming the byte order and the offset of IFD0, then IFDs (a count,
// 12-byte entries, the offset of the next IFD) and the values too large to
// sit in an entry, anywhere in the block. IFD0 describes the picture and
// points to the Exif, GPS and interoperability IFDs; IFD1, linked after it,
// describes the thumbnail, a small JPEG of the picture as it was taken.
//
// A filtered picture must not carry its unfiltered thumbnail, so IFD1 (and
// any IFD linked after it) is unlinked and every byte that only those IFDs
// used (their tables, their values, the thumbnail's bytes) is zeroed, and
// cut off where it ends the block, as it usually does. Nothing else moves:
// maker notes hold offsets into the block that no reader outside their maker
// can find, and they stay right only where the bytes stay. Bytes that no IFD
// points to are left as they are, since a maker note may be using them.
//
// The block comes from a stranger, so it is kept only if every IFD, every
// value and every thumbnail lies within it and no IFD is reached twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "metadata.h"

namespace vantri::io {

namespace {

constexpr uint32_t tag_orientation = 0x0112;
constexpr uint32_t tag_strip_offsets = 0x0111;
constexpr uint32_t tag_strip_byte_counts = 0x0117;
constexpr uint32_t tag_thumbnail_offset = 0x0201;  // JPEGInterchangeFormat
constexpr uint32_t tag_thumbnail_length = 0x0202;  // JPEGInterchangeFormatLength
constexpr uint32_t tag_exif_ifd = 0x8769;
constexpr uint32_t tag_gps_ifd = 0x8825;
constexpr uint32_t tag_interoperability_ifd = 0xA005;

// IFD0, its three sub-IFDs, IFD1: a camera's file has five or six. Past 64
// the block is not EXIF as any camera writes it.
constexpr int max_ifds = 64;

// The bytes of one value of each TIFF type; 0 for a type TIFF does not
// define, whose values cannot be located (its entries are left as they are).
uint32_t type_size(uint32_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                  // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: return 8;          // RATIONAL, SRATIONAL, DOUBLE
        default: return 0;
    }
}

struct Span {
    size_t begin, end;
};

// A growing list of spans, in the library's allocator.
class Spans {
public:
    ~Spans() { free(items_); }
    bool add(size_t begin, size_t end) {
        if (begin >= end) return true;
        if (count_ == room_) {
            const size_t room = room_ ? 2 * room_ : 64;
            auto* grown = static_cast<Span*>(lib_realloc(items_, room * sizeof(Span)));
            if (!grown) return false;
            items_ = grown;
            room_ = room;
        }
        items_[count_++] = {begin, end};
        return true;
    }
    // Sorts and joins overlapping or touching spans.
    void merge() {
        if (count_ == 0) return;
        std::sort(items_, items_ + count_,
                  [](const Span& a, const Span& b) { return a.begin < b.begin; });
        size_t kept = 0;
        for (size_t i = 1; i < count_; ++i) {
            if (items_[i].begin <= items_[kept].end) {
                items_[kept].end = std::max(items_[kept].end, items_[i].end);
            } else {
                items_[++kept] = items_[i];
            }
        }
        count_ = kept + 1;
    }
    size_t count() const { return count_; }
    const Span& operator[](size_t i) const { return items_[i]; }

private:
    Span* items_ = nullptr;
    size_t count_ = 0, room_ = 0;
};

struct Walk {
    unsigned char* data;
    size_t size;
    bool big_endian;

    Spans kept;       // what IFD0 and the IFDs it points to use, the header included
    Spans thumbnail;  // what IFD1 and the IFDs after it use
    bool upright;
    int orientation = 1;
    bool orientation_seen = false;
    size_t next_field = 0;  // IFD0's next-IFD offset, 0 if the block ends first
    bool out_of_memory = false;

    uint32_t u16(size_t at) const {
        return big_endian ? static_cast<uint32_t>(data[at]) << 8 | data[at + 1]
                          : static_cast<uint32_t>(data[at + 1]) << 8 | data[at];
    }
    uint32_t u32(size_t at) const {
        return big_endian ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
    }
    void put16(size_t at, uint32_t v) {
        data[at + (big_endian ? 1 : 0)] = static_cast<unsigned char>(v);
        data[at + (big_endian ? 0 : 1)] = static_cast<unsigned char>(v >> 8);
    }
    void put32(size_t at, uint32_t v) {
        put16(at + (big_endian ? 2 : 0), v & 0xFFFF);
        put16(at + (big_endian ? 0 : 2), v >> 16);
    }
    bool note(bool in_thumbnail, size_t begin, size_t end) {
        if (!(in_thumbnail ? thumbnail : kept).add(begin, end)) out_of_memory = true;
        return !out_of_memory;
    }
};

// IFD0's orientation: the first entry's value where it is one SHORT of 1 to
// 8; made upright, every such entry becomes one SHORT of 1 (the walk works on
// a copy, which is dropped if the block is not kept).
void orientation_entry(Walk* w, size_t entry) {
    if (!w->orientation_seen) {
        w->orientation_seen = true;
        const uint32_t value = w->u16(entry + 8);
        if (w->u16(entry + 2) == 3 && w->u32(entry + 4) == 1 && value >= 1 && value <= 8)
            w->orientation = static_cast<int>(value);
    }
    if (w->upright) {
        w->put16(entry + 2, 3);
        w->put32(entry + 4, 1);
        w->put16(entry + 8, 1);
        w->put16(entry + 10, 0);
    }
}

struct Pending {
    uint32_t offset;
    bool thumbnail;
};

// The spans of `count` pieces whose offsets and lengths are the values of two
// entries (a thumbnail's strips), each within the block.
const char* note_pieces(Walk* w, bool thumbnail, size_t offsets, size_t lengths) {
    const uint32_t count = w->u32(offsets + 4);
    if (w->u32(lengths + 4) != count) return "strip offsets and lengths disagree";
    const uint32_t offset_type = w->u16(offsets + 2), length_type = w->u16(lengths + 2);
    if ((offset_type != 3 && offset_type != 4) || (length_type != 3 && length_type != 4))
        return "strips of the wrong type";
    // Both entries' values were checked to lie within the block.
    const uint32_t offset_unit = type_size(offset_type), length_unit = type_size(length_type);
    const size_t offset_values = uint64_t{count} * offset_unit <= 4 ? offsets + 8 : w->u32(offsets + 8);
    const size_t length_values = uint64_t{count} * length_unit <= 4 ? lengths + 8 : w->u32(lengths + 8);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = offset_unit == 2 ? w->u16(offset_values + 2 * i) : w->u32(offset_values + 4 * i);
        const size_t n = length_unit == 2 ? w->u16(length_values + 2 * i) : w->u32(length_values + 4 * i);
        if (at > w->size || n > w->size - at) return "a strip past the end of the block";
        if (!w->note(thumbnail, at, at + n)) return nullptr;
    }
    return nullptr;
}

// Reads the IFD at `offset`: its spans, the IFDs it points to (queued), and
// in IFD0 the orientation and the link to IFD1.
const char* read_ifd(Walk* w, uint32_t offset, bool thumbnail, bool first, Pending* queue,
                     int* queued) {
    const size_t size = w->size;
    if (offset < 8) return "IFD offset inside the TIFF header";
    if (offset > size || size - offset < 2) return "IFD offset past the end of the block";
    const uint32_t count = w->u16(offset);
    const size_t table_end = offset + 2 + size_t{12} * count;
    if (table_end > size) return "IFD entries past the end of the block";
    // The last IFD of a block sometimes lacks its next-IFD offset: the block
    // ends where it would be, which reads as no next IFD.
    const bool has_next = size - table_end >= 4;
    if (!w->note(thumbnail, offset, table_end + (has_next ? 4 : 0))) return nullptr;

    size_t strip_offsets = 0, strip_lengths = 0;
    int64_t thumbnail_offset = -1, thumbnail_length = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = offset + 2 + size_t{12} * i;
        const uint32_t tag = w->u16(entry), type = w->u16(entry + 2), n = w->u32(entry + 4);
        if (first && tag == tag_orientation) orientation_entry(w, entry);
        const uint32_t unit = type_size(type);
        if (unit == 0) continue;
        const uint64_t bytes = uint64_t{n} * unit;
        if (bytes > size) return "a count overflowing the block";
        if (bytes > 4) {
            const uint32_t at = w->u32(entry + 8);
            if (at > size || bytes > size - at) return "a value past the end of the block";
            if (!w->note(thumbnail, at, at + bytes)) return nullptr;
        }
        const bool pointer = tag == tag_exif_ifd || tag == tag_gps_ifd ||
                             tag == tag_interoperability_ifd;
        if (pointer && (type == 4 || type == 13) && n == 1) {
            if (*queued == max_ifds) return "too many IFDs";
            queue[(*queued)++] = {w->u32(entry + 8), thumbnail};
        }
        if (tag == tag_strip_offsets) strip_offsets = entry;
        if (tag == tag_strip_byte_counts) strip_lengths = entry;
        if ((type == 3 || type == 4) && n == 1) {
            const uint32_t value = type == 3 ? w->u16(entry + 8) : w->u32(entry + 8);
            if (tag == tag_thumbnail_offset) thumbnail_offset = value;
            if (tag == tag_thumbnail_length) thumbnail_length = value;
        }
    }
    if (thumbnail_offset >= 0 && thumbnail_length >= 0) {
        const auto at = static_cast<size_t>(thumbnail_offset);
        const auto n = static_cast<size_t>(thumbnail_length);
        if (at > size || n > size - at) return "thumbnail past the end of the block";
        if (!w->note(thumbnail, at, at + n)) return nullptr;
    }
    if (strip_offsets && strip_lengths) {
        if (const char* reason = note_pieces(w, thumbnail, strip_offsets, strip_lengths)) return reason;
    }
    if (has_next) {
        if (first) w->next_field = table_end;
        // IFD0's next IFD is IFD1, the thumbnail's, and after it come only
        // more of its kind; a sub-IFD's next offset means nothing.
        const uint32_t next = w->u32(table_end);
        if (next != 0 && (first || thumbnail)) {
            if (*queued == max_ifds) return "too many IFDs";
            queue[(*queued)++] = {next, true};
        }
    }
    return nullptr;
}

// Zeroes the bytes that the thumbnail's spans cover and no kept span does
// (both lists merged), and sets *end to where the block may end: before the
// zeroed bytes that run to its end, with the few bytes of padding TIFF puts
// between values. False if memory runs out.
bool drop_thumbnail(Walk* w, size_t* end) {
    const Spans& kept = w->kept;
    const Spans& thumbnail = w->thumbnail;
    Spans zeroed;
    size_t k = 0;
    for (size_t i = 0; i < thumbnail.count(); ++i) {
        size_t at = thumbnail[i].begin;
        const size_t stop = thumbnail[i].end;
        while (at < stop) {
            while (k < kept.count() && kept[k].end <= at) ++k;
            if (k < kept.count() && kept[k].begin <= at) {
                at = std::min(stop, kept[k].end);
                continue;
            }
            const size_t piece_end = k < kept.count() ? std::min(stop, kept[k].begin) : stop;
            memset(w->data + at, 0, piece_end - at);
            if (!zeroed.add(at, piece_end)) return false;
            at = piece_end;
        }
    }
    size_t kept_end = 0;
    for (size_t i = 0; i < kept.count(); ++i) kept_end = std::max(kept_end, kept[i].end);
    size_t cut = w->size;
    for (size_t i = zeroed.count(); i-- > 0 && zeroed[i].end + 3 >= cut;) cut = zeroed[i].begin;
    *end = std::max(cut, kept_end);
    return true;
}

}  // namespace

const char* clean_exif(unsigned char* tiff, size_t* size, bool upright, int* orientation) {
    *orientation = 1;
    Walk w{tiff, *size, false, {}, {}, upright};
    if (w.size < 8) return "shorter than a TIFF header";
    if (memcmp(tiff, "II*\0", 4) == 0) {
        w.big_endian = false;
    } else if (memcmp(tiff, "MM\0*", 4) == 0) {
        w.big_endian = true;
    } else {
        return "no TIFF header";
    }
    if (!w.kept.add(0, 8)) return no_memory;

    // Every IFD once, each of the kind of the IFD that points to it: IFD0's
    // sub-IFDs are kept, what follows IFD0 is the thumbnail's.
    Pending queue[max_ifds];
    int queued = 0;
    queue[queued++] = {w.u32(4), false};
    for (int i = 0; i < queued; ++i) {
        for (int j = 0; j < i; ++j) {
            if (queue[j].offset == queue[i].offset) return "IFD offsets form a loop";
        }
        const char* reason = read_ifd(&w, queue[i].offset, queue[i].thumbnail, i == 0, queue, &queued);
        if (w.out_of_memory) return no_memory;
        if (reason) return reason;
    }

    *orientation = w.orientation;
    if (w.next_field && w.u32(w.next_field) != 0) {
        w.put32(w.next_field, 0);
        w.kept.merge();
        w.thumbnail.merge();
        if (!drop_thumbnail(&w, size)) return no_memory;
    }
    return nullptr;
}

}  // namespace vantri::io
