// The JPEG writer alone, from pixels in memory, at quality 92 and 4:4:4,
// beside its peers in the same run: the library's writer on each
// instruction-set path (into an Output on /dev/null, so the one write of the
// file costs nothing), stb_image_write (the reference, into an Output on
// /dev/null alike) and libjpeg-turbo's tjCompress2 (into its own buffer).
// On the 12-megapixel photograph, and on 2048 x 2048 noise ("noise"), where
// every coefficient of a block is non-zero and a byte in a few hundred needs
// a stuffed zero: the entropy coder's heaviest load, where a photograph
// spends most of its time in the transform. "ms/MP" is per megapixel of the
// picture written, "bytes" the file's size (stb's file is the library's).
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>

#include "bench_support.h"
#include "simd/cpu.h"
#include "output.h"
#include "peer_stb_writer.h"
#include "jpeg/writer.h"

namespace {

// Noise from a fixed seed, made once and kept for the process's lifetime.
const vantri::Image& noise() {
    static vantri::Image image = [] {
        vantri::Image n{2048, 2048, nullptr};
        const size_t bytes = static_cast<size_t>(n.width) * n.height * 4;
        n.pixels = static_cast<unsigned char*>(malloc(bytes));
        if (!n.pixels) abort();
        uint32_t x = 1;
        for (size_t i = 0; i < bytes; ++i) {
            x = x * 1103515245u + 12345u;
            n.pixels[i] = static_cast<unsigned char>(x >> 24);
        }
        return n;
    }();
    return image;
}

double pixels_of(const vantri::Image& image) {
    return static_cast<double>(image.width) * image.height;
}

void BM_write_jpeg(benchmark::State& state, vantri::Isa isa, bool noisy) {
    if (isa == vantri::Isa::avx2 && !vantri::cpu_has_avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    vantri::testing::force_isa(isa);
    const vantri::Image& image = noisy ? noise() : vb::photo();
    // The file's size, from one call before the timed ones.
    size_t size = 0;
    free(vantri::encode_jpeg(image.width, image.height, image.pixels, &size));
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
    vb::report_ms_per_mp(state, seconds, pixels_of(image));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_write_jpeg, portable, vantri::Isa::portable, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_write_jpeg, avx2, vantri::Isa::avx2, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_write_jpeg, noise_portable, vantri::Isa::portable, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_write_jpeg, noise_avx2, vantri::Isa::avx2, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void time_stb(benchmark::State& state, const vantri::Image& image) {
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
    vb::report_ms_per_mp(state, seconds, pixels_of(image));
}
void BM_write_jpeg_stb(benchmark::State& state) { time_stb(state, vb::photo()); }
void BM_write_jpeg_stb_noise(benchmark::State& state) { time_stb(state, noise()); }
BENCHMARK(BM_write_jpeg_stb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_jpeg_stb_noise)->Unit(benchmark::kMillisecond)->UseRealTime();

void time_libjpeg_turbo(benchmark::State& state, const vantri::Image& image) {
    tjhandle handle = tjInitCompress();
    if (!handle) {
        state.SkipWithError("tjInitCompress failed");
        return;
    }
    double seconds = 0;
    unsigned long size = 0;
    for (auto _ : state) {
        unsigned char* file = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const int status = tjCompress2(handle, image.pixels, image.width, image.width * 4, image.height,
                                       TJPF_RGBA, &file, &size, TJSAMP_444, 92, 0);
        seconds += vb::seconds_since(start);
        if (status != 0) state.SkipWithError(tjGetErrorStr2(handle));
        tjFree(file);
    }
    tjDestroy(handle);
    vb::report_ms_per_mp(state, seconds, pixels_of(image));
    state.counters["bytes"] = static_cast<double>(size);
}
void BM_write_jpeg_libjpeg_turbo(benchmark::State& state) { time_libjpeg_turbo(state, vb::photo()); }
void BM_write_jpeg_libjpeg_turbo_noise(benchmark::State& state) { time_libjpeg_turbo(state, noise()); }
BENCHMARK(BM_write_jpeg_libjpeg_turbo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_jpeg_libjpeg_turbo_noise)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
