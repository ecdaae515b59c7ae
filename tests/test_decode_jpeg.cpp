// The fast JPEG decoder against the general decoder (stb_image): on files
// written by another encoder (cjpeg, made here at run time) at every sampling
// factor, baseline and progressive, with optimised tables, restart
// intervals, grey and RGB colour and odd sizes, and on the photographs, the fast path must take the stream and
// return the general decoder's pixels exactly, on each instruction set; on
// what it does not handle it must hand over, leaving the general decoder's
// result.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/decoder.h"
#include "support.h"

namespace {

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::string rgba;
    vantri::Handover why = vantri::Handover::taken;  // the fast path's
};

Decoded take(unsigned char* pixels, int width, int height) {
    Decoded d;
    if (!pixels) return d;
    d.ok = true;
    d.width = width;
    d.height = height;
    d.rgba.assign(reinterpret_cast<char*>(pixels), static_cast<size_t>(width) * height * 4);
    free(pixels);
    return d;
}

Decoded fast(const std::string& file) {
    int w = 0, h = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    vantri::Handover why = vantri::Handover::taken;
    unsigned char* pixels =
        vantri::fast_decode_jpeg(bytes, static_cast<int>(file.size()), &w, &h, &why);
    Decoded d = take(pixels, w, h);
    d.why = why;
    return d;
}

Decoded general(const std::string& file) {
    int w = 0, h = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    vantri::testing::disable_fast_jpeg(true);
    unsigned char* pixels = vantri::decode_rgba(bytes, static_cast<int>(file.size()), &w, &h);
    vantri::testing::disable_fast_jpeg(false);
    // Every picture these tests decode holds the header probe to the decoder.
    if (pixels) {
        EXPECT_TRUE(vt::probe_agrees(bytes, file.size(), w, h));
    }
    return take(pixels, w, h);
}

// The fast path takes the file and gives the general decoder's pixels.
::testing::AssertionResult same_as_general(const std::string& file) {
    const Decoded expected = general(file);
    if (!expected.ok) return ::testing::AssertionFailure() << "the general decoder fails";
    bool all = true;
    std::string failures;
    vt::for_each_isa([&](const char* isa) {
        const Decoded got = fast(file);
        if (!got.ok) {
            failures += std::string(isa) + ": handed over (" + vantri::handover_name(got.why) + "); ";
            all = false;
        } else if (got.width != expected.width || got.height != expected.height) {
            failures += std::string(isa) + ": size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " not " + std::to_string(expected.width) + "x" + std::to_string(expected.height) + "; ";
            all = false;
        } else if (got.rgba != expected.rgba) {
            size_t i = 0;
            while (got.rgba[i] == expected.rgba[i]) ++i;
            failures += std::string(isa) + ": first different byte at pixel " +
                        std::to_string(i / 4 % expected.width) + "," +
                        std::to_string(i / 4 / expected.width) + "; ";
            all = false;
        }
    });
    if (!all) return ::testing::AssertionFailure() << failures;
    return ::testing::AssertionSuccess();
}

// Content that exercises every part of the decoder: smooth gradients (long
// runs of zeros, DC-only blocks), fine noise (many AC codes, long codes),
// saturated colours (clamping in the colour conversion) and sharp edges.
std::string ppm(int width, int height, bool grey) {
    std::string out = (grey ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                      std::to_string(height) + "\n255\n";
    uint32_t state = 12345u + static_cast<uint32_t>(width * 31 + height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 27);  // 0..31
            int r, g, b;
            if (x < width / 3) {
                r = x * 255 / (width > 1 ? width - 1 : 1);
                g = y * 255 / (height > 1 ? height - 1 : 1);
                b = 128;
            } else if (x < 2 * width / 3) {
                r = ((x / 4 + y / 4) & 1) ? 255 : 0;
                g = 255 - r;
                b = (x * 7 + y * 3) & 255;
            } else {
                r = (200 + noise) & 255;
                g = noise * 8;
                b = 255 - noise * 4;
            }
            if (grey) {
                out += static_cast<char>((r + g + b) / 3);
            } else {
                out += static_cast<char>(r);
                out += static_cast<char>(g);
                out += static_cast<char>(b);
            }
        }
    }
    return out;
}

// cjpeg's output for a picture of the given size, or empty if cjpeg is
// missing (checked once by the caller).
std::string cjpeg(const vt::TempDir& dir, const std::string& options, int width, int height,
                  bool grey) {
    const std::string in = dir.path("in.pnm"), out = dir.path("out.jpg");
    vt::write_bytes(in, ppm(width, height, grey));
    const std::string command = "cjpeg " + options + " -outfile " + out + " " + in;
    if (std::system(command.c_str()) != 0) return std::string();
    return vt::read_bytes(out);
}

bool have_cjpeg() { return std::system("cjpeg -version >/dev/null 2>&1") == 0; }

// A cjpeg scan script for three components: each component's DC scan alone,
// then its AC scan alone. cjpeg writes a table segment before each scan.
std::string separate_scans_script(const vt::TempDir& dir) {
    const std::string script = dir.path("scans.txt");
    vt::write_bytes(script,
                    "0: 0 0 0 0; 1: 0 0 0 0; 2: 0 0 0 0; 0: 1 63 0 0; 1: 1 63 0 0; 2: 1 63 0 0;\n");
    return script;
}

