// The BMP header (see header.h).
#include "bmp/header.h"

#include <climits>

#include "bytes.h"

namespace vantri {
namespace bmp {

bool read_header(const unsigned char* bytes, size_t length, Bmp* bmp) {
    if (length < 18 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    const uint32_t offset = le32(bytes + 10);
    const uint32_t header = le32(bytes + 14);
    if (header != 12 && header != 40 && header != 56 && header != 108 && header != 124) return false;
    if (length < 14 + header) return false;
    const unsigned char* h = bytes + 14;
    int64_t width, height;
    uint32_t compression = 0;
    if (header == 12) {
        width = le16(h + 4);
        height = le16(h + 6);
        if (le16(h + 8) != 1) return false;
        bmp->bits = static_cast<int>(le16(h + 10));
        if (bmp->bits != 24) return false;  // stb refuses 32, and 16 reads a palette
    } else {
        width = le32(h + 4);
        height = static_cast<int32_t>(le32(h + 8));
        if (le16(h + 12) != 1) return false;
        bmp->bits = static_cast<int>(le16(h + 14));
        compression = le32(h + 16);
    }
    const int bits = bmp->bits;
    if (bits != 16 && bits != 24 && bits != 32) return false;
    if (compression != 0 && (compression != 3 || bits == 24)) return false;
    // Masks: where they are read from, and which defaults replace them.
    uint32_t masks[4] = {0, 0, 0, 0};
    size_t start = 14 + header;
    if (compression == 3 && (header == 40 || header == 56)) {
        if (length < start + 12) return false;
        for (int i = 0; i < 3; ++i) masks[i] = le32(bytes + start + 4 * i);
        if (masks[0] == masks[1] && masks[1] == masks[2]) return false;  // stb: "bad BMP"
        start += 12;
    } else if (header == 108 || header == 124) {
        for (int i = 0; i < 4; ++i) masks[i] = le32(h + 40 + 4 * i);
    }
    bmp->alpha_fix = false;
    if (compression == 0) {
        if (bits == 16) {
            masks[0] = 31u << 10;
            masks[1] = 31u << 5;
            masks[2] = 31u;
        } else if (bits == 32) {
            masks[0] = 0xFF0000u;
            masks[1] = 0xFF00u;
            masks[2] = 0xFFu;
            masks[3] = 0xFF000000u;
            bmp->alpha_fix = true;
        }
    }
    if (offset != start) return false;  // stb: "bad offset"

    // Sizes: stb's limits, then its int product of the output.
    constexpr int64_t max_dimension = 1 << 24;
    bmp->bottom_up = height > 0;
    if (height < 0) height = -height;
    if (width <= 0 || height == 0 || width > max_dimension || height > max_dimension) return false;
    if (4 * width * height > INT_MAX) return false;
    bmp->width = static_cast<int>(width);
    bmp->height = static_cast<int>(height);
    bmp->stride = static_cast<size_t>((width * bits / 8 + 3) & ~int64_t{3});
    bmp->pixels = bytes + offset;
    // Every row there, the last one's padding aside.
    const size_t last = static_cast<size_t>(width) * bits / 8;
    if (length - offset < bmp->stride * static_cast<size_t>(height - 1) + last) return false;

    bmp->masked = false;
    if (bits == 32 && masks[0] == 0xFF0000u && masks[1] == 0xFF00u && masks[2] == 0xFFu &&
        masks[3] == 0xFF000000u)
        return true;
    if (bits == 24) return true;
    bmp->masked = true;
    if (!masks[0] || !masks[1] || !masks[2]) return false;  // stb: "bad masks"
    bmp->red = channel_of(masks[0]);
    bmp->green = channel_of(masks[1]);
    bmp->blue = channel_of(masks[2]);
    bmp->alpha = channel_of(masks[3]);
    bmp->has_alpha = masks[3] != 0;
    if (bmp->red.count > 8 || bmp->green.count > 8 || bmp->blue.count > 8 || bmp->alpha.count > 8)
        return false;  // stb: "bad masks"
    return true;
}

}  // namespace bmp
}  // namespace vantri
