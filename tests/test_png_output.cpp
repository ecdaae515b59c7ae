// PNG output: the writer's compressed stream must give back every pixel, and
// running out of memory anywhere in the writer must be a clean write failure.
#include <gtest/gtest.h>

#include <vantri.h>

#include "support.h"

namespace {

using vt::Picture;
using vt::TempDir;

// Long runs, a repeated tile and noise, wider than the compressor's 32 KiB
// window, so that literals, short and long matches and far references all
// occur.
Picture runs_and_noise(int width, int height) {
    Picture picture = vt::random_picture(width, height, 11);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (y < height / 3) {
                picture.set(x, y, 200, 30, 90, static_cast<uint8_t>(x < width / 2 ? 255 : 0));
            } else if (y < 2 * height / 3) {
                const int t = (x % 7) * 31 + (y % 5) * 17;
                picture.set(x, y, static_cast<uint8_t>(t), static_cast<uint8_t>(t * 3),
                            static_cast<uint8_t>(255 - t), static_cast<uint8_t>(t ^ 0x55));
            }
        }
    }
    return picture;
}

Picture photograph() {
    Picture picture;
    EXPECT_TRUE(vt::read_picture(std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg", &picture));
    return picture;
}

TEST(PngOutput, DecodesToTheSamePixels) {
    struct Case {
        const char* name;
        Picture picture;
    };
    const Case cases[] = {
        {"1x1", vt::random_picture(1, 1, 5)},
        {"random alpha 37x23", vt::random_picture(37, 23, 6)},
        {"runs and noise 300x200", runs_and_noise(300, 200)},
        {"photograph", photograph()},
    };
    for (const Case& c : cases) {
        TempDir dir;
        vt::write_bmp(dir.path("in.bmp"), c.picture);
        ASSERT_EQ(vantri_pixelate(dir.path("in.bmp").c_str(), dir.path("out.png").c_str(), 1), 1)
            << c.name << ": " << vt::last_error();
        Picture back;
        ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back)) << c.name;
        EXPECT_TRUE(back == c.picture) << c.name;
    }
}

// The writer's allocations are those a PNG output makes beyond a BMP output
// of the same input (the BMP writer allocates nothing). Each of them, the
// compressor's own included, is made to fail in turn.
TEST(PngOutput, EveryAllocationFailureInTheWriterIsAWriteFailure) {
    TempDir dir;
    vt::write_bmp(dir.path("in.bmp"), runs_and_noise(40, 30));
    const std::string in = dir.path("in.bmp");
    const std::string out = dir.path("out.png");
    const auto allocations_of = [&](const std::string& output) {
        vantri::testing::fail_allocation(0);
        EXPECT_EQ(vantri_pixelate(in.c_str(), output.c_str(), 1), 1) << vt::last_error();
        return vantri::testing::allocation_count();
    };
    const long bmp = allocations_of(dir.path("out.bmp"));
    const long png = allocations_of(out);
    // The filtered rows, the row scratch, the compressor, its stream and the
    // file image at least.
    ASSERT_GE(png - bmp, 5);
    for (long nth = bmp + 1; nth <= png; ++nth) {
        vantri::testing::fail_allocation(nth);
        EXPECT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 0) << "allocation " << nth;
        EXPECT_EQ(vt::last_error(), "pixelate: cannot write output file '" + out + "'")
            << "allocation " << nth;
    }
    vantri::testing::fail_allocation(0);
    EXPECT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 1) << vt::last_error();
}

}  // namespace
