// Shared by the benchmarks: the 12-megapixel photograph, decoded once, and a
// way to time one worker on a fresh copy of it per iteration.
#ifndef VANTRI_BENCH_SUPPORT_H
#define VANTRI_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include "internal.h"

namespace vb {

// The decoded 4272 x 2848 RGBA photograph (alpha 255). Aborts if missing.
const vantri::Image& photo();

// Times `worker` on copies of the photograph, the filter stage alone: the
// copy is made outside the timed region, and the counter "ms/MP" reports
// milliseconds per megapixel.
template <typename Worker>
void time_filter(benchmark::State& state, Worker worker);

// Implementation detail of time_filter.
vantri::Image copy_photo();
void finish(benchmark::State& state, double pixels);

template <typename Worker>
void time_filter(benchmark::State& state, Worker worker) {
    for (auto _ : state) {
        state.PauseTiming();
        vantri::Image image = copy_photo();
        state.ResumeTiming();
        if (!worker(&image)) state.SkipWithError("filter failed");
        state.PauseTiming();
        free(image.pixels);
        state.ResumeTiming();
    }
    finish(state, static_cast<double>(photo().width) * photo().height);
}

}  // namespace vb

#endif
