// Fuzz target: arbitrary bytes through the whole call, file to file, with
// every filter. The first 16 bytes choose the filter, the output container
// and the parameters (raw bit patterns, small values and a table of extremes:
// NaN, infinities, zero, the int limits, null and odd kernel sizes); the rest
// is the input file. Every call must return 0 or 1 and keep its promises: a
// success empties the error text and leaves a decodable file of the input's
// size, a failure leaves one message under the filter's name, and a failure
// before the encoder leaves the output file as it was.
//
// Built with -fsanitize=fuzzer this is a libFuzzer target; linked with
// replay_main.cpp instead it replays files of inputs, so the regression
// corpus runs in the ordinary test suite.
#include <vantri.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "filters/filter_list.h"
#include "fuzz_support.h"
#include "internal.h"

namespace {

constexpr size_t header_bytes = 16;
// Larger pictures only make each run slower; huge declared sizes are the
// hostile-file tests' business.
constexpr int64_t max_pixels = 1 << 14;
const char marker[] = "untouched output";

[[noreturn]] void fail(const char* what, const char* filter) {
    fprintf(stderr, "fuzz_pipeline: %s: %s (message: '%s')\n", filter, what,
            vantri_last_error());
    abort();
}

struct Params {
    int as_int;
    float as_float;
};

Params read_params(const uint8_t* h) {
    static const float floats[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f,
                                   FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45f, 0.5f, 1.0f,
                                   5.0f, 5.0000005f, 49.5f, 100.0f, 100.00001f, -0.5f};
    static const int ints[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, 2, 3, 4, 5,
                               10, 11, 30, 31, INT_MAX - 1, INT_MAX};
    uint32_t raw;
    memcpy(&raw, h + 3, 4);
    Params p;
    switch (h[2] % 4) {
        case 0:  // raw bits
            p.as_int = static_cast<int>(raw);
            memcpy(&p.as_float, &raw, 4);
            break;
        case 1:  // small values
            p.as_int = static_cast<int8_t>(h[3]);
            p.as_float = static_cast<float>(static_cast<int8_t>(h[3])) / 4.0f;
            break;
        case 2:  // the extremes
            p.as_int = ints[h[3] % (sizeof ints / sizeof ints[0])];
            p.as_float = floats[h[3] % (sizeof floats / sizeof floats[0])];
            break;
        default:  // large whole values
            p.as_int = static_cast<int>(raw % 64);
            p.as_float = static_cast<float>(static_cast<int32_t>(raw));
            break;
    }
    return p;
}

int kernel_size(const uint8_t* h, int raw) {
    static const int sizes[] = {3, 5, 3, 5, 0, -1, 4, 7};
    const int pick = h[7] % 9;
    return pick == 8 ? raw : sizes[pick];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < header_bytes + 2 || size - header_bytes > INT_MAX) return 0;
    const uint8_t* h = data;
    const unsigned char* image = data + header_bytes;
    const int image_length = static_cast<int>(size - header_bytes);

    int declared_w = 0, declared_h = 0;
    const bool known = vantri::declared_size(image, image_length, &declared_w, &declared_h);
    if (known && static_cast<int64_t>(declared_w) * declared_h > max_pixels) return 0;
    if (declares_large_jpeg_frame(image, static_cast<size_t>(image_length), max_pixels)) return 0;

    static Scratch scratch;
    const std::string in = scratch.path("in");
    static const char* const extensions[] = {".png", ".jpg", ".bmp", ""};
    const std::string out = scratch.path(std::string("out") + extensions[h[1] % 4]);
    if (!write_file(in, image, static_cast<size_t>(image_length)) ||
        !write_file(out, marker, sizeof marker)) {
        return 0;
    }

    const Params p = read_params(h);
    float weights[25];
    for (int i = 0; i < 25; ++i)
        weights[i] = static_cast<float>(static_cast<int8_t>(h[8 + i % 8])) / 16.0f;
    if (h[7] & 0x40) weights[h[3] % 25] = p.as_float;
    const float* kernel = (h[7] & 0x80) ? nullptr : weights;

#define NAME(name, kind, parameter) #name,
    static const char* const names[] = {VANTRI_FILTERS(NAME)};
#undef NAME
    const int filter = h[0] % VANTRI_FILTER_COUNT;
    const char* name = names[filter];
    const char* i = in.c_str();
    const char* o = out.c_str();
    // Each call's arguments come from its kind of parameter.
#define ARGUMENTS_NONE
#define ARGUMENTS_INT , p.as_int
#define ARGUMENTS_FLOAT , p.as_float
#define ARGUMENTS_WEIGHTS , kernel, kernel_size(h, p.as_int)
    int result = -1;
    int index = 0;
#define CALL(name, kind, parameter) \
    if (index++ == filter) result = vantri_##name(i, o ARGUMENTS_##kind);
    VANTRI_FILTERS(CALL)
#undef CALL

    // The picture must depend on the file alone: decoded once into memory
    // filled with zeros and once into memory filled with 0xA5, it is the
    // same (or refused both times).
    {
        int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
        vantri::testing::fill_allocations(0x00);
        unsigned char* zeros = vantri::decode_rgba(image, image_length, &w0, &h0);
        vantri::testing::fill_allocations(0xA5);
        unsigned char* dirty = vantri::decode_rgba(image, image_length, &w1, &h1);
        vantri::testing::fill_allocations(-1);
        if (!zeros != !dirty) fail("decoding succeeds or fails with the heap's contents", name);
        if (zeros && (w0 != w1 || h0 != h1 ||
                      memcmp(zeros, dirty, static_cast<size_t>(w0) * h0 * 4) != 0))
            fail("decoded pixels depend on the heap's contents", name);
        free(zeros);
        free(dirty);
    }

    const char* message = vantri_last_error();
    if (result == 1) {
        if (message[0] != '\0') fail("success left a message", name);
        const std::string written = read_file(out);
        int w = 0, hh = 0;
        unsigned char* pixels = vantri::decode_rgba(
            reinterpret_cast<const unsigned char*>(written.data()),
            static_cast<int>(written.size()), &w, &hh);
        if (!pixels) fail("success left no decodable output", name);
        free(pixels);
        if (known && (w != declared_w || hh != declared_h))
            fail("output size differs from the input's", name);
    } else if (result == 0) {
        const size_t n = strlen(name);
        if (strncmp(message, name, n) != 0 || strncmp(message + n, ": ", 2) != 0 ||
            message[n + 2] == '\0') {
            fail("failure without a message under the filter's name", name);
        }
        if (!strstr(message, "cannot write output file") &&
            read_file(out) != std::string(marker, sizeof marker)) {
            fail("failure before the encoder changed the output file", name);
        }
    } else {
        fail("result neither 0 nor 1", name);
    }
    return 0;
}
