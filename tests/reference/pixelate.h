// Pixelate the obvious way: one block at a time, one pixel at a time.
#ifndef VANTRI_REFERENCE_PIXELATE_H
#define VANTRI_REFERENCE_PIXELATE_H

#include "support.h"

namespace ref {

vt::Picture pixelate(const vt::Picture& in, int block_size);

}  // namespace ref

#endif
