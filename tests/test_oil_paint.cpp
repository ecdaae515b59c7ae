// Oil paint: refusals, the disc's shape and size seen through the means,
// the cap, the tie rule, truncating means, every class boundary, and the
// sliding histogram against the plain reference on both instruction sets.
#include <gtest/gtest.h>

#include <vantri.h>

#include <climits>
#include <initializer_list>

#include "filters/filters.h"
#include "filters/pixel.h"
#include "reference/oil_paint.h"
#include "support.h"

namespace {

using vt::Picture;

int oil_paint(const Picture& in, Picture* out, int radius) {
    return vt::run_filter(in, out, [&](vantri::Image* image) {
        return vantri::apply_oil_paint(image, radius);
    });
}

// The plain reference's result for in.
Picture reference(const Picture& in, int radius) {
    vantri::Image expected = vt::to_image(in);
    ref::oil_paint(&expected, radius);
    Picture out = vt::from_image(expected);
    free(expected.pixels);
    return out;
}

// in against the reference at each radius, on every instruction set.
void expect_reference_on_every_path(const Picture& in, std::initializer_list<int> radii) {
    vt::for_each_isa([&](const char* isa) {
        for (int radius : radii) {
            Picture out;
            ASSERT_EQ(oil_paint(in, &out, radius), 1);
            EXPECT_EQ(out, reference(in, radius)) << "radius " << radius << " " << isa;
        }
    });
}

// Failures leave the pixels and set one message. The first allocation is the
// output buffer, the second the row cache.
TEST(OilPaint, FailuresLeaveThePixels) {
    const struct {
        int radius;
        long failing_allocation;
        std::string message;
    } cases[] = {
        {0, 0, "oil_paint: radius must be >= 1, got 0"},
        {-5, 0, "oil_paint: radius must be >= 1, got -5"},
        {INT_MIN, 0, "oil_paint: radius must be >= 1, got " + std::to_string(INT_MIN)},
        {3, 1, "oil_paint: memory allocation failed"},
        {1000, 2, "oil_paint: memory allocation failed"},
    };
    const Picture in = vt::random_picture(9, 7, 1);
    for (const auto& c : cases) {
        EXPECT_TRUE(vt::refuses(in, c.failing_allocation, c.message, [&](vantri::Image* image) {
            return vantri::apply_oil_paint(image, c.radius);
        }));
    }
}

// A 9 x 9 field of (0, 100, 0) with one (200, 0, 0) in the middle; both
// have lumas 58 and 59, class 4. Every disc holds n samples (5, 13 or 29)
// and the means show whether it reached the marker: red 200 / n, green
// 100 * (n - 1) / n, else the field itself.
TEST(OilPaint, DiscHoldsTheOffsetsWithinTheRadius) {
    const struct {
        int radius, n;
    } cases[] = {{1, 5}, {2, 13}, {3, 29}};
    Picture in(9, 9, 0, 100, 0, 255);
    in.set(4, 4, 200, 0, 0, 255);
    for (const auto& c : cases) {
        Picture out;
        ASSERT_EQ(oil_paint(in, &out, c.radius), 1);
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 9; ++x) {
                const bool reached = (x - 4) * (x - 4) + (y - 4) * (y - 4) <= c.radius * c.radius;
                EXPECT_EQ(out.at(x, y)[0], reached ? 200 / c.n : 0) << c.radius << ": " << x << "," << y;
                EXPECT_EQ(out.at(x, y)[1], reached ? 100 * (c.n - 1) / c.n : 100)
                    << c.radius << ": " << x << "," << y;
            }
        }
    }
}

// At the top-left corner with radius 1 the corner pixel counts three times
// (its own offset and the two clamped onto it), its right and lower
// neighbours once, and the diagonal not at all. All four share class 4.
TEST(OilPaint, CornerCountsItsClampedRepeats) {
    Picture in(3, 3, 255, 255, 255, 255);
    in.set(0, 0, 200, 0, 0, 10);
    in.set(1, 0, 0, 100, 0, 20);
    in.set(0, 1, 100, 50, 0, 30);
    in.set(1, 1, 120, 40, 0, 40);
    Picture out;
    ASSERT_EQ(oil_paint(in, &out, 1), 1);
    EXPECT_EQ(out.at(0, 0)[0], (3 * 200 + 0 + 100) / 5);
    EXPECT_EQ(out.at(0, 0)[1], (0 + 100 + 50) / 5);
    EXPECT_EQ(out.at(0, 0)[3], 10);
}

