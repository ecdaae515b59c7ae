// edge_detect: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_edge_detect(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_edge_detect(const char* input_path, const char* output_path) {
    using namespace vantri;
    return process_image(input_path, output_path, "edge_detect", thunk_edge_detect, nullptr);
}

namespace vantri {
namespace {
int thunk_edge_detect(Image* image, const void* params) {
    (void)params;
    return apply_edge_detect(image);
}
}  // namespace

int apply_edge_detect(Image* image) {
    (void)image;
    set_err("edge_detect: not implemented");
    return 0;
}

}  // namespace vantri
