// Fast decoder for uncompressed 16-, 24- and 32-bit BMP files, pixel for
// pixel what stb_image makes of them; the contract is fast_png's
// (png_decoder.h): pixels, or null to hand over to stb_image.
#ifndef VANTRI_BMP_DECODER_H
#define VANTRI_BMP_DECODER_H

namespace vantri {

unsigned char* fast_bmp(const unsigned char* bytes, int length, int* width, int* height,
                        bool* out_of_memory);

}  // namespace vantri

#endif
