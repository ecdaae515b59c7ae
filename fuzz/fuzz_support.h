// What the fuzz targets share: a scratch directory, whole-file reads and
// writes, the test that keeps huge frames out (on the library's own JPEG
// segment walk), and which instruction sets a target tries.
#ifndef VANTRI_FUZZ_SUPPORT_H
#define VANTRI_FUZZ_SUPPORT_H

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/markers.h"
#include "simd/cpu.h"

// A scratch directory of this process (under $TMPDIR, else /tmp), removed
// with the files named through path() when the process ends.
class Scratch {
public:
    Scratch() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantri-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) abort();
        dir_ = name.data();
    }
    ~Scratch() {
        for (const std::string& file : files_) unlink(file.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        for (const std::string& file : files_)
            if (file == path) return path;
        files_.push_back(path);
        return path;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

inline bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && ok;
}

// The file's bytes; empty if it cannot be read.
inline std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    fclose(file);
    return bytes;
}

// Whether an input's JPEG frame header, found by the library's own walk of
// the segments (jpeg/markers.h: the reading both JPEG decoders make of
// them), declares more than `limit` pixels: a frame of gigabytes only
// measures the machine, so such inputs are skipped. The walk sees the
// frame header even where the header reader behind declared_size gives
// up, as on tables it refuses after the frame.
inline bool declares_large_jpeg_frame(const uint8_t* data, size_t size, int64_t limit) {
    if (size > static_cast<size_t>(INT_MAX)) return true;
    const vantri::jpeg::Segments walk = vantri::jpeg::walk_segments(data, static_cast<int>(size));
    return walk.frame && static_cast<int64_t>(walk.width) * walk.height > limit;
}

// Whether a target that tries the instruction sets itself should try `isa`:
// each path, unless VANTRI_FORCE_ISA names one (make fuzz gives each path
// its share of the time, and the test suite replays once per path).
inline bool fuzz_isa(vantri::Isa isa) {
    vantri::Isa chosen = vantri::Isa::portable;
    return !vantri::testing::isa_from_environment(&chosen) || chosen == isa;
}

#endif
