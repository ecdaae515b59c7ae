// Vignette: strength rules, the worked geometry, refusals, and the vector
// rows against the plain reference on both instruction sets.
#include <gtest/gtest.h>

#include <vantri.h>

#include <cmath>
#include <limits>

#include "filters/filters.h"
#include "reference/vignette.h"
#include "support.h"

namespace {

using vt::Picture;

// Returns the filter's own result, 1 for success and 0 for refusal. The tests also read `out`
// after a refusal, so it must hold the picture then too.
int vignette(const Picture& in, Picture* out, float strength) {
    return vt::run_filter(in, out, [&](vantri::Image* image) {
        return vantri::apply_vignette(image, strength);
    });
}

// Compares colour only; tests that care about alpha check it themselves. EXPECT rather than ASSERT
// lets one bad pixel report all three channels.
void expect_rgb(const Picture& p, int x, int y, int r, int g, int b, const char* what) {
    const uint8_t* px = p.at(x, y);
    EXPECT_EQ(px[0], r) << what << " at " << x << "," << y;
    EXPECT_EQ(px[1], g) << what << " at " << x << "," << y;
    EXPECT_EQ(px[2], b) << what << " at " << x << "," << y;
}

TEST(Vignette, RefusesNegativeAndNanStrengthWithoutTouchingPixels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // There is no tolerance below zero: -1e-30 is refused like -0.5. Both signs of NaN must be
    // shown as plain "nan".
    const struct {
        float strength;
        const char* shown;
    } cases[] = {{-0.5f, "-0.5"}, {-1e-30f, "-1e-30"}, {-INFINITY, "-inf"},
                 {nan, "nan"}, {-nan, "nan"}};
    const Picture in = vt::random_picture(5, 4, 1);
    for (const auto& c : cases) {
        Picture out;
        EXPECT_EQ(vignette(in, &out, c.strength), 0) << c.shown;
        EXPECT_EQ(vt::last_error(), std::string("vignette: strength must be non-negative, got ") + c.shown);
        EXPECT_EQ(out, in) << c.shown;
    }
}

TEST(Vignette, ZeroStrengthsLeaveThePictureAndAllocateNothing) {
    const Picture in = vt::random_picture(6, 5, 2);
    // -0.0f compares equal to zero, so it must pass the check for negative strengths.
    for (float s : {0.0f, -0.0f, 0.0f / 100.0f}) {
        Picture out;
        // The first allocation would fail from here on, so a result of 1 shows that the filter
        // made none. The hook is disarmed before the comparisons.
        vantri::testing::fail_allocation(1);
        EXPECT_EQ(vignette(in, &out, s), 1);
        vantri::testing::fail_allocation(0);
        EXPECT_EQ(out, in);
        EXPECT_EQ(vt::last_error(), "");
    }
}

// The 3 x 3 picture of (255, 201, 100): corners at relative distance 1, the
// edge middles at 1/sqrt(2), the centre at 0. Strengths above 1 are
// percentages, above 100 full.
TEST(Vignette, WorkedThreeByThree) {
    // The values fit a factor of 1 - s * d * d, with s the strength as a fraction and d the
    // relative distance, rounded to nearest. At 0.5 a corner gives 255 * 0.5 = 127.5, so 128, and
    // an edge 255 * 0.75 = 191.25, so 191. 2.0 means 2 percent and must equal 0.02: 255 * 0.98 =
    // 249.9, so 250.
    const struct {
        float strength;
        int corner[3], edge[3];
    } cases[] = {
        {1.0f, {0, 0, 0}, {128, 101, 50}},     {100.0f, {0, 0, 0}, {128, 101, 50}},
        {250.0f, {0, 0, 0}, {128, 101, 50}},   {0.5f, {128, 101, 50}, {191, 151, 75}},
        {50.0f, {128, 101, 50}, {191, 151, 75}}, {2.0f, {250, 197, 98}, {252, 199, 99}},
        {0.02f, {250, 197, 98}, {252, 199, 99}},
    };
    const Picture in(3, 3, 255, 201, 100, 77);
    for (const auto& c : cases) {
        Picture out;
        ASSERT_EQ(vignette(in, &out, c.strength), 1);
        EXPECT_EQ(vt::last_error(), "");
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 3; ++x) {
                // A corner has neither coordinate in the middle and the centre has both; the four
                // pixels left are the edge middles.
                const bool corner = x != 1 && y != 1, centre = x == 1 && y == 1;
                const int* want = corner ? c.corner : c.edge;
                if (centre) {
                    expect_rgb(out, x, y, 255, 201, 100, "centre");
                } else {
                    expect_rgb(out, x, y, want[0], want[1], want[2], corner ? "corner" : "edge");
                }
                EXPECT_EQ(out.at(x, y)[3], 77);
            }
        }
    }
}

