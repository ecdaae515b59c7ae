// The guards around stb_image's BMP reader.
#ifndef VANTRI_BMP_GUARD_H
#define VANTRI_BMP_GUARD_H

#include "outcome.h"

namespace vantri {
namespace bmp {

bool is_bmp(const unsigned char* bytes, int length);

// Before stb decodes: rows the file is too short for (Outcome::rows_missing)
// or a height stb cannot negate (Outcome::too_large); else Outcome::decoded.
Outcome refusal_before_stb(const unsigned char* bytes, int length);
// After stb has decoded a picture of at least one pixel: an index past the
// palette (Outcome::bad_palette_index), else Outcome::decoded.
Outcome refusal_after_stb(const unsigned char* bytes, int length);

}  // namespace bmp
}  // namespace vantri

#endif
