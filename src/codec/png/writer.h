// The PNG writer: 8-bit RGB where every alpha is 255, RGBA otherwise,
// non-interlaced, in stb_image_write's layout (signature, IHDR, one IDAT
// chunk, IEND), with its own row filters and libdeflate's compressor and
// CRC-32.
#ifndef VANTRI_PNG_WRITER_H
#define VANTRI_PNG_WRITER_H

namespace vantri {

class Output;

// Writes `width` x `height` RGBA pixels (rows top to bottom, no gaps) to
// `out`. The size must be encodable as PNG (codec.h). False if memory cannot
// be had, the compressed stream would not fit one chunk, or a write failed.
bool write_png(Output* out, int width, int height, const unsigned char* rgba);

}  // namespace vantri

#endif
