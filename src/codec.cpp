// stb_image and stb_image_write, compiled with static linkage and with the
// library's allocator, so that allocation failures can be tested and nothing
// of theirs is exported. Their options stay at their defaults.
#include "codec.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include <libdeflate.h>

#include "internal.h"

#define STBI_MALLOC(size) vantri::lib_malloc(size)
#define STBI_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBI_FREE(block) free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

// PNG's deflate stream comes from libdeflate instead of stb_image_write's own
// compressor, which is slow (about 150 ms per megapixel) and writes larger
// files. Level 1 measured best: about 5 times faster for the whole PNG
// writer than stb's deflate on photographs and logos, and a quarter smaller;
// higher levels gain 1-3 % in size for 40 % more time and more. stb's
// filters, chunks and settings stay its own; its `quality` argument (the
// compression level setting, left at its default) has no meaning for
// libdeflate and is ignored.
//
// libdeflate is linked statically and hidden inside the shared object, so
// its allocator can be pointed at the library's own (which makes its
// compressor's allocation countable and failable like every other) without
// touching a copy that the host program may use.
namespace {

constexpr int png_deflate_level = 1;

// Room for the chunks that the writer adds around the stream, which it sums
// in int.
constexpr size_t png_chunk_overhead = 64;

// stb_image_write drops the compressed stream without freeing it when the
// allocation of the file image that follows fails. The stream handed out
// last is remembered here until the writer frees it; whatever is left when
// the writer returns is freed by encode(). Null between calls.
thread_local unsigned char* t_png_stream = nullptr;

unsigned char* deflate_png_stream(unsigned char* data, int data_len, int* out_len,
                                  int /*quality*/) {
    libdeflate_set_memory_allocator(vantri::lib_malloc, free);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(png_deflate_level);
    if (!compressor) return nullptr;
    size_t capacity = libdeflate_zlib_compress_bound(compressor, static_cast<size_t>(data_len));
    if (capacity > INT_MAX - png_chunk_overhead) capacity = INT_MAX - png_chunk_overhead;
    auto* stream = static_cast<unsigned char*>(vantri::lib_malloc(capacity));
    size_t length = 0;
    if (stream) {
        length = libdeflate_zlib_compress(compressor, data, static_cast<size_t>(data_len),
                                          stream, capacity);
    }
    libdeflate_free_compressor(compressor);
    if (length == 0) {
        // Out of memory, or a stream that would not fit the writer's int sizes.
        free(stream);
        return nullptr;
    }
    *out_len = static_cast<int>(length);
    t_png_stream = stream;
    return stream;
}

// The writer frees every block through here, so the stream is forgotten once
// the writer has let go of it.
void free_writer_block(void* block) {
    if (block == t_png_stream) t_png_stream = nullptr;
    free(block);
}

}  // namespace

#define STBIW_ZLIB_COMPRESS deflate_png_stream
#define STBIW_MALLOC(size) vantri::lib_malloc(size)
#define STBIW_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBIW_FREE(block) free_writer_block(block)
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

bool encodable(Container container, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t w = width, h = height;
    switch (container) {
        case Container::png:
            // The writer forms its filtered buffer, (w * 4 + 1) * h bytes, in
            // int.
            return (w * 4 + 1) * h <= INT_MAX;
        case Container::jpeg:
            // The frame header stores each dimension in 16 bits, and the
            // writer forms each pixel's byte offset, up to w * h * 4, in int.
            return w <= 65535 && h <= 65535 && w * h * 4 <= INT_MAX;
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
        case Container::png: {
            const int written = stbi_write_png(path, width, height, 4, pixels, width * 4);
            free(t_png_stream);
            t_png_stream = nullptr;
            return written;
        }
        case Container::bmp:
            return stbi_write_bmp(path, width, height, 4, pixels);
    }
    return 0;
}

}  // namespace vantri