TEST(DecodeJpeg, MatchesTheGeneralDecoderOnEncoderOutput) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    vt::TempDir dir;
    const struct {
        std::string options;
        bool grey;
    } variants[] = {
        {"-sample 1x1", false},          {"-sample 2x1", false},
        {"-sample 1x2", false},          {"-sample 2x2", false},
        {"-sample 4x1", false},          {"-sample 2x2,1x1,2x1", false},
        {"-sample 1x4", false},          {"-sample 4x2", false},
        {"-quality 100 -sample 2x2", false}, {"-quality 5 -sample 2x1", false},
        {"-optimize -sample 2x2", false}, {"-restart 1 -sample 2x2", false},
        {"-restart 3B -sample 2x1", false}, {"-restart 1B -optimize", false},
        {"-rgb", false},                 {"-grayscale", true},
        {"-grayscale -restart 2B", true}, {"-sample 2x2 -quality 97", true},
        {"-progressive -sample 2x2", false}, {"-progressive -sample 1x1", false},
        {"-progressive -sample 2x1 -restart 1", false}, {"-progressive -restart 2B -sample 1x2", false},
        {"-progressive -quality 98 -sample 4x1", false}, {"-progressive -grayscale", true},
        // The first scan writes luma's blocks only: not chroma's, nor (at
        // most sizes) the blocks that pad luma's MCUs.
        {"-sample 2x2 -scans " + separate_scans_script(dir), false},
    };
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {7, 5}, {17, 33}, {33, 17}, {64, 48}, {101, 67}};
    for (const auto& v : variants) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(v.options + " " + std::to_string(size[0]) + "x" +
                         std::to_string(size[1]));
            const std::string file = cjpeg(dir, v.options, size[0], size[1], v.grey);
            ASSERT_FALSE(file.empty());
            EXPECT_TRUE(same_as_general(file));
        }
    }
}

// Whether three components are RGB or YCbCr: RGB when their ids are 'R',
// 'G', 'B', or when an Adobe segment says "no transform" and no JFIF
// segment is present. cjpeg -rgb writes both signs; each is taken away in
// turn (component ids renamed in the frame and scan headers, the Adobe
// transform set to 1).
TEST(DecodeJpeg, TellsRgbFromYcbcrAsTheGeneralDecoderDoes) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    vt::TempDir dir;
    const std::string rgb = cjpeg(dir, "-rgb", 19, 13, false);
    ASSERT_FALSE(rgb.empty());
    const size_t frame = rgb.find("\xff\xc0"), scan = rgb.find("\xff\xda");
    const size_t adobe = rgb.find("Adobe");
    ASSERT_NE(frame, std::string::npos);
    ASSERT_NE(scan, std::string::npos);
    ASSERT_NE(adobe, std::string::npos);
    auto renamed = [&](std::string file) {
        for (int i = 0; i < 3; ++i) {
            file[frame + 10 + 3 * i] = static_cast<char>(1 + i);
            file[scan + 5 + 2 * i] = static_cast<char>(1 + i);
        }
        return file;
    };
    auto transformed = [&](std::string file) {
        file[adobe + 11] = 1;
        return file;
    };
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"ids and Adobe", rgb},
        {"Adobe alone", renamed(rgb)},
        {"ids alone", transformed(rgb)},
        {"neither", transformed(renamed(rgb))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_as_general(c.file));
    }
    // The rule matters: the two readings of the same file differ.
    EXPECT_NE(fast(rgb).rgba, fast(transformed(renamed(rgb))).rgba);
}

// The colour conversion's vector versions against the pixel-by-pixel one on
// every (Y, Cb, Cr): lanes, rounding and clamping must agree everywhere, as
// the general decoder's own versions do.
TEST(DecodeJpeg, ColourConversionAgreesOnEveryInput) {
    std::vector<unsigned char> y(65536), cb(65536), cr(65536);
    std::vector<unsigned char> expected(65536 * 4), got(65536 * 4);
    for (int i = 0; i < 65536; ++i) {
        y[i] = static_cast<unsigned char>(i);
        cb[i] = static_cast<unsigned char>(i >> 8);
    }
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        for (int red = 0; red < 256; ++red) {
            std::fill(cr.begin(), cr.end(), static_cast<unsigned char>(red));
            vantri::testing::jpeg_ycbcr_to_rgba(expected.data(), y.data(), cb.data(), cr.data(),
                                                65536, false);
            vantri::testing::jpeg_ycbcr_to_rgba(got.data(), y.data(), cb.data(), cr.data(), 65536,
                                                true);
            ASSERT_EQ(got, expected) << "Cr " << red;
        }
    });
}

