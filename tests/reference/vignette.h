// Plain scalar vignette, one pixel at a time in the documented order, for
// comparison with the library's vector rows.
#ifndef VANTRI_REF_VIGNETTE_H
#define VANTRI_REF_VIGNETTE_H

#include "internal.h"

namespace ref {

// Same contract as vantri::apply_vignette for non-negative, non-NaN strength.
void vignette(vantri::Image* image, float strength);

}  // namespace ref

#endif
