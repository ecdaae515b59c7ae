/*
 * Times apply_sharpen on the photograph with amount 1, cast from the integer argument to float.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_sharpen(benchmark::State& state) {
    const float amount = static_cast<float>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_sharpen(image, amount); });
}
BENCHMARK(BM_sharpen)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
