// oil_paint: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_oil_paint(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_oil_paint(const char* input_path, const char* output_path, int radius) {
    using namespace vantri;
    const int params = radius;
    return process_image(input_path, output_path, "oil_paint", thunk_oil_paint, &params);
}

namespace vantri {
namespace {
int thunk_oil_paint(Image* image, const void* params) {
    return apply_oil_paint(image, *static_cast<const int*>(params));
}
}  // namespace

int apply_oil_paint(Image* image, int radius) {
    (void)image;
    (void)radius;
    set_err("oil_paint: not implemented");
    return 0;
}

}  // namespace vantri
