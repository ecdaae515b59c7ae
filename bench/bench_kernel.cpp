/*
 * Times apply_kernel on the photograph with a 3x3 and a 5x5 kernel.
 */
#include "bench_support.h"
#include "filters/filters.h"

// Arg 3: a sharpening kernel; arg 5: a Gaussian-like 5x5 (binomial / 256).
static void BM_kernel(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    static const float sharpen[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
    static const int binomial[5] = {1, 4, 6, 4, 1};
    float gauss[25];
    // The outer product of the row with itself: the centre is 6 * 6 / 256, and the weights add up
    // to 16 * 16 / 256 = 1.
    for (int i = 0; i < 25; ++i) gauss[i] = static_cast<float>(binomial[i / 5] * binomial[i % 5]) / 256.0f;
    const float* weights = size == 3 ? sharpen : gauss;
    vb::time_filter(state, [&](vantri::Image* image) { return vantri::apply_kernel(image, weights, size); });
}
BENCHMARK(BM_kernel)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
