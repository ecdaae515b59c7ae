// The header of a BMP file as stored, read once for everyone: the fast
// decoder (decoder.cpp) lays out its pixels from it, the guards
// (guard.cpp) check the rows and the palette indices stb would read by it.
// Each field is read as stb reads it (little-endian, a 12-byte OS/2 header
// with 16-bit fields), and is 0 unless the file holds all of its bytes;
// what stb makes of the values is each reader's to say.
#ifndef VANTRI_BMP_HEADER_H
#define VANTRI_BMP_HEADER_H

#include <cstddef>
#include <cstdint>

namespace vantri {
namespace bmp {

struct Header {
    bool bm = false;  // the file starts with "BM"
    size_t length = 0;
    uint32_t offset = 0;  // of the pixels, from the file header
    uint32_t size = 0;    // of the info header: 12 (OS/2), 40, 56, 108, 124 or another
    uint32_t width = 0, height = 0;  // as stored (the height is signed but for OS/2)
    uint32_t planes = 0, bits = 0;
    uint32_t compression = 0;  // none behind a 12-byte header
    // Bitfield masks: the three after a 40- or 56-byte header, and the four
    // (red, green, blue, alpha) inside a 108- or 124-byte one.
    uint32_t masks_after[3] = {0, 0, 0};
    uint32_t masks_within[4] = {0, 0, 0, 0};
};

Header read_header(const unsigned char* bytes, size_t length);

}  // namespace bmp
}  // namespace vantri

#endif
