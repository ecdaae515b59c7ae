/*
 * Times apply_emboss on the photograph, in a single configuration without arguments.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_emboss(benchmark::State& state) {
    vb::time_filter(state, [](vantri::Image* image) { return vantri::apply_emboss(image); });
}
BENCHMARK(BM_emboss)->Unit(benchmark::kMillisecond)->UseRealTime();
