// Plain scalar custom kernel: one pixel at a time, the products added in
// row-then-column order.
#ifndef VANTRI_REF_KERNEL_H
#define VANTRI_REF_KERNEL_H

#include "support.h"

namespace ref {
// `weights` holds size * size values, size 3 or 5.
vt::Picture kernel(const vt::Picture& in, const float* weights, int size);
}

#endif
