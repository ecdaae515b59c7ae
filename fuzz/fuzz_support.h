// What the fuzz targets share: a scratch directory, whole-file reads and
// writes, the test that keeps huge frames out, and which instruction sets a
// target tries.
#ifndef VANTRI_FUZZ_SUPPORT_H
#define VANTRI_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Whether any bytes of an input read as a JPEG frame header (SOF0-SOF15)
// declaring more than `limit` pixels. A stream whose header the header
// reader gives up on may still carry a frame header that a decoder acts on,
// and a frame of gigabytes only measures the machine; such inputs are
// skipped. Bytes that merely look like one skip too, which costs nothing.

inline bool declares_large_jpeg_frame(const uint8_t* data, size_t size, int64_t limit) {
    for (size_t i = 0; i + 8 < size; ++i) {
        const int marker = data[i + 1];
        if (data[i] != 0xFF || marker < 0xC0 || marker > 0xCF || marker == 0xC4 ||
            marker == 0xC8 || marker == 0xCC)
            continue;
        const int64_t height = data[i + 5] << 8 | data[i + 6];
        const int64_t width = data[i + 7] << 8 | data[i + 8];
        if (width * height > limit) return true;
    }
    return false;
}

// Whether a target that tries the instruction sets itself should try `isa`:
// each path, unless VANTRI_FORCE_ISA names one (make fuzz gives each path
// its share of the time, and the test suite replays once per path).
inline bool fuzz_isa(vantri::Isa isa) {
    vantri::Isa chosen = vantri::Isa::portable;
    return !vantri::testing::isa_from_environment(&chosen) || chosen == isa;
}

#endif
