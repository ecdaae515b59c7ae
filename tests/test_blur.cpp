// Gaussian blur: the reach of the kernel, rounding after both passes, edge
// repetition, alpha, every failure, and the fast paths equal to the plain
// version on both instruction sets.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "filters/filters.h"
#include "reference/blur.h"
#include "support.h"
#include "vantri.h"

namespace {

using vt::Picture;

const float inf = std::numeric_limits<float>::infinity();
const float nan_value = std::numeric_limits<float>::quiet_NaN();

int blur(const Picture& in, Picture* out, float radius) {
    return vt::run_filter(in, out, [&](vantri::Image* image) { return vantri::apply_blur(image, radius); });
}

Picture blurred(const Picture& in, float radius) {
    Picture out;
    EXPECT_EQ(blur(in, &out, radius), 1) << radius;
    return out;
}

TEST(Blur, RejectsRadiiThatAreNotPositive) {
    struct Case {
        float radius;
        const char* shown;
    };
    const Case cases[] = {{0.0f, "0"}, {-0.0f, "-0"}, {-2.0f, "-2"}, {-inf, "-inf"}, {nan_value, "nan"}};
    const Picture in = vt::random_picture(4, 3, 1);
    for (const Case& c : cases) {
        vantri::testing::fail_allocation(0);
        Picture out;
        EXPECT_EQ(blur(in, &out, c.radius), 0);
        EXPECT_EQ(vt::last_error(), std::string("blur: radius must be positive, got ") + c.shown);
        EXPECT_EQ(out, in);
        EXPECT_EQ(vantri::testing::allocation_count(), 0) << c.shown;
    }
}

TEST(Blur, RejectsAnEmptyImage) {
    for (auto size : {std::pair<int, int>{0, 0}, {0, 3}, {3, 0}}) {
        vantri::Image image{size.first, size.second, nullptr};
        EXPECT_EQ(vantri::apply_blur(&image, 1.0f), 0);
        EXPECT_EQ(vt::last_error(), "blur: empty image");
        EXPECT_EQ(image.pixels, nullptr);
    }
}

// The weights, the horizontal pass and the output buffer are allocated in
// that order, and there is no fourth allocation that could fail unreported.
// The result is written over the input. A picture one strip wide needs
// nothing more than the weights and the horizontal sums; wider ones keep a
// carry of the columns left of each strip, and the widest kernels, whose
// strips are narrower than their reach, a new picture: either is the third
// allocation. A failure leaves the picture as it was.
TEST(Blur, ReportsEachAllocationThatFails) {
    struct Case {
        float radius;
        int width, height;
        long nth;
        const char* message;
    };
    // 9x5: one strip. 4400x5 at radius 3: two strips of 4320 columns. 97x240
    // at radius 50: strips of 96 columns, narrower than the reach of 100.
    const Case cases[] = {{2.0f, 9, 5, 1, "blur: memory allocation failed for weights"},
                          {2.0f, 9, 5, 2, "blur: memory allocation failed for horizontal pass"},
                          {2.0f, 9, 5, 3, ""},
                          {3.0f, 4400, 5, 1, "blur: memory allocation failed for weights"},
                          {3.0f, 4400, 5, 2, "blur: memory allocation failed for horizontal pass"},
                          {3.0f, 4400, 5, 3, "blur: memory allocation failed for vertical pass"},
                          {3.0f, 4400, 5, 4, ""},
                          {50.0f, 97, 240, 3, "blur: memory allocation failed for vertical pass"},
                          {50.0f, 97, 240, 4, ""}};
    for (const Case& c : cases) {
        const Picture in = vt::random_picture(c.width, c.height, 2);
        vantri::testing::fail_allocation(c.nth);
        Picture out;
        const int result = blur(in, &out, c.radius);
        vantri::testing::fail_allocation(0);
        EXPECT_EQ(result, c.message[0] == '\0' ? 1 : 0) << c.radius << " " << c.nth;
        EXPECT_EQ(vt::last_error(), c.message);
        if (result == 0) {
            EXPECT_EQ(out, in);
        } else {
            EXPECT_EQ(out, ref::blur(in, c.radius));
        }
    }
}

// Each radius gives its half-width: the library equals the plain version with
// that h, on a fixture where h - 1 and h + 1 give other pictures (except
// h + 1 for 0.51, whose extra taps weigh 3e-8, too little for a byte to
// show). Radii beyond the range of int and +inf must still give 100.
TEST(Blur, HalfWidthOfTheKernel) {
    struct Case {
        float radius;
        int h;
        bool next_tap_shows;
    };
    const Case cases[] = {{0.5f, 1, true},      {0.51f, 2, false},   {1.0f, 2, true},     {1.5f, 3, true},
                          {3.3f, 7, true},      {10.0f, 20, true},   {49.5f, 99, true},   {49.9f, 100, true},
                          {50.0f, 100, true},   {1000.0f, 100, true}, {3e9f, 100, true},  {FLT_MAX, 100, true},
                          {inf, 100, true}};
    const Picture in = vt::random_picture(23, 17, 3);
    for (const Case& c : cases) {
        EXPECT_EQ(ref::blur_half_width(c.radius), c.h) << c.radius;
        const Picture out = blurred(in, c.radius);
        EXPECT_EQ(out, ref::blur(in, c.radius, c.h)) << c.radius;
        EXPECT_FALSE(out == ref::blur(in, c.radius, c.h - 1)) << c.radius;
        if (c.next_tap_shows) {
            EXPECT_FALSE(out == ref::blur(in, c.radius, c.h + 1)) << c.radius;
        }
    }
    EXPECT_EQ(ref::blur_half_width(0.1f), 1);
}

// Radii whose outer weights vanish, down to those where 2 radius^2
// underflows to 0 (which must not turn the centre weight into 0 / 0).
TEST(Blur, TinyRadiiLeaveTheImageUnchanged) {
    const Picture in = vt::random_picture(7, 6, 4);
    for (float radius : {0.1f, 1e-20f, 1e-23f, 1e-30f, FLT_TRUE_MIN}) {
        EXPECT_EQ(blurred(in, radius), in) << radius;
    }
}

TEST(Blur, UniformAndSinglePixelImagesAreUnchanged) {
    const Picture uniform(13, 9, 200, 37, 255, 90);
    const Picture single = vt::random_picture(1, 1, 5);
    for (float radius : {0.3f, 1.0f, 2.5f, 10.0f, 60.0f, inf}) {
        EXPECT_EQ(blurred(uniform, radius), uniform) << radius;
        EXPECT_EQ(blurred(single, radius), single) << radius;
    }
}

// A lone white pixel in a one-pixel-wide and in a one-pixel-high image
// spreads along the image only. With radius 1 the weights are
// e^(-i*i/2) / 2.4837: 255 times them rounds to 103, 62 and 14.
TEST(Blur, OnePixelWideOrHighBlursAlongTheImageOnly) {
    const uint8_t profile[11] = {0, 0, 0, 14, 62, 103, 62, 14, 0, 0, 0};
    for (bool wide : {false, true}) {
        Picture in(wide ? 11 : 1, wide ? 1 : 11, 0, 0, 0, 255);
        in.set(wide ? 5 : 0, wide ? 0 : 5, 255, 255, 255, 255);
        const Picture out = blurred(in, 1.0f);
        for (int i = 0; i < 11; ++i) {
            const uint8_t* p = wide ? out.at(i, 0) : out.at(0, i);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], profile[i]) << (wide ? "row " : "column ") << i;
            EXPECT_EQ(p[3], 255);
        }
    }
}

