// The guards around stb_image's PNG reader.
#ifndef VANTRI_PNG_GUARD_H
#define VANTRI_PNG_GUARD_H

#include <cstddef>

#include "outcome.h"

namespace vantri {
namespace png {

// Decodes a PNG whose IDAT at `at` runs past the end of the file from a copy
// in which that chunk declares one byte more than the file has left: the
// decoder takes every step it would have taken on the file, up to the same
// failure, but reserves no more than the file's size.
// Null with the reason where stb fails (or memory runs out for the copy).
unsigned char* load_cut_short(const unsigned char* bytes, int length, size_t at, int* width,
                              int* height);

// After stb has decoded a picture of at least one pixel: a palette index
// past every PLTE, or that cannot be read back (Outcome::bad_palette_index);
// else Outcome::decoded.
Outcome refusal_after_stb(const unsigned char* bytes, int length);

}  // namespace png
}  // namespace vantri

#endif
