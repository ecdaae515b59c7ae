// Thumbnails, the pictures a server makes all day: a whole call on a 64 x 64
// and a 256 x 256 JPEG, JPEG out, beside libjpeg-turbo doing the same decode
// and encode file to file in the same run. At these sizes the pixels cost
// little, and what a call does around them (its system calls, its heap, the
// set-up of the decoder and the writer) is most of the time: this is where
// that shows.
//
// The library's call is pixelate with block size 1, which leaves the pixels
// alone: decode plus encode. libjpeg-turbo reads as the library does (the
// whole file with one read into a buffer of its size), decodes to RGBA with
// tjDecompress2 and encodes with tjCompress2 at quality 92 and 4:4:4, with a
// new handle for each call, as a call of the library starts from nothing. It
// writes its file in one write over the old one in place (libjpeg_turbo),
// or, as the library does, through the library's Output: a new unnamed file
// named and renamed over the old one once complete (libjpeg_turbo_output).
// Every call replaces the file of the previous iteration, so on a disk the
// file system's work for the old file and the new one is much of the time,
// and wanders with the disk. The counter "syscalls" is the system calls of
// one call, counted by the kernel's raw_syscalls:sys_enter tracepoint where
// the process may open it (as root). This process's start-up has already
// raised glibc's threshold for mapping blocks, so the count leaves out the
// maps and heap moves that a call may make in a fresh process (the README
// gives both).
//
// The pictures are cut from the middle of the coffee photograph decoded at
// the smallest of libjpeg-turbo's scales that covers them (1/4 for 64, 3/4
// for 256) and written by tjCompress2 at quality 92, 4:4:4, once, before the
// first of these benchmarks.
#include <linux/perf_event.h>
#include <turbojpeg.h>
#include <vantri.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "output.h"

namespace {

// A JPEG of side x side pixels in the scratch directory, made from the coffee
// photograph once; empty if it cannot be made.
std::string thumbnail_file(int side) {
    const std::string path = vb::output_path("thumbnail_" + std::to_string(side) + ".jpg");
    const std::string photo = vb::read_file(std::string(VANTRI_BENCH_IMAGES) + "/coffee_600x400.jpg");
    auto* data = reinterpret_cast<const unsigned char*>(photo.data());
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    bool made = false;
    if (!photo.empty() && tjDecompressHeader3(decoder, data, photo.size(), &width, &height,
                                              &subsampling, &colourspace) == 0) {
        int scaled_width = 0, scaled_height = 0;
        for (int eighths = 1; eighths <= 8 && scaled_height < side; ++eighths) {
            const tjscalingfactor factor{eighths, 8};
            scaled_width = TJSCALED(width, factor);
            scaled_height = TJSCALED(height, factor);
        }
        if (scaled_width >= side && scaled_height >= side) {
            std::string rgb(static_cast<size_t>(scaled_width) * scaled_height * 3, '\0');
            auto* pixels = reinterpret_cast<unsigned char*>(&rgb[0]);
            if (tjDecompress2(decoder, data, photo.size(), pixels, scaled_width, 0, scaled_height,
                              TJPF_RGB, 0) == 0) {
                const size_t corner = (static_cast<size_t>(scaled_height - side) / 2 * scaled_width +
                                       static_cast<size_t>(scaled_width - side) / 2) * 3;
                tjhandle encoder = tjInitCompress();
                unsigned char* jpeg = nullptr;
                unsigned long size = 0;
                if (tjCompress2(encoder, pixels + corner, side, scaled_width * 3, side, TJPF_RGB,
                                &jpeg, &size, TJSAMP_444, 92, 0) == 0) {
                    FILE* file = fopen(path.c_str(), "wb");
                    made = file && fwrite(jpeg, 1, size, file) == size;
                    if (file && fclose(file) != 0) made = false;
                }
                tjFree(jpeg);
                tjDestroy(encoder);
            }
        }
    }
    tjDestroy(decoder);
    return made ? path : std::string();
}

const std::string& thumbnail(int side) {
    static const std::string small = thumbnail_file(64), large = thumbnail_file(256);
    return side == 64 ? small : large;
}

// The whole file at `path` in a malloc'd block of its size, read as the
// library reads it; null on failure.
unsigned char* read_whole(const char* path, size_t* size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    unsigned char* bytes = nullptr;
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        *size = static_cast<size_t>(info.st_size);
        bytes = static_cast<unsigned char*>(malloc(*size));
        if (bytes && read(fd, bytes, *size) != static_cast<ssize_t>(*size)) {
            free(bytes);
            bytes = nullptr;
        }
    }
    close(fd);
    return bytes;
}

