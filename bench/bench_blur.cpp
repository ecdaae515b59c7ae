/*
 * Times apply_blur on the photograph at radii 1, 3, 10 and 40, cast from integer benchmark
 * arguments to float.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_blur(benchmark::State& state) {
    const float radius = static_cast<float>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_blur(image, radius); });
}
BENCHMARK(BM_blur)->Arg(1)->Arg(3)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
