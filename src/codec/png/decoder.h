// Fast decoders for the common PNG and BMP files, pixel for pixel what
// stb_image makes of them (decode.cpp calls them before stb_image). Each
// returns the picture as 8-bit RGBA, rows top to bottom, in a buffer from
// lib_malloc; or null to hand the stream over to stb_image, which then
// decides, with its own reasons, what becomes of it, with the reason for
// handing it over in *why. They never fail a stream of their own accord:
// the one exception is running out of memory (Handover::out_of_memory),
// which fails the decode as stb_image would fail.
#ifndef VANTRI_PNG_DECODER_H
#define VANTRI_PNG_DECODER_H

#include "outcome.h"

namespace vantri {

namespace png {
struct Chunks;
}

// Non-interlaced PNG of every colour type and bit depth, tRNS included,
// from the chunk walk of the same bytes (png/chunks.h); the second form
// walks them itself.
unsigned char* fast_png(const png::Chunks& chunks, const unsigned char* bytes, int length,
                        int* width, int* height, Handover* why);
unsigned char* fast_png(const unsigned char* bytes, int length, int* width, int* height,
                        Handover* why);

// Whether every palette index of a PNG palette image lies among the entries
// its PLTE chunks define: `unknown` where the stream cannot be read as stb
// reads it (quirks of corrupt deflate data, CgBI files) or memory runs out.
enum class PaletteCheck { fits, past_palette, unknown };
PaletteCheck png_palette_indices(const png::Chunks& chunks, const unsigned char* bytes,
                                 int length);

}  // namespace vantri

#endif
