// denoise: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_denoise(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_denoise(const char* input_path, const char* output_path, int strength) {
    using namespace vantri;
    const int params = strength;
    return process_image(input_path, output_path, "denoise", thunk_denoise, &params);
}

namespace vantri {
namespace {
int thunk_denoise(Image* image, const void* params) {
    return apply_denoise(image, *static_cast<const int*>(params));
}
}  // namespace

int apply_denoise(Image* image, int strength) {
    (void)image;
    (void)strength;
    set_err("denoise: not implemented");
    return 0;
}

}  // namespace vantri
