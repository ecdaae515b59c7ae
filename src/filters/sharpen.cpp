// sharpen: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_sharpen(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_sharpen(const char* input_path, const char* output_path, float amount) {
    using namespace vantri;
    const float params = amount;
    return process_image(input_path, output_path, "sharpen", thunk_sharpen, &params);
}

namespace vantri {
namespace {
int thunk_sharpen(Image* image, const void* params) {
    return apply_sharpen(image, *static_cast<const float*>(params));
}
}  // namespace

int apply_sharpen(Image* image, float amount) {
    (void)image;
    (void)amount;
    set_err("sharpen: not implemented");
    return 0;
}

}  // namespace vantri
