// Pictures in memory as libvantri sees them in files: its decoder on bytes,
// its writers into bytes, and the carrier, a file that the library decodes
// back to exactly the pixels it was made from, for a caller that holds a
// picture as pixels and has only the library's file functions to filter it.
//
// The carrier is a 32-bit BMP with a version 4 header and BI_BITFIELDS masks
// for B, G, R and A bytes, rows top to bottom. It is exact for every alpha:
// stb_image (and the library's BMP decoder, which follows it) replaces an
// alpha channel that is zero everywhere by 255 only in a BI_RGB file, whose
// masks it assumes; with masks given, alpha is taken as stored. Of the
// choices measured on the 12-megapixel photograph decoded to RGBA (writing
// here, then decode_rgba; the median of 41 runs of each, taken in turn, on
// one core of a shared machine):
//   32-bit BMP, top down, the pixels swizzled straight into the block 0.84 ms/MP
//   24-bit BMP (for a picture opaque everywhere only)                  0.83
//   32-bit BMP from the library's writer, bottom up                    1.02
//   PNG of stored deflate blocks, filter 0, CRC and Adler-32           1.64
//   32-bit BMP with R, G, B, A masks, the pixels copied as they are    4.35
// (the last takes the decoder's per-channel path). Rows top to bottom let the
// writer and the decoder both go forwards through memory; each of the two
// passes then costs about what a plain copy into fresh memory does (0.48
// ms/MP on that machine). The 24-bit file is no cheaper within the noise and
// would need a second writer, and a second file for a picture found not to be
// opaque, so one carrier serves every picture.
#include <vantri_io.h>


#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bmp/writer.h"
#include "codec.h"
#include "internal.h"
#include "io_internal.h"
#include "output.h"

namespace vantri::io {

namespace {

constexpr size_t carrier_header = 14 + 108;
// stb_image's largest dimension; the library's BMP decoder keeps it too.
constexpr int64_t max_dimension = int64_t{1} << 24;

const char* format_name(Container container) {
    switch (container) {
        case Container::jpeg: return "JPEG";
        case Container::png: return "PNG";
        case Container::bmp: return "BMP";
    }
    return "?";
}

// The file and info headers: file size, the pixels' offset; a version 4
// header with the width, the height negative (top down), one plane, 32 bits,
// BI_BITFIELDS (3), the red, green, blue and alpha masks, and zeros for the
// rest (no palette, no colour space).
void fill_carrier_header(unsigned char* header, int width, int height, size_t size) {
    memset(header, 0, carrier_header);
    header[0] = 'B';
    header[1] = 'M';
    put_le32(header + 2, static_cast<uint32_t>(size));
    put_le32(header + 10, carrier_header);
    put_le32(header + 14, 108);
    put_le32(header + 18, static_cast<uint32_t>(width));
    put_le32(header + 22, static_cast<uint32_t>(-static_cast<int64_t>(height)));
    header[26] = 1;
    header[28] = 32;
    header[30] = 3;
    put_le32(header + 54, 0x00FF0000u);
    put_le32(header + 58, 0x0000FF00u);
    put_le32(header + 62, 0x000000FFu);
    put_le32(header + 66, 0xFF000000u);
}

}  // namespace

}  // namespace vantri::io

using vantri::Container;
using vantri::io::set_error;

extern "C" {

VANTRI_IO_API int vantri_io_decode(const void* bytes, size_t length, unsigned char** rgba,
                                   int* width, int* height) {
    if (!bytes || !rgba || !width || !height) {
        set_error("null argument");
        return 0;
    }
    // The library reads no file of 2 GiB or more: its decoder takes an int.
    if (length > INT_MAX) {
        set_error("cannot decode (2 GiB or more)");
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(bytes);
    const int n = static_cast<int>(length);
    Container container = Container::png;
    if (!vantri::identify(in, n, &container)) {
        set_error("not a JPEG, PNG or BMP picture");
        return 0;
    }
    int w = 0, h = 0;
    unsigned char* pixels = vantri::decode_rgba(in, n, &w, &h);
    if (!pixels) {
        const char* reason = vantri::decode_failure_reason();
        set_error("cannot decode (%s)", reason && reason[0] ? reason : "unknown error");
        return 0;
    }
    if (w <= 0 || h <= 0) {
        free(pixels);
        set_error("cannot decode (0-pixel image)");
        return 0;
    }
    *rgba = pixels;
    *width = w;
    *height = h;
    vantri::io::clear_error();
    return 1;
}

VANTRI_IO_API int vantri_io_encode(int format, const unsigned char* rgba, int width, int height,
                                   unsigned char** bytes, size_t* length) {
    if (!rgba || !bytes || !length) {
        set_error("null argument");
        return 0;
    }
    if (format != VANTRI_IO_JPEG && format != VANTRI_IO_PNG && format != VANTRI_IO_BMP) {
        set_error("unknown format %d", format);
        return 0;
    }
    const auto container = static_cast<Container>(format);
    const char* name = vantri::io::format_name(container);
    if (!vantri::encodable(container, width, height)) {
        set_error("cannot encode a %dx%d picture as %s", width, height, name);
        return 0;
    }
    // A BMP's size is known before it is written; the other two grow.
    const size_t expected = container == Container::bmp
                                ? vantri::io::carrier_header + static_cast<size_t>(width) *
                                                                   static_cast<size_t>(height) * 4
                                : 0;
    vantri::Output out;
    size_t size = 0;
    unsigned char* file = nullptr;
    if (out.open_memory(expected) && vantri::encode(container, &out, width, height, rgba))
        file = out.take(&size);
    if (!file) {
        // Memory is all a writer into memory can run out of, but for the
        // PNG writer's one IDAT chunk, which holds at most 2 GiB.
        set_error("cannot encode the picture as %s (out of memory, or too large for the writer)",
                  name);
        return 0;
    }
    *bytes = file;
    *length = size;
    vantri::io::clear_error();
    return 1;
}

VANTRI_IO_API int vantri_io_carrier(const unsigned char* rgba, int width, int height,
                                    unsigned char** bytes, size_t* length) {
    if (!rgba || !bytes || !length) {
        set_error("null argument");
        return 0;
    }
    // What the library decodes: a file under 2 GiB, and stb's limits.
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (width < 1 || height < 1 || width > vantri::io::max_dimension ||
        height > vantri::io::max_dimension ||
        pixels > (INT_MAX - static_cast<int64_t>(vantri::io::carrier_header)) / 4) {
        set_error("no file the library reads holds a %dx%d picture", width, height);
        return 0;
    }
    const size_t size = vantri::io::carrier_header + static_cast<size_t>(pixels) * 4;
    auto* file = static_cast<unsigned char*>(vantri::lib_malloc(size));
    if (!file) {
        set_error("out of memory");
        return 0;
    }
    vantri::io::fill_carrier_header(file, width, height, size);
    // The BMP writer's own reordering of the bytes; only the row order (top
    // down here) and the header differ from its files.
    vantri::bgra_from_rgba(rgba, file + vantri::io::carrier_header, static_cast<size_t>(pixels));
    *bytes = file;
    *length = size;
    vantri::io::clear_error();
    return 1;
}

}  // extern "C"
