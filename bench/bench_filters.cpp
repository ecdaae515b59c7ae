// The filter stage of every filter of src/filters/filter_list.h: its worker
// alone on the photograph in memory. One benchmark BM_<name> per filter, in
// the list's order, run once for each of the filter's arguments below
// (BM_blur/1, BM_blur/3, ...); a filter without a parameter has one run
// (BM_emboss).
#include <cstdint>
#include <initializer_list>

#include "bench_support.h"
#include "filters/filter_list.h"
#include "filters/filters.h"

namespace {

// The arguments each filter is timed with, by name: for an INT or FLOAT
// filter, its parameter; for a WEIGHTS filter, the kernel size (time_weights
// picks the weights). The README's filter-stage table quotes these. A listed
// filter with a parameter and no line here does not compile.
#define ARGUMENTS_pixelate 8
#define ARGUMENTS_blur 1, 3, 10, 40
#define ARGUMENTS_sharpen 1
#define ARGUMENTS_kernel 3, 5
#define ARGUMENTS_vignette 1
#define ARGUMENTS_denoise 3, 8
#define ARGUMENTS_oil_paint 3, 10

// One benchmark body per kind, the worker a template argument so that it is
// called directly, as a hand-written benchmark would call it. The parameter
// is formed before the timing starts.
template <int (*apply)(vantri::Image*)>
void time_none(benchmark::State& state) {
    vb::time_filter(state, [](vantri::Image* image) { return apply(image); });
}

template <int (*apply)(vantri::Image*, int)>
void time_int(benchmark::State& state) {
    const int value = static_cast<int>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return apply(image, value); });
}

template <int (*apply)(vantri::Image*, float)>
void time_float(benchmark::State& state) {
    const float value = static_cast<float>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return apply(image, value); });
}

// Size 3: a sharpening kernel; size 5: a Gaussian-like 5x5 (binomial / 256).
template <int (*apply)(vantri::Image*, const float*, int)>
void time_weights(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    static const float sharpen[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
    static const int binomial[5] = {1, 4, 6, 4, 1};
    float gauss[25];
    for (int i = 0; i < 25; ++i) gauss[i] = static_cast<float>(binomial[i / 5] * binomial[i % 5]) / 256.0f;
    const float* weights = size == 3 ? sharpen : gauss;
    vb::time_filter(state, [&](vantri::Image* image) { return apply(image, weights, size); });
}

void add_filter(const char* name, void (*body)(benchmark::State&),
                std::initializer_list<int64_t> arguments) {
    benchmark::internal::Benchmark* timed = benchmark::RegisterBenchmark(name, body);
    for (const int64_t argument : arguments) timed->Arg(argument);
    timed->Unit(benchmark::kMillisecond)->UseRealTime();
}

#define BODY_NONE time_none
#define BODY_INT time_int
#define BODY_FLOAT time_float
#define BODY_WEIGHTS time_weights
#define ARGUMENT_LIST_NONE(name) {}
#define ARGUMENT_LIST_INT(name) {ARGUMENTS_##name}
#define ARGUMENT_LIST_FLOAT(name) {ARGUMENTS_##name}
#define ARGUMENT_LIST_WEIGHTS(name) {ARGUMENTS_##name}
#define ADD_FILTER(name, kind, parameter) \
    add_filter("BM_" #name, BODY_##kind<vantri::apply_##name>, ARGUMENT_LIST_##kind(name));

[[maybe_unused]] const bool registered = [] {
    VANTRI_FILTERS(ADD_FILTER)
    return true;
}();

}  // namespace
