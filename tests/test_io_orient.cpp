// The companion library's orientation: the picture turned upright for each
// of EXIF's eight orientations, against a 3x2 picture turned by hand.
#include <gtest/gtest.h>
#include <vantri_io.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Pixels named by a letter, a to f, the stored picture
//   a b c
//   d e f
// each letter's pixel a colour of its own, alpha included.
std::vector<unsigned char> pixels_of(const std::string& letters) {
    std::vector<unsigned char> rgba;
    for (char c : letters) {
        const unsigned char v = static_cast<unsigned char>(c - 'a' + 1);
        rgba.insert(rgba.end(), {v, static_cast<unsigned char>(v * 7), static_cast<unsigned char>(v * 31),
                                 static_cast<unsigned char>(255 - v)});
    }
    return rgba;
}

TEST(IoOrient, TurnsEachOrientationUpright) {
    const std::vector<unsigned char> stored = pixels_of("abcdef");
    // What each orientation's stored picture shows once turned upright, row
    // by row: the EXIF meaning of the tag read backwards (6 says the camera
    // was turned so that the stored picture must be turned 90 degrees
    // clockwise to be seen upright).
    const struct {
        int orientation, width, height;
        const char* upright;
    } cases[] = {
        {1, 3, 2, "abc" "def"},
        {2, 3, 2, "cba" "fed"},   // mirrored left to right
        {3, 3, 2, "fed" "cba"},   // turned 180 degrees
        {4, 3, 2, "def" "abc"},   // mirrored top to bottom
        {5, 2, 3, "ad" "be" "cf"},  // transposed
        {6, 2, 3, "da" "eb" "fc"},  // turned 90 degrees clockwise
        {7, 2, 3, "fc" "eb" "da"},  // transversed
        {8, 2, 3, "cf" "be" "ad"},  // turned 90 degrees anticlockwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        unsigned char* out = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(vantri_io_orient(stored.data(), 3, 2, c.orientation, &out, &w, &h), 1)
            << vantri_io_last_error();
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 24), pixels_of(c.upright));
        vantri_io_free(out);
    }
}

// Past the vector width of the mirrored rows and one tile of the turning
// loops, every pixel lands where the plain formula of each orientation puts
// it (the formulas are the table above, read as coordinates).
TEST(IoOrient, LargePicturesFollowThePlainFormula) {
    const vt::Picture p = vt::random_picture(131, 70, 3);
    const int W = p.width, H = p.height;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        unsigned char* out = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(vantri_io_orient(p.rgba.data(), W, H, orientation, &out, &w, &h), 1);
        ASSERT_EQ(w, orientation >= 5 ? H : W);
        ASSERT_EQ(h, orientation >= 5 ? W : H);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The stored pixel shown at (x, y).
                const int sx[] = {x, W - 1 - x, W - 1 - x, x, y, y, W - 1 - y, W - 1 - y};
                const int sy[] = {y, y, H - 1 - y, H - 1 - y, x, H - 1 - x, H - 1 - x, x};
                const int k = orientation - 1;
                wrong += memcmp(out + (static_cast<size_t>(y) * w + x) * 4, p.at(sx[k], sy[k]), 4) != 0;
            }
        }
        EXPECT_EQ(wrong, 0);
        vantri_io_free(out);
    }
}

TEST(IoOrient, RefusesOrientationsAndSizesItDoesNotKnow) {
    const unsigned char pixel[4] = {1, 2, 3, 4};
    unsigned char* out = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(vantri_io_orient(pixel, 1, 1, 0, &out, &w, &h), 0);
    EXPECT_STREQ(vantri_io_last_error(), "orientation must be 1 to 8, not 0");
    EXPECT_EQ(vantri_io_orient(pixel, 1, 1, 9, &out, &w, &h), 0);
    EXPECT_STREQ(vantri_io_last_error(), "orientation must be 1 to 8, not 9");
    EXPECT_EQ(vantri_io_orient(pixel, 0, 1, 1, &out, &w, &h), 0);
    EXPECT_STREQ(vantri_io_last_error(), "the picture must be at least 1x1, not 0x1");
    EXPECT_EQ(out, nullptr);
}

}  // namespace
