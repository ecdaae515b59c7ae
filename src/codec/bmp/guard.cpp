// The guards around stb_image's BMP reader (see guard.h).
#include "bmp/guard.h"

#include <cstdint>

#include "bytes.h"

namespace vantri {
namespace bmp {

bool is_bmp(const unsigned char* bytes, int length) {
    return length >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

// The BMP decoder reads past the end of a short file as zeros and reports
// success, so a truncated file, or one whose header declares far more rows
// than it holds, would come back as a picture padded with black. The pixel
// rows of an uncompressed BMP start at the offset in the file header and
// their length follows from width, height and bit depth, so a file too short
// for them can be refused before any pixel buffer is allocated. Headers the
// decoder refuses by itself are left to it.
Outcome refusal_before_stb(const unsigned char* bytes, int length) {
    if (!is_bmp(bytes, length)) return Outcome::decoded;
    if (length < 30) return Outcome::decoded;
    const int64_t offset = le32(bytes + 10);
    const uint32_t header = le32(bytes + 14);
    int64_t width, height, bits;
    if (header == 12) {
        width = le16(bytes + 18);
        height = le16(bytes + 20);
        bits = le16(bytes + 24);
    } else if (header == 40 || header == 56 || header == 108 || header == 124) {
        // Compressed rows (which the decoder refuses) have no fixed length.
        const uint32_t compression = length >= 34 ? le32(bytes + 30) : 0;
        if (compression != 0 && compression != 3) return Outcome::decoded;
        width = static_cast<int32_t>(le32(bytes + 18));
        height = static_cast<int32_t>(le32(bytes + 22));
        bits = le16(bytes + 28);
    } else {
        return Outcome::decoded;
    }
    // The decoder negates a negative (top-down) height in int.
    if (height == INT32_MIN) return Outcome::too_large;
    if (height < 0) height = -height;
    if (width <= 0 || height == 0) return Outcome::decoded;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Outcome::decoded;
    // Rows are padded to 4 bytes; the last row's padding is never read.
    const int64_t row = (width * bits + 31) / 32 * 4;
    const int64_t last = (width * bits + 7) / 8;
    const int64_t before_last = height - 1;
    if (before_last > 0 && row > (INT64_MAX - offset - last) / before_last)
        return Outcome::rows_missing;
    return offset + row * before_last + last <= length ? Outcome::decoded : Outcome::rows_missing;
}

// The palette decoder looks every index up in a table of 256 entries on its
// stack but fills only the entries the file holds, so an index at or past
// them yields whatever the stack held. The decoder reads (offset - 14 - header
// size) / 4 entries, or (offset - 38) / 3 for a 12-byte header, and the rows
// from `offset` on, each padded to 4 bytes. True unless the file is a 1-, 4-
// or 8-bit BMP with an index past its palette; called only on a stream the
// decoder has accepted with at least one pixel, so the header holds the
// values it checked.
static bool palette_indices_fit(const unsigned char* bytes, int length) {
    if (length < 30 || bytes[0] != 'B' || bytes[1] != 'M') return true;
    const int32_t offset = static_cast<int32_t>(le32(bytes + 10));
    const uint32_t header = le32(bytes + 14);
    int64_t width, height, bits, entries;
    if (header == 12) {
        width = le16(bytes + 18);
        height = le16(bytes + 20);
        bits = le16(bytes + 24);
        entries = (static_cast<int64_t>(offset) - 38) / 3;
    } else if (header == 40 || header == 56 || header == 108 || header == 124) {
        width = le32(bytes + 18);
        height = static_cast<int32_t>(le32(bytes + 22));
        if (height < 0) height = -height;
        bits = le16(bytes + 28);
        // An arithmetic shift, as the decoder's int makes it.
        const int64_t room = static_cast<int64_t>(offset) - 14 - header;
        entries = room >= 0 ? room / 4 : -((-room + 3) / 4);
    } else {
        return true;
    }
    if (bits != 1 && bits != 4 && bits != 8) return true;
    if (entries >= (int64_t{1} << bits)) return true;
    if (entries <= 0) return false;  // there is at least one pixel, and no entry
    const int64_t row_bytes = bits == 1 ? (width + 7) >> 3 : bits == 4 ? (width + 1) >> 1 : width;
    const int64_t stride = (row_bytes + 3) & ~int64_t{3};
    for (int64_t y = 0; y < height; ++y) {
        const int64_t row = offset + y * stride;
        if (row >= length) break;  // read as zeros: index 0, which fits
        const int64_t end = row + row_bytes < length ? row + row_bytes : length;
        for (int64_t at = row; at < end; ++at) {
            const int64_t first = (at - row) * (8 / bits);  // the first pixel of the byte
            const int64_t pixels = width - first < 8 / bits ? width - first : 8 / bits;
            for (int64_t k = 0; k < pixels; ++k) {
                const int index = bytes[at] >> (8 - bits * (k + 1)) & ((1 << bits) - 1);
                if (index >= entries) return false;
            }
        }
    }
    return true;
}

Outcome refusal_after_stb(const unsigned char* bytes, int length) {
    return palette_indices_fit(bytes, length) ? Outcome::decoded : Outcome::bad_palette_index;
}

}  // namespace bmp
}  // namespace vantri
