// The chunks of a PNG stream as stb_image reads them: the header (IHDR),
// the palette and its transparency, and where the zlib stream's pieces lie.
#ifndef VANTRI_PNG_CHUNKS_H
#define VANTRI_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"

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

// Reads IHDR's 13 bytes as stb does; false where stb fails, and where this
// decoder hands over.
bool read_header(const unsigned char* p, Png* png);
// The chunks up to IEND: fills `png` and finds the zlib stream's pieces.
// False to hand over.
bool read_chunks(const unsigned char* bytes, size_t length, Png* png, Stream* stream);
// Gathers the IDAT data into one block when it is split.
unsigned char* gather(const unsigned char* bytes, size_t length, const Stream& stream);

}  // namespace png
}  // namespace vantri

#endif
