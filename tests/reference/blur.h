// The blur written the obvious way, one pixel at a time in the documented
// loop order, with a full-size horizontal buffer: what the fast path must
// equal byte for byte.
#ifndef VANTRI_REF_BLUR_H
#define VANTRI_REF_BLUR_H

#include "support.h"

namespace ref {

// The half-width for a positive radius: ceil(2 * radius) clamped to 1..100.
int blur_half_width(float radius);

// Blurs `in` with a positive, non-NaN radius and the kernel half-width h
// (normally blur_half_width(radius); the tests also pass others to show that
// a fixture tells them apart).
vt::Picture blur(const vt::Picture& in, float radius, int h);
vt::Picture blur(const vt::Picture& in, float radius);

}  // namespace ref

#endif
