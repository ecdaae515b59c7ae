// The three 3x3 / 5x5 neighbourhood filters: emboss, edge detect and the
// custom kernel. Worked examples fix orientation and rounding; the fast paths
// are compared byte for byte with the plain versions in reference/ on every
// instruction set the dispatcher can choose.
#include <gtest/gtest.h>

#include <vantri.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "simd/cpu.h"
#include "filters/filters.h"
#include "reference/edge_detect.h"
#include "reference/emboss.h"
#include "reference/kernel.h"
#include "support.h"

namespace {

using vt::Picture;

int emboss(const Picture& in, Picture* out) {
    return vt::run_filter(in, out, [](vantri::Image* image) { return vantri::apply_emboss(image); });
}

int edge_detect(const Picture& in, Picture* out) {
    return vt::run_filter(in, out,
                          [](vantri::Image* image) { return vantri::apply_edge_detect(image); });
}

int kernel(const Picture& in, Picture* out, const float* weights, int size) {
    return vt::run_filter(in, out, [&](vantri::Image* image) {
        return vantri::apply_kernel(image, weights, size);
    });
}

// Random images around every vector width and tail: 1x1, single rows and
// columns, sizes below the kernel, odd sizes; half of them of low contrast so
// that sums land inside 0..255 rather than saturating.
std::vector<Picture> random_pictures() {
    std::vector<Picture> pictures;
    uint32_t seed = 1;
    for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 33, 40}) {
        for (int height : {1, 2, 3, 6}) {
            Picture p = vt::random_picture(width, height, seed++);
            if (seed % 2) {
                for (size_t i = 0; i < p.rgba.size(); ++i) {
                    if (i % 4 != 3) p.rgba[i] = static_cast<uint8_t>(100 + p.rgba[i] % 24);
                }
            }
            pictures.push_back(p);
        }
    }
    Picture photo;
    if (vt::read_picture(std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg", &photo)) {
        pictures.push_back(photo);
    }
    return pictures;
}

// The red (= grey) channel of a picture, row by row.
std::vector<int> greys(const Picture& p) {
    std::vector<int> out;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) out.push_back(p.at(x, y)[0]);
    }
    return out;
}

using Filter = std::function<int(const Picture&, Picture*)>;

// Every pixel grey, i.e. R = G = B, and keeping its own alpha.
void expect_grey_with_alpha_of(const Picture& out, const Picture& in) {
    ASSERT_EQ(out.width, in.width);
    ASSERT_EQ(out.height, in.height);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            EXPECT_EQ(out.at(x, y)[1], out.at(x, y)[0]) << x << "," << y;
            EXPECT_EQ(out.at(x, y)[2], out.at(x, y)[0]) << x << "," << y;
            EXPECT_EQ(out.at(x, y)[3], in.at(x, y)[3]) << x << "," << y;
        }
    }
}

// A 3x3 black opaque image with one centre pixel of alpha 77 gives `expected`
// greys, row by row.
void expect_centre_greys(const Filter& filter, uint8_t r, uint8_t g, uint8_t b,
                         const std::vector<int>& expected) {
    Picture in(3, 3, 0, 0, 0, 255);
    in.set(1, 1, r, g, b, 77);
    Picture out;
    ASSERT_EQ(filter(in, &out), 1);
    EXPECT_EQ(greys(out), expected) << int(r) << "," << int(g) << "," << int(b);
    expect_grey_with_alpha_of(out, in);
}

// A uniform colour with random alpha.
Picture uniform(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    Picture p = vt::random_picture(width, height, 77);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) p.set(x, y, r, g, b, p.at(x, y)[3]);
    }
    return p;
}

// Uniform pictures of a few shapes, 1x1 included, become one grey level.
void expect_uniform_becomes(const Filter& filter, int level) {
    for (auto size : {std::pair<int, int>{1, 1}, {20, 3}, {2, 17}}) {
        const Picture in = uniform(size.first, size.second, 37, 140, 250);
        Picture out;
        ASSERT_EQ(filter(in, &out), 1);
        expect_grey_with_alpha_of(out, in);
        for (int v : greys(out)) ASSERT_EQ(v, level) << size.first << "x" << size.second;
    }
}

void expect_matches_reference(const Filter& filter, Picture (*reference)(const Picture&)) {
    const std::vector<Picture> pictures = random_pictures();
    vt::for_each_isa([&](const char* isa) {
        for (const Picture& in : pictures) {
            Picture out;
            ASSERT_EQ(filter(in, &out), 1);
            ASSERT_TRUE(out == reference(in)) << isa << " " << in.width << "x" << in.height;
        }
    });
}

