// PNG output through the whole call: the written file must give back every
// pixel of the input. (The writer itself: test_write_bmp_png.cpp.)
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

}  // namespace
