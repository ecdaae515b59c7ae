// The JPEG writer alone, from pixels in memory, on the 12-megapixel
// photograph at quality 92 and 4:4:4, beside its peers in the same run: the
// library's writer on each instruction-set path (into an Output on
// /dev/null, so the one write of the file costs nothing), stb_image_write
// (the reference, into an Output on /dev/null alike) and libjpeg-turbo's
// tjCompress2 (into its own buffer).
#include <turbojpeg.h>

#include <cstdlib>

#include "bench_support.h"
#include "simd/cpu.h"
#include "output.h"
#include "peer_stb_writer.h"
#include "jpeg/writer.h"

namespace {

void BM_write_jpeg(benchmark::State& state, vantri::Isa isa) {
    if (isa == vantri::Isa::avx2 && !vantri::cpu_has_avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    vantri::testing::force_isa(isa);
    const vantri::Image& image = vb::photo();
    double seconds = 0;
    for (auto _ : state) {
        vantri::Output out;
        if (!out.open("/dev/null")) {
            state.SkipWithError("cannot open /dev/null");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool written = vantri::write_jpeg(&out, image.width, image.height, image.pixels);
        seconds += vb::seconds_since(start);
        if (!written || !out.commit()) state.SkipWithError("writer failed");
    }
    vantri::testing::clear_forced_isa();
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK_CAPTURE(BM_write_jpeg, portable, vantri::Isa::portable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_write_jpeg, avx2, vantri::Isa::avx2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_jpeg_stb(benchmark::State& state) {
    const vantri::Image& image = vb::photo();
    double seconds = 0;
    for (auto _ : state) {
        vantri::Output out;
        if (!out.open("/dev/null")) {
            state.SkipWithError("cannot open /dev/null");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool written = peer::stb_jpg(&out, image.width, image.height, image.pixels);
        seconds += vb::seconds_since(start);
        if (!written || !out.commit()) state.SkipWithError("stb failed");
    }
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK(BM_write_jpeg_stb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_jpeg_libjpeg_turbo(benchmark::State& state) {
    const vantri::Image& image = vb::photo();
    tjhandle handle = tjInitCompress();
    if (!handle) {
        state.SkipWithError("tjInitCompress failed");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        unsigned char* file = nullptr;
        unsigned long size = 0;
        const auto start = std::chrono::steady_clock::now();
        const int status = tjCompress2(handle, image.pixels, image.width, image.width * 4, image.height,
                                       TJPF_RGBA, &file, &size, TJSAMP_444, 92, 0);
        seconds += vb::seconds_since(start);
        if (status != 0) state.SkipWithError(tjGetErrorStr2(handle));
        tjFree(file);
    }
    tjDestroy(handle);
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK(BM_write_jpeg_libjpeg_turbo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
