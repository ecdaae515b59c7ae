// JPEG decoding from memory to RGBA on the 12-megapixel photograph: the fast
// path on each instruction set, the general decoder (stb_image, through
// decode_rgba with the fast path off) and libjpeg-turbo (tjDecompress2) as
// the peer. The photograph is baseline; a progressive copy with the same
// coefficients is made in memory by libjpeg-turbo's lossless transform.
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "codec.h"
#include "simd/cpu.h"
#include "jpeg/decoder.h"

namespace {

// Read on the first call and kept for the rest of the run. An unreadable file gives an empty
// string, which BM_decode_jpeg turns into a skipped benchmark.
const std::string& baseline() {
    static const std::string bytes = vb::read_file(vb::photo_path());
    return bytes;
}

const std::string& progressive() {
    static const std::string bytes = [] {
        std::string out;
        tjhandle handle = tjInitTransform();
        // A null buffer makes tjTransform allocate the output itself, so it must be released with
        // tjFree, and only after its bytes are copied into out. A failed transform leaves out
        // empty.
        unsigned char* dst = nullptr;
        unsigned long dst_size = 0;
        tjtransform transform{};
        transform.op = TJXOP_NONE;
        transform.options = TJXOPT_PROGRESSIVE;
        const std::string& in = baseline();
        if (handle && tjTransform(handle, reinterpret_cast<const unsigned char*>(in.data()),
                                  in.size(), 1, &dst, &dst_size, &transform, 0) == 0)
            out.assign(reinterpret_cast<char*>(dst), dst_size);
        tjFree(dst);
        if (handle) tjDestroy(handle);
        return out;
    }();
    return bytes;
}

// The two fast values run the same code and differ only in the instruction set forced beforehand.
// stb also goes through decode_rgba, while turbo calls libjpeg-turbo directly.
enum class Decoder { fast_portable, fast_avx2, stb, turbo };

// The input comes as a function, not as bytes, so that registering a benchmark reads and
// transforms nothing; the work happens when the first benchmark that needs it runs.
void BM_decode_jpeg(benchmark::State& state, const std::string& (*file)(), Decoder decoder) {
    const std::string& bytes = file();
    if (bytes.empty()) {
        state.SkipWithError("no input");
        return;
    }
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    if (decoder == Decoder::fast_avx2 && !vantri::testing::force_isa(vantri::Isa::avx2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    if (decoder == Decoder::fast_portable) vantri::testing::force_isa(vantri::Isa::portable);
    // Set for every decoder, not just stb, so the switch has a known state whatever ran before.
    vantri::testing::disable_fast_jpeg(decoder == Decoder::stb);
    tjhandle handle = decoder == Decoder::turbo ? tjInitDecompress() : nullptr;
    double pixels = 0;
    // One complete decode, freeing included, so the timed loop measures both. It also stores the
    // pixel count that the report divides by.
    auto once = [&]() -> bool {
        int width = 0, height = 0;
        if (decoder == Decoder::turbo) {
            int subsampling = 0, colourspace = 0;
            if (tjDecompressHeader3(handle, data, length, &width, &height, &subsampling,
                                    &colourspace) != 0)
                return false;
            // The library's allocator, as for the other decoders: a fresh 48 MB
            // buffer costs the same first touch for each.
            auto* out = static_cast<unsigned char*>(
                vantri::lib_malloc(static_cast<size_t>(width) * height * 4));
            const int status = tjDecompress2(handle, data, length, out, width, 0, height, TJPF_RGBA, 0);
            free(out);
            pixels = static_cast<double>(width) * height;
            return status == 0;
        }
        unsigned char* out = vantri::decode_rgba(data, length, &width, &height);
        free(out);
        pixels = static_cast<double>(width) * height;
        return out != nullptr;
    };
    // An untimed first call warms up and checks the input. After SkipWithError here the loop below
    // runs no iterations.
    if (!once()) state.SkipWithError("decode failed");
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!once()) state.SkipWithError("decode failed");
        seconds += vb::seconds_since(start);
    }
    // seconds is the sum over all iterations, and the counter averages it. Ten iterations taking
    // 0.6 s on 4272 x 2848 pixels (12.17 MP) give 600 / 12.17 / 10, about 4.93 ms/MP.
    vb::report_ms_per_mp(state, seconds, pixels);
    if (handle) tjDestroy(handle);
    // Both overrides outlive this function unless undone, and would then steer the benchmarks that
    // follow.
    vantri::testing::disable_fast_jpeg(false);
    vantri::testing::clear_forced_isa();
}

// The name becomes the suffix after the slash, as in BM_decode_jpeg/baseline_stb. UseRealTime
// makes the wall clock decide how many iterations run.
#define VANTRI_BENCH_JPEG(name, file, decoder)                                    \
    BENCHMARK_CAPTURE(BM_decode_jpeg, name, file, decoder)                        \
        ->Unit(benchmark::kMillisecond)                                           \
        ->UseRealTime()

VANTRI_BENCH_JPEG(baseline_fast_avx2, baseline, Decoder::fast_avx2);
VANTRI_BENCH_JPEG(baseline_fast_portable, baseline, Decoder::fast_portable);
VANTRI_BENCH_JPEG(baseline_stb, baseline, Decoder::stb);
VANTRI_BENCH_JPEG(baseline_libjpeg_turbo, baseline, Decoder::turbo);
VANTRI_BENCH_JPEG(progressive_fast_avx2, progressive, Decoder::fast_avx2);
VANTRI_BENCH_JPEG(progressive_fast_portable, progressive, Decoder::fast_portable);
VANTRI_BENCH_JPEG(progressive_stb, progressive, Decoder::stb);
VANTRI_BENCH_JPEG(progressive_libjpeg_turbo, progressive, Decoder::turbo);

}  // namespace
