// Differential fuzz target: arbitrary bytes to the fast PNG and BMP decoders,
// on each instruction set, and to stb_image (the library's decode with the
// fast decoders off). Whenever a fast decoder returns pixels, stb must
// succeed on the same bytes with the same width, height and pixels, and
// both instruction sets must agree. A fast decoder that hands over proves
// nothing either way: stb then decides.
//
// Built with -fsanitize=fuzzer this is a libFuzzer target; linked with
// replay_main.cpp instead it replays files of inputs, so the regression
// corpus runs in the ordinary test suite.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bmp/decoder.h"
#include "codec.h"
#include "simd/cpu.h"
#include "png/decoder.h"

namespace {

// Larger pictures only make each run slower.
constexpr int64_t max_pixels = 1 << 20;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_decode_png_bmp: %s\n", what);
    abort();
}

unsigned char* fast(const uint8_t* data, int size, int* w, int* h) {
    vantri::Handover why = vantri::Handover::taken;
    unsigned char* p = vantri::fast_png(data, size, w, h, &why);
    if (!p && why != vantri::Handover::out_of_memory) p = vantri::fast_bmp(data, size, w, h, &why);
    if (why == vantri::Handover::out_of_memory) fail("out of memory on a small picture");
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) return 0;
    const int length = static_cast<int>(size);
    // Other formats only reach stb's readers for them, which are not this
    // target's business.
    const bool png = size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    const bool bmp = size >= 2 && data[0] == 'B' && data[1] == 'M';
    if (!png && !bmp) return 0;
    int w = 0, h = 0;
    if (vantri::declared_size(data, length, &w, &h) && static_cast<int64_t>(w) * h > max_pixels)
        return 0;

    vantri::testing::force_isa(vantri::Isa::portable);
    int fw = 0, fh = 0;
    unsigned char* portable = fast(data, length, &fw, &fh);
    unsigned char* avx2 = nullptr;
    int aw = 0, ah = 0;
    const bool has_avx2 = vantri::testing::force_isa(vantri::Isa::avx2);
    if (has_avx2) avx2 = fast(data, length, &aw, &ah);
    vantri::testing::clear_forced_isa();
    if (has_avx2 && (portable != nullptr) != (avx2 != nullptr)) fail("the instruction sets disagree on handing over");

    if (portable) {
        const size_t bytes = static_cast<size_t>(fw) * fh * 4;
        if (avx2 && (aw != fw || ah != fh || memcmp(portable, avx2, bytes) != 0))
            fail("the instruction sets give different pixels");
        vantri::testing::enable_fast_png_bmp(false);
        int sw = 0, sh = 0;
        unsigned char* reference = vantri::decode_rgba(data, length, &sw, &sh);
        vantri::testing::enable_fast_png_bmp(true);
        if (!reference) fail("the fast decoder succeeded where stb fails");
        if (sw != fw || sh != fh) fail("the sizes differ from stb's");
        if (memcmp(reference, portable, bytes) != 0) fail("the pixels differ from stb's");
        free(reference);
    }
    free(portable);
    free(avx2);
    return 0;
}
