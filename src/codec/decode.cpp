// Decoding: stb_image, compiled with static linkage and with the library's
// allocator, so that allocation failures can be tested and nothing of its is
// exported, behind guards that refuse the streams it would mishandle, and
// with only its JPEG, PNG and BMP readers: the library takes no other format,
// and none of the others can read a stream that begins as one of these three
// does, so leaving them out changes no result, only what an arbitrary stream
// handed to decode_rgba can reach (stb's PNM reader, for one, overflows an
// int on a long number in its header). Its other options stay at their
// defaults.
#include "codec.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bmp/decoder.h"
#include "bytes.h"
#include "internal.h"
#include "jpeg/decoder.h"
#include "png/decoder.h"

namespace {

// Every block the decoder gets starts zeroed, and so does the part a
// reallocation adds: the JPEG decoder fills component planes only where a
// scan codes them, and several of its tables only where the stream defines
// them, so without this a picture could carry whatever an earlier call left
// in the heap. The refusals after a decode (below) keep such pictures from
// being returned at all; the zeroing keeps the decoder's own reads of those
// tables inside its arrays until then.
//
// The zeros come from calloc, not from writing them: the decoder reserves its
// planes for the size a header declares before it reads a single scan, and a
// file of a few hundred bytes can declare 30000 x 30000. Written, those zeros
// cost gigabytes and seconds before the decoder refuses the first code;
// from calloc, fresh pages cost nothing until the decoder writes them.
// A reallocation (the inflater's output doubling) is followed by writes to
// the added part, so clearing it costs no more than the decoder does anyway.
void* zeroed_malloc(size_t size) { return vantri::lib_calloc(size); }

void* zeroed_realloc(void* block, size_t old_size, size_t size) {
    auto* grown = static_cast<unsigned char*>(vantri::lib_realloc(block, size));
    if (grown && size > old_size) memset(grown + old_size, 0, size - old_size);
    return grown;
}

}  // namespace

