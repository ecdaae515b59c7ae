// The inflater of the fast PNG decoder: stb_image's reading of a zlib
// stream, table driven, into one buffer of the image's size.
#ifndef VANTRI_PNG_INFLATE_H
#define VANTRI_PNG_INFLATE_H

#include <cstddef>

#include "outcome.h"

namespace vantri {
namespace png {

// Inflates the zlib stream `data` (header included) into exactly `size`
// bytes at `out`: Handover::taken, or why to hand over. With `first_bytes`, succeeds as soon
// as `size` bytes are out, whatever follows them: the bytes stb uses of a
// stream it has decoded, since it keeps only the image's share.
Handover inflate(const unsigned char* data, size_t length, unsigned char* out, size_t size,
                 bool first_bytes = false);

}  // namespace png
}  // namespace vantri

#endif
