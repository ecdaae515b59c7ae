// blur: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_blur(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_blur(const char* input_path, const char* output_path, float radius) {
    using namespace vantri;
    const float params = radius;
    return process_image(input_path, output_path, "blur", thunk_blur, &params);
}

namespace vantri {
namespace {
int thunk_blur(Image* image, const void* params) {
    return apply_blur(image, *static_cast<const float*>(params));
}
}  // namespace

int apply_blur(Image* image, float radius) {
    (void)image;
    (void)radius;
    set_err("blur: not implemented");
    return 0;
}

}  // namespace vantri
