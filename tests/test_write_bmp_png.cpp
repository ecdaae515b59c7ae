// The library's BMP and PNG writers. BMP must be stb_image_write's file byte
// for byte; PNG must give back every pixel, through the library's fast
// decoder (which must take the file) and through an independent one here
// (zlib and a plain unfilter), in chunks whose CRCs check, as RGB exactly
// where every alpha is 255, and be no larger than stb_image_write's file.
// Both instruction-set paths are run, and both writers must fail cleanly.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "png/decoder.h"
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
// chunk sequence IHDR, IDAT..., IEND and every CRC, reads 8-bit RGB or RGBA
// (alpha 255 for RGB) into *colour_type, inflates with zlib and undoes any
// of the five row filters. Empty on any fault, `why` says which.
Picture independent_decode(const std::string& png, std::string* why, int* colour_type) {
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
    // 8 bits, RGB or RGBA, deflate, adaptive filters, no interlace.
    if (ihdr.size() != 13 || (ihdr.substr(8) != std::string("\x08\x06\0\0\0", 5) &&
                              ihdr.substr(8) != std::string("\x08\x02\0\0\0", 5))) {
        *why = "IHDR fields";
        return none;
    }
    *colour_type = ihdr[9];
    const size_t bpp = *colour_type == 2 ? 3 : 4;
    const uint32_t width = be32(ihdr, 0), height = be32(ihdr, 4);
    const size_t row_bytes = static_cast<size_t>(width) * bpp;
    std::vector<uint8_t> raw((row_bytes + 1) * height + 1);
    uLongf got = raw.size();
    if (uncompress(raw.data(), &got, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        got != raw.size() - 1) {
        *why = "zlib stream";
        return none;
    }
    std::vector<uint8_t> samples(row_bytes * height);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* in = &raw[y * (row_bytes + 1)];
        uint8_t* row = &samples[y * row_bytes];
        const uint8_t* above = y ? row - row_bytes : nullptr;
        for (size_t i = 0; i < row_bytes; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = above ? above[i] : 0;
            const int c = above && i >= bpp ? above[i - bpp] : 0;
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
    Picture picture(static_cast<int>(width), static_cast<int>(height));
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        for (size_t k = 0; k < bpp; ++k) picture.rgba[i * 4 + k] = samples[i * bpp + k];
        if (bpp == 3) picture.rgba[i * 4 + 3] = 255;
    }
    return picture;
}

Picture opaque(Picture picture) {
    for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
    return picture;
}

// An opaque picture but for one pixel: the scan for transparency must look
// at every alpha byte, wherever it lies among the scan's vectors.
Picture opaque_but(Picture picture, size_t pixel, uint8_t alpha) {
    picture = opaque(picture);
    picture.rgba[pixel * 4 + 3] = alpha;
    return picture;
}

bool all_opaque(const Picture& picture) {
    for (size_t i = 3; i < picture.rgba.size(); i += 4)
        if (picture.rgba[i] != 255) return false;
    return true;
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
        {"opaque flat", Picture(19, 5, 7, 7, 7, 255)},
        {"opaque horizontal gradient", opaque(gradient(45, 9, true))},
        {"opaque vertical gradient", opaque(gradient(45, 9, false))},
        {"coffee (opaque)", photograph("coffee_600x400.jpg")},
        {"logo", photograph("logo_alpha_500x500.png")},
        // Past the scan's first stretch of 4096 pixels, and its last pixel.
        {"opaque but pixel 5000", opaque_but(vt::random_picture(100, 60, 5), 5000, 0)},
        {"opaque but the last pixel", opaque_but(vt::random_picture(33, 7, 6), 33 * 7 - 1, 254)},
        {"opaque but the first pixel", opaque_but(vt::random_picture(33, 7, 7), 0, 0)},
    };
    // Rows of every length around the vector widths (16 and 32 bytes, after
    // the first pixel, and the 4 pixels the RGB packing takes at a time),
    // random alpha and opaque.
    for (int w = 1; w <= 19; ++w) {
        cases.push_back({std::to_string(w) + "x3", vt::random_picture(w, 3, 10 + w)});
        cases.push_back(
            {"opaque " + std::to_string(w) + "x3", opaque(vt::random_picture(w, 3, 40 + w))});
    }
    // Pictures of 1 to 19 pixels in all, one of them not opaque: the scan's
    // vectors of 4 and 8 pixels and its scalar tail.
    for (int n = 1; n <= 19; ++n)
        cases.push_back({"1x" + std::to_string(n) + " but the last pixel",
                         opaque_but(vt::random_picture(1, n, 70 + n), n - 1, 128)});

    vt::TempDir dir;
    std::vector<std::string> first_path;
    vt::for_every_isa([&](const char* isa) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(isa) + " " + c.name);
            const std::string png = encoded(Container::png, c.picture, dir);
            ASSERT_FALSE(png.empty());
            std::string why;
            int colour_type = 0;
            EXPECT_TRUE(independent_decode(png, &why, &colour_type) == c.picture) << why;
            EXPECT_EQ(colour_type, all_opaque(c.picture) ? 2 : 6);
            Picture back;
            ASSERT_TRUE(vt::read_picture(dir.path("out"), &back));
            EXPECT_TRUE(back == c.picture);
            // The library's own files take its fast decoder's path.
            int w = 0, h = 0;
            vantri::Handover reason = vantri::Handover::disabled;
            unsigned char* fast = vantri::fast_png(reinterpret_cast<const unsigned char*>(png.data()),
                                                   static_cast<int>(png.size()), &w, &h, &reason);
            EXPECT_EQ(reason, vantri::Handover::taken) << vantri::handover_name(reason);
            EXPECT_TRUE(fast && w == c.picture.width && h == c.picture.height &&
                        std::equal(fast, fast + c.picture.rgba.size(), c.picture.rgba.begin()));
            free(fast);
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
    // The photograph opaque (RGB), the logo with its alpha (RGBA).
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
    struct Case {
        const char* name;
        Container container;
        Picture picture;
    };
    // An opaque picture takes the PNG writer's RGB path, with its row buffers.
    const Case cases[] = {
        {"png", Container::png, vt::random_picture(300, 20, 9)},
        {"png, opaque", Container::png, opaque(vt::random_picture(300, 20, 9))},
        {"bmp", Container::bmp, vt::random_picture(300, 20, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Container container = c.container;
        const Picture& picture = c.picture;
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
