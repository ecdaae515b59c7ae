// Fuzz target: the fast JPEG decoder against the general decoder. Any bytes
// go to the fast path on each instruction set (the one VANTRI_FORCE_ISA
// names, if it names one); whenever it returns pixels,
// the general decoder (through decode_rgba with the fast path off) must
// succeed on the same bytes with the same size and exactly the same pixels.
// Where the fast path hands over, nothing is required of it but to have
// leaked nothing (which the sanitizers check). Pictures declared larger than
// 4 megapixels are skipped: both decoders would spend gigabytes and seconds
// on them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "simd/cpu.h"
#include "fuzz_support.h"
#include "jpeg/decoder.h"

namespace {

[[noreturn]] void fail(const char* what, const char* isa) {
    fprintf(stderr, "fuzz_decode_jpeg (%s): %s\n", isa, what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only a stream that starts as a JPEG can reach the fast path; other
    // formats' headers are no business of this target's.
    if (size < 2 || size > (1u << 20) || data[0] != 0xFF) return 0;
    const int length = static_cast<int>(size);
    int declared_width = 0, declared_height = 0;
    if (vantri::declared_size(data, length, &declared_width, &declared_height) &&
        static_cast<int64_t>(declared_width) * declared_height > (int64_t{1} << 22))
        return 0;
    if (declares_large_jpeg_frame(data, size, int64_t{1} << 22)) return 0;
    unsigned char* expected = nullptr;
    int expected_width = 0, expected_height = 0;
    bool general_done = false;
    const vantri::Isa paths[] = {vantri::Isa::portable, vantri::Isa::avx2};
    for (vantri::Isa isa : paths) {
        const char* name = isa == vantri::Isa::avx2 ? "avx2" : "portable";
        if (!fuzz_isa(isa) || !vantri::testing::force_isa(isa)) continue;
        int width = 0, height = 0;
        vantri::Handover why = vantri::Handover::taken;
        unsigned char* pixels = vantri::fast_decode_jpeg(data, length, &width, &height, &why);
        vantri::testing::clear_forced_isa();
        if (!pixels) continue;
        if (!general_done) {
            vantri::testing::disable_fast_jpeg(true);
            expected = vantri::decode_rgba(data, length, &expected_width, &expected_height);
            vantri::testing::disable_fast_jpeg(false);
            general_done = true;
        }
        if (!expected) fail("the fast path decoded a stream the general decoder refuses", name);
        if (width != expected_width || height != expected_height) fail("sizes differ", name);
        if (memcmp(pixels, expected, static_cast<size_t>(width) * height * 4) != 0)
            fail("pixels differ", name);
        free(pixels);
    }
    free(expected);
    return 0;
}
