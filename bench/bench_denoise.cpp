/*
 * Times apply_denoise on the photograph at strengths 3 and 8, taken from the benchmark's argument.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_denoise(benchmark::State& state) {
    const int strength = static_cast<int>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_denoise(image, strength); });
}
BENCHMARK(BM_denoise)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
