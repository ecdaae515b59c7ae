/*
 * Times apply_vignette on the photograph at strength 1, cast from the integer argument to float.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_vignette(benchmark::State& state) {
    const float strength = static_cast<float>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_vignette(image, strength); });
}
BENCHMARK(BM_vignette)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
