// emboss: placeholder until the filter is built; always fails.
#include <vantri.h>

#include "filters.h"

namespace vantri {
namespace {
int thunk_emboss(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_emboss(const char* input_path, const char* output_path) {
    using namespace vantri;
    return process_image(input_path, output_path, "emboss", thunk_emboss, nullptr);
}

namespace vantri {
namespace {
int thunk_emboss(Image* image, const void* params) {
    (void)params;
    return apply_emboss(image);
}
}  // namespace

int apply_emboss(Image* image) {
    (void)image;
    set_err("emboss: not implemented");
    return 0;
}

}  // namespace vantri
