// Plain scalar emboss: one pixel at a time, the table visited row by row.
#ifndef VANTRI_REF_EMBOSS_H
#define VANTRI_REF_EMBOSS_H

#include "support.h"

namespace ref {
vt::Picture emboss(const vt::Picture& in);
}

#endif
