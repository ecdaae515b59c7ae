// Encoding: each container by the library's own writer (jpeg/writer.cpp,
// png/writer.cpp, bmp/writer.cpp), each writing through an Output (output.h),
// which checks every write and puts the file in place only once all of it
// is written.
#include "codec.h"

#include <climits>
#include <cstdint>

#include "output.h"
#include "bmp/writer.h"
#include "jpeg/writer.h"
#include "png/writer.h"

namespace vantri {

bool encodable(Container container, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t w = width, h = height;
    switch (container) {
        case Container::png:
            // The filtered rows, (w * 4 + 1) * h bytes, stay within int, as
            // stb_image_write kept them; their stream must also fit the one
            // IDAT chunk (2^31 - 1 bytes), which the writer checks.
            return (w * 4 + 1) * h <= INT_MAX;
        case Container::jpeg:
            // The frame header stores each dimension in 16 bits; the writer
            // forms its offsets in size_t.
            return w <= 65535 && h <= 65535;
        case Container::bmp:
            // The file header's size field, 122 + w * h * 4, is kept within
            // int, as stb_image_write keeps it.
            return 122 + w * h * 4 <= INT_MAX;
    }
    return false;
}

bool encode(Container container, Output* out, int width, int height,
            const unsigned char* pixels) {
    bool encoded = false;
    switch (container) {
        case Container::jpeg: encoded = write_jpeg(out, width, height, pixels); break;
        case Container::png: encoded = write_png(out, width, height, pixels); break;
        case Container::bmp: encoded = write_bmp(out, width, height, pixels); break;
    }
    return encoded && !out->failed();
}

bool write_image(Container container, const char* path, int width, int height,
                 const unsigned char* pixels) {
    if (!encodable(container, width, height)) return false;
    Output out;
    if (!out.open(path)) return false;
    if (!encode(container, &out, width, height, pixels)) return false;  // out abandons
    return out.commit();
}

}  // namespace vantri
