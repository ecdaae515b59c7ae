// Encoding: PNG and BMP by the library's own writers (write_png.cpp,
// write_bmp.cpp); JPEG by stb_image_write, compiled with static linkage and
// with the library's allocator, so that allocation failures can be tested and
// nothing of its is exported. Every encoder writes through an Output
// (output.h), which checks every write. stb's options stay at their defaults.
#include "codec.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "internal.h"
#include "output.h"
#include "write_bmp.h"
#include "write_png.h"

#define STBIW_MALLOC(size) vantri::lib_malloc(size)
#define STBIW_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBIW_FREE(block) free(block)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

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
            // The frame header stores each dimension in 16 bits, and the
            // writer forms each pixel's byte offset, up to w * h * 4, in int.
            return w <= 65535 && h <= 65535 && w * h * 4 <= INT_MAX;
        case Container::bmp:
            // The file header's size field, 122 + w * h * 4, is kept within
            // int, as stb_image_write keeps it.
            return 122 + w * h * 4 <= INT_MAX;
    }
    return false;
}

namespace {

// stb_image_write hands its bytes to this callback; Output gathers them and
// remembers the first failed write, which encode() reports.
void to_output(void* context, void* data, int size) {
    if (size > 0) static_cast<Output*>(context)->write(data, static_cast<size_t>(size));
}

}  // namespace

bool encode(Container container, Output* out, int width, int height,
            const unsigned char* pixels) {
    int encoded = 0;
    switch (container) {
        case Container::jpeg:
            encoded = stbi_write_jpg_to_func(to_output, out, width, height, 4, pixels, 92);
            break;
        case Container::png:
            encoded = write_png(out, width, height, pixels);
            break;
        case Container::bmp:
            encoded = write_bmp(out, width, height, pixels);
            break;
    }
    return encoded != 0 && !out->failed();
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
