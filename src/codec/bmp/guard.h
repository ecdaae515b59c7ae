// The guards around stb_image's BMP reader, from the header as stored
// (header.h): each works around one thing stb does with a file.
#ifndef VANTRI_BMP_GUARD_H
#define VANTRI_BMP_GUARD_H

#include "bmp/header.h"
#include "outcome.h"

namespace vantri {
namespace bmp {

// Before stb reads the file (a decode or the size check): rows the file is
// too short for (Outcome::rows_missing) or a height stb cannot negate
// (Outcome::too_large); else Outcome::decoded.
Outcome refusal_before_stb(const Header& header);
// After stb has decoded a picture of at least one pixel: an index past the
// palette (Outcome::bad_palette_index), else Outcome::decoded.
Outcome refusal_after_stb(const Header& header, const unsigned char* bytes);

}  // namespace bmp
}  // namespace vantri

#endif
