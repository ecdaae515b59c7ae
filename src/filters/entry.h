// The last lines of every filter file: its adapter thunk_<name> and its
// exported function vantri_<name>, both fixed by the filter's line of
// filter_list.h. A filter file ends, after its worker and outside namespace
// vantri, with that line again:
//
//     VANTRI_FILTER_ENTRY(blur, FLOAT, radius);
//
// which expands to:
//
//     namespace vantri {
//     namespace {
//     int thunk_blur(Image* image, const void* params) {
//         return apply_blur(image, *static_cast<const float*>(params));
//     }
//     }  // namespace
//     }  // namespace vantri
//
//     extern "C" VANTRI_API int vantri_blur(const char* input_path, const char* output_path,
//                                           float radius) {
//         const float params = radius;
//         return vantri::process_image(input_path, output_path, "blur", vantri::thunk_blur,
//                                      &params);
//     }
//
// The record the exported function packs for its adapter, by kind: the
// float or the int itself, a KernelParams {weights, size}, or nullptr for
// NONE (whose adapter ignores it). The name passed to process_image is the
// list's, so every message of the call begins "<name>: ".
//
// Used once in each filter file rather than expanded over VANTRI_FILTERS in
// one file of its own: each filter file still holds its whole call, entry
// point, adapter and worker, as every other filter file does, and the
// adapter stays in the worker's translation unit, so that each filter
// compiles to the code a file written out by hand would. The price is that the line repeats the
// list's; the macro holds it to the list at compile time, so a line that
// differs from the list's, or the file of a filter that is not listed, does
// not compile. A listed filter with no file is left to the linker (the C
// interface test calls every function) and to the exported-symbols test.
#ifndef VANTRI_FILTERS_ENTRY_H
#define VANTRI_FILTERS_ENTRY_H

#include <vantri.h>

#include "../internal.h"
#include "filter_list.h"
#include "filters.h"

namespace vantri {

// The record of a WEIGHTS filter (the custom kernel's, hence its name): the
// caller's pointer and size, handed on unchecked (the worker checks them).
struct KernelParams {
    const float* weights;
    int size;
};

namespace filter_entry {

// Each filter's line of the list, as text, for VANTRI_FILTER_ENTRY to compare
// its own with.
#define VANTRI_ENTRY_LISTED_(name, kind, parameter) \
    inline constexpr char name[] = #name ", " #kind ", " #parameter;
VANTRI_FILTERS(VANTRI_ENTRY_LISTED_)
#undef VANTRI_ENTRY_LISTED_

constexpr bool same_text(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}

}  // namespace filter_entry
}  // namespace vantri

// What the adapter hands the worker, by kind.
#define VANTRI_ENTRY_ADAPTER_NONE(name, image, params) \
    (void)params;                                      \
    return apply_##name(image);
#define VANTRI_ENTRY_ADAPTER_INT(name, image, params) \
    return apply_##name(image, *static_cast<const int*>(params));
#define VANTRI_ENTRY_ADAPTER_FLOAT(name, image, params) \
    return apply_##name(image, *static_cast<const float*>(params));
#define VANTRI_ENTRY_ADAPTER_WEIGHTS(name, image, params)         \
    const auto* p = static_cast<const KernelParams*>(params);  \
    return apply_##name(image, p->weights, p->size);

// What the exported function packs and hands process_image, by kind.
#define VANTRI_ENTRY_CALL_NONE(name, parameter) \
    return vantri::process_image(input_path, output_path, #name, vantri::thunk_##name, nullptr);
#define VANTRI_ENTRY_CALL_INT(name, parameter) \
    const int params = parameter;              \
    return vantri::process_image(input_path, output_path, #name, vantri::thunk_##name, &params);
#define VANTRI_ENTRY_CALL_FLOAT(name, parameter) \
    const float params = parameter;              \
    return vantri::process_image(input_path, output_path, #name, vantri::thunk_##name, &params);
#define VANTRI_ENTRY_CALL_WEIGHTS(name, parameter)          \
    const vantri::KernelParams params = {parameter, size}; \
    return vantri::process_image(input_path, output_path, #name, vantri::thunk_##name, &params);

// The adapter and the exported function of one filter; written at file
// scope, and ended with a semicolon.
#define VANTRI_FILTER_ENTRY(name, kind, parameter)                                              \
    namespace vantri {                                                                          \
    namespace {                                                                                 \
    int thunk_##name(Image* image, const void* params) {                                        \
        VANTRI_ENTRY_ADAPTER_##kind(name, image, params)                                        \
    }                                                                                           \
    }                                                                                           \
    }                                                                                           \
    extern "C" VANTRI_API int vantri_##name(                                                    \
        const char* input_path, const char* output_path VANTRI_PARAMETERS_##kind(parameter)) {  \
        VANTRI_ENTRY_CALL_##kind(name, parameter)                                               \
    }                                                                                           \
    static_assert(vantri::filter_entry::same_text(vantri::filter_entry::name,                   \
                                                  #name ", " #kind ", " #parameter),            \
                  "VANTRI_FILTER_ENTRY(" #name ", " #kind ", " #parameter                       \
                  ") differs from the filter's line in filter_list.h")

#endif
