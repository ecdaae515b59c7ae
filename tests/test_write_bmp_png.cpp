// The library's BMP and PNG writers. BMP must be stb_image_write's file byte
// for byte; PNG must give back every pixel, through the library's decoder and
// through an independent one here (zlib and a plain unfilter), in chunks
// whose CRCs check, and be no larger than stb_image_write's file. Both
// instruction-set paths are run, and both writers must fail cleanly.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reference/stb_writer.h"
#include "support.h"

namespace {

using vantri::Container;
using vt::Picture;

std::string encoded(Container container, const Picture& picture, const vt::TempDir& dir) {
    const std::string path = dir.path("out");
    if (!vantri::write_image(container, path.c_str(), picture.width, picture.height,
                             picture.rgba.data()))
        return "";
    return vt::read_bytes(path);
}

Picture photograph(const char* name) {
    Picture picture;
    EXPECT_TRUE(vt::read_picture(std::string(VANTRI_TEST_IMAGES) + "/" + name, &picture)) << name;
    return picture;
}

// ---- BMP ------------------------------------------------------------------

TEST(WriteBmp, WritesStbsBytes) {
    std::vector<Picture> pictures;
    uint32_t seed = 1;
    for (int h = 1; h <= 24; ++h)
        for (int w = 1; w <= 24; ++w) pictures.push_back(vt::random_picture(w, h, seed++));
    // Around multiples of 8, 16 and 32 pixels, where the vector loops end.
    for (int w : {31, 32, 33, 63, 64, 65, 127, 128, 129})
        for (int h : {1, 7, 8, 9}) pictures.push_back(vt::random_picture(w, h, seed++));
    // The writer hands the file over in pieces of 65536 pixels: a row longer
    // than a piece, a column of more pixels than a piece, and pieces that end
    // inside rows.
    pictures.push_back(vt::random_picture(70001, 2, seed++));
    pictures.push_back(vt::random_picture(1, 70001, seed++));
    pictures.push_back(vt::random_picture(257, 300, seed++));
    for (const char* name : {"coffee_600x400.jpg", "logo_alpha_500x500.png",
                             "sunset_4272x2848_q90.jpg"})
        pictures.push_back(photograph(name));

    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        for (const Picture& p : pictures) {
            SCOPED_TRACE(std::string(isa) + " " + std::to_string(p.width) + "x" +
                         std::to_string(p.height));
            const std::string expected = ref::stb_bmp(p.width, p.height, p.rgba.data());
            ASSERT_EQ(encoded(Container::bmp, p, dir), expected);
        }
    });
}

// ---- PNG ------------------------------------------------------------------

uint32_t be32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// A decoder that shares no code with the library: checks the signature, the
// chunk sequence IHDR, IDAT..., IEND and every CRC, inflates with zlib and
// undoes any of the five row filters. Empty on any fault, `why` says which.
Picture independent_decode(const std::string& png, std::string* why) {
    Picture none;
    if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
        *why = "signature";
        return none;
    }
    std::string ihdr, idat;
    std::vector<std::string> types;
    for (size_t at = 8; at < png.size();) {
        if (png.size() - at < 12) {
            *why = "cut chunk";
            return none;
        }
        const uint32_t length = be32(png, at);
        if (length > png.size() - at - 12) {
            *why = "chunk length";
            return none;
        }
        const std::string type = png.substr(at + 4, 4);
        const auto* covered = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        if (crc32(0, covered, length + 4) != be32(png, at + 8 + length)) {
            *why = "CRC of " + type;
            return none;
        }
        types.push_back(type);
        if (type == "IHDR") ihdr = png.substr(at + 8, length);
        if (type == "IDAT") idat += png.substr(at + 8, length);
        at += 12 + length;
    }
    if (types.size() < 3 || types.front() != "IHDR" || types.back() != "IEND") {
        *why = "chunk sequence";
        return none;
    }
    for (size_t i = 1; i + 1 < types.size(); ++i) {
        if (types[i] != "IDAT") {
            *why = "chunk " + types[i];
            return none;
        }
    }
    // 8 bits, RGBA, deflate, adaptive filters, no interlace.
    if (ihdr.size() != 13 || ihdr.substr(8) != std::string("\x08\x06\0\0\0", 5)) {
        *why = "IHDR fields";
        return none;
    }
    const uint32_t width = be32(ihdr, 0), height = be32(ihdr, 4);
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> raw((row_bytes + 1) * height + 1);
    uLongf got = raw.size();
    if (uncompress(raw.data(), &got, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        got != raw.size() - 1) {
        *why = "zlib stream";
        return none;
    }
    Picture picture(static_cast<int>(width), static_cast<int>(height));
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* in = &raw[y * (row_bytes + 1)];
        uint8_t* row = &picture.rgba[y * row_bytes];
        const uint8_t* above = y ? row - row_bytes : nullptr;
        for (size_t i = 0; i < row_bytes; ++i) {
            const int a = i >= 4 ? row[i - 4] : 0, b = above ? above[i] : 0;
            const int c = above && i >= 4 ? above[i - 4] : 0;
            int predicted = 0;
            switch (in[0]) {
                case 0: predicted = 0; break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: predicted = paeth(a, b, c); break;
                default: *why = "filter type"; return none;
            }
            row[i] = static_cast<uint8_t>(in[1 + i] + predicted);
        }
    }
    return picture;
}

