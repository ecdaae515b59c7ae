// kernel: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
struct KernelParams {
    const float* weights;
    int size;
};
int thunk_kernel(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_kernel(const char* input_path, const char* output_path, const float* weights, int size) {
    using namespace vantri;
    const KernelParams params = {weights, size};
    return process_image(input_path, output_path, "kernel", thunk_kernel, &params);
}

namespace vantri {
namespace {
int thunk_kernel(Image* image, const void* params) {
    const auto* p = static_cast<const KernelParams*>(params);
    return apply_kernel(image, p->weights, p->size);
}
}  // namespace

int apply_kernel(Image* image, const float* weights, int size) {
    (void)image;
    (void)weights;
    (void)size;
    set_err("kernel: not implemented");
    return 0;
}

}  // namespace vantri
