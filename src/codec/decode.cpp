// Decoding: stb_image, compiled with static linkage and with the library's
// allocator, so that allocation failures can be tested and nothing of its is
// exported, behind guards that refuse the streams it would mishandle. Its
// options stay at their defaults.
#include "codec.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "internal.h"

#define STBI_MALLOC(size) vantri::lib_malloc(size)
#define STBI_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBI_FREE(block) free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace vantri {

namespace {

// The JPEG decoder builds each Huffman table in arrays of 256 symbols but
// does not check that a table's 16 code counts add up to at most 256; a
// larger sum writes past those arrays into the rest of its state. This walks
// the stream's segments as the decoder does (between segments it skips to the
// next 0xFF, entropy-coded data runs to the first 0xFF followed by neither
// 0x00 nor a restart marker) and finds every table the decoder would read.
// Where the walk and the decoder could part, the decoder fails on the stream
// anyway, so no stream it would decode is refused. The walk also tells
// whether the stream holds any scan: the decoder accepts a frame header
// followed by the end marker and makes up every pixel.
struct JpegWalk {
    bool tables_fit = true;
    bool has_scan = false;
};

JpegWalk walk_jpeg(const unsigned char* bytes, int length) {
    JpegWalk walk;
    // After the start-of-image marker, which may follow fill bytes.
    int at = 1;
    while (at < length && bytes[at] == 0xFF) ++at;
    ++at;
    auto next_marker = [&]() -> int {
        while (at < length && bytes[at] != 0xFF) ++at;
        while (at < length && bytes[at] == 0xFF) ++at;
        return at < length ? bytes[at++] : -1;
    };
    auto segment_length = [&]() -> int {
        if (at + 2 > length) return -1;
        return bytes[at] << 8 | bytes[at + 1];
    };
    for (int marker = next_marker(); marker >= 0 && marker != 0xD9;) {
        const int size = segment_length();
        if (size < 2) return walk;  // the decoder stops here
        if (marker == 0xC4) {
            int left = size - 2;
            int table = at + 2;
            // The decoder reads past the end of the stream as zeros, so a
            // table cut short still counts the codes that are there.
            while (left > 0 && table < length) {
                int symbols = 0;
                for (int i = 1; i <= 16 && table + i < length; ++i) symbols += bytes[table + i];
                if (symbols > 256) {
                    walk.tables_fit = false;
                    return walk;
                }
                table += 17 + symbols;
                left -= 17 + symbols;
            }
        }
        at += size;
        if (marker != 0xDA) {
            marker = next_marker();
            continue;
        }
        // Entropy-coded data: stuffed 0xFF 0x00 and restart markers belong
        // to it; the first other marker ends it.
        walk.has_scan = true;
        marker = -1;
        while (at < length) {
            if (bytes[at++] != 0xFF) continue;
            while (at < length && bytes[at] == 0xFF) ++at;
            if (at >= length) break;
            const int code = bytes[at++];
            if (code != 0x00 && (code < 0xD0 || code > 0xD7)) {
                marker = code;
                break;
            }
        }
    }
    return walk;
}

// As the decoder sees it: 0xFF, any number of fill bytes, then 0xD8.
bool is_jpeg(const unsigned char* bytes, int length) {
    if (length < 2 || bytes[0] != 0xFF) return false;
    int at = 1;
    while (at < length && bytes[at] == 0xFF) ++at;
    return at < length && bytes[at] == 0xD8;
}

uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

enum class BmpCheck { fits, truncated, too_large };

// The BMP decoder reads past the end of a short file as zeros and reports
// success, so a truncated file, or one whose header declares far more rows
// than it holds, would come back as a picture padded with black. The pixel
// rows of an uncompressed BMP start at the offset in the file header and
// their length follows from width, height and bit depth, so a file too short
// for them can be refused before any pixel buffer is allocated. Headers the
// decoder refuses by itself are left to it.
BmpCheck bmp_rows_present(const unsigned char* bytes, int length) {
    if (length < 30) return BmpCheck::fits;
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
        if (compression != 0 && compression != 3) return BmpCheck::fits;
        width = static_cast<int32_t>(le32(bytes + 18));
        height = static_cast<int32_t>(le32(bytes + 22));
        bits = le16(bytes + 28);
    } else {
        return BmpCheck::fits;
    }
    // The decoder negates a negative (top-down) height in int.
    if (height == INT32_MIN) return BmpCheck::too_large;
    if (height < 0) height = -height;
    if (width <= 0 || height == 0) return BmpCheck::fits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return BmpCheck::fits;
    // Rows are padded to 4 bytes; the last row's padding is never read.
    const int64_t row = (width * bits + 31) / 32 * 4;
    const int64_t last = (width * bits + 7) / 8;
    const int64_t before_last = height - 1;
    if (before_last > 0 && row > (INT64_MAX - offset - last) / before_last)
        return BmpCheck::truncated;
    return offset + row * before_last + last <= length ? BmpCheck::fits : BmpCheck::truncated;
}

// Refuses, with the decoder's own kind of reason, the streams the decoder
// would mishandle.
bool decodable(const unsigned char* bytes, int length) {
    if (is_jpeg(bytes, length) && !walk_jpeg(bytes, length).tables_fit) {
        stbi__err("bad DHT header", "Corrupt JPEG");
        return false;
    }
    if (length >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
        switch (bmp_rows_present(bytes, length)) {
            case BmpCheck::fits:
                break;
            case BmpCheck::truncated:
                stbi__err("not enough pixels", "Corrupt BMP");
                return false;
            case BmpCheck::too_large:
                stbi__err("too large", "Very large image (corrupt?)");
                return false;
        }
    }
    return true;
}

}  // namespace

unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width,
                           int* height) {
    if (!decodable(bytes, length)) return nullptr;
    int channels = 0;
    unsigned char* pixels = stbi_load_from_memory(bytes, length, width, height, &channels, 4);
    if (pixels && is_jpeg(bytes, length) && !walk_jpeg(bytes, length).has_scan) {
        free(pixels);
        stbi__err("no image data", "Corrupt JPEG");
        return nullptr;
    }
    return pixels;
}

const char* decode_failure_reason() { return stbi_failure_reason(); }

bool declared_size(const unsigned char* bytes, int length, int* width, int* height) {
    int channels = 0;
    if (!decodable(bytes, length)) return false;
    if (!stbi_info_from_memory(bytes, length, width, height, &channels)) return false;
    // A top-down BMP reports its height negative, as stored.
    if (*height < 0) *height = *height == INT_MIN ? INT_MAX : -*height;
    return true;
}

}  // namespace vantri
