// Denoise: refusals, window sizes and both sigmas seen through the output,
// clamped borders, equal integer lumas, and the row-cached vector version
// against the plain reference on both instruction sets.
#include <gtest/gtest.h>

#include <vantri.h>

#include <climits>
#include <cmath>

#include "filters/filters.h"
#include "filters/pixel.h"
#include "reference/denoise.h"
#include "support.h"

namespace {

using vt::Picture;

int denoise(const Picture& in, Picture* out, int strength) {
    return vt::run_filter(in, out, [&](vantri::Image* image) {
        return vantri::apply_denoise(image, strength);
    });
}

// Failures leave the pixels and set one message. The first allocation is the
// output buffer, the second the row cache.
TEST(Denoise, FailuresLeaveThePixels) {
    const struct {
        int strength;
        long failing_allocation;
        std::string message;
    } cases[] = {
        {0, 0, "denoise: strength 0 out of range 1..10"},
        {11, 0, "denoise: strength 11 out of range 1..10"},
        {-3, 0, "denoise: strength -3 out of range 1..10"},
        {INT_MIN, 0, "denoise: strength " + std::to_string(INT_MIN) + " out of range 1..10"},
        {3, 1, "denoise: memory allocation failed"},
        {8, 2, "denoise: memory allocation failed"},
    };
    const Picture in = vt::random_picture(9, 7, 1);
    for (const auto& c : cases) {
        EXPECT_TRUE(vt::refuses(in, c.failing_allocation, c.message, [&](vantri::Image* image) {
            return vantri::apply_denoise(image, c.strength);
        }));
    }
}

// A grey centre C on black, with one grey sample B at a chosen offset. Black
// lies 200 lumas away, so its range weight (below e^-16 here) cannot move
// the result: the centre pixel becomes (C + w * B) / (1 + w), w being the
// documented spatial weight times the range weight of |C - B|.
TEST(Denoise, WindowAndSigmasShowInTheCentrePixel) {
    const struct {
        int strength, dx, dy, b;
        double w;  // expected weight of B, from the documented sigmas
    } cases[] = {
        // strength 5: sigma_s 3 (2 sigma_s^2 = 18), sigma_r 35 (2450): the
        // window corner has e^-1, a difference of 35 has e^-0.5.
        {5, 3, 3, 235, std::exp(-1.0) * std::exp(-0.5)},
        {5, -3, 0, 235, std::exp(-0.5) * std::exp(-0.5)},
        // strength 4 still uses 5 x 5: offset (3, 3) is outside.
        {4, 3, 3, 235, 0.0},
        {4, 2, -2, 170, std::exp(-8.0 / 13.52) * std::exp(-900.0 / 1800.0)},
        // strength 1: sigma_s 1.4 (3.92), sigma_r 15 (450).
        {1, 2, 2, 185, std::exp(-8.0 / 3.92) * std::exp(-0.5)},
        {1, 1, 0, 140, std::exp(-1.0 / 3.92) * std::exp(-8.0)},
    };
    for (const auto& c : cases) {
        Picture in(7, 7, 0, 0, 0, 255);
        in.set(3, 3, 200, 200, 200, 255);
        in.set(3 + c.dx, 3 + c.dy, c.b, c.b, c.b, 255);
        Picture out;
        ASSERT_EQ(denoise(in, &out, c.strength), 1);
        const long want = std::lround((200.0 + c.w * c.b) / (1.0 + c.w));
        EXPECT_EQ(out.at(3, 3)[0], want) << "strength " << c.strength << " offset " << c.dx << ","
                                         << c.dy;
    }
}

// In a 2 x 1 picture every clamped sample repeats one of the two pixels and
// keeps the spatial weight of its own offset.
TEST(Denoise, BorderRepeatsKeepTheirOwnSpatialWeights) {
    Picture in(2, 1);
    in.set(0, 0, 100, 100, 100, 255);
    in.set(1, 0, 130, 130, 130, 255);
    for (int strength : {2, 5, 9}) {
        const int r = strength <= 4 ? 2 : 3;
        const double ss = 0.4 * strength + 1.0, sr = 5.0 * strength + 10.0;
        double w_self = 0, w_other = 0;
        for (int dy = -r; dy <= r; ++dy) {
            for (int dx = -r; dx <= r; ++dx) {
                const double w = std::exp(-(dx * dx + dy * dy) / (2 * ss * ss));
                (dx <= 0 ? w_self : w_other) += w;
            }
        }
        w_other *= std::exp(-900.0 / (2 * sr * sr));
        Picture out;
        ASSERT_EQ(denoise(in, &out, strength), 1);
        EXPECT_EQ(out.at(0, 0)[0], std::lround((100 * w_self + 130 * w_other) / (w_self + w_other)))
            << strength;
    }
}

// (36, 36, 36), (37, 37, 37) and (120, 0, 2) all have integer luma 36, so
// they weigh each other with range weight 1 however different their colours.
TEST(Denoise, EqualIntegerLumasCountAsEquallyBright) {
    EXPECT_EQ(vantri::luma_int(37, 37, 37), 36);
    EXPECT_EQ(vantri::luma_int(120, 0, 2), 36);
    Picture in(2, 1);
    in.set(0, 0, 37, 37, 37, 255);
    in.set(1, 0, 120, 0, 2, 255);
    double w_self = 0, w_other = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            (dx <= 0 ? w_self : w_other) += std::exp(-(dx * dx + dy * dy) / 3.92);
        }
    }
    Picture out;
    ASSERT_EQ(denoise(in, &out, 1), 1);
    EXPECT_EQ(out.at(0, 0)[0], std::lround((37 * w_self + 120 * w_other) / (w_self + w_other)));
    EXPECT_EQ(out.at(0, 0)[1], std::lround((37 * w_self) / (w_self + w_other)));
}

