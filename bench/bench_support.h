// Shared by the benchmarks: the 12-megapixel photograph, decoded once, a way
// to time one worker on a fresh copy of it per iteration, and the "ms/MP"
// counter every benchmark reports.
#ifndef VANTRI_BENCH_SUPPORT_H
#define VANTRI_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "codec.h"
#include "internal.h"

namespace vb {

// The benchmark photograph's path and its decoded 4272 x 2848 RGBA pixels
// (alpha 255). Aborts if the file is missing.
std::string photo_path();
const vantri::Image& photo();
double photo_pixels();

// The photograph written once in `container` by the library's own writer,
// in the scratch directory, for calls that start from PNG or BMP; the JPEG
// is the photograph's own file.
std::string photo_file(vantri::Container container);

// The whole file at `path`, or empty if it cannot be read.
std::string read_file(const std::string& path);

// A path in a scratch directory of this run, removed with its files at exit.
std::string output_path(const std::string& name);

// Sets the counter "ms/MP", milliseconds per megapixel, from the seconds
// measured over all iterations. It prints as a plain number.
void report_ms_per_mp(benchmark::State& state, double seconds, double pixels);

// Times `worker` on copies of the photograph, the filter stage alone: the
// copy is made and freed outside the timed region, and one call before the
// timed ones warms up.
template <typename Worker>
void time_filter(benchmark::State& state, Worker worker);

// Implementation detail of time_filter.
vantri::Image copy_photo();

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Worker>
void time_filter(benchmark::State& state, Worker worker) {
    // One untimed call first: whichever benchmark runs first would otherwise
    // also pay for the process warming up (the allocator growing its heap,
    // the processor leaving its idle clock).
    {
        vantri::Image image = copy_photo();
        if (!worker(&image)) state.SkipWithError("filter failed");
        free(image.pixels);
    }
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vantri::Image image = copy_photo();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const int ok = worker(&image);
        seconds += seconds_since(start);
        state.PauseTiming();
        if (!ok) state.SkipWithError("filter failed");
        free(image.pixels);
        state.ResumeTiming();
    }
    report_ms_per_mp(state, seconds, photo_pixels());
}

}  // namespace vb

#endif
