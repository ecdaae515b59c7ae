// stb_image_write compiled privately for the tests (static linkage, plain
// malloc), writing into a string through its callback interface.
#include "stb_writer.h"

#include <climits>
#include <cstdlib>

#include <libdeflate.h>

namespace {

// Stands in for the zlib compressor of stb_image_write, which releases the returned block with
// free, so it has to come from malloc. The unnamed last parameter is stb's quality setting,
// ignored because the level is fixed at 1.
unsigned char* deflate_level_1(unsigned char* data, int data_len, int* out_len, int) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    if (!compressor) return nullptr;
    // The bound covers the worst case, so the compressor cannot run out of room.
    const size_t capacity = libdeflate_zlib_compress_bound(compressor, static_cast<size_t>(data_len));
    auto* stream = static_cast<unsigned char*>(malloc(capacity));
    size_t length = stream ? libdeflate_zlib_compress(compressor, data, static_cast<size_t>(data_len),
                                                       stream, capacity)
                           : 0;
    libdeflate_free_compressor(compressor);
    // A length of 0 stands for a failed malloc as well as a failed compression; free accepts the
    // null pointer of the first case.
    if (length == 0 || length > INT_MAX) {
        free(stream);
        return nullptr;
    }
    *out_len = static_cast<int>(length);
    return stream;
}

}  // namespace

// These macros take effect only if defined before the include, and the function has to be declared
// by then too.
#define STBIW_ZLIB_COMPRESS deflate_level_1
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace ref {

namespace {
// stb may deliver a file in several pieces, so each call adds to the string instead of replacing
// it.
void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
}
}  // namespace

std::string stb_jpg(int width, int height, const unsigned char* rgba) {
    std::string out;
    stbi_write_jpg_to_func(append, &out, width, height, 4, rgba, 92);
    return out;
}

std::string stb_bmp(int width, int height, const unsigned char* rgba) {
    std::string out;
    stbi_write_bmp_to_func(append, &out, width, height, 4, rgba);
    return out;
}

std::string stb_png(int width, int height, const unsigned char* rgba) {
    std::string out;
    // The last argument is the distance between rows in bytes: four per pixel, with no padding.
    stbi_write_png_to_func(append, &out, width, height, 4, rgba, width * 4);
    return out;
}

}  // namespace ref