// The bit search of the refining scans, both ways, against clearing the
// lowest bits one at a time: on random masks of every density and on the
// masks with r set bits or fewer, where there is no such bit.
TEST(DecodeJpeg, RefinementBitSearchAgreesWithTheLoop) {
    auto expected = [](unsigned long long z, int r) {
        for (int i = 0; i < r && z; ++i) z &= z - 1;
        return z & (~z + 1);
    };
    const bool deposit = __builtin_cpu_supports("bmi2");
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        // And-ing random words thins the mask: from half the bits set to few.
        unsigned long long z = next();
        for (int thin = i % 6; thin > 0; --thin) z &= next();
        if (i % 7 == 0) z = (1ull << (i % 64)) - 1;  // the low bits only
        for (int r = 0; r < 16; ++r) {
            const unsigned long long want = expected(z, r);
            ASSERT_EQ(vantri::testing::jpeg_set_bit_after(z, r, false), want) << std::hex << z << " " << r;
            if (deposit) {
                ASSERT_EQ(vantri::testing::jpeg_set_bit_after(z, r, true), want) << std::hex << z << " " << r;
            }
        }
    }
}

// The photographs as they are (baseline), and a progressive copy of the
// small one with the same coefficients, made by jpegtran.
TEST(DecodeJpeg, MatchesTheGeneralDecoderOnThePhotographs) {
    for (const char* name : {"coffee_600x400.jpg", "sunset_4272x2848_q90.jpg"}) {
        SCOPED_TRACE(name);
        const std::string file = vt::read_bytes(std::string(VANTRI_TEST_IMAGES) + "/" + name);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(same_as_general(file));
    }
    if (std::system("jpegtran -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "jpegtran (libjpeg-turbo-progs) is not installed";
    vt::TempDir dir;
    const std::string out = dir.path("progressive.jpg");
    const std::string command = "jpegtran -progressive -outfile " + out + " " +
                                std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(same_as_general(vt::read_bytes(out)));
}

// Streams the fast path does not take, each for its own reason: decode_rgba
// still gives exactly the general decoder's result (pixels or failure).
TEST(DecodeJpeg, HandsOverWhatItDoesNotHandle) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    vt::TempDir dir;
    const std::string base = cjpeg(dir, "-sample 2x2 -restart 1", 40, 24, false);
    const std::string arithmetic = cjpeg(dir, "-arithmetic", 40, 24, false);
    ASSERT_FALSE(base.empty());
    // The end of the first restart interval: its marker is 0xFF 0xD0.
    const size_t restart = base.find("\xff\xd0");
    ASSERT_NE(restart, std::string::npos);
    std::string extra = base;  // a byte of data too many in the interval
    extra.insert(restart, "\x55");
    std::string fill = base;  // a fill byte before the restart marker
    fill.insert(restart, "\xff");
    std::string early = base;  // the scan ends at the first interval
    early[restart + 1] = '\xd9';
    // A table no scan uses, with three codes of one bit (one more than there
    // are): the general decoder refuses it at its segment.
    std::string bad_table = base;
    bad_table.insert(2, std::string("\xff\xc4\x00\x16\x13\x03", 6) + std::string(15, '\0') +
                            "\x01\x02\x03");
    // The Cr DC scan, the third scan with the table segment before it,
    // moved to the end: Cr's AC scan comes first.
    const std::string separate =
        cjpeg(dir, "-sample 2x2 -scans " + separate_scans_script(dir), 40, 24, false);
    std::vector<size_t> units;
    for (size_t at = separate.find("\xff\xc4"); at != std::string::npos;
         at = separate.find("\xff\xc4", at + 2))
        units.push_back(at);
    ASSERT_EQ(units.size(), 6u);
    const size_t image_end = separate.size() - 2;
    const std::string ac_first = separate.substr(0, units[2]) +
                                 separate.substr(units[3], image_end - units[3]) +
                                 separate.substr(units[2], units[3] - units[2]) + "\xff\xd9";
    using vantri::Handover;
    const struct {
        const char* name;
        std::string file;
        Handover why;
    } cases[] = {
        {"arithmetic", arithmetic, Handover::coding},
        {"cut in the scan", base.substr(0, base.size() / 2), Handover::truncated},
        {"no end of image", base.substr(0, base.size() - 2), Handover::truncated},
        {"data left in an interval", extra, Handover::interval_end},
        {"fill byte before a restart", fill, Handover::interval_end},
        {"end of image inside the scan", early, Handover::interval_end},
        {"a bad table no scan uses", bad_table, Handover::huffman_table},
        {"an AC scan before its component's DC scan", ac_first, Handover::scan_order},
        {"not a JPEG", std::string("\x89PNG\r\n\x1a\n", 8), Handover::signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty()) continue;  // cjpeg built without arithmetic coding
        const Decoded handed = fast(c.file);
        EXPECT_FALSE(handed.ok);
        EXPECT_STREQ(vantri::handover_name(handed.why), vantri::handover_name(c.why));
        int w = 0, h = 0;
        unsigned char* pixels = vantri::decode_rgba(
            reinterpret_cast<const unsigned char*>(c.file.data()), static_cast<int>(c.file.size()),
            &w, &h);
        const Decoded through = take(pixels, w, h);
        const Decoded expected = general(c.file);
        EXPECT_EQ(through.ok, expected.ok);
        EXPECT_EQ(through.rgba, expected.rgba);
    }
}

}  // namespace
