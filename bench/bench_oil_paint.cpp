/*
 * Times apply_oil_paint on the photograph at radii 3 and 10, taken from the benchmark's argument.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_oil_paint(benchmark::State& state) {
    const int radius = static_cast<int>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_oil_paint(image, radius); });
}
BENCHMARK(BM_oil_paint)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
