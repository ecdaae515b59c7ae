// Plain scalar Sobel edge detect: nine lumas recomputed for every pixel.
#ifndef VANTRI_REF_EDGE_DETECT_H
#define VANTRI_REF_EDGE_DETECT_H

#include "support.h"

namespace ref {
vt::Picture edge_detect(const vt::Picture& in);
}

#endif
