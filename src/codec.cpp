// stb_image and stb_image_write, compiled with static linkage and with the
// library's allocator, so that allocation failures can be tested and nothing
// of theirs is exported. Their options stay at their defaults.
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

#define STBIW_MALLOC(size) vantri::lib_malloc(size)
#define STBIW_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBIW_FREE(block) free(block)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace vantri {

namespace {

// The JPEG decoder builds each Huffman table in arrays of 256 symbols but
// does not check that a table's 16 code counts add up to at most 256; a
// larger sum writes past those arrays into the rest of its state. This walks
// the stream's segments as the decoder does (between segments it skips to the
// next 0xFF, entropy-coded data runs to the first 0xFF followed by neither
// 0x00 nor a restart marker) and finds every table the decoder would read.
// Where the walk and the decoder could part, the decoder fails on the stream
// anyway, so no stream it would decode is refused.
bool jpeg_huffman_tables_fit(const unsigned char* bytes, int length) {
    int at = 2;  // after the start-of-image marker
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
        if (size < 2) return true;  // the decoder stops here
        if (marker == 0xC4) {
            int left = size - 2;
            int table = at + 2;
            while (left > 0) {
                if (table + 17 > length) return true;
                int symbols = 0;
                for (int i = 1; i <= 16; ++i) symbols += bytes[table + i];
                if (symbols > 256) return false;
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
    return true;
}

// Refuses, with the decoder's own kind of reason, the streams the decoder
// would mishandle.
bool decodable(const unsigned char* bytes, int length) {
    if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
        !jpeg_huffman_tables_fit(bytes, length)) {
        stbi__err("bad DHT header", "Corrupt JPEG");
        return false;
    }
    return true;
}

}  // namespace

unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width,
                           int* height) {
    if (!decodable(bytes, length)) return nullptr;
    int channels = 0;
    return stbi_load_from_memory(bytes, length, width, height, &channels, 4);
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

bool encodable(Container container, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t w = width, h = height;
    switch (container) {
        case Container::png:
            // The writer forms its filtered buffer, (w * 4 + 1) * h bytes, in
            // int.
            return (w * 4 + 1) * h <= INT_MAX;
        case Container::jpeg:
            // The frame header stores each dimension in 16 bits.
            return w <= 65535 && h <= 65535;
        case Container::bmp:
            // The file header's size, 122 + w * h * 4, is formed in int.
            return 122 + w * h * 4 <= INT_MAX;
    }
    return false;
}

int encode(Container container, const char* path, int width, int height,
           const unsigned char* pixels) {
    switch (container) {
        case Container::jpeg:
            return stbi_write_jpg(path, width, height, 4, pixels, 92);
        case Container::png:
            return stbi_write_png(path, width, height, 4, pixels, width * 4);
        case Container::bmp:
            return stbi_write_bmp(path, width, height, 4, pixels);
    }
    return 0;
}

}  // namespace vantri
