// The chunks of a PNG stream as stb_image reads them, walked once for
// everyone: the fast decoder takes the header (IHDR), the palette, its
// transparency and the zlib stream's pieces from the walk's record; the
// guards take the IDAT that runs past the end of the file and whether the
// image is a palette image. stb reads the chunks in order from the
// signature to IEND, 12 bytes of framing (length, type, CRC) around each
// one's data; nothing after IEND is looked at and no CRC is checked.
#ifndef VANTRI_PNG_CHUNKS_H
#define VANTRI_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "outcome.h"

namespace vantri {
namespace png {

constexpr uint32_t chunk(char a, char b, char c, char d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// What the chunks say.
struct Png {
    uint32_t width = 0, height = 0;
    int depth = 0, color = 0;
    int channels = 0;       // samples per pixel in the stream
    size_t row_bytes = 0;   // one row without its filter byte
    int filter_stride = 0;  // bytes between a byte and the one it is filtered with
    bool interlaced = false;  // Adam7: only ever checked (png_palette_indices), never decoded
    uint32_t palette[256];  // RGBA, as stored in memory
    int palette_defined = 0;  // entries any PLTE has written
    bool has_trans = false;   // a grey or RGB tRNS colour
    uint8_t trans8[3] = {0, 0, 0};
    uint16_t trans16[3] = {0, 0, 0};
};

// Where the zlib stream is: in one IDAT, or in pieces to be gathered.
struct Stream {
    const unsigned char* first = nullptr;  // the first non-empty IDAT's data
    size_t total = 0;                      // all IDAT data
    int pieces = 0;
};

// The record of the walk.
struct Chunks {
    // The fast decoder's reading: Handover::taken where every chunk up to
    // IEND is one it follows, else the first it does not (the walk of the
    // content stops there), with png and stream as far as it got.
    Handover why = Handover::taken;
    Png png;
    Stream stream;
    // The guards': the first chunk is an IHDR of colour type 3, and the
    // offset of the length field of the first IDAT that runs past the end
    // of the file (0 if none, or if stb rejects that IDAT's length before
    // reserving room for it).
    bool palette_image = false;
    size_t idat_past_end = 0;
};

Chunks walk_chunks(const unsigned char* bytes, size_t length);

// Reads IHDR's 13 bytes as stb does: Handover::taken, or why this decoder
// hands over (where stb fails, and where it reads the header its own way).
Handover read_header(const unsigned char* p, Png* png);
// Gathers the IDAT data into one block when it is split.
unsigned char* gather(const unsigned char* bytes, size_t length, const Stream& stream);

}  // namespace png
}  // namespace vantri

#endif