// With +inf every weight is 1/201. In a row of two pixels the kernel reaches
// 100 pixels past either edge: pixel 0 sees itself 101 times and its
// neighbour 100 times, pixel 1 the other way round.
TEST(Blur, EdgePixelsRepeatWithTheirOwnWeights) {
    Picture in(2, 1);
    in.set(0, 0, 0, 255, 0, 255);
    in.set(1, 0, 255, 0, 0, 255);
    const Picture out = blurred(in, inf);
    EXPECT_EQ(out.at(0, 0)[0], 127);  // 255 * 100 / 201 = 126.9
    EXPECT_EQ(out.at(1, 0)[0], 128);  // 255 * 101 / 201 = 128.1
    EXPECT_EQ(out.at(0, 0)[1], 128);
    EXPECT_EQ(out.at(1, 0)[1], 127);

    // A lone white pixel at the left edge reaches exactly 100 columns.
    Picture row(103, 1, 0, 0, 0, 255);
    row.set(0, 0, 255, 255, 255, 255);
    const Picture spread = blurred(row, inf);
    EXPECT_EQ(spread.at(100, 0)[0], 1);  // 255 / 201 = 1.27
    EXPECT_EQ(spread.at(101, 0)[0], 0);
}

// Alpha is never blurred, and colour is blurred without regard to it: a
// transparent white pixel lightens its opaque black neighbours.
TEST(Blur, EachPixelKeepsItsOwnAlpha) {
    Picture in(5, 5, 0, 0, 0, 255);
    in.set(2, 2, 255, 255, 255, 0);
    in.set(0, 0, 0, 0, 0, 17);
    const Picture out = blurred(in, 1.5f);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(out.at(x, y)[3], in.at(x, y)[3]) << x << "," << y;
    }
    EXPECT_GT(out.at(1, 2)[0], 0);
    EXPECT_LT(out.at(2, 2)[0], 255);
}

