// The guards around stb_image's BMP reader (see guard.h).
#include "bmp/guard.h"

#include <cstdint>

namespace vantri {
namespace bmp {

Outcome refusal_before_stb(const Header& h) {
    // stb reads past the end of a short file as zeros and reports success,
    // so a truncated file, or one whose header declares far more rows than
    // it holds, would come back as a picture padded with black. The pixel
    // rows of an uncompressed BMP start at the offset in the file header
    // and their length follows from width, height and bit depth, so a file
    // too short for them can be refused before any pixel buffer is
    // allocated. Headers stb refuses by itself are left to it.
    const int64_t length = static_cast<int64_t>(h.length);
    if (!h.bm || length < 30) return Outcome::decoded;
    const int64_t offset = h.offset;
    int64_t width, height, bits;
    if (h.size == 12) {
        width = h.width;
        height = h.height;
        bits = h.bits;
    } else if (h.size == 40 || h.size == 56 || h.size == 108 || h.size == 124) {
        // Compressed rows (which stb refuses) have no fixed length.
        if (h.compression != 0 && h.compression != 3) return Outcome::decoded;
        width = static_cast<int32_t>(h.width);
        height = static_cast<int32_t>(h.height);
        bits = h.bits;
    } else {
        return Outcome::decoded;
    }
    // stb negates a negative (top-down) height in int.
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

Outcome refusal_after_stb(const Header& h, const unsigned char* bytes) {
    // stb's palette decoder looks every index up in a table of 256 entries
    // on its stack but fills only the entries the file holds, so an index
    // at or past them yields whatever the stack held. stb reads (offset -
    // 14 - header size) / 4 entries, or (offset - 38) / 3 for a 12-byte
    // header, and the rows from `offset` on, each padded to 4 bytes. Called
    // only on a file stb has accepted with at least one pixel, so the
    // header holds the values stb checked.
    const int64_t length = static_cast<int64_t>(h.length);
    if (length < 30 || !h.bm) return Outcome::decoded;
    const int32_t offset = static_cast<int32_t>(h.offset);
    int64_t width, height, bits, entries;
    if (h.size == 12) {
        width = h.width;
        height = h.height;
        bits = h.bits;
        entries = (static_cast<int64_t>(offset) - 38) / 3;
    } else if (h.size == 40 || h.size == 56 || h.size == 108 || h.size == 124) {
        width = h.width;
        height = static_cast<int32_t>(h.height);
        if (height < 0) height = -height;
        bits = h.bits;
        // An arithmetic shift, as stb's int makes it.
        const int64_t room = static_cast<int64_t>(offset) - 14 - h.size;
        entries = room >= 0 ? room / 4 : -((-room + 3) / 4);
    } else {
        return Outcome::decoded;
    }
    if (bits != 1 && bits != 4 && bits != 8) return Outcome::decoded;
    if (entries >= (int64_t{1} << bits)) return Outcome::decoded;
    if (entries <= 0) return Outcome::bad_palette_index;  // a pixel, and no entry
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
                if (index >= entries) return Outcome::bad_palette_index;
            }
        }
    }
    return Outcome::decoded;
}

}  // namespace bmp
}  // namespace vantri
