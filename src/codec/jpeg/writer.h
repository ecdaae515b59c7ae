// The JPEG writer: baseline, 4:4:4, quality 92, the bytes of stb_image_write
// 1.16 for a 4-component picture (alpha ignored), byte for byte.
#ifndef VANTRI_JPEG_WRITER_H
#define VANTRI_JPEG_WRITER_H

#include <cstddef>

namespace vantri {

class Output;

// Encodes width x height RGBA pixels (rows top to bottom, 4 bytes a pixel)
// into `out`, in one write. Both dimensions must be 1..65535, the frame
// header's 16 bits. False if an allocation or the write failed.
bool write_jpeg(Output* out, int width, int height, const unsigned char* rgba);

// The same file in memory: a lib_malloc'd buffer of *size bytes that the
// caller frees, or null if the dimensions are out of range or an allocation
// failed.
unsigned char* encode_jpeg(int width, int height, const unsigned char* rgba, size_t* size);

}  // namespace vantri

#endif