bool write_whole(const char* path, const unsigned char* bytes, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = write(fd, bytes, size) == static_cast<ssize_t>(size);
    return close(fd) == 0 && written;
}

bool write_as_the_library(const char* path, const unsigned char* bytes, size_t size) {
    vantri::Output file;
    return file.open(path) && file.write(bytes, size) && file.commit();
}

// libjpeg-turbo's whole call: file in, RGBA in memory, file out.
bool turbo_call(const char* in, const char* out, bool through_output) {
    size_t length = 0;
    unsigned char* bytes = read_whole(in, &length);
    if (!bytes) return false;
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    unsigned char* pixels = nullptr;
    if (tjDecompressHeader3(decoder, bytes, length, &width, &height, &subsampling,
                            &colourspace) == 0) {
        pixels = static_cast<unsigned char*>(malloc(static_cast<size_t>(width) * height * 4));
        if (pixels &&
            tjDecompress2(decoder, bytes, length, pixels, width, 0, height, TJPF_RGBA, 0) != 0) {
            free(pixels);
            pixels = nullptr;
        }
    }
    tjDestroy(decoder);
    free(bytes);
    if (!pixels) return false;
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool ok = tjCompress2(encoder, pixels, width, 0, height, TJPF_RGBA, &jpeg, &size,
                                TJSAMP_444, 92, 0) == 0 &&
                    (through_output ? write_as_the_library(out, jpeg, size)
                                    : write_whole(out, jpeg, size));
    tjFree(jpeg);
    tjDestroy(encoder);
    free(pixels);
    return ok;
}

// The system calls this thread enters, counted by the kernel; none where the
// tracepoint cannot be opened.
class SystemCalls {
public:
    SystemCalls() {
        FILE* file = fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
        long id = -1;
        if (file) {
            if (fscanf(file, "%ld", &id) != 1) id = -1;
            fclose(file);
        }
        if (id < 0) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<uint64_t>(id);
        attr.disabled = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~SystemCalls() {
        if (fd_ >= 0) close(fd_);
    }
    void start() {
        if (fd_ >= 0) ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    // The count since start, less the ioctl that stops it; -1 if none.
    double stop() {
        uint64_t count = 0;
        if (fd_ < 0 || ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0) != 0 ||
            read(fd_, &count, sizeof count) != sizeof count)
            return -1;
        return static_cast<double>(count) - 1;
    }

private:
    int fd_ = -1;
};

enum class Caller { library, libjpeg_turbo, libjpeg_turbo_output };

const char* name_of(Caller caller) {
    switch (caller) {
        case Caller::library: return "library";
        case Caller::libjpeg_turbo: return "turbo";
        case Caller::libjpeg_turbo_output: return "turbo_output";
    }
    return "";
}

void BM_thumbnail(benchmark::State& state, Caller caller, int side) {
    const std::string& in = thumbnail(side);
    if (in.empty()) {
        state.SkipWithError("cannot make the thumbnail from the coffee photograph");
        return;
    }
    const std::string out =
        vb::output_path(std::string(name_of(caller)) + "_" + std::to_string(side) + ".jpg");
    SystemCalls calls;
    double seconds = 0;
    calls.start();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = caller == Caller::library
                            ? vantri_pixelate(in.c_str(), out.c_str(), 1) == 1
                            : turbo_call(in.c_str(), out.c_str(),
                                         caller == Caller::libjpeg_turbo_output);
        seconds += vb::seconds_since(start);
        if (!ok) {
            state.SkipWithError(caller == Caller::library ? vantri_last_error() : "libjpeg-turbo failed");
            break;
        }
    }
    const double counted = calls.stop();
    if (counted >= 0)
        state.counters["syscalls"] = benchmark::Counter(counted, benchmark::Counter::kAvgIterations);
    vb::report_ms_per_mp(state, seconds, static_cast<double>(side) * side);
}
BENCHMARK_CAPTURE(BM_thumbnail, library_64, Caller::library, 64)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_thumbnail, libjpeg_turbo_64, Caller::libjpeg_turbo, 64)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_thumbnail, libjpeg_turbo_output_64, Caller::libjpeg_turbo_output, 64)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_thumbnail, library_256, Caller::library, 256)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_thumbnail, libjpeg_turbo_256, Caller::libjpeg_turbo, 256)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_thumbnail, libjpeg_turbo_output_256, Caller::libjpeg_turbo_output, 256)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
