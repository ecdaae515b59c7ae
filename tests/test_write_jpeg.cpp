// The JPEG writer against stb_image_write, byte for byte, on both
// instruction-set paths: every small size (both edges padded, groups of
// blocks cut anywhere), very wide and very tall pictures, pictures built to
// reach the corners of the entropy coder, noise, random alpha, and the
// photographs. And the zeros stuffed after 0xFF bytes, on byte strings
// where the pictures have few of them in a row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "codec.h"
#include "output.h"
#include "reference/stb_writer.h"
#include "support.h"
#include "jpeg/entropy.h"
#include "jpeg/writer.h"

namespace {

using vt::Picture;

// The library's file for `picture`, written through an Output as a call
// writes it.
std::string library_jpeg(const vt::TempDir& dir, const Picture& picture) {
    const std::string path = dir.path("out.jpg");
    vantri::Output out;
    EXPECT_TRUE(out.open(path.c_str()));
    EXPECT_TRUE(vantri::write_jpeg(&out, picture.width, picture.height, picture.rgba.data()));
    EXPECT_TRUE(out.commit());
    return vt::read_bytes(path);
}

// Equal bytes, or where they first differ.
::testing::AssertionResult same_as_stb(const vt::TempDir& dir, const Picture& picture) {
    const std::string expected = ref::stb_jpg(picture.width, picture.height, picture.rgba.data());
    const std::string got = library_jpeg(dir, picture);
    if (got == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << picture.width << " x " << picture.height << ": " << got.size()
                                         << " bytes, stb " << expected.size() << ", first difference at "
                                         << at;
}

// Every 8 x 8 block of the picture a cosine of horizontal frequency u and
// vertical frequency v around mid-grey, one frequency pair per block taken
// in turn from `pairs`, each of the three channels shifted: blocks whose only
// large coefficients are these, so that the AC terms come with long runs of
// zeros (run markers of 16, a last term at position 63).
Picture cosine_blocks(int width, int height, const int (*pairs)[2], int count, float amplitude) {
    Picture picture(width, height);
    const float pi = 3.14159265f;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int block = (y / 8) * ((width + 7) / 8) + x / 8;
            const int u = pairs[block % count][0], v = pairs[block % count][1];
            const float wave = std::cos((2 * (x % 8) + 1) * u * pi / 16) * std::cos((2 * (y % 8) + 1) * v * pi / 16);
            uint8_t channel[3];
            for (int c = 0; c < 3; ++c) {
                const float value = 128.0f + (c == 1 ? -amplitude : amplitude) * wave + 9.0f * c;
                channel[c] = static_cast<uint8_t>(std::lround(std::fmin(255.0f, std::fmax(0.0f, value))));
            }
            picture.set(x, y, channel[0], channel[1], channel[2], 255);
        }
    }
    return picture;
}

TEST(WriteJpeg, EverySmallSize) {
    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        for (int height = 1; height <= 24; ++height) {
            for (int width = 1; width <= 24; ++width) {
                ASSERT_TRUE(same_as_stb(dir, vt::random_picture(width, height, width * 131 + height)));
            }
        }
    });
}

TEST(WriteJpeg, SizesAroundGroupsOfBlocks) {
    // Multiples of 8 and of the 32- and 64-pixel groups of blocks, one either
    // side, and the extremes of shape.
    const int widths[] = {31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200};
    const int heights[] = {7, 8, 9, 15, 16, 17, 40};
    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        for (int width : widths) {
            for (int height : heights) ASSERT_TRUE(same_as_stb(dir, vt::random_picture(width, height, width + 7 * height)));
        }
        ASSERT_TRUE(same_as_stb(dir, vt::random_picture(4099, 2, 1)));
        ASSERT_TRUE(same_as_stb(dir, vt::random_picture(2, 4099, 2)));
        ASSERT_TRUE(same_as_stb(dir, vt::random_picture(1, 3001, 3)));
        ASSERT_TRUE(same_as_stb(dir, vt::random_picture(3001, 1, 4)));
    });
}

TEST(WriteJpeg, FlatAndSparseBlocks) {
    // Flat colours: no AC term at all, DC differences of zero and of every
    // size between black and white blocks.
    Picture flat(72, 24);
    for (int y = 0; y < flat.height; ++y) {
        for (int x = 0; x < flat.width; ++x) {
            const int block = (x / 8) + (y / 8) * 9;
            const uint8_t level = static_cast<uint8_t>(block % 3 == 0 ? 0 : block % 3 == 1 ? 255 : block * 9);
            flat.set(x, y, level, static_cast<uint8_t>(255 - level), static_cast<uint8_t>(level / 2), 255);
        }
    }
    // Single frequencies (horizontal, vertical) far apart in zigzag order:
    // (7, 7) is the last position, alone after 62 zeros; (3, 2), (2, 5) and
    // (3, 7) are positions 17, 33 and 49, after runs of exactly 16, 32 and 48
    // zeros (run markers and nothing else); the others leave other gaps.
    static const int pairs[][2] = {{7, 7}, {3, 2}, {2, 5}, {3, 7}, {0, 7}, {7, 0},
                                   {4, 4}, {1, 0}, {3, 5}, {6, 6}, {0, 1}};
    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        EXPECT_TRUE(same_as_stb(dir, flat));
        EXPECT_TRUE(same_as_stb(dir, Picture(19, 13, 10, 200, 30)));
        for (float amplitude : {1.5f, 4.0f, 20.0f, 127.0f}) {
            EXPECT_TRUE(same_as_stb(dir, cosine_blocks(88, 40, pairs, 11, amplitude)));
            EXPECT_TRUE(same_as_stb(dir, cosine_blocks(61, 27, pairs + 4, 7, amplitude)));
        }
    });
}