#define STBI_MALLOC(size) zeroed_malloc(size)
#define STBI_REALLOC_SIZED(block, old_size, size) zeroed_realloc(block, old_size, size)
#define STBI_FREE(block) free(block)
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace vantri {

namespace {

// What the JPEG decoder will make of a stream, found by walking its segments
// as the decoder does (between segments it skips to the next 0xFF;
// entropy-coded data runs to the first 0xFF followed by neither 0x00 nor a
// restart marker; bytes past the end read as zeros).
//
// - The decoder builds each Huffman table in arrays of 256 symbols but does
//   not check that a table's 16 code counts add up to at most 256; a larger
//   sum writes past those arrays into the rest of its state. Such a stream is
//   refused before decoding.
// - The decoder decodes a scan with whatever quantisation and Huffman tables
//   it holds, defined or not, and leaves a component that no scan codes as it
//   was allocated: a frame header followed by the end marker gives a picture
//   made up from nothing. So the walk records, for each scan, whether every
//   table the scan uses was defined before it, and whether every component of
//   the frame was coded; a stream that fails either is refused after the
//   decoder has accepted it, so wherever the decoder fails first its own
//   reason stands.
// Where the walk and the decoder could part, the decoder fails on the stream
// anyway, so no stream it would decode correctly is refused.
enum class JpegFault { none, quantisation, huffman, no_data };

struct JpegWalk {
    bool tables_fit = true;
    JpegFault fault = JpegFault::none;  // the first one in the stream
};

// Skips entropy-coded data from *at: stuffed zeros (0xFF 0x00), restart
// markers and fill bytes belong to it, and the first other marker ends it.
// Returns that marker's code with *at past it, or -1 with *at at the end.
int skip_entropy_coded(const unsigned char* bytes, int length, int* position) {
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

JpegWalk walk_jpeg(const unsigned char* bytes, int length) {
    JpegWalk walk;
    auto byte = [&](int64_t i) -> int { return i < length ? bytes[i] : 0; };
    // Tables defined so far, one bit per table number (0-3).
    unsigned quantisation = 0, dc = 0, ac = 0;
    // The frame: component ids, their quantisation tables, and whether a
    // scan has coded them (a progressive frame needs a first DC scan).
    int components = 0;
    bool progressive = false;
    int ids[4] = {0, 0, 0, 0}, tq[4] = {0, 0, 0, 0};
    bool coded[4] = {false, false, false, false};
    auto fault = [&](JpegFault f) {
        if (walk.fault == JpegFault::none) walk.fault = f;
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
                if (!(quantisation & 1u << tq[which])) fault(JpegFault::quantisation);
                if (!progressive) {
                    if (!(dc & dc_table) || !(ac & ac_table)) fault(JpegFault::huffman);
                    coded[which] = true;
                } else if (spectral_start == 0) {
                    // A first DC scan codes the component; a refining DC
                    // scan uses no table.
                    if (approximation_high == 0) {
                        if (!(dc & dc_table)) fault(JpegFault::huffman);
                        coded[which] = true;
                    }
                } else if (!(ac & ac_table)) {
                    fault(JpegFault::huffman);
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
        if (!coded[i]) fault(JpegFault::no_data);
    }
    if (components == 0) fault(JpegFault::no_data);
    return walk;
}

// As the decoder sees it: 0xFF, any number of fill bytes, then 0xD8.
bool is_jpeg(const unsigned char* bytes, int length) {
    if (length < 2 || bytes[0] != 0xFF) return false;
    int at = 1;
    while (at < length && bytes[at] == 0xFF) ++at;
    return at < length && bytes[at] == 0xD8;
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

// The palette decoder looks every index up in a table of 256 entries on its
// stack but fills only the entries the file holds, so an index at or past
// them yields whatever the stack held. The decoder reads (offset - 14 - header
// size) / 4 entries, or (offset - 38) / 3 for a 12-byte header, and the rows
// from `offset` on, each padded to 4 bytes. True unless the file is a 1-, 4-
// or 8-bit BMP with an index past its palette; called only on a stream the
// decoder has accepted with at least one pixel, so the header holds the
// values it checked.
bool bmp_palette_indices_fit(const unsigned char* bytes, int length) {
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

// A PNG whose IHDR (which stb requires to be the first chunk) declares
// colour type 3, a palette image.
bool is_png_palette_image(const unsigned char* bytes, int length) {
    return length > 25 && memcmp(bytes, "\x89PNG", 4) == 0 && memcmp(bytes + 12, "IHDR", 4) == 0 &&
           bytes[25] == 3;
}

// Decodes a PNG whose IDAT at `at` runs past the end of the file from a copy
// in which that chunk declares one byte more than the file has left: the
// decoder takes every step it would have taken on the file, up to the same
// failure, but reserves no more than the file's size.
unsigned char* load_png_cut_short(const unsigned char* bytes, int length, size_t at, int* width,
                                  int* height) {
    auto* copy = static_cast<unsigned char*>(lib_malloc(static_cast<size_t>(length)));
    if (!copy) {
        stbi__err("outofmem", "Out of memory");
        return nullptr;
    }
    memcpy(copy, bytes, static_cast<size_t>(length));
    const uint32_t left = static_cast<uint32_t>(static_cast<size_t>(length) - (at + 8));
    const uint32_t size = left + 1;
    for (int i = 0; i < 4; ++i) copy[at + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    int channels = 0;
    unsigned char* pixels = stbi_load_from_memory(copy, length, width, height, &channels, 4);
    free(copy);
    return pixels;
}

bool is_bmp(const unsigned char* bytes, int length) {
    return length >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

// Refuses, with the decoder's own kind of reason, the streams the decoder
// would mishandle.
bool decodable(const unsigned char* bytes, int length, const JpegWalk& walk) {
    if (!walk.tables_fit) {
        stbi__err("bad DHT header", "Corrupt JPEG");
        return false;
    }
    if (is_bmp(bytes, length)) {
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

// The decoder keeps its reason for failing in a variable of its own thread
// and never clears it, so each decode starts by forgetting the last one.
// After a JPEG or BMP fails, the decoder's probe for a PNG signature (made
// while it tells the formats apart) may have left "bad png sig", which says
// nothing about the file: it reads as no reason.
void forget_reason() { stbi__g_failure_reason = nullptr; }

void drop_probe_reason(const unsigned char* bytes, int length) {
    const char* reason = stbi__g_failure_reason;
    if (reason && strcmp(reason, "bad png sig") == 0 &&
        (is_jpeg(bytes, length) || is_bmp(bytes, length)))
        stbi__g_failure_reason = nullptr;
}

}  // namespace

unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width,
                           int* height) {
    forget_reason();
    const bool jpeg = is_jpeg(bytes, length);
    // Baseline and progressive JPEG, and the common PNG and BMP files, have
    // faster decoders, which give stb's pixels or hand the stream over to
    // it. The JPEG one goes first, before the walk: it checks for itself
    // everything the walk looks for (table counts, tables a scan uses but
    // the stream never defined, components no scan codes), handing such a
    // stream over, so the walk is needed only for the streams stb decodes.
    if (jpeg) {
        if (unsigned char* p = fast_decode_jpeg(bytes, length, width, height)) return p;
    }
    const JpegWalk walk = jpeg ? walk_jpeg(bytes, length) : JpegWalk{};
    if (!decodable(bytes, length, walk)) return nullptr;
    bool out_of_memory = false;
    if (unsigned char* p = fast_png(bytes, length, width, height, &out_of_memory)) return p;
    if (!out_of_memory) {
        if (unsigned char* p = fast_bmp(bytes, length, width, height, &out_of_memory)) return p;
    }
    if (out_of_memory) {
        stbi__g_failure_reason = "outofmem";
        return nullptr;
    }
    int channels = 0;
    const size_t idat_past_end = png_idat_past_end(bytes, length);
    unsigned char* pixels =
        idat_past_end ? load_png_cut_short(bytes, length, idat_past_end, width, height)
                      : stbi_load_from_memory(bytes, length, width, height, &channels, 4);
    if (!pixels) {
        drop_probe_reason(bytes, length);
        return nullptr;
    }
    // A picture without pixels has no pixel to be wrong: the pipeline
    // refuses it for what it is, ahead of any reason about its contents.
    if (*width <= 0 || *height <= 0) return pixels;
    const char* refusal = nullptr;
    if (jpeg) {
        switch (walk.fault) {
            case JpegFault::none: break;
            case JpegFault::quantisation: refusal = "bad DQT table"; break;
            case JpegFault::huffman: refusal = "bad huffman code"; break;
            case JpegFault::no_data: refusal = "no image data"; break;
        }
    } else if (!bmp_palette_indices_fit(bytes, length)) {
        refusal = "bad palette index";
    } else if (is_png_palette_image(bytes, length) &&
               png_palette_indices(bytes, length) != PaletteCheck::fits) {
        // stb would have coloured such pixels from its uninitialised
        // palette; a stream whose indices cannot be read back is refused
        // alike, since nothing says what its pixels were made of.
        refusal = "bad palette index";
    }
    if (refusal) {
        free(pixels);
        stbi__g_failure_reason = refusal;
        return nullptr;
    }
    return pixels;
}

// The reason as one line of printable ASCII: the PNG decoder quotes an
// unknown chunk's type, which may hold any bytes, newlines included.
const char* decode_failure_reason() {
    thread_local char line[64];
    const char* reason = stbi_failure_reason();
    if (!reason) return nullptr;
    size_t n = 0;
    for (; reason[n] != '\0' && n + 1 < sizeof line; ++n) {
        const unsigned char c = static_cast<unsigned char>(reason[n]);
        line[n] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
    line[n] = '\0';
    return line;
}

bool declared_size(const unsigned char* bytes, int length, int* width, int* height) {
    int channels = 0;
    forget_reason();
    const JpegWalk walk = is_jpeg(bytes, length) ? walk_jpeg(bytes, length) : JpegWalk{};
    if (!decodable(bytes, length, walk)) return false;
    if (!stbi_info_from_memory(bytes, length, width, height, &channels)) return false;
    // A top-down BMP reports its height negative, as stored.
    if (*height < 0) *height = *height == INT_MIN ? INT_MAX : -*height;
    return true;
}

bool probe_header(Container container, const unsigned char* bytes, int length, int* width,
                  int* height) {
    int channels = 0;
    forget_reason();
    // The only guard the header needs: the Huffman tables before the frame
    // would otherwise be built past their arrays.
    if (container == Container::jpeg && !walk_jpeg(bytes, length).tables_fit) {
        stbi__err("bad DHT header", "Corrupt JPEG");
        return false;
    }
    // The reader of the container itself, so that the reason is its own
    // (stbi_info would try each reader in turn and keep the last one's).
    stbi__context context;
    stbi__start_mem(&context, bytes, length);
    const int known = container == Container::jpeg  ? stbi__jpeg_info(&context, width, height, &channels)
                      : container == Container::png ? stbi__png_info(&context, width, height, &channels)
                                                    : stbi__bmp_info(&context, width, height, &channels);
    if (!known) return false;
    if (*height < 0) *height = *height == INT_MIN ? INT_MAX : -*height;
    return true;
}

}  // namespace vantri
