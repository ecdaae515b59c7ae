// The small files whose decoding costs far more than their size
// (tests/generate/resource_files.py writes them), decoded by the library and
// by stb_image on its own: the library may take at most 1.5 times stb's time
// and 2 ms more on each. Their peak memory is held to stb's by a test
// (test_reliability.cpp); time belongs here, beside its peer in the same run.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "codec.h"
#include "peer_stb_decoder.h"

namespace {

enum class Decoder { library, stb };

// Refused files are timed too: the refusal is what costs.
void BM_hostile(benchmark::State& state, const std::string& bytes, Decoder decoder) {
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    for (auto _ : state) {
        int width = 0, height = 0;
        unsigned char* pixels = decoder == Decoder::library
                                    ? vantri::decode_rgba(data, length, &width, &height)
                                    : peer::stb_decode(data, length, &width, &height);
        free(pixels);
        state.counters["decoded"] = pixels != nullptr;
    }
}

// Writes the files into the scratch directory and registers a library and an
// stb benchmark for each, "hostile/FILE/library" and "hostile/FILE/stb".
const bool registered = [] {
    const std::string dir = vb::output_path("hostile");
    const std::string command = std::string("python3 ") + VANTRI_BENCH_RESOURCE_FILES + " " + dir;
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "bench_hostile: %s failed\n", command.c_str());
        return false;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string bytes = vb::read_file(dir + "/" + name);
        for (Decoder decoder : {Decoder::library, Decoder::stb}) {
            const std::string label =
                "hostile/" + name + (decoder == Decoder::library ? "/library" : "/stb");
            benchmark::RegisterBenchmark(label.c_str(), BM_hostile, bytes, decoder)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
