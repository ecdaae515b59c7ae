// The BMP header (see header.h).
#include "bmp/header.h"

#include "bytes.h"

namespace vantri {
namespace bmp {

// Rejects nothing: fields are filled even when bm is false, so the caller has to test bm and size.
Header read_header(const unsigned char* bytes, size_t length) {
    Header h;
    h.length = length;
    h.bm = length >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
    auto u16 = [&](size_t at) -> uint32_t { return at + 2 <= length ? le16(bytes + at) : 0; };
    auto u32 = [&](size_t at) -> uint32_t { return at + 4 <= length ? le32(bytes + at) : 0; };
    h.offset = u32(10);
    h.size = u32(14);
    if (h.size == 12) {
        h.width = u16(18);
        h.height = u16(20);
        h.planes = u16(22);
        h.bits = u16(24);
    } else {
        h.width = u32(18);
        h.height = u32(22);
        h.planes = u16(26);
        h.bits = u16(28);
        h.compression = u32(30);
    }
    // The size is whatever the file says, up to 0xFFFFFFFF, so a 64-bit size_t keeps this sum from
    // wrapping; size 40 puts the masks at 54, 58 and 62.
    const size_t after = 14 + static_cast<size_t>(h.size);
    for (int i = 0; i < 3; ++i) h.masks_after[i] = u32(after + 4 * i);
    // Read whatever the size is; with size 40 the first three equal masks_after.
    for (int i = 0; i < 4; ++i) h.masks_within[i] = u32(54 + 4 * i);
    return h;
}

}  // namespace bmp
}  // namespace vantri
