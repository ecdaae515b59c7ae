// Plain scalar bilateral denoise, one pixel and one sample at a time in the
// documented visiting order, recomputing every luma, for comparison with the
// library's row-cached vector version.
#ifndef VANTRI_REF_DENOISE_H
#define VANTRI_REF_DENOISE_H

#include "internal.h"

namespace ref {

// Same contract as vantri::apply_denoise for strength 1..10: replaces the
// Image's pixels with a new malloc'd buffer.
void denoise(vantri::Image* image, int strength);

}  // namespace ref

#endif
