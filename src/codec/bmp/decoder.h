// Fast decoder for uncompressed 16-, 24- and 32-bit BMP files, pixel for
// pixel what stb_image makes of them; the contract is fast_png's
// (png/decoder.h): pixels, or null to hand over to stb_image with the
// reason in *why.
#ifndef VANTRI_BMP_DECODER_H
#define VANTRI_BMP_DECODER_H

#include "bmp/header.h"
#include "outcome.h"

namespace vantri {

// From the header read of the same bytes (bmp/header.h); the second form
// reads it itself.
unsigned char* fast_bmp(const bmp::Header& header, const unsigned char* bytes, int length,
                        int* width, int* height, Handover* why);
unsigned char* fast_bmp(const unsigned char* bytes, int length, int* width, int* height,
                        Handover* why);

}  // namespace vantri

#endif
