/*
 * Times apply_pixelate on the photograph with a block size of 8, the filter stage alone.
 */
#include "bench_support.h"
#include "filters/filters.h"

static void BM_pixelate(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_pixelate(image, block); });
}
BENCHMARK(BM_pixelate)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