// Random pictures of each size, blurred with each radius on every path,
// against the plain version.
template <size_t S, size_t R>
void expect_plain_results(const std::pair<int, int> (&sizes)[S], const float (&radii)[R], uint32_t seed) {
    for (auto size : sizes) {
        const Picture in = vt::random_picture(size.first, size.second, seed++);
        for (float radius : radii) {
            const Picture reference = ref::blur(in, radius);
            vt::for_each_isa([&](const char* isa) {
                EXPECT_EQ(blurred(in, radius), reference)
                    << size.first << "x" << size.second << " radius " << radius << " " << isa;
            });
        }
    }
}

// The fast paths against the plain version: sizes around the lane widths,
// the band height and the kernel, random alpha, many radii.
TEST(Blur, EqualsThePlainVersionOnEveryPath) {
    const std::pair<int, int> sizes[] = {{1, 1},  {1, 9},  {9, 1},   {2, 3},  {7, 5},   {8, 8},   {16, 2},
                                         {17, 3}, {33, 9}, {37, 23}, {70, 3}, {13, 300}, {5, 70}};
    const float radii[] = {0.3f, 0.5f, 0.51f, 0.8f, 1.0f, 1.7f, 2.5f, 3.3f, 7.0f, 10.0f, 25.0f, 40.0f, 49.5f, 50.0f, inf};
    expect_plain_results(sizes, radii, 100);
}

// Wide kernels on images tall enough that the columns are split into
// several strips, the last one a single column or a partial block; radii on
// either side of the half-width where the horizontal pass changes method.
TEST(Blur, WideKernelsAcrossBands) {
    const std::pair<int, int> sizes[] = {{97, 240}, {193, 250}, {121, 236}};
    const float radii[] = {15.5f, 16.0f, 40.0f, 50.0f};
    expect_plain_results(sizes, radii, 200);
}

// Small kernels have passes of their own, one per number of taps, with
// several output rows summed together: every half-width they cover and the
// first beyond, on widths around the lane and block widths and every height
// from one row to a few more than the kernel, so that each group of rows
// meets the top and bottom edges at each offset.
TEST(Blur, SmallKernelsAtEveryHeightNearTheirReach) {
    uint32_t seed = 300;
    for (int h = 1; h <= 9; ++h) {
        const float radius = 0.5f * static_cast<float>(h);
        for (int width : {1, 7, 8, 9, 16, 31, 33, 95, 97}) {
            for (int height = 1; height <= 2 * h + 3; ++height) {
                const Picture in = vt::random_picture(width, height, seed++);
                const Picture reference = ref::blur(in, radius, h);
                vt::for_each_isa([&](const char* isa) {
                    EXPECT_EQ(blurred(in, radius), reference) << width << "x" << height << " h " << h << " " << isa;
                });
            }
        }
    }
}

// Small kernels sweep the image in whole rows, up to a width beyond which
// they too are worked in strips; a half-width just beyond the sweep's.
TEST(Blur, SmallKernelsOnVeryWideImages) {
    const std::pair<int, int> sizes[] = {{5000, 3}, {7300, 10}, {3650, 1}, {65537, 3}};
    const float radii[] = {0.5f, 1.0f, 2.0f, 2.5f};
    expect_plain_results(sizes, radii, 400);
}

// Kernels between the small and the wide ones over several strips, each strip
// reading the columns left of it from the carry: strip edges at every
// offset from the kernel's reach.
TEST(Blur, MiddleKernelsAcrossBands) {
    const std::pair<int, int> sizes[] = {{481, 40}, {1000, 37}, {1447, 7}};
    const float radii[] = {2.6f, 3.0f, 6.0f, 10.0f};
    expect_plain_results(sizes, radii, 500);
}

TEST(Blur, ThroughTheExportedFunction) {
    vt::TempDir dir;
    const Picture in = vt::random_picture(31, 12, 6);
    vt::write_png(dir.path("in.png"), in);
    ASSERT_EQ(vantri_blur(dir.path("in.png").c_str(), dir.path("out.png").c_str(), 2.0f), 1) << vt::last_error();
    Picture out;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &out));
    EXPECT_EQ(out, ref::blur(in, 2.0f));
    EXPECT_EQ(vt::last_error(), "");
}

}  // namespace
