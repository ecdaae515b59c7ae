// Fuzz target: every worker on pictures of any small size (1 x N, N x 1,
// smaller than every kernel) and any content, with parameters taken from the
// first bytes, without the codecs in the way. A worker must return 0 or 1;
// on failure it must have left its message and every pixel as it was, on
// success an empty error text and a buffer of the same size (which the
// sanitizers check when it is read back).
#include <vantri.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters/filter_list.h"
#include "filters/filters.h"

namespace {

constexpr size_t header_bytes = 12;

#define NAME(name, kind, parameter) #name,
const char* const names[] = {VANTRI_FILTERS(NAME)};
#undef NAME

[[noreturn]] void fail(const char* what, int filter) {
    fprintf(stderr, "fuzz_filters: %s: %s (message: '%s')\n", names[filter], what,
            vantri_last_error());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < header_bytes) return 0;
    static const float floats[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, FLT_MAX,
                                   1e-45f, 0.5f, 5.0f, 49.5f, 100.0f, -0.5f};
    static const int ints[] = {INT_MIN, -1, 0, 1, 2, 3, 5, 10, 11, 30, 31, INT_MAX};
    const int filter = data[0] % VANTRI_FILTER_COUNT;
    const int width = data[1] % 40 + 1;
    const int height = data[2] % 40 + 1;
    uint32_t raw;
    memcpy(&raw, data + 3, 4);
    float as_float;
    int as_int;
    if (data[7] & 1) {
        memcpy(&as_float, &raw, 4);
        as_int = static_cast<int>(raw);
    } else if (data[7] & 2) {
        as_float = floats[raw % (sizeof floats / sizeof floats[0])];
        as_int = ints[raw % (sizeof ints / sizeof ints[0])];
    } else {
        as_float = static_cast<float>(static_cast<int8_t>(data[3])) / 8.0f;
        as_int = static_cast<int8_t>(data[3]);
    }
    float weights[25];
    for (int i = 0; i < 25; ++i)
        weights[i] = static_cast<float>(static_cast<int8_t>(data[8 + i % 4])) / 8.0f;
    const int size_k = (data[7] & 4) ? 5 : (data[7] & 8) ? as_int : 3;

    const size_t bytes = static_cast<size_t>(width) * height * 4;
    const uint8_t* content = data + header_bytes;
    const size_t content_size = size - header_bytes;
    vantri::Image image{width, height, static_cast<unsigned char*>(malloc(bytes))};
    unsigned char* before = static_cast<unsigned char*>(malloc(bytes));
    if (!image.pixels || !before) abort();
    for (size_t i = 0; i < bytes; ++i) image.pixels[i] = content_size ? content[i % content_size] : 0;
    memcpy(before, image.pixels, bytes);
    unsigned char* const original = image.pixels;

    // Each worker's arguments come from its kind of parameter.
#define ARGUMENTS_NONE
#define ARGUMENTS_INT , as_int
#define ARGUMENTS_FLOAT , as_float
#define ARGUMENTS_WEIGHTS , (data[7] & 16) ? nullptr : weights, size_k
    int result = -1;
    int index = 0;
#define CALL(name, kind, parameter) \
    if (index++ == filter) result = vantri::apply_##name(&image ARGUMENTS_##kind);
    VANTRI_FILTERS(CALL)
#undef CALL

    if (image.width != width || image.height != height) fail("dimensions changed", filter);
    if (result == 1) {
        if (vantri_last_error()[0] != '\0') fail("success left a message", filter);
        // Reads every byte, so that a short buffer shows up.
        unsigned sum = 0;
        for (size_t i = 0; i < bytes; ++i) sum += image.pixels[i];
        volatile unsigned sink = sum;
        (void)sink;
    } else if (result == 0) {
        if (vantri_last_error()[0] == '\0') fail("failure without a message", filter);
        if (image.pixels != original || memcmp(before, image.pixels, bytes) != 0)
            fail("failure changed the pixels", filter);
    } else {
        fail("result neither 0 nor 1", filter);
    }
    free(image.pixels);
    free(before);
    return 0;
}