// ---- Emboss ---------------------------------------------------------------

TEST(Emboss, CentrePixelFixesOrientationAndSaturation) {
    expect_centre_greys(emboss, 10, 20, 30, {164, 146, 128, 146, 128, 110, 128, 110, 92});
    // White: through weights +2 and +1 it saturates high, through -1 and -2 low.
    expect_centre_greys(emboss, 255, 255, 255, {255, 255, 128, 255, 128, 0, 128, 0, 0});
}

TEST(Emboss, UniformImagesBecomeMidGrey) { expect_uniform_becomes(emboss, 128); }

TEST(Emboss, MatchesTheReferenceOnEveryPath) { expect_matches_reference(emboss, ref::emboss); }

TEST(Emboss, AllocationFailureLeavesThePixels) {
    const Picture in = vt::random_picture(5, 4, 2);
    vantri::testing::fail_allocation(1);
    Picture out;
    EXPECT_EQ(emboss(in, &out), 0);
    vantri::testing::fail_allocation(0);
    EXPECT_EQ(vt::last_error(), "emboss: memory allocation failed");
    EXPECT_TRUE(out == in);
}

// ---- Edge detect ----------------------------------------------------------

TEST(EdgeDetect, CentrePixelFixesOrientationAndSaturation) {
    expect_centre_greys(edge_detect, 10, 20, 30, {25, 36, 25, 36, 0, 36, 25, 36, 25});
    expect_centre_greys(edge_detect, 255, 255, 255, {255, 255, 255, 255, 0, 255, 255, 255, 255});
}

TEST(EdgeDetect, UniformImagesBecomeBlack) { expect_uniform_becomes(edge_detect, 0); }

// In one row GY vanishes and GX = 4 (L[x+1] - L[x-1]); in one column the
// same holds for GY. Grey 37 counts as 36: its luma lies just below 37.
TEST(EdgeDetect, SingleRowsAndColumnsUseTruncatedBrightness) {
    const uint8_t levels[] = {10, 20, 40, 37, 38};
    const std::vector<int> expected = {40, 120, 64, 8, 8};
    for (bool row : {true, false}) {
        Picture in(row ? 5 : 1, row ? 1 : 5);
        for (int i = 0; i < 5; ++i) {
            in.set(row ? i : 0, row ? 0 : i, levels[i], levels[i], levels[i], static_cast<uint8_t>(i));
        }
        Picture out;
        ASSERT_EQ(edge_detect(in, &out), 1);
        EXPECT_EQ(greys(out), expected) << (row ? "row" : "column");
        expect_grey_with_alpha_of(out, in);
    }
}

TEST(EdgeDetect, MatchesTheReferenceOnEveryPath) {
    expect_matches_reference(edge_detect, ref::edge_detect);
}

// The output buffer and then the row cache.
TEST(EdgeDetect, AllocationFailureLeavesThePixels) {
    const Picture in = vt::random_picture(5, 4, 3);
    for (long nth : {1, 2}) {
        vantri::testing::fail_allocation(nth);
        Picture out;
        EXPECT_EQ(edge_detect(in, &out), 0) << nth;
        vantri::testing::fail_allocation(0);
        EXPECT_EQ(vt::last_error(), "edge_detect: memory allocation failed");
        EXPECT_TRUE(out == in);
    }
}

// ---- Custom kernel --------------------------------------------------------

std::vector<float> only(int size, int index, float value = 1.0f) {
    std::vector<float> w(static_cast<size_t>(size) * size, 0.0f);
    w[index] = value;
    return w;
}

TEST(Kernel, FailuresInOrderLeaveThePixels) {
    const std::vector<float> nine(25, 1.0f);
    struct Case {
        const float* weights;
        int size;
        long fail_nth;  // allocation made to fail, 0 for none
        std::string message;
    };
    const Case cases[] = {
        {nullptr, 3, 0, "kernel: weights pointer is NULL"},
        {nullptr, 4, 0, "kernel: weights pointer is NULL"},
        {nullptr, 0, 0, "kernel: weights pointer is NULL"},
        {nine.data(), 4, 0, "kernel: size must be 3 or 5, got 4"},
        {nine.data(), 0, 0, "kernel: size must be 3 or 5, got 0"},
        {nine.data(), 7, 0, "kernel: size must be 3 or 5, got 7"},
        {nine.data(), -1, 0, "kernel: size must be 3 or 5, got -1"},
        {nine.data(), 3, 1, "kernel: memory allocation failed"},  // output buffer
        {nine.data(), 5, 2, "kernel: memory allocation failed"},  // row cache
    };
    const Picture in = vt::random_picture(6, 5, 4);
    for (const Case& c : cases) {
        EXPECT_TRUE(vt::refuses(in, c.fail_nth, c.message, [&](vantri::Image* image) {
            return vantri::apply_kernel(image, c.weights, c.size);
        }));
    }
}

