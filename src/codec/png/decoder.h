// Fast decoders for the common PNG and BMP files, pixel for pixel what
// stb_image makes of them (decode.cpp calls them before stb_image). Each
// returns the picture as 8-bit RGBA, rows top to bottom, in a buffer from
// lib_malloc; or null to hand the stream over to stb_image, which then
// decides, with its own reasons, what becomes of it. They never fail a
// stream of their own accord: the one exception is running out of memory,
// where they return null with *out_of_memory set, as stb_image would fail.
#ifndef VANTRI_PNG_DECODER_H
#define VANTRI_PNG_DECODER_H

#include <cstddef>

namespace vantri {

// Non-interlaced PNG of every colour type and bit depth, tRNS included.
unsigned char* fast_png(const unsigned char* bytes, int length, int* width, int* height,
                        bool* out_of_memory);

// Whether every palette index of a PNG palette image lies among the entries
// its PLTE chunks define: `unknown` where the stream cannot be read as stb
// reads it (quirks of corrupt deflate data, CgBI files) or memory runs out.
enum class PaletteCheck { fits, past_palette, unknown };
PaletteCheck png_palette_indices(const unsigned char* bytes, int length);

// stb_image reserves room for an IDAT chunk's declared length before it
// reads the chunk, and fails ("outofdata") only then if the file ends
// first, so a file of a few hundred bytes can make it reserve (and the
// zeroing allocator fill) gigabytes. Walking the chunks as stb reads them
// (12 bytes of framing around each chunk's data), this returns the offset
// of the length field of the first IDAT that runs past the end of the
// file, or 0 if there is none or stb rejects that IDAT's length before
// reserving.
size_t png_idat_past_end(const unsigned char* bytes, int length);

// Whether the fast PNG and BMP decoders are tried at all (on by default).
bool fast_png_bmp_enabled();

namespace testing {
// Turns the fast PNG and BMP decoders off and on, so that tests can compare
// them with stb_image through the same entry point.
void enable_fast_png_bmp(bool on);
}  // namespace testing

}  // namespace vantri

#endif