// Even sizes put the centre between pixels: in 4 x 4, (1, 1) lies at 1/3 of
// the corner distance and (1, 0) at sqrt(5)/3.
TEST(Vignette, EvenSizesCentreBetweenPixels) {
    Picture out;
    ASSERT_EQ(vignette(Picture(4, 4, 255, 255, 255), &out, 1.0f), 1);
    // Squared distance 0.5 of 4.5 is 1/9, so 255 * 8/9 = 226.67 gives 227.
    for (auto xy : {std::pair<int, int>{1, 1}, {2, 1}, {1, 2}, {2, 2}}) {
        expect_rgb(out, xy.first, xy.second, 227, 227, 227, "inner");
    }
    // One pixel from each side, all at squared distance 2.5 of 4.5, or 5/9: 255 * 4/9 = 113.33
    // gives 113.
    for (auto xy : {std::pair<int, int>{1, 0}, {0, 1}, {3, 2}, {2, 3}}) {
        expect_rgb(out, xy.first, xy.second, 113, 113, 113, "edge");
    }
    expect_rgb(out, 0, 0, 0, 0, 0, "corner");
    expect_rgb(out, 3, 3, 0, 0, 0, "corner");
}

TEST(Vignette, OneByOneAndOddCentresStayAtEveryStrength) {
    // In a single pixel the corner is the centre, so the largest distance is 0 and must not lead
    // to a division that spoils the pixel.
    const Picture one = vt::random_picture(1, 1, 3);
    const Picture odd = vt::random_picture(7, 5, 4);
    for (float s : {1e-6f, 0.3f, 1.0f, 1.5f, 60.0f, 100.0f, 1e9f, INFINITY}) {
        Picture out;
        ASSERT_EQ(vignette(one, &out, s), 1) << s;
        EXPECT_EQ(out, one) << s;
        ASSERT_EQ(vignette(odd, &out, s), 1) << s;
        // (3, 2) is the exact centre of 7 x 5, at distance 0; all four bytes are compared, alpha
        // included.
        EXPECT_EQ(memcmp(out.at(3, 2), odd.at(3, 2), 4), 0) << s;
    }
}

TEST(Vignette, KeepsAlphaWhereTheColourDarkens) {
    const Picture in = vt::random_picture(9, 6, 5);
    Picture out;
    ASSERT_EQ(vignette(in, &out, 1.0f), 1);
    for (size_t i = 3; i < in.rgba.size(); i += 4) EXPECT_EQ(out.rgba[i], in.rgba[i]) << i;
    // At full strength a corner goes to 0 whatever its colour, which shows that the filter ran and
    // alpha was not kept merely by doing nothing.
    EXPECT_EQ(out.at(0, 0)[0], 0);
}

// The 4- and 8-lane rows against one pixel at a time, on widths around the
// lane counts and on both instruction sets.
TEST(Vignette, MatchesTheReferenceOnEveryPath) {
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 7},  {4, 4},
                                         {7, 3}, {8, 5}, {9, 9}, {17, 4}, {31, 6}, {64, 3}};
    // The values straddle both changes of meaning: 1.0 is full strength while 1.01 is about one
    // percent, and 101 is held to the same full strength as 100.
    const float strengths[] = {1e-4f, 0.1f, 0.5f, 0.999f, 1.0f, 1.01f, 37.5f, 100.0f, 101.0f};
    vt::for_each_isa([&](const char* isa) {
        // Restarting the seed for each instruction set gives both the same pictures.
        uint32_t seed = 100;
        for (auto size : sizes) {
            const Picture in = vt::random_picture(size.first, size.second, ++seed);
            for (float s : strengths) {
                Picture out;
                ASSERT_EQ(vignette(in, &out, s), 1);
                // The reference works in place on its own image, whose pixels this test must free.
                // The ASSERT comes before this allocation and the comparison is an EXPECT, so a
                // mismatch still reaches the free.
                vantri::Image expected = vt::to_image(in);
                ref::vignette(&expected, s);
                EXPECT_EQ(out, vt::from_image(expected))
                    << size.first << "x" << size.second << " strength " << s
                    << " " << isa;
                free(expected.pixels);
            }
        }
    });
}

TEST(Vignette, PublicCallWritesTheFilteredFile) {
    vt::TempDir dir;
    const Picture in = vt::random_picture(23, 14, 6);
    vt::write_png(dir.path("in.png"), in);
    ASSERT_EQ(vantri_vignette(dir.path("in.png").c_str(), dir.path("out.png").c_str(), 0.7f), 1);
    Picture back, expected;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
    // The expected picture comes from the filter called directly, so this checks the path through
    // the files; PNG is lossless, so equality can be exact.
    ASSERT_EQ(vignette(in, &expected, 0.7f), 1);
    EXPECT_EQ(back, expected);
}

}  // namespace
