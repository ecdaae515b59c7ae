// Whole calls, file in and file out, on the 12-megapixel photograph (a JPEG),
// one per output format, and the stages that make them up: reading and
// decoding the input, the first touch of a fresh pixel buffer, and encoding
// and writing each output format. Pixelate with block size 1 leaves the
// pixels alone, so that call is decode plus encode; block size 8 adds a real
// filter stage (timed alone in bench_filters.cpp). PNG to PNG and BMP to
// BMP start from the photograph written by the library itself.
#include <vantri.h>

#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "codec.h"

namespace {

using vantri::Container;

const char* extension(Container container) {
    switch (container) {
        case Container::jpeg: return "jpg";
        case Container::png: return "png";
        case Container::bmp: return "bmp";
    }
    return "";
}

void BM_whole_call(benchmark::State& state, Container output) {
    const int block = static_cast<int>(state.range(0));
    const std::string in = vb::photo_path();
    const std::string out = vb::output_path(std::string("whole.") + extension(output));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!vantri_pixelate(in.c_str(), out.c_str(), block)) state.SkipWithError(vantri_last_error());
        seconds += vb::seconds_since(start);
    }
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK_CAPTURE(BM_whole_call, png, Container::png)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_whole_call, jpeg, Container::jpeg)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_whole_call, bmp, Container::bmp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole calls from a file in one format to a file in the same format, with
// no filter: decode plus encode, as a converter or a photo tool does them.
void BM_same_format_call(benchmark::State& state, Container format) {
    const std::string in = vb::photo_file(format);
    const std::string out = vb::output_path(std::string("same.") + extension(format));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!vantri_pixelate(in.c_str(), out.c_str(), 1)) state.SkipWithError(vantri_last_error());
        seconds += vb::seconds_since(start);
    }
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK_CAPTURE(BM_same_format_call, png, Container::png)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_same_format_call, bmp, Container::bmp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the JPEG file and decoding it to RGBA, as the pipeline does (the
// decoder's buffer comes from the library's allocator).
void BM_stage_decode(benchmark::State& state) {
    FILE* file = fopen(vb::photo_path().c_str(), "rb");
    if (!file) {
        state.SkipWithError("photograph missing");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        fseek(file, 0, SEEK_END);
        const long size = ftell(file);
        rewind(file);
        auto* bytes = static_cast<unsigned char*>(vantri::lib_malloc(static_cast<size_t>(size)));
        if (!bytes || fread(bytes, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
            state.SkipWithError("cannot read photograph");
            free(bytes);
            break;
        }
        int width = 0, height = 0;
        unsigned char* pixels = vantri::decode_rgba(bytes, static_cast<int>(size), &width, &height);
        free(bytes);
        seconds += vb::seconds_since(start);
        if (!pixels) state.SkipWithError("cannot decode photograph");
        free(pixels);
    }
    fclose(file);
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK(BM_stage_decode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encoding the decoded photograph and writing the file.
void BM_stage_encode(benchmark::State& state, Container output) {
    const vantri::Image& image = vb::photo();
    const std::string out = vb::output_path(std::string("stage.") + extension(output));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!vantri::write_image(output, out.c_str(), image.width, image.height, image.pixels))
            state.SkipWithError("encoder failed");
        seconds += vb::seconds_since(start);
    }
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK_CAPTURE(BM_stage_encode, png, Container::png)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_stage_encode, jpeg, Container::jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_stage_encode, bmp, Container::bmp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first write to a fresh 12-megapixel RGBA buffer: the page faults that
// every filter with an output buffer pays. Argument 0 takes the buffer from
// plain malloc, 1 from the library's alloc_pixels (huge pages).
void BM_fresh_buffer(benchmark::State& state) {
    const bool library = state.range(0) != 0;
    const vantri::Image& image = vb::photo();
    const size_t bytes = static_cast<size_t>(image.width) * image.height * 4;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        unsigned char* buffer = library ? vantri::alloc_pixels(image.width, image.height)
                                        : static_cast<unsigned char*>(malloc(bytes));
        if (!buffer) {
            state.SkipWithError("out of memory");
            break;
        }
        memset(buffer, 0x5A, bytes);
        benchmark::DoNotOptimize(buffer);
        seconds += vb::seconds_since(start);
        free(buffer);
    }
    vb::report_ms_per_mp(state, seconds, vb::photo_pixels());
}
BENCHMARK(BM_fresh_buffer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
