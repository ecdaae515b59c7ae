// stb_image_write compiled privately for the benchmarks (static linkage,
// plain malloc), its deflate chosen per call.
#include "peer_stb_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "output.h"

namespace {

// Carries the choice from stb_png to deflate_hook, whose signature stb fixes without a context
// argument. It is one variable for the whole process, so PNG calls must not overlap.
peer::Deflate t_deflate = peer::Deflate::libdeflate_1;

// stb frees the returned stream itself, so it must come from malloc; null makes stb's PNG writer
// return 0.
unsigned char* deflate_hook(unsigned char* data, int data_len, int* out_len, int) {
    const size_t size = static_cast<size_t>(data_len);
    if (t_deflate == peer::Deflate::zlib_1) {
        uLongf capacity = compressBound(size);
        auto* stream = static_cast<unsigned char*>(malloc(capacity));
        // compress2 takes the buffer's size in capacity and leaves the stream's length there, so
        // the INT_MAX test judges the real length.
        if (!stream || compress2(stream, &capacity, data, size, 1) != Z_OK || capacity > INT_MAX) {
            free(stream);
            return nullptr;
        }
        *out_len = static_cast<int>(capacity);
        return stream;
    }
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    if (!compressor) return nullptr;
    const size_t capacity = libdeflate_zlib_compress_bound(compressor, size);
    auto* stream = static_cast<unsigned char*>(malloc(capacity));
    // Zero stands for a failed malloc as well as a failed compression, so one test below handles
    // both.
    const size_t length = stream ? libdeflate_zlib_compress(compressor, data, size, stream, capacity) : 0;
    libdeflate_free_compressor(compressor);
    if (length == 0 || length > INT_MAX) {
        free(stream);
        return nullptr;
    }
    *out_len = static_cast<int>(length);
    return stream;
}

// stb's callback cannot return an error, so the writers below ask out->failed() once stb is done.
void to_output(void* context, void* data, int size) {
    if (size > 0) static_cast<vantri::Output*>(context)->write(data, static_cast<size_t>(size));
}

}  // namespace

// Must come before the include, or stb compiles in its own compressor.
#define STBIW_ZLIB_COMPRESS deflate_hook
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace peer {

bool stb_jpg(vantri::Output* out, int width, int height, const unsigned char* rgba) {
    // stb subsamples chroma only up to quality 90, so 92 keeps 4:4:4.
    return stbi_write_jpg_to_func(to_output, out, width, height, 4, rgba, 92) != 0 &&
           !out->failed();
}

bool stb_bmp(vantri::Output* out, int width, int height, const unsigned char* rgba) {
    return stbi_write_bmp_to_func(to_output, out, width, height, 4, rgba) != 0 && !out->failed();
}

bool stb_png(vantri::Output* out, int width, int height, const unsigned char* rgba,
             Deflate deflate) {
    t_deflate = deflate;
    return stbi_write_png_to_func(to_output, out, width, height, 4, rgba, width * 4) != 0 &&
           !out->failed();
}

}  // namespace peer
