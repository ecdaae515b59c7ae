// Encoding: JPEG by the library's own writer (write_jpeg.h), which writes
// stb_image_write's bytes; PNG and BMP by stb_image_write, compiled with
// static linkage and with the library's allocator, so that allocation
// failures can be tested and nothing of its is exported. Every encoder writes
// through an Output (output.h), which checks every write. stb's options stay
// at their defaults.
#include "codec.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include <libdeflate.h>

#include "internal.h"
#include "output.h"
#include "write_jpeg.h"

// PNG's deflate stream comes from libdeflate instead of stb_image_write's own
// compressor, which is slow (about 150 ms per megapixel) and writes larger
// files. Level 1 measured best: about 5 times faster for the whole PNG
// writer than stb's deflate on photographs and logos, and a quarter smaller;
// higher levels gain 1-3 % in size for 40 % more time and more. stb's
// filters, chunks and settings stay its own; its `quality` argument (the
// compression level setting, left at its default) has no meaning for
// libdeflate and is ignored.
//
// libdeflate is linked statically and hidden inside the shared object, so
// its allocator can be pointed at the library's own (which makes its
// compressor's allocation countable and failable like every other) without
// touching a copy that the host program may use.
namespace {

constexpr int png_deflate_level = 1;

// Room for the chunks that the writer adds around the stream, which it sums
// in int.
constexpr size_t png_chunk_overhead = 64;

// stb_image_write drops the compressed stream without freeing it when the
// allocation of the file image that follows fails. The stream handed out
// last is remembered here until the writer frees it; whatever is left when
// the writer returns is freed by encode(). Null between calls.
thread_local unsigned char* t_png_stream = nullptr;

unsigned char* deflate_png_stream(unsigned char* data, int data_len, int* out_len,
                                  int /*quality*/) {
    libdeflate_set_memory_allocator(vantri::lib_malloc, free);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(png_deflate_level);
    if (!compressor) return nullptr;
    size_t capacity = libdeflate_zlib_compress_bound(compressor, static_cast<size_t>(data_len));
    if (capacity > INT_MAX - png_chunk_overhead) capacity = INT_MAX - png_chunk_overhead;
    auto* stream = static_cast<unsigned char*>(vantri::lib_malloc(capacity));
    size_t length = 0;
    if (stream) {
        length = libdeflate_zlib_compress(compressor, data, static_cast<size_t>(data_len),
                                          stream, capacity);
    }
    libdeflate_free_compressor(compressor);
    if (length == 0) {
        // Out of memory, or a stream that would not fit the writer's int sizes.
        free(stream);
        return nullptr;
    }
    *out_len = static_cast<int>(length);
    t_png_stream = stream;
    return stream;
}

// The writer frees every block through here, so the stream is forgotten once
// the writer has let go of it.
void free_writer_block(void* block) {
    if (block == t_png_stream) t_png_stream = nullptr;
    free(block);
}

}  // namespace

#define STBIW_ZLIB_COMPRESS deflate_png_stream
#define STBIW_MALLOC(size) vantri::lib_malloc(size)
#define STBIW_REALLOC(block, size) vantri::lib_realloc(block, size)
#define STBIW_FREE(block) free_writer_block(block)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace vantri {

bool encodable(Container container, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t w = width, h = height;
    switch (container) {
        case Container::png:
            // The writer forms its filtered buffer, (w * 4 + 1) * h bytes, in
            // int.
            return (w * 4 + 1) * h <= INT_MAX;
        case Container::jpeg:
            // The frame header stores each dimension in 16 bits; the writer
            // forms its offsets in size_t.
            return w <= 65535 && h <= 65535;
        case Container::bmp:
            // The file header's size, 122 + w * h * 4, is formed in int.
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
            return write_jpeg(out, width, height, pixels);
        case Container::png:
            encoded = stbi_write_png_to_func(to_output, out, width, height, 4, pixels, width * 4);
            free(t_png_stream);
            t_png_stream = nullptr;
            break;
        case Container::bmp:
            encoded = stbi_write_bmp_to_func(to_output, out, width, height, 4, pixels);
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