// Five samples, two in class 5, two in class 12 and one in class 0: class 5
// wins wherever its pair sits, and its reds 10 and 11 give 21 / 2 = 10.
TEST(OilPaint, DarkestClassWinsATieAndMeansTruncate) {
    const uint8_t low_a[] = {10, 110, 0}, low_b[] = {11, 110, 0}, high[] = {160, 160, 160};
    EXPECT_EQ(vantri::luma_int(10, 110, 0) * 20 / 256, 5);
    EXPECT_EQ(vantri::luma_int(11, 110, 0) * 20 / 256, 5);
    for (bool low_across : {true, false}) {
        Picture in(3, 3, 0, 0, 0, 255);
        const uint8_t* left = low_across ? low_a : high;
        const uint8_t* right = low_across ? low_b : high;
        const uint8_t* up = low_across ? high : low_a;
        const uint8_t* down = low_across ? high : low_b;
        in.set(0, 1, left[0], left[1], left[2]);
        in.set(2, 1, right[0], right[1], right[2]);
        in.set(1, 0, up[0], up[1], up[2]);
        in.set(1, 2, down[0], down[1], down[2]);
        Picture out;
        ASSERT_EQ(oil_paint(in, &out, 1), 1);
        EXPECT_EQ(out.at(1, 1)[0], 10) << low_across;
        EXPECT_EQ(out.at(1, 1)[1], 110) << low_across;
        EXPECT_EQ(out.at(1, 1)[2], 0) << low_across;
    }
}

// Every pair of neighbouring lumas L, L + 1, placed as A B B in one long row:
// the first B's disc at radius 1 holds B four times (centre, its right and
// the rows above and below, clamped) and A once, so it takes A into its mean
// exactly when both share a class. The classes expected are the documented
// ranges: 13 levels each, except classes 4, 9, 14 and 19 with 12.
TEST(OilPaint, EveryClassBoundaryOnEveryPath) {
    int expected_bin[256];
    for (int bin = 0, luma = 0; bin < 20; ++bin) {
        const int levels = bin % 5 == 4 ? 12 : 13;
        for (int k = 0; k < levels; ++k) expected_bin[luma++] = bin;
    }
    // Some colour with integer luma L: a grey, or a grey with one channel one
    // step up.
    auto colour_with_luma = [](int luma, uint8_t* rgb) {
        for (int v = 0; v < 256; ++v) {
            for (int c = -1; c < 3; ++c) {
                int ch[3] = {v, v, v};
                if (c >= 0) ch[c] = v + 1;
                if (ch[0] > 255 || ch[1] > 255 || ch[2] > 255) continue;
                if (vantri::luma_int(ch[0], ch[1], ch[2]) == luma) {
                    for (int i = 0; i < 3; ++i) rgb[i] = static_cast<uint8_t>(ch[i]);
                    return true;
                }
            }
        }
        return false;
    };
    Picture in(3 * 255, 1);
    uint8_t a[255][3], b[255][3];
    for (int luma = 0; luma < 255; ++luma) {
        ASSERT_TRUE(colour_with_luma(luma, a[luma]));
        ASSERT_TRUE(colour_with_luma(luma + 1, b[luma]));
        in.set(3 * luma, 0, a[luma][0], a[luma][1], a[luma][2]);
        in.set(3 * luma + 1, 0, b[luma][0], b[luma][1], b[luma][2]);
        in.set(3 * luma + 2, 0, b[luma][0], b[luma][1], b[luma][2]);
    }
    vt::for_each_isa([&](const char* isa) {
        Picture out;
        ASSERT_EQ(oil_paint(in, &out, 1), 1);
        for (int luma = 0; luma < 255; ++luma) {
            const bool shared = expected_bin[luma] == expected_bin[luma + 1];
            for (int c = 0; c < 3; ++c) {
                const int mixed = (4 * b[luma][c] + a[luma][c]) / 5;
                EXPECT_EQ(out.at(3 * luma + 1, 0)[c], shared ? mixed : b[luma][c])
                    << "lumas " << luma << "/" << luma + 1 << " channel " << c << " " << isa;
            }
            // The fixture is only a check if the mix shows.
            EXPECT_NE((4 * b[luma][0] + a[luma][0]) / 5 + (4 * b[luma][1] + a[luma][1]) / 5 +
                          (4 * b[luma][2] + a[luma][2]) / 5,
                      b[luma][0] + b[luma][1] + b[luma][2])
                << luma;
        }
    });
}

TEST(OilPaint, RadiiAbove30ActAs30) {
    const Picture in = vt::random_picture(70, 9, 2);
    Picture at30;
    ASSERT_EQ(oil_paint(in, &at30, 30), 1);
    for (int radius : {31, 1000, INT_MAX}) {
        Picture out;
        ASSERT_EQ(oil_paint(in, &out, radius), 1) << radius;
        EXPECT_EQ(vt::last_error(), "");
        EXPECT_EQ(out, at30) << radius;
    }
    Picture at29;
    ASSERT_EQ(oil_paint(in, &at29, 29), 1);
    EXPECT_FALSE(at29 == at30);
}

// A uniform colour under varied alpha, and any 1 x 1 picture, come back
// unchanged: alpha takes no part in the classes.
TEST(OilPaint, UniformAndSinglePixelPicturesStayAtEveryRadius) {
    Picture uniform = vt::random_picture(12, 7, 3);
    for (size_t i = 0; i < uniform.rgba.size(); i += 4) {
        uniform.rgba[i] = 17, uniform.rgba[i + 1] = 250, uniform.rgba[i + 2] = 140;
    }
    const Picture one = vt::random_picture(1, 1, 4);
    for (int radius = 1; radius <= 31; ++radius) {
        Picture out;
        ASSERT_EQ(oil_paint(uniform, &out, radius), 1);
        EXPECT_EQ(out, uniform) << radius;
        ASSERT_EQ(oil_paint(one, &out, radius), 1);
        EXPECT_EQ(out, one) << radius;
    }
}

