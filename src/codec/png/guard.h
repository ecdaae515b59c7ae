// The guards around stb_image's PNG reader, from the chunk walk
// (chunks.h): each works around one thing stb does with a stream.
#ifndef VANTRI_PNG_GUARD_H
#define VANTRI_PNG_GUARD_H

#include "outcome.h"
#include "png/chunks.h"

namespace vantri {
namespace png {

// stb's decode of the stream: stb::load, or where an IDAT runs past the end
// of the file, the load of a copy cut short (guard.cpp says why). Null with
// the reason recorded where memory for the copy runs out, else with stb's.
unsigned char* load_with_stb(const Chunks& chunks, const unsigned char* bytes, int length,
                             int* width, int* height);

// After stb has decoded a picture of at least one pixel: a palette index
// past every PLTE, or one that cannot be read back
// (Outcome::bad_palette_index); else Outcome::decoded.
Outcome refusal_after_stb(const Chunks& chunks, const unsigned char* bytes, int length);

}  // namespace png
}  // namespace vantri

#endif
