#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"

namespace vb {

const vantri::Image& photo() {
    static vantri::Image image = [] {
        const std::string path = std::string(VANTRI_BENCH_IMAGES) + "/sunset_4272x2848_q90.jpg";
        FILE* file = fopen(path.c_str(), "rb");
        if (!file) {
            fprintf(stderr, "cannot open %s\n", path.c_str());
            abort();
        }
        fseek(file, 0, SEEK_END);
        const long size = ftell(file);
        rewind(file);
        auto* bytes = static_cast<unsigned char*>(malloc(size));
        if (!bytes || fread(bytes, 1, size, file) != static_cast<size_t>(size)) abort();
        fclose(file);
        vantri::Image decoded{0, 0, nullptr};
        decoded.pixels = vantri::decode_rgba(bytes, static_cast<int>(size), &decoded.width,
                                             &decoded.height);
        free(bytes);
        if (!decoded.pixels) abort();
        return decoded;
    }();
    return image;
}

vantri::Image copy_photo() {
    const vantri::Image& source = photo();
    const size_t bytes = static_cast<size_t>(source.width) * source.height * 4;
    vantri::Image copy{source.width, source.height, static_cast<unsigned char*>(malloc(bytes))};
    if (!copy.pixels) abort();
    memcpy(copy.pixels, source.pixels, bytes);
    return copy;
}

void finish(benchmark::State& state, double pixels) {
    state.counters["ms/MP"] = benchmark::Counter(
        pixels / 1e9, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}

}  // namespace vb
