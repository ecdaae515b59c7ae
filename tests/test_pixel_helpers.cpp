// The shared pixel helpers, checked over their whole domain where it is small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "simd/cpu.h"
#include "filters/pixel.h"
#include "simd/simd.h"

namespace {

// The documented form, written out on its own.
int reference_luma(int r, int g, int b) {
    // Each product and sum goes through its own float, red plus green first and blue last. Float
    // addition is not associative, so another order could land on the other side of an integer.
    const float rr = static_cast<float>(r), gg = static_cast<float>(g), bb = static_cast<float>(b);
    const float p = 0.299f * rr;
    const float q = 0.587f * gg;
    const float s = p + q;
    const float t = 0.114f * bb;
    // The cast drops the fraction, so a sum just under a whole number loses a level: grey 37 gives
    // 36.
    return static_cast<int>(s + t);
}

// The lane form the filters' bodies use, truncated to integers, for N pixels.
template <int N>
VANTRI_INLINE void luma_lanes_store(const uint32_t* pixels, int32_t* out) {
    using L = vantri::Lanes<N>;
    using F = typename L::F;
    const typename L::U p = L::pixels(reinterpret_cast<const unsigned char*>(pixels));
    F luma;
    // Red sits in the low byte, green and blue above it. The mask after the 16-bit shift removes
    // the fourth byte, which would otherwise swamp blue.
    vantri::luma_lanes(__builtin_convertvector(p & 0xFF, F), __builtin_convertvector((p >> 8) & 0xFF, F),
                       __builtin_convertvector((p >> 16) & 0xFF, F), &luma);
    // Float to integer conversion truncates toward zero here, matching the scalar cast.
    const typename L::I truncated = __builtin_convertvector(luma, typename L::I);
    __builtin_memcpy(out, &truncated, sizeof truncated);
}

void luma4_store(const uint32_t* pixels, int32_t* out) { luma_lanes_store<4>(pixels, out); }
// Holds AVX2 code, so call it only after a CPU check.
VANTRI_TARGET_AVX2 void luma8_store(const uint32_t* pixels, int32_t* out) { luma_lanes_store<8>(pixels, out); }

TEST(PixelHelpers, GreysThatFallOneLevelLow) {
    const int low[] = {37, 61, 74, 93, 111, 122, 148, 186, 215, 222, 233, 244, 253};
    for (int v = 0; v < 256; ++v) {
        const bool is_low = std::find(std::begin(low), std::end(low), v) != std::end(low);
        EXPECT_EQ(vantri::luma_int(v, v, v), is_low ? v - 1 : v) << v;
    }
}

TEST(PixelHelpers, ClampHelpers) {
    EXPECT_EQ(vantri::clamp_byte(-1), 0);
    EXPECT_EQ(vantri::clamp_byte(256), 255);
    EXPECT_EQ(vantri::clamp_byte(17), 17);
    EXPECT_EQ(vantri::clamp_index(-3, 5), 0);
    // The second argument is a count, so index 5 of 5 falls back to 4, the last valid one.
    EXPECT_EQ(vantri::clamp_index(5, 5), 4);
    EXPECT_EQ(vantri::clamp_index(2, 5), 2);
    EXPECT_EQ(vantri::round_channel(254.49f), 254);
    // A half rounds up: 254.5 + 0.5 reaches 255, while 254.49 + 0.5 truncates to 254.
    EXPECT_EQ(vantri::round_channel(254.5f), 255);
    EXPECT_EQ(vantri::round_channel(-0.6f), 0);  // -0.1 truncates to 0
    EXPECT_EQ(vantri::round_channel(300.0f), 255);
}

// Every one of the 2^24 colours: scalar, 4-lane and 8-lane forms agree with
// the documented arithmetic, as do the lane forms the filters' bodies use.
TEST(PixelHelpers, LumaOverAllColours) {
    const bool avx2 = vantri::cpu_has_avx2();
    // The aligned loads and stores below need 16-byte boundaries, which the +4 halves also meet.
    alignas(32) uint32_t pixels[8];
    alignas(32) int32_t lanes[8];
    // Mismatches are counted and asserted once at the end, sparing an assertion for each of 16.7
    // million colours.
    long mismatches = 0;
    // 2^24 is a multiple of 8, so the last block ends exactly at 0xFFFFFF.
    for (uint32_t colour = 0; colour < (1u << 24); colour += 8) {
        for (int i = 0; i < 8; ++i) pixels[i] = colour + i;
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                        vantri::luma_int4(_mm_load_si128(reinterpret_cast<const __m128i*>(pixels))));
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4),
                        vantri::luma_int4(_mm_load_si128(reinterpret_cast<const __m128i*>(pixels + 4))));
        for (int i = 0; i < 8; ++i) {
            // Blue needs no mask because these colours leave the top byte zero.
            const int r = pixels[i] & 0xFF, g = (pixels[i] >> 8) & 0xFF, b = pixels[i] >> 16;
            const int expected = reference_luma(r, g, b);
            mismatches += vantri::luma_int(r, g, b) != expected;
            mismatches += lanes[i] != expected;
        }
        alignas(32) int32_t generic[8];
        luma4_store(pixels, generic);
        luma4_store(pixels + 4, generic + 4);
        // Comparing with lanes is enough, as those were just checked against the reference.
        for (int i = 0; i < 8; ++i) mismatches += generic[i] != lanes[i];
        if (avx2) {
            alignas(32) int32_t wide[8];
            luma8_store(pixels, wide);
            for (int i = 0; i < 8; ++i) mismatches += wide[i] != lanes[i];
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