TEST(WriteJpeg, NoiseAndExtremes) {
    // Noise gives large coefficients in every position and many 0xFF bytes
    // to stuff; black and white checkerboards and stripes give the largest
    // coefficients the writer can meet.
    Picture checker(48, 48), stripes(48, 48), saturated(48, 48);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const uint8_t c = (x + y) % 2 ? 255 : 0;
            checker.set(x, y, c, c, static_cast<uint8_t>(255 - c));
            const uint8_t s = x % 2 ? 255 : 0;
            stripes.set(x, y, s, static_cast<uint8_t>(255 - s), s);
            saturated.set(x, y, (x / 8 + y / 8) % 2 ? 255 : 0, 0, (x / 8) % 2 ? 0 : 255);
        }
    }
    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        EXPECT_TRUE(same_as_stb(dir, checker));
        EXPECT_TRUE(same_as_stb(dir, stripes));
        EXPECT_TRUE(same_as_stb(dir, saturated));
        EXPECT_TRUE(same_as_stb(dir, vt::random_picture(640, 480, 99)));
    });
}

TEST(WriteJpeg, AlphaIsIgnored) {
    Picture picture = vt::random_picture(45, 29, 8);  // random alpha
    Picture opaque = picture;
    for (size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        EXPECT_TRUE(same_as_stb(dir, picture));
        EXPECT_EQ(library_jpeg(dir, picture), library_jpeg(dir, opaque));
    });
}

TEST(WriteJpeg, Photographs) {
    vt::TempDir dir;
    for (const char* name : {"coffee_600x400.jpg", "logo_alpha_500x500.png", "sunset_4272x2848_q90.jpg"}) {
        SCOPED_TRACE(name);
        Picture photo;
        ASSERT_TRUE(vt::read_picture(std::string(VANTRI_TEST_IMAGES) + "/" + name, &photo));
        const std::string expected = ref::stb_jpg(photo.width, photo.height, photo.rgba.data());
        vt::for_each_isa([&](const char* isa) {
            SCOPED_TRACE(isa);
            EXPECT_TRUE(library_jpeg(dir, photo) == expected);
        });
    }
}

TEST(WriteJpeg, FailedWriteIsReported) {
    // /dev/full takes the open and fails the writes: a small file fails as
    // the Output flushes it, a large one (noise, about 1 MB) in the writer's
    // own write.
    for (int size : {16, 600}) {
        const Picture picture = vt::random_picture(size, size, 4);
        EXPECT_FALSE(vantri::write_image(vantri::Container::jpeg, "/dev/full", picture.width, picture.height,
                                         picture.rgba.data()))
            << size;
        vantri::Output out;
        ASSERT_TRUE(out.open("/dev/full"));
        const bool written = vantri::write_jpeg(&out, picture.width, picture.height, picture.rgba.data());
        EXPECT_FALSE(written && out.commit()) << size;
    }
}

TEST(WriteJpeg, EveryFailedAllocationIsReported) {
    // Noise outgrows the first guess at the file's size several times; each
    // of the buffer's allocations fails in turn (the sanitizer build checks
    // that nothing leaks).
    vt::TempDir dir;
    const Picture picture = vt::random_picture(200, 200, 4);
    const std::string path = dir.path("out.jpg");
    vantri::Output out;
    ASSERT_TRUE(out.open(path.c_str()));
    vantri::testing::fail_allocation(0);
    ASSERT_TRUE(vantri::write_jpeg(&out, picture.width, picture.height, picture.rgba.data()));
    const long count = vantri::testing::allocation_count();
    ASSERT_GE(count, 3);
    for (long n = 1; n <= count; ++n) {
        vantri::testing::fail_allocation(n);
        const bool written = vantri::write_jpeg(&out, picture.width, picture.height, picture.rgba.data());
        vantri::testing::fail_allocation(0);
        EXPECT_FALSE(written) << "allocation " << n;
    }
}

TEST(WriteJpeg, ZerosStuffedAfterEveryFF) {
    // The group of blocks' bytes, stuffed in place: 0xFF at either end, in
    // runs, and alone; then long strings that are mostly 0xFF, against the
    // plain byte-by-byte rule.
    auto stuffed = [](const std::string& bytes) {
        std::string buffer = bytes + std::string(bytes.size(), '?');
        auto* start = reinterpret_cast<unsigned char*>(&buffer[0]);
        unsigned char* end = vantri::jpeg::stuff_zeros(start, start + bytes.size());
        return buffer.substr(0, static_cast<size_t>(end - start));
    };
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"\x12\x34", "\x12\x34"},
                 {"\xFF", std::string("\xFF\x00", 2)},
                 {"\xFF\x01", std::string("\xFF\x00\x01", 3)},
                 {"\x01\xFF", std::string("\x01\xFF\x00", 3)},
                 {"\xFF\xFF\xFF", std::string("\xFF\x00\xFF\x00\xFF\x00", 6)},
                 {"\x01\xFF\xFE\xFF\xFF\x7F", std::string("\x01\xFF\x00\xFE\xFF\x00\xFF\x00\x7F", 9)}};
    for (const auto& c : cases) EXPECT_EQ(stuffed(c.in), c.out) << c.in.size() << " bytes";
    std::mt19937 random(7);
    for (int length : {9, 64, 1000}) {
        std::string bytes;
        for (int i = 0; i < length; ++i) bytes += static_cast<char>(random() % 4 ? 0xFF : random() % 256);
        std::string expected;
        for (char b : bytes) {
            expected += b;
            if (b == '\xFF') expected += '\0';
        }
        EXPECT_EQ(stuffed(bytes), expected) << length;
    }
}

}  // namespace
