// stb_image and stb_image_write, compiled with static linkage and with the
// library's allocator, so that allocation failures can be tested and nothing
// of theirs is exported. Their options stay at their defaults.
#include "codec.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "internal.h"

#define STBI_MALLOC(size) vantri::lib_malloc(size)
#define STBI_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBI_FREE(block) free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STBIW_MALLOC(size) vantri::lib_malloc(size)
#define STBIW_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBIW_FREE(block) free(block)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace vantri {

unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width,
                           int* height) {
    int channels = 0;
    return stbi_load_from_memory(bytes, length, width, height, &channels, 4);
}

const char* decode_failure_reason() { return stbi_failure_reason(); }

bool encodable(Container container, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t w = width, h = height;
    switch (container) {
        case Container::png:
            // The writer forms its filtered buffer, (w * 4 + 1) * h bytes, in
            // int.
            return (w * 4 + 1) * h <= INT_MAX;
        case Container::jpeg:
            // The frame header stores each dimension in 16 bits.
            return w <= 65535 && h <= 65535;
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
        case Container::png:
            return stbi_write_png(path, width, height, 4, pixels, width * 4);
        case Container::bmp:
            return stbi_write_bmp(path, width, height, 4, pixels);
    }
    return 0;
}

}  // namespace vantri
