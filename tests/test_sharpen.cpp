// Sharpen: the range of amount, the no-op at 0, the documented form of the
// arithmetic with its clamping, edges, alpha, and the fast paths equal to the
// plain version on both instruction sets.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "filters/filters.h"
#include "reference/sharpen.h"
#include "support.h"
#include "vantri.h"

namespace {

using vt::Picture;

const float inf = std::numeric_limits<float>::infinity();

int sharpen(const Picture& in, Picture* out, float amount) {
    return vt::run_filter(in, out, [&](vantri::Image* image) { return vantri::apply_sharpen(image, amount); });
}

Picture sharpened(const Picture& in, float amount) {
    Picture out;
    EXPECT_EQ(sharpen(in, &out, amount), 1) << amount;
    return out;
}

TEST(Sharpen, RejectsAmountsOutOfRangeBeforeAllocating) {
    struct Case {
        float amount;
        const char* shown;
    };
    const Case cases[] = {{-0.01f, "-0.01"},
                          {5.01f, "5.01"},
                          {-inf, "-inf"},
                          {inf, "inf"},
                          {std::numeric_limits<float>::quiet_NaN(), "nan"}};
    const Picture in = vt::random_picture(4, 3, 1);
    for (const Case& c : cases) {
        vantri::testing::fail_allocation(0);
        Picture out;
        EXPECT_EQ(sharpen(in, &out, c.amount), 0);
        EXPECT_EQ(vt::last_error(), std::string("sharpen: amount ") + c.shown + " out of range 0.0..5.0");
        EXPECT_EQ(out, in);
        EXPECT_EQ(vantri::testing::allocation_count(), 0) << c.shown;
    }
}

// 0 and -0 succeed at once, allocating nothing; both bounds are accepted.
TEST(Sharpen, ZeroIsANoOpAndBothBoundsAreAccepted) {
    const Picture in = vt::random_picture(6, 5, 2);
    for (float amount : {0.0f, -0.0f}) {
        vantri::testing::fail_allocation(0);
        EXPECT_EQ(sharpened(in, amount), in);
        EXPECT_EQ(vantri::testing::allocation_count(), 0);
        EXPECT_EQ(vt::last_error(), "");
    }
    EXPECT_EQ(sharpened(in, 5.0f), ref::sharpen(in, 5.0f));
}

TEST(Sharpen, ReportsAFailedAllocation) {
    const Picture in = vt::random_picture(5, 4, 3);
    EXPECT_TRUE(vt::refuses(in, 1, "sharpen: memory allocation failed", [](vantri::Image* image) {
        return vantri::apply_sharpen(image, 1.0f);
    }));
}

// t = C * m - N * q on a pixel with its four direct neighbours: rounding half
// up, and clamping at both ends.
TEST(Sharpen, WorkedValues) {
    struct Case {
        uint8_t centre, up, down, left, right;
        float amount;
        uint8_t expected;
    };
    const Case cases[] = {
        {100, 90, 90, 90, 91, 0.5f, 105},  // t = 104.875
        {100, 90, 90, 90, 91, 2.0f, 120},  // t = 119.5 rounds up
        {255, 0, 0, 0, 0, 1.0f, 255},      // t = 510, clamped
        {0, 255, 255, 255, 255, 1.0f, 0},  // t = -255, clamped
    };
    for (const Case& c : cases) {
        Picture in(3, 3, 7, 7, 7, 255);
        in.set(1, 1, c.centre, c.centre, c.centre, 255);
        in.set(1, 0, c.up, c.up, c.up, 255);
        in.set(1, 2, c.down, c.down, c.down, 255);
        in.set(0, 1, c.left, c.left, c.left, 255);
        in.set(2, 1, c.right, c.right, c.right, 255);
        const Picture out = sharpened(in, c.amount);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(out.at(1, 1)[ch], c.expected) << c.amount;
    }
}

// With amount 1 a lone white pixel on black stays white and darkens its four
// direct neighbours to 0 (t = -63.75); a lone black pixel on white stays
// black and lightens them to 255 (t = 318.75). Diagonal neighbours keep their
// value.
TEST(Sharpen, LonePixels) {
    for (bool white : {true, false}) {
        const uint8_t background = white ? 0 : 255;
        const uint8_t spot = white ? 255 : 0;
        Picture in(5, 5, background, background, background, 255);
        in.set(2, 2, spot, spot, spot, 255);
        const Picture out = sharpened(in, 1.0f);
        EXPECT_EQ(out.at(2, 2)[0], spot);
        for (auto p : {std::pair<int, int>{2, 1}, {2, 3}, {1, 2}, {3, 2}}) {
            EXPECT_EQ(out.at(p.first, p.second)[0], white ? 0 : 255) << p.first << "," << p.second;
        }
        for (auto p : {std::pair<int, int>{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
            EXPECT_EQ(out.at(p.first, p.second)[0], background) << p.first << "," << p.second;
        }
    }
}

// Outside the image the edge pixel repeats. At the top-left corner up and
// left are the pixel itself: N = 2C + down + right = 280, t = 200 - 70. In a
// one-pixel-wide or -high image the two missing neighbours are the pixel
// itself: the middle of 10, 100, 20 has N = 230, t = 142.5, rounded up; the
// ends fall to t = -12.5 and t = 0.
TEST(Sharpen, EdgesRepeatThePixel) {
    Picture corner(2, 2, 0, 0, 0, 255);
    corner.set(0, 0, 100, 100, 100, 255);
    corner.set(1, 0, 60, 60, 60, 255);
    corner.set(0, 1, 20, 20, 20, 255);
    EXPECT_EQ(sharpened(corner, 1.0f).at(0, 0)[0], 130);

    const uint8_t line[3] = {10, 100, 20};
    const uint8_t expected[3] = {0, 143, 0};
    for (bool wide : {false, true}) {
        Picture in(wide ? 3 : 1, wide ? 1 : 3);
        for (int i = 0; i < 3; ++i) in.set(wide ? i : 0, wide ? 0 : i, line[i], line[i], line[i], 255);
        const Picture out = sharpened(in, 1.0f);
        for (int i = 0; i < 3; ++i) EXPECT_EQ((wide ? out.at(i, 0) : out.at(0, i))[0], expected[i]) << i;
    }
}

TEST(Sharpen, UniformAndSinglePixelImagesAreUnchanged) {
    const Picture uniform(11, 7, 200, 37, 255, 90);
    const Picture single = vt::random_picture(1, 1, 4);
    for (float amount : {0.1f, 1.0f, 2.5f, 5.0f}) {
        EXPECT_EQ(sharpened(uniform, amount), uniform) << amount;
        EXPECT_EQ(sharpened(single, amount), single) << amount;
    }
}

TEST(Sharpen, CopiesAlphaWhereTheColourChanges) {
    const Picture in = vt::random_picture(19, 6, 5);
    const Picture out = sharpened(in, 3.0f);
    int changed = 0;
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 19; ++x) {
            EXPECT_EQ(out.at(x, y)[3], in.at(x, y)[3]);
            changed += out.at(x, y)[0] != in.at(x, y)[0];
        }
    }
    EXPECT_GT(changed, 0);
}

// The fast paths against the plain version: widths around the lane counts
// (the vector loop covers columns 1 to width - 2), random alpha, many amounts.
TEST(Sharpen, EqualsThePlainVersionOnEveryPath) {
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {7, 1},  {2, 2},  {3, 5},  {9, 4},
                                         {10, 3}, {11, 2}, {17, 13}, {33, 9}, {64, 3}, {100, 7}};
    const float amounts[] = {0.01f, 0.25f, 0.5f, 1.0f, 1.7f, 2.0f, 3.3f, 4.99f, 5.0f};
    uint32_t seed = 200;
    for (auto size : sizes) {
        const Picture in = vt::random_picture(size.first, size.second, seed++);
        for (float amount : amounts) {
            const Picture reference = ref::sharpen(in, amount);
            vt::for_each_isa([&](const char* isa) {
                EXPECT_EQ(sharpened(in, amount), reference)
                    << size.first << "x" << size.second << " amount " << amount << " " << isa;
            });
        }
    }
}

TEST(Sharpen, ThroughTheExportedFunction) {
    vt::TempDir dir;
    const Picture in = vt::random_picture(29, 11, 6);
    vt::write_png(dir.path("in.png"), in);
    ASSERT_EQ(vantri_sharpen(dir.path("in.png").c_str(), dir.path("out.png").c_str(), 1.5f), 1)
        << vt::last_error();
    Picture out;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &out));
    EXPECT_EQ(out, ref::sharpen(in, 1.5f));
    EXPECT_EQ(vt::last_error(), "");
}

}  // namespace
