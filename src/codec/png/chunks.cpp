// The chunk walk (see chunks.h).
#include "png/chunks.h"

#include <climits>
#include <cstring>

#include "internal.h"

namespace vantri {
namespace png {

Handover read_header(const unsigned char* p, Png* png) {
    png->width = be32(p);
    png->height = be32(p + 4);
    png->depth = p[8];
    png->color = p[9];
    const int compression = p[10], filter = p[11], interlace = p[12];
    constexpr uint32_t max_dimension = 1u << 24;
    if (png->width == 0 || png->height == 0) return Handover::size_limit;
    if (png->width > max_dimension || png->height > max_dimension) return Handover::size_limit;
    if (compression != 0 || filter != 0 || interlace > 1) return Handover::header;
    png->interlaced = interlace == 1;
    // The combinations PNG allows (stb accepts a few more, such as 2-bit
    // RGB, and reads them in its own way).
    const int d = png->depth;
    switch (png->color) {
        case 0: png->channels = 1; if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return Handover::header; break;
        case 3: png->channels = 1; if (d != 1 && d != 2 && d != 4 && d != 8) return Handover::header; break;
        case 2: png->channels = 3; if (d != 8 && d != 16) return Handover::header; break;
        case 4: png->channels = 2; if (d != 8 && d != 16) return Handover::header; break;
        case 6: png->channels = 4; if (d != 8 && d != 16) return Handover::header; break;
        default: return Handover::header;
    }
    // stb's limit on the decoded size, then one well inside every int
    // product it forms on the way (16-bit RGBA with alpha added is 8 bytes
    // a pixel).
    const uint32_t unit = png->color == 3 ? 4 : static_cast<uint32_t>(png->channels);
    if ((1u << 30) / png->width / unit < png->height) return Handover::size_limit;
    const uint64_t pixels = static_cast<uint64_t>(png->width) * png->height;
    if (pixels > INT_MAX / 8) return Handover::size_limit;
    png->row_bytes = (static_cast<size_t>(png->width) * png->channels * d + 7) / 8;
    png->filter_stride = d < 8 ? 1 : png->channels * d / 8;
    return Handover::taken;
}

Chunks walk_chunks(const unsigned char* bytes, size_t length) {
    Chunks r;
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (length < 8 || memcmp(bytes, signature, 8) != 0) {
        r.why = Handover::signature;
        return r;
    }
    r.palette_image = length > 25 && be32(bytes + 12) == chunk('I', 'H', 'D', 'R') && bytes[25] == 3;
    Png* png = &r.png;
    Stream* stream = &r.stream;
    auto refuse = [&](Handover why) {
        if (r.why == Handover::taken) r.why = why;
    };
    bool header = false;
    int palette_length = 0;     // entries of the last PLTE
    uint32_t idat_total = 0;    // the IDAT bytes before this chunk
    bool idat_searched = false;  // the guard's answer is known
    for (size_t at = 8;;) {
        // A chunk past the end reads as zeros to stb, which then fails at
        // the next header (an unknown critical type 0); IEND alone needs no
        // CRC after it.
        if (at > length || length - at < 8) {
            refuse(Handover::truncated);
            break;
        }
        const uint32_t size = be32(bytes + at), type = be32(bytes + at + 4);
        const unsigned char* body = bytes + at + 8;
        if (type == chunk('I', 'E', 'N', 'D')) {
            if (!header) refuse(Handover::chunk_order);
            if (stream->pieces == 0) refuse(Handover::no_image_data);
            break;
        }
        const bool data_in_file = size <= length - (at + 8);
        if (!idat_searched) {
            if (type == chunk('I', 'D', 'A', 'T')) {
                // stb rejects a total that wraps a signed int before it
                // reserves anything: its answer stands there.
                if (static_cast<int32_t>(idat_total + size) < static_cast<int32_t>(idat_total))
                    idat_searched = true;
                else if (!data_in_file)
                    r.idat_past_end = at;
                idat_total += size;
            }
            if (!data_in_file) idat_searched = true;
        }
        if (r.why == Handover::taken) {
            if (length - at - 8 < static_cast<uint64_t>(size) + 4) {
                refuse(Handover::truncated);
            } else if (type == chunk('C', 'g', 'B', 'I')) {
                refuse(Handover::unknown_critical);
            } else if (type == chunk('I', 'H', 'D', 'R')) {
                if (header) refuse(Handover::chunk_order);
                else if (size != 13) refuse(Handover::header);
                else refuse(read_header(body, png));
                header = true;
            } else if (!header) {
                refuse(Handover::chunk_order);  // stb: "first not IHDR"
            } else if (type == chunk('P', 'L', 'T', 'E')) {
                if (size > 256 * 3 || size % 3 != 0) {
                    refuse(Handover::palette);
                } else {
                    palette_length = static_cast<int>(size / 3);
                    for (int i = 0; i < palette_length; ++i) {
                        const unsigned char* e = body + 3 * i;
                        png->palette[i] = e[0] | e[1] << 8 | e[2] << 16 | 0xFF000000u;
                    }
                    if (palette_length > png->palette_defined) png->palette_defined = palette_length;
                }
            } else if (type == chunk('t', 'R', 'N', 'S')) {
                if (stream->pieces > 0) {
                    refuse(Handover::chunk_order);  // stb: "tRNS after IDAT"
                } else if (png->color == 3) {
                    if (palette_length == 0 || size > static_cast<uint32_t>(palette_length)) {
                        refuse(Handover::palette);
                    } else {
                        for (uint32_t i = 0; i < size; ++i)
                            png->palette[i] = (png->palette[i] & 0xFFFFFFu) | static_cast<uint32_t>(body[i]) << 24;
                    }
                } else if (!(png->channels & 1)) {
                    refuse(Handover::transparency);  // stb: "tRNS with alpha"
                } else if (size != static_cast<uint32_t>(png->channels) * 2) {
                    refuse(Handover::transparency);
                } else {
                    static const uint8_t scale_of[17] = {0, 0xFF, 0x55, 0, 0x11, 0, 0, 0, 1};
                    png->has_trans = true;
                    for (int k = 0; k < png->channels; ++k) {
                        const uint32_t v = body[2 * k] << 8 | body[2 * k + 1];
                        png->trans16[k] = static_cast<uint16_t>(v);
                        png->trans8[k] = static_cast<uint8_t>((v & 255) * scale_of[png->depth]);
                    }
                }
            } else if (type == chunk('I', 'D', 'A', 'T')) {
                if (png->color == 3 && palette_length == 0) {
                    refuse(Handover::chunk_order);  // stb: "no PLTE"
                } else if (size > 0) {
                    if (stream->pieces++ == 0) stream->first = body;
                    stream->total += size;
                }
            } else if (!(type & 1u << 29)) {
                refuse(Handover::unknown_critical);
            }
        }
        if (!data_in_file || (r.why != Handover::taken && idat_searched)) break;
        at += 12 + static_cast<size_t>(size);
    }
    return r;
}

// Gathers the IDAT data into one block when it is split.
unsigned char* gather(const unsigned char* bytes, size_t length, const Stream& stream) {
    auto* block = static_cast<unsigned char*>(lib_malloc(stream.total));
    if (!block) return nullptr;
    size_t filled = 0;
    for (size_t at = 8; filled < stream.total && length - at >= 12;) {
        const uint32_t size = be32(bytes + at), type = be32(bytes + at + 4);
        if (type == chunk('I', 'D', 'A', 'T')) {
            memcpy(block + filled, bytes + at + 8, size);
            filled += size;
        }
        at += 12 + static_cast<size_t>(size);
    }
    return block;
}

}  // namespace png
}  // namespace vantri
