// A fast decoder for the JPEG streams real encoders write: baseline and
// progressive Huffman coding, one or three components, any sampling the
// general decoder accepts, restart intervals, JFIF and Adobe markers. Its
// pixels are exactly those of the general decoder (stb_image) on this build:
// the same integer IDCT, the same upsampling filters, the same colour
// conversion and rounding, the same treatment of odd sizes and of the last
// MCU.
//
// It never fails on its own: on any stream it does not expect (arithmetic or
// 12-bit coding, four components, a marker out of place, a progressive scan
// ahead of its component's first DC scan, corrupt codes, data cut short or
// left over, tables a scan uses but the stream never defined, a size the
// general decoder would refuse) it returns null, saying why, and the
// caller hands the stream to the general decoder unchanged, so every
// failure and every unusual case stays the general decoder's. Running out
// of memory is handed over too: the general decoder needs less of it.
#ifndef VANTRI_JPEG_DECODER_H
#define VANTRI_JPEG_DECODER_H

#include "outcome.h"

namespace vantri {

// RGBA pixels (alpha 255, rows top to bottom) from lib_malloc, every byte
// written from the stream, with the size in *width and *height and *why
// Handover::taken; or null to hand the stream over, with the reason in
// *why. It keeps no state between calls; the AVX2 path (with BMI2 for the
// entropy decoding) is taken where active_isa() says so, with the same
// result.
unsigned char* fast_decode_jpeg(const unsigned char* bytes, int length, int* width, int* height,
                                Handover* why);

namespace testing {
// While on, fast_decode_jpeg hands every stream over, so the tests can
// compare the fast path with the general decoder through decode_rgba.
void disable_fast_jpeg(bool disable);

// The colour conversion of `count` pixels to RGBA: the one-pixel-at-a-time
// version (simd false) or the vector version of the active instruction set,
// which must agree on every input.
void jpeg_ycbcr_to_rgba(unsigned char* out, const unsigned char* y, const unsigned char* cb,
                        const unsigned char* cr, int count, bool simd);

// The search of the refining scans: the lowest set bit of z after its lowest
// r (0-15) are cleared, or 0; by BMI2's deposit (deposit true, on a processor
// with BMI2) or by the count every processor runs.
unsigned long long jpeg_set_bit_after(unsigned long long z, int r, bool deposit);
}  // namespace testing

}  // namespace vantri

#endif
