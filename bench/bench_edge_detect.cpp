/*
 * Times apply_edge_detect on the photograph; the filter has no parameter to vary.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_edge_detect(benchmark::State& state) {
    vb::time_filter(state, [](vantri::Image* image) { return vantri::apply_edge_detect(image); });
}
BENCHMARK(BM_edge_detect)->Unit(benchmark::kMillisecond)->UseRealTime();