TEST(Kernel, SingleWeightsShiftThePicture) {
    Picture in(3, 3);
    for (int i = 0; i < 9; ++i) in.set(i % 3, i / 3, static_cast<uint8_t>(1 + 10 * i), 0, 0, static_cast<uint8_t>(i));
    struct Case {
        int size, index;
        std::vector<int> red;
    };
    const Case cases[] = {
        {3, 0, {1, 1, 11, 1, 1, 11, 31, 31, 41}},
        {3, 8, {41, 51, 51, 71, 81, 81, 71, 81, 81}},
        {3, 4, {1, 11, 21, 31, 41, 51, 61, 71, 81}},
        {5, 12, {1, 11, 21, 31, 41, 51, 61, 71, 81}},
        {5, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {5, 24, {81, 81, 81, 81, 81, 81, 81, 81, 81}},
    };
    for (const Case& c : cases) {
        const std::vector<float> w = only(c.size, c.index);
        Picture out;
        ASSERT_EQ(kernel(in, &out, w.data(), c.size), 1);
        std::vector<int> red, alpha;
        for (int i = 0; i < 9; ++i) {
            red.push_back(out.at(i % 3, i / 3)[0]);
            alpha.push_back(out.at(i % 3, i / 3)[3]);
        }
        EXPECT_EQ(red, c.red) << c.size << " " << c.index;
        EXPECT_EQ(alpha, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    }
    // On a larger picture the 5x5 corner weight moves everything by two.
    const Picture big = vt::random_picture(23, 7, 8);
    const std::vector<float> corner = only(5, 0);
    Picture out;
    ASSERT_EQ(kernel(big, &out, corner.data(), 5), 1);
    for (int y = 0; y < big.height; ++y) {
        for (int x = 0; x < big.width; ++x) {
            const uint8_t* from = big.at(std::max(x - 2, 0), std::max(y - 2, 0));
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(out.at(x, y)[ch], from[ch]) << x << "," << y;
            ASSERT_EQ(out.at(x, y)[3], big.at(x, y)[3]);
        }
    }
}

// Uniform pictures: the weights are used as given and sums clamp at both ends.
TEST(Kernel, WeightsAreNotNormalisedAndSumsSaturate) {
    const float ninth = 1.0f / 9.0f;
    struct Case {
        float weight;  // all nine weights
        uint8_t r, g, b;
        uint8_t er, eg, eb;
    };
    const Case cases[] = {
        {1.0f, 20, 20, 20, 180, 180, 180}, {1.0f, 28, 29, 200, 252, 255, 255},
        {ninth, 100, 50, 200, 100, 50, 200}, {0.0f, 100, 50, 200, 0, 0, 0},
        {-1.0f, 100, 50, 200, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<float> w(9, c.weight);
        for (auto size : {std::pair<int, int>{1, 1}, {11, 3}}) {
            const Picture in = uniform(size.first, size.second, c.r, c.g, c.b);
            Picture out;
            ASSERT_EQ(kernel(in, &out, w.data(), 3), 1);
            for (int y = 0; y < in.height; ++y) {
                for (int x = 0; x < in.width; ++x) {
                    const uint8_t* p = out.at(x, y);
                    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                              (std::vector<int>{c.er, c.eg, c.eb, in.at(x, y)[3]}))
                        << c.weight << " " << int(c.r);
                }
            }
        }
    }
}

// Infinite, NaN and enormous weights drive sums beyond int: they saturate
// (towards +infinity 255, towards -infinity 0, NaN 0) and the call succeeds.
// A zero channel times an infinite weight is NaN. Run under UBSan too.
TEST(Kernel, SumsBeyondIntSaturate) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<std::pair<int, float>> weights;  // index, value; others 0
        uint8_t r, g, b;                             // for the colour (0, 50, 200)
    };
    const Case cases[] = {
        {{{4, inf}}, 0, 255, 255},
        {{{4, -inf}}, 0, 0, 0},
        {{{4, nan}}, 0, 0, 0},
        {{{0, inf}, {8, -inf}}, 0, 0, 0},  // inf - inf
        {{{4, 1e30f}}, 0, 255, 255},
        {{{4, -1e30f}}, 0, 0, 0},
        {{{4, 3e9f}}, 0, 255, 255},        // finite, just past int
        {{{4, -3e9f}}, 0, 0, 0},
        {{{0, 5e36f}, {1, 5e36f}}, 0, 255, 255},  // finite products, the sum overflows
    };
    const Picture in = uniform(10, 3, 0, 50, 200);
    for (const Case& c : cases) {
        std::vector<float> w(9, 0.0f);
        for (auto [index, value] : c.weights) w[index] = value;
        Picture out;
        ASSERT_EQ(kernel(in, &out, w.data(), 3), 1);
        EXPECT_EQ(vt::last_error(), "");
        for (int y = 0; y < in.height; ++y) {
            for (int x = 0; x < in.width; ++x) {
                const uint8_t* p = out.at(x, y);
                ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                          (std::vector<int>{c.r, c.g, c.b, in.at(x, y)[3]}))
                    << c.weights[0].second << " at " << x << "," << y;
            }
        }
    }
}

