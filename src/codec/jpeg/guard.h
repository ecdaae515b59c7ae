// The guards around stb_image's JPEG reader, from the segment walk
// (markers.h): each refuses, with stb's own kind of reason, a stream stb
// would mishandle.
#ifndef VANTRI_JPEG_GUARD_H
#define VANTRI_JPEG_GUARD_H

#include "jpeg/markers.h"
#include "outcome.h"

namespace vantri {
namespace jpeg {

// Before stb reads the stream (a decode, the size check, the header
// probe); Outcome::decoded where none applies.
Outcome refusal_before_stb(const Segments& walk);
// After stb has decoded a picture of at least one pixel.
Outcome refusal_after_stb(const Segments& walk);

}  // namespace jpeg
}  // namespace vantri

#endif
