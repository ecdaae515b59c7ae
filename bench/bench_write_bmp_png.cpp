// The BMP and PNG writers from decoded pixels in memory to a file (the
// Output opened, written and committed), each beside its peers in the same
// run: stb_image_write as the library used it before (PNG deflated by
// libdeflate level 1) and, for PNG, stb's writer with zlib's level 1. Run on
// the 12-megapixel photograph, the small photograph, the logo and a made-up
// 1920 x 1080 screenshot (first argument 0, 1, 2, 3), into a new file
// (second argument 0) or into /dev/null
// (1), which leaves out the file system's share. Besides wall-clock "ms/MP",
// "cpu_ms/MP" counts the thread's processor time, system calls included,
// and "bytes" is the file's size.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "codec.h"
#include "output.h"
#include "peer_stb_writer.h"

namespace {

using vantri::Container;

struct Picture {
    int width = 0;
    int height = 0;
    unsigned char* pixels = nullptr;  // owned, never freed (process lifetime)
};

// What a screenshot holds that a photograph does not: flat panels, a few
// colours, and lines of small dark glyphs on a light ground (text's sharp
// edges and repeats), opaque. Made from a fixed seed, so every run and every
// binary compresses the same pixels.
Picture screenshot() {
    Picture p;
    p.width = 1920;
    p.height = 1080;
    const size_t size = static_cast<size_t>(p.width) * p.height * 4;
    p.pixels = static_cast<unsigned char*>(malloc(size));
    if (!p.pixels) abort();
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    // 64 glyphs of 7 x 12 pixels, each a random pattern of strokes.
    uint16_t glyphs[64][12];
    for (auto& glyph : glyphs)
        for (uint16_t& line : glyph) line = static_cast<uint16_t>(next() & next() & 0x7F);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            unsigned char* px = p.pixels + (static_cast<size_t>(y) * p.width + x) * 4;
            unsigned char r = 246, g = 246, b = 248;  // the page
            if (y < 40) {
                r = 40, g = 44, b = 52;  // a title bar
            } else if (x < 260) {
                r = 225, g = 228, b = 232;  // a side panel
            } else if (y >= 1040) {
                r = 0, g = 122, b = 204;  // a status bar
            }
            // Text: lines 18 pixels apart, glyphs 8 pixels apart, in the
            // side panel and on the page, with gaps between words.
            const int line = (y - 48) / 18, row = (y - 48) % 18;
            if (y >= 48 && y < 1030 && row < 12 && x >= 12 && (x < 240 || x >= 280) &&
                x < 1880) {
                const int column = (x - 12) / 8, dx = (x - 12) % 8;
                const uint32_t word = static_cast<uint32_t>(line * 131 + column / 6 * 7);
                if (column % 6 != 5 && (word * 2654435761u >> 28) != 0 && dx < 7) {
                    const uint32_t which = (static_cast<uint32_t>(line) * 37 + column * 11) % 64;
                    if (glyphs[which][row] >> dx & 1) r = 30, g = 30, b = 30;
                }
            }
            px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
        }
    }
    return p;
}

const Picture& picture(int index) {
    static Picture pictures[4];
    if (index == 3) {
        if (!pictures[3].pixels) pictures[3] = screenshot();
        return pictures[3];
    }
    static const char* const names[] = {"sunset_4272x2848_q90.jpg", "coffee_600x400.jpg",
                                        "logo_alpha_500x500.png"};
    Picture& p = pictures[index];
    if (!p.pixels) {
        const std::string path = std::string(VANTRI_BENCH_IMAGES) + "/" + names[index];
        FILE* file = fopen(path.c_str(), "rb");
        if (!file) abort();
        std::vector<unsigned char> bytes;
        unsigned char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        fclose(file);
        p.pixels = vantri::decode_rgba(bytes.data(), static_cast<int>(bytes.size()), &p.width,
                                       &p.height);
        if (!p.pixels) abort();
    }
    return p;
}

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum class Writer { ours, stb, stb_zlib };

bool write(Container container, Writer writer, const char* path, const Picture& p) {
    if (writer == Writer::ours) return vantri::write_image(container, path, p.width, p.height, p.pixels);
    vantri::Output out;
    if (!out.open(path)) return false;
    const bool ok = container == Container::bmp
                        ? peer::stb_bmp(&out, p.width, p.height, p.pixels)
                        : peer::stb_png(&out, p.width, p.height, p.pixels,
                                        writer == Writer::stb ? peer::Deflate::libdeflate_1
                                                              : peer::Deflate::zlib_1);
    return ok && out.commit();
}

void BM_write(benchmark::State& state, Container container, Writer writer) {
    const Picture& p = picture(static_cast<int>(state.range(0)));
    const bool to_file = state.range(1) == 0;
    const std::string path = to_file ? vb::output_path(container == Container::bmp ? "write.bmp" : "write.png")
                                     : std::string("/dev/null");
    if (!write(container, writer, path.c_str(), p)) state.SkipWithError("writer failed");
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_seconds();
        if (!write(container, writer, path.c_str(), p)) state.SkipWithError("writer failed");
        cpu += thread_seconds() - cpu_start;
        seconds += vb::seconds_since(start);
    }
    const double pixels = static_cast<double>(p.width) * p.height;
    vb::report_ms_per_mp(state, seconds, pixels);
    state.counters["cpu_ms/MP"] =
        benchmark::Counter(cpu * 1e3 / (pixels / 1e6), benchmark::Counter::kAvgIterations);
    FILE* file = to_file ? fopen(path.c_str(), "rb") : nullptr;
    if (file) {
        fseek(file, 0, SEEK_END);
        state.counters["bytes"] = static_cast<double>(ftell(file));
        fclose(file);
    }
}

#define VANTRI_WRITER_BENCH(name, container, writer)                                 \
    BENCHMARK_CAPTURE(BM_write, name, container, writer)                             \
        ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()

VANTRI_WRITER_BENCH(bmp_ours, Container::bmp, Writer::ours);
VANTRI_WRITER_BENCH(bmp_stb, Container::bmp, Writer::stb);
VANTRI_WRITER_BENCH(png_ours, Container::png, Writer::ours);
VANTRI_WRITER_BENCH(png_stb_libdeflate1, Container::png, Writer::stb);
VANTRI_WRITER_BENCH(png_stb_zlib1, Container::png, Writer::stb_zlib);

}  // namespace
