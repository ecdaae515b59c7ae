// Sharpen written the obvious way, one pixel at a time in the documented
// loop order: what the fast path must equal byte for byte.
#ifndef VANTRI_REF_SHARPEN_H
#define VANTRI_REF_SHARPEN_H

#include "support.h"

namespace ref {

// Sharpens `in` with an amount in (0, 5].
vt::Picture sharpen(const vt::Picture& in, float amount);

}  // namespace ref

#endif
