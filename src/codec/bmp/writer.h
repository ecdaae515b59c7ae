// The BMP writer: a 32-bit BMP with a version 4 header, bottom-up rows of
// B, G, R, A bytes, byte for byte the file stb_image_write writes for a
// 4-component picture.
#ifndef VANTRI_BMP_WRITER_H
#define VANTRI_BMP_WRITER_H

#include <cstddef>

namespace vantri {

class Output;

// Writes `width` x `height` RGBA pixels (rows top to bottom, no gaps) to
// `out`. The size must be encodable as BMP (codec.h). False if a buffer
// cannot be had or a write failed.
bool write_bmp(Output* out, int width, int height, const unsigned char* rgba);

// Copies `n` pixels from R, G, B, A to BMP's B, G, R, A byte order, on the
// active instruction set (the companion library's carrier files use it too).
void bgra_from_rgba(const unsigned char* from, unsigned char* to, size_t n);

}  // namespace vantri

#endif
