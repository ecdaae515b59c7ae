// Plain scalar oil paint: every pixel's 20 bins rebuilt from the whole disc,
// for comparison with the library's sliding histogram.
#ifndef VANTRI_REF_OIL_PAINT_H
#define VANTRI_REF_OIL_PAINT_H

#include "internal.h"

namespace ref {

// Same contract as vantri::apply_oil_paint for radius >= 1: replaces the
// Image's pixels with a new malloc'd buffer.
void oil_paint(vantri::Image* image, int radius);

}  // namespace ref

#endif