// A uniform colour under varied alpha, and any 1 x 1 picture, come back
// unchanged: alpha takes no part in the weights.
TEST(Denoise, UniformAndSinglePixelPicturesStayAtEveryStrength) {
    Picture uniform = vt::random_picture(11, 9, 2);
    for (size_t i = 0; i < uniform.rgba.size(); i += 4) {
        uniform.rgba[i] = 201, uniform.rgba[i + 1] = 13, uniform.rgba[i + 2] = 90;
    }
    const Picture one = vt::random_picture(1, 1, 3);
    for (int strength = 1; strength <= 10; ++strength) {
        Picture out;
        ASSERT_EQ(denoise(uniform, &out, strength), 1);
        EXPECT_EQ(out, uniform) << strength;
        ASSERT_EQ(denoise(one, &out, strength), 1);
        EXPECT_EQ(out, one) << strength;
        EXPECT_EQ(vt::last_error(), "");
    }
}

TEST(Denoise, KeepsAlphaWhereTheColourChanges) {
    const Picture in = vt::random_picture(10, 8, 4);
    Picture out;
    ASSERT_EQ(denoise(in, &out, 6), 1);
    EXPECT_FALSE(out == in);
    for (size_t i = 3; i < in.rgba.size(); i += 4) EXPECT_EQ(out.rgba[i], in.rgba[i]) << i;
}

// The worker against the plain reference at every strength.
void expect_reference_result(const Picture& in, const char* isa) {
    for (int strength = 1; strength <= 10; ++strength) {
        Picture out;
        ASSERT_EQ(denoise(in, &out, strength), 1);
        vantri::Image expected = vt::to_image(in);
        ref::denoise(&expected, strength);
        EXPECT_EQ(out, vt::from_image(expected))
            << in.width << "x" << in.height << " strength " << strength << " " << isa;
        free(expected.pixels);
    }
}

TEST(Denoise, MatchesTheReferenceOnEveryPath) {
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 3}, {4, 4},  {5, 2},
                                         {7, 7}, {8, 3}, {9, 9}, {13, 6}, {33, 5}, {70, 9},
                                         // around the vector widths and the column strips
                                         // (512 wide), heights below the window
                                         {15, 8}, {17, 4}, {23, 3}, {255, 2}, {257, 5},
                                         {511, 1}, {513, 4}, {1031, 3}, {1040, 2}};
    vt::for_each_isa([&](const char* isa) {
        uint32_t seed = 200;
        for (auto size : sizes) {
            expect_reference_result(vt::random_picture(size.first, size.second, ++seed), isa);
        }
    });
}

// Photographs are mostly smooth: neighbouring lumas differ by little, which
// the vector weights treat apart from large differences. Gentle ramps with a
// little noise, crossed by hard steps and noisy bands, give runs of both
// kinds and every switch between them, with differences on either side of 16.
Picture smooth_picture(int width, int height, uint32_t seed) {
    Picture picture = vt::random_picture(width, height, seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = picture.at(x, y);
            if ((x / 24 + y / 5) % 7 == 3) continue;  // a noisy patch stays random
            const int base = 40 + (x % 96) + 2 * (y % 11) + (x % 150 < 75 ? 0 : 90);
            for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(base + (p[c] & 15) - 8 + c);
        }
    }
    return picture;
}

TEST(Denoise, MatchesTheReferenceOnSmoothPictures) {
    const std::pair<int, int> sizes[] = {{31, 4}, {70, 9}, {200, 7}, {517, 6}, {1100, 3}};
    vt::for_each_isa([&](const char* isa) {
        uint32_t seed = 300;
        for (auto size : sizes) {
            expect_reference_result(smooth_picture(size.first, size.second, ++seed), isa);
        }
    });
}

TEST(Denoise, PublicCallWritesTheFilteredFile) {
    vt::TempDir dir;
    const Picture in = vt::random_picture(21, 12, 5);
    vt::write_png(dir.path("in.png"), in);
    ASSERT_EQ(vantri_denoise(dir.path("in.png").c_str(), dir.path("out.png").c_str(), 4), 1);
    Picture back, expected;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
    ASSERT_EQ(denoise(in, &expected, 4), 1);
    EXPECT_EQ(back, expected);
}

}  // namespace
