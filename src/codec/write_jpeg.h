// The JPEG writer: baseline, 4:4:4, quality 92, the bytes of stb_image_write
// 1.16 for a 4-component picture (alpha ignored), byte for byte.
#ifndef VANTRI_CODEC_WRITE_JPEG_H
#define VANTRI_CODEC_WRITE_JPEG_H

namespace vantri {

class Output;

// Encodes width x height RGBA pixels (rows top to bottom, 4 bytes a pixel)
// into `out`. Both dimensions must be 1..65535, the frame header's 16 bits.
// False if the writer's one allocation or any write failed.
bool write_jpeg(Output* out, int width, int height, const unsigned char* rgba);

}  // namespace vantri

#endif
