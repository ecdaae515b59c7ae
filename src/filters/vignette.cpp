// vignette: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_vignette(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_vignette(const char* input_path, const char* output_path, float strength) {
    using namespace vantri;
    const float params = strength;
    return process_image(input_path, output_path, "vignette", thunk_vignette, &params);
}

namespace vantri {
namespace {
int thunk_vignette(Image* image, const void* params) {
    return apply_vignette(image, *static_cast<const float*>(params));
}
}  // namespace

int apply_vignette(Image* image, float strength) {
    (void)image;
    (void)strength;
    set_err("vignette: not implemented");
    return 0;
}

}  // namespace vantri
