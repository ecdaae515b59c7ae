#include "bench_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec.h"
#include "simd/cpu.h"

namespace vb {

namespace {

// The scratch directory of this run; the files written there are removed
// with it when the program ends.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/vantri_bench_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        dir_ = pattern;
    }
    ~Scratch() {
        for (const std::string& file : files_) unlink(file.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
        return path;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// The path the benchmarks take, in the context printed above the results
// (and in --benchmark_format=json), so that a reader of a result knows it:
// "avx2" or "portable", and whether VANTRI_FORCE_ISA chose it or detection
// did. Benchmarks named after a path (the decoders' fast_portable and
// fast_avx2, the JPEG writer's portable and avx2) force theirs whatever this
// says.
const bool isa_context_added = [] {
    vantri::Isa chosen = vantri::active_isa();
    const bool forced = vantri::testing::isa_from_environment(&chosen);
    benchmark::AddCustomContext(
        "isa", std::string(chosen == vantri::Isa::avx2 ? "avx2" : "portable") +
                   (forced ? " (VANTRI_FORCE_ISA)" : " (detected)"));
    return true;
}();

}  // namespace

std::string photo_path() {
    return std::string(VANTRI_BENCH_IMAGES) + "/sunset_4272x2848_q90.jpg";
}

std::string photo_file(vantri::Container container) {
    if (container == vantri::Container::jpeg) return photo_path();
    static std::string written[4];
    std::string& path = written[static_cast<int>(container)];
    if (path.empty()) {
        path = output_path(container == vantri::Container::png ? "photo.png" : "photo.bmp");
        const vantri::Image& image = photo();
        if (!vantri::write_image(container, path.c_str(), image.width, image.height, image.pixels))
            abort();
    }
    return path;
}

const vantri::Image& photo() {
    static vantri::Image image = [] {
        const std::string path = photo_path();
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

double photo_pixels() { return static_cast<double>(photo().width) * photo().height; }

std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    fclose(file);
    return bytes;
}

std::string output_path(const std::string& name) {
    static Scratch scratch;
    return scratch.path(name);
}

vantri::Image copy_photo() {
    const vantri::Image& source = photo();
    const size_t bytes = static_cast<size_t>(source.width) * source.height * 4;
    // Allocated as the decoder allocates a picture, huge pages and all: the
    // in-place filters work in this very memory.
    vantri::Image copy{source.width, source.height, static_cast<unsigned char*>(vantri::lib_malloc(bytes))};
    if (!copy.pixels) abort();
    memcpy(copy.pixels, source.pixels, bytes);
    return copy;
}

void report_ms_per_mp(benchmark::State& state, double seconds, double pixels) {
    // An average over iterations, not a rate: benchmark would print a rate
    // inverted into time per unit with a seconds suffix.
    state.counters["ms/MP"] =
        benchmark::Counter(seconds * 1e3 / (pixels / 1e6), benchmark::Counter::kAvgIterations);
}

}  // namespace vb
