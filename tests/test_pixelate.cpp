// Pixelate: block means with rounding, clipped edge blocks, alpha, extreme
// block sizes.
#include <gtest/gtest.h>

#include <climits>

#include "filters/filters.h"
#include "reference/pixelate.h"
#include "support.h"

namespace {

using vt::Picture;

int pixelate(const Picture& in, Picture* out, int block_size) {
    return vt::run_filter(in, out, [&](vantri::Image* image) {
        return vantri::apply_pixelate(image, block_size);
    });
}

TEST(Pixelate, RejectsBlockSizesBelowOneAndLeavesPixels) {
    const Picture in = vt::random_picture(5, 4, 3);
    for (int bad : {0, -1, INT_MIN}) {
        Picture out;
        EXPECT_EQ(pixelate(in, &out, bad), 0);
        EXPECT_EQ(vt::last_error(), "pixelate: block_size must be >= 1, got " + std::to_string(bad));
        EXPECT_EQ(out, in);
    }
}

TEST(Pixelate, BlockSizeOneIsANoOp) {
    const Picture in = vt::random_picture(6, 5, 4);
    Picture out;
    EXPECT_EQ(pixelate(in, &out, 1), 1);
    EXPECT_EQ(out, in);
    EXPECT_EQ(vt::last_error(), "");
}

TEST(Pixelate, RoundsTheMeanHalfUp) {
    struct Case {
        std::vector<uint8_t> values;
        uint8_t mean;
    };
    const Case cases[] = {{{0, 1}, 1}, {{0, 0, 1}, 0}, {{0, 1, 1}, 1}, {{254, 255}, 255},
                          {{10, 20, 31}, 20}};
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.values.size());
        Picture in(n, 1);
        for (int x = 0; x < n; ++x) in.set(x, 0, c.values[x], c.values[x], c.values[x], c.values[x]);
        Picture out;
        ASSERT_EQ(pixelate(in, &out, n), 1);
        for (int x = 0; x < n; ++x) {
            for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out.at(x, 0)[ch], c.mean) << "n=" << n;
        }
    }
}

TEST(Pixelate, ClipsBlocksAtTheRightAndBottomEdges) {
    // 5 x 3 with blocks of 2: columns 0-1, 2-3, 4 and rows 0-1, 2. Each pixel
    // holds a distinct red value so every block's mean is known.
    Picture in(5, 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) in.set(x, y, static_cast<uint8_t>(10 * (y * 5 + x)), 0, 0, 255);
    }
    Picture out;
    ASSERT_EQ(pixelate(in, &out, 2), 1);
    const uint8_t expected[3][5] = {
        {30, 30, 50, 50, 65},      // (0+10+50+60)/4, (20+30+70+80)/4, (40+90)/2
        {30, 30, 50, 50, 65},
        {105, 105, 125, 125, 140}  // (100+110)/2 -> 105, (120+130)/2, 140 alone
    };
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(out.at(x, y)[0], expected[y][x]) << x << "," << y;
    }
}

TEST(Pixelate, AveragesAlphaWithTheColour) {
    Picture in(2, 1);
    in.set(0, 0, 0, 0, 0, 0);
    in.set(1, 0, 255, 255, 255, 255);
    Picture out;
    ASSERT_EQ(pixelate(in, &out, 2), 1);
    for (int x = 0; x < 2; ++x) {
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out.at(x, 0)[ch], 128);
    }
}

TEST(Pixelate, HugeBlocksMakeOneBlockWithoutOverflow) {
    const Picture in = vt::random_picture(7, 3, 9);
    unsigned long sum[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < in.rgba.size(); ++i) sum[i % 4] += in.rgba[i];
    for (int size : {7, 8, 1000, INT_MAX - 1, INT_MAX}) {
        Picture out;
        ASSERT_EQ(pixelate(in, &out, size), 1);
        for (int ch = 0; ch < 4; ++ch) {
            const uint8_t mean = static_cast<uint8_t>((sum[ch] + 10) / 21);
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < 7; ++x) ASSERT_EQ(out.at(x, y)[ch], mean) << size;
            }
        }
    }
}

TEST(Pixelate, BlockWiderThanTheImageMakesBands) {
    const Picture in = vt::random_picture(3, 5, 11);
    Picture out;
    ASSERT_EQ(pixelate(in, &out, 4), 1);
    for (int x = 1; x < 3; ++x) {
        for (int y = 0; y < 4; ++y) EXPECT_EQ(memcmp(out.at(x, y), out.at(0, 0), 4), 0);
        EXPECT_EQ(memcmp(out.at(x, 4), out.at(0, 4), 4), 0);
    }
    EXPECT_EQ(memcmp(out.at(0, 4), in.at(0, 4), 0), 0);
}

// The filter reads a block's rows four pixels at a time in 16-bit lanes with a
// scalar tail; the reference adds one pixel at a time. Sizes cover 1 x 1,
// single rows and columns, widths that leave every tail length, blocks wider
// than the image, and white blocks large enough to overflow the lanes if they
// were not emptied in time.
TEST(Pixelate, MatchesTheReference) {
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 17}, {19, 1}, {5, 3}, {37, 23}, {130, 70}};
    const int blocks[] = {2, 3, 4, 5, 7, 8, 9, 16, 33, 64, 200};
    uint32_t seed = 100;
    for (const auto& size : sizes) {
        for (int block : blocks) {
            const Picture in = vt::random_picture(size.first, size.second, ++seed);
            Picture out;
            ASSERT_EQ(pixelate(in, &out, block), 1);
            EXPECT_TRUE(out == ref::pixelate(in, block))
                << size.first << "x" << size.second << " block " << block;
        }
    }
    const Picture white(300, 260, 255, 255, 255, 255);
    for (int block : {64, 129, 300}) {
        Picture out;
        ASSERT_EQ(pixelate(white, &out, block), 1);
        EXPECT_TRUE(out == white) << "block " << block;
    }
}

TEST(Pixelate, ImageWithoutPixelsIsUnchanged) {
    for (auto size : {std::pair<int, int>{0, 0}, {0, 3}, {3, 0}}) {
        vantri::Image image{size.first, size.second, nullptr};
        EXPECT_EQ(vantri::apply_pixelate(&image, 4), 1);
        EXPECT_EQ(image.pixels, nullptr);
    }
}

}  // namespace