// Weight sets that catch a reordered sum, a lost rounding step or a wrong
// tap: magnitudes over eleven decades, exact halves, and non-finite values.
std::vector<std::vector<float>> kernels_to_compare() {
    std::vector<std::vector<float>> kernels = {
        {0, -1, 0, -1, 5, -1, 0, -1, 0},
        std::vector<float>(9, 1.0f / 9.0f),
        std::vector<float>(25, 1.0f / 25.0f),
        {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1},
        only(3, 3, 0.5f),
        only(5, 17, -0.5f),
    };
    for (float& w : kernels[3]) w /= 256.0f;
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), decade(-3.0f, 8.0f);
    for (int size : {3, 5}) {
        for (int i = 0; i < 4; ++i) {
            std::vector<float> plain, spread, halves;
            for (int k = 0; k < size * size; ++k) {
                plain.push_back(unit(rng) * 0.3f);
                spread.push_back((unit(rng) < 0 ? -1.0f : 1.0f) * std::pow(10.0f, decade(rng)));
                halves.push_back(static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0.125f);
            }
            kernels.push_back(plain);
            kernels.push_back(spread);
            kernels.push_back(halves);
        }
        std::vector<float> odd(static_cast<size_t>(size) * size, 0.1f);
        odd[1] = std::numeric_limits<float>::infinity();
        odd[2] = -1e20f;
        odd[size] = std::numeric_limits<float>::quiet_NaN();
        kernels.push_back(odd);
    }
    return kernels;
}

TEST(Kernel, MatchesTheReferenceOnEveryPath) {
    const std::vector<Picture> pictures = random_pictures();
    const std::vector<std::vector<float>> kernels = kernels_to_compare();
    vt::for_each_isa([&](const char* isa) {
        for (size_t k = 0; k < kernels.size(); ++k) {
            const int size = kernels[k].size() == 9 ? 3 : 5;
            for (const Picture& in : pictures) {
                Picture out;
                ASSERT_EQ(kernel(in, &out, kernels[k].data(), size), 1);
                ASSERT_TRUE(out == ref::kernel(in, kernels[k].data(), size))
                    << isa << " kernel " << k << " on " << in.width << "x" << in.height;
            }
        }
    });
}

// ---- Through the public functions -----------------------------------------

TEST(NeighbourhoodFilters, PublicCallsWriteTheFilteredFile) {
    vt::TempDir dir;
    const Picture in = vt::random_picture(19, 6, 12);
    vt::write_png(dir.path("in.png"), in);
    const std::vector<float> sharpen = {0, -1, 0, -1, 5, -1, 0, -1, 0};
    struct Case {
        const char* name;
        std::function<int(const char*, const char*)> call;
        Picture expected;
    };
    const Case cases[] = {
        {"emboss", vantri_emboss, ref::emboss(in)},
        {"edge_detect", vantri_edge_detect, ref::edge_detect(in)},
        {"kernel",
         [&](const char* a, const char* b) { return vantri_kernel(a, b, sharpen.data(), 3); },
         ref::kernel(in, sharpen.data(), 3)},
    };
    for (const Case& c : cases) {
        const std::string out_path = dir.path(std::string(c.name) + ".png");
        ASSERT_EQ(c.call(dir.path("in.png").c_str(), out_path.c_str()), 1) << vt::last_error();
        EXPECT_EQ(vt::last_error(), "");
        Picture back;
        ASSERT_TRUE(vt::read_picture(out_path, &back));
        EXPECT_TRUE(back == c.expected) << c.name;
    }
}

}  // namespace