Picture gradient(int width, int height, bool horizontal) {
    Picture picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto v = static_cast<uint8_t>(horizontal ? x * 3 : y * 5);
            picture.set(x, y, v, static_cast<uint8_t>(v + 40), static_cast<uint8_t>(255 - v),
                        static_cast<uint8_t>(v ^ 0x5A));
        }
    return picture;
}

TEST(WritePng, GivesBackEveryPixel) {
    struct Case {
        std::string name;
        Picture picture;
    };
    std::vector<Case> cases = {
        {"1x1", vt::random_picture(1, 1, 1)},
        {"1x40", vt::random_picture(1, 40, 2)},
        {"40x1", vt::random_picture(40, 1, 3)},
        {"flat: both filters cost nothing", Picture(19, 5, 7, 7, 7, 7)},
        {"horizontal gradient", gradient(45, 9, true)},
        {"vertical gradient", gradient(45, 9, false)},
        {"long rows", vt::random_picture(1031, 3, 4)},
        {"coffee", photograph("coffee_600x400.jpg")},
        {"logo", photograph("logo_alpha_500x500.png")},
    };
    // Rows of every length around the vector widths (16 and 32 bytes, after
    // the first pixel), random alpha.
    for (int w = 1; w <= 19; ++w)
        cases.push_back({std::to_string(w) + "x3", vt::random_picture(w, 3, 10 + w)});

    vt::TempDir dir;
    std::vector<std::string> first_path;
    vt::for_every_isa([&](const char* isa) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(isa) + " " + c.name);
            const std::string png = encoded(Container::png, c.picture, dir);
            ASSERT_FALSE(png.empty());
            std::string why;
            EXPECT_TRUE(independent_decode(png, &why) == c.picture) << why;
            Picture back;
            ASSERT_TRUE(vt::read_picture(dir.path("out"), &back));
            EXPECT_TRUE(back == c.picture);
            // The instruction set changes speed, never a byte.
            if (first_path.size() < cases.size()) {
                first_path.push_back(png);
            } else {
                EXPECT_EQ(png, first_path[i]);
            }
        }
    });
}

TEST(WritePng, NoLargerThanStbsFile) {
    vt::TempDir dir;
    for (const char* name : {"coffee_600x400.jpg", "logo_alpha_500x500.png"}) {
        SCOPED_TRACE(name);
        const Picture p = photograph(name);
        const size_t ours = encoded(Container::png, p, dir).size();
        ASSERT_GT(ours, 0u);
        EXPECT_LE(ours, ref::stb_png(p.width, p.height, p.rgba.data()).size());
    }
}

// ---- Failures -------------------------------------------------------------

// Every allocation the writer makes, the compressor's included, fails in
// turn, and so does every write: each must end in a failed write_image that
// leaves the existing file as it was.
TEST(Writers, FailCleanly) {
    const Picture picture = vt::random_picture(300, 20, 9);
    for (Container container : {Container::png, Container::bmp}) {
        SCOPED_TRACE(container == Container::png ? "png" : "bmp");
        vt::TempDir dir;
        const std::string out = dir.path("out");
        const auto write = [&](const char* path) {
            return vantri::write_image(container, path, picture.width, picture.height,
                                       picture.rgba.data());
        };
        vantri::testing::fail_allocation(0);
        ASSERT_TRUE(write(out.c_str()));
        const long count = vantri::testing::allocation_count();
        // The output's buffer and the writer's.
        ASSERT_GE(count, 2);
        for (long n = 1; n <= count; ++n) {
            vt::write_bytes(out, "kept");
            vantri::testing::fail_allocation(n);
            EXPECT_FALSE(write(out.c_str())) << "allocation " << n;
            vantri::testing::fail_allocation(0);
            EXPECT_EQ(vt::read_bytes(out), "kept") << "allocation " << n;
        }
        // A device that takes no byte.
        EXPECT_FALSE(write("/dev/full"));
    }
}

}  // namespace