TEST(OilPaint, KeepsAlphaWhereTheColourChanges) {
    const Picture in = vt::random_picture(10, 8, 5);
    Picture out;
    ASSERT_EQ(oil_paint(in, &out, 2), 1);
    EXPECT_FALSE(out == in);
    for (size_t i = 3; i < in.rgba.size(); i += 4) EXPECT_EQ(out.rgba[i], in.rgba[i]) << i;
}

TEST(OilPaint, MatchesTheReferenceOnEveryPath) {
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {9, 1},  {2, 3},  {4, 4},
                                         {5, 2}, {7, 7}, {13, 6}, {33, 5}, {67, 8}};
    // When the winner changes, its sums are taken afresh with reads of a
    // disc row 16 bytes wide on the portable path (one more from 8, 16 and
    // 24) and 32 wide with AVX2 (two from 16): both sides of each switch are
    // here.
    const int radii[] = {1, 2, 3, 4, 5, 7, 8, 10, 15, 16, 23, 24, 30};
    vt::for_each_isa([&](const char* isa) {
        uint32_t seed = 300;
        for (auto size : sizes) {
            // Random colours and alpha; every other picture has only four
            // levels per channel, so ties and runs of one class abound.
            Picture in = vt::random_picture(size.first, size.second, ++seed);
            if (seed % 2) {
                for (size_t i = 0; i < in.rgba.size(); ++i) {
                    if (i % 4 != 3) in.rgba[i] = static_cast<uint8_t>((in.rgba[i] & 0xC0) | 0x20);
                }
            }
            for (int radius : radii) {
                Picture out;
                ASSERT_EQ(oil_paint(in, &out, radius), 1);
                EXPECT_EQ(out, reference(in, radius))
                    << size.first << "x" << size.second << " radius " << radius
                    << " " << isa;
            }
        }
    });
}

TEST(OilPaint, PublicCallWritesTheFilteredFile) {
    vt::TempDir dir;
    const Picture in = vt::random_picture(25, 11, 6);
    vt::write_png(dir.path("in.png"), in);
    ASSERT_EQ(vantri_oil_paint(dir.path("in.png").c_str(), dir.path("out.png").c_str(), 3), 1);
    Picture back, expected;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
    ASSERT_EQ(oil_paint(in, &expected, 3), 1);
    EXPECT_EQ(back, expected);
}

}  // namespace

// The largest disc filled by one class: 61 samples of a bin enter a row at
// once and counts reach 2821, the widest the sliding counts and the packed
// colour sums must hold. Sums taken afresh add two bytes to a 16-bit lane
// and must move them to wider lanes in time: at 29 and 30 the portable path
// does so every 32 disc rows; 7 is the largest disc of one 16-byte read.
// Half the picture is white (bin 19), half just below (bin 18), so the
// winner flips between the two brightest bins along the seam.
TEST(OilPaint, FullDiscsOfOneClassMatchTheReference) {
    Picture in(72, 66, 255, 255, 255, 255);
    for (int y = 0; y < 66; ++y) {
        for (int x = 0; x < 72; ++x) {
            if (x + y / 3 < 40) in.set(x, y, 250, 243, 240, static_cast<uint8_t>(x + y));
        }
    }
    expect_reference_on_every_path(in, {7, 29, 30});
}

// The winner's sums slide while the winner stays and are taken afresh when
// it changes. Two classes of greys with varied levels (bins 3
// and 15): wide stripes keep one winner for long runs, a checkerboard makes
// near-ties that flip from pixel to pixel, single columns flip the majority
// every step. 97 columns end in a part of a block (16 or 32 pixels).
TEST(OilPaint, WinnerRunsAndFlipsMatchTheReference) {
    Picture in(97, 23);
    uint32_t state = 7;
    for (int y = 0; y < 23; ++y) {
        for (int x = 0; x < 97; ++x) {
            bool dark;
            if (x < 40) {
                dark = (x + y / 4) / 13 % 2 == 0;
            } else if (x < 70) {
                dark = (x + y) % 2 == 0;
            } else {
                dark = x % 2 == 0;
            }
            state = state * 1103515245u + 12345u;
            const int level = static_cast<int>(state >> 16) % 11;
            const uint8_t v = static_cast<uint8_t>(dark ? 40 + level : 193 + level);
            in.set(x, y, v, v, v, static_cast<uint8_t>(x * y));
        }
    }
    EXPECT_EQ(vantri::luma_int(40, 40, 40) * 20 / 256, 3);
    EXPECT_EQ(vantri::luma_int(50, 50, 50) * 20 / 256, 3);
    EXPECT_EQ(vantri::luma_int(193, 193, 193) * 20 / 256, 15);
    EXPECT_EQ(vantri::luma_int(203, 203, 203) * 20 / 256, 15);
    expect_reference_on_every_path(in, {3, 8, 9, 15, 16, 30});
}
