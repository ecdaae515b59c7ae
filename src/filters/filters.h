// The filters' workers. Each validates its parameters, filters the Image and
// returns 1, or returns 0 with the pixels untouched and one message set.
// The benchmarks and tests call them directly on images in memory.
//
// One apply_<name> for each filter of filter_list.h, taking after the Image
// what its kind says, with the list's parameter name: for instance
//     int apply_blur(Image* image, float radius);
//     int apply_emboss(Image* image);
//     int apply_kernel(Image* image, const float* weights, int size);
#ifndef VANTRI_FILTERS_H
#define VANTRI_FILTERS_H

#include "../internal.h"
#include "filter_list.h"

// The parameters after the Image (a worker) or after the two paths (an
// exported function, entry.h), by kind. A new kind does not compile until
// it has one.
#define VANTRI_PARAMETERS_NONE(parameter)
#define VANTRI_PARAMETERS_INT(parameter) , int parameter
#define VANTRI_PARAMETERS_FLOAT(parameter) , float parameter
#define VANTRI_PARAMETERS_WEIGHTS(parameter) , const float* parameter, int size

namespace vantri {

#define VANTRI_DECLARE_WORKER_(name, kind, parameter) \
    int apply_##name(Image* image VANTRI_PARAMETERS_##kind(parameter));
VANTRI_FILTERS(VANTRI_DECLARE_WORKER_)
#undef VANTRI_DECLARE_WORKER_

}  // namespace vantri

#endif
