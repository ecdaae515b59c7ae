// Hostile inputs and outputs: truncated files of every container, headers
// that promise far more than the file holds, formats the decoder does not
// take, sizes no encoder can represent, and an output directory that cannot
// be written. Each must end in 0 with one clear message, a file at the
// output path left as it was, and nothing else touched.
#include <gtest/gtest.h>
#include <vantri.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "support.h"

namespace {

using vt::Picture;
using vt::TempDir;

const std::string kept = "an earlier output";

uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string png_chunk(const std::string& kind, const std::string& body) {
    return be32(static_cast<uint32_t>(body.size())) + kind + body + be32(crc32(kind + body));
}

// A PNG declaring width x height 8-bit RGBA whose only data is one zlib
// stream of a single stored, empty-filtered row of `row_bytes` zeros.
std::string png_claiming(uint32_t width, uint32_t height, uint32_t row_bytes) {
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string raw(row_bytes + 1, '\0');
    std::string z = "\x78\x01";
    z += '\x01';
    z += static_cast<char>(raw.size());
    z += static_cast<char>(raw.size() >> 8);
    z += static_cast<char>(~raw.size());
    z += static_cast<char>(~raw.size() >> 8);
    z += raw;
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    z += be32(b << 16 | a);
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) +
           png_chunk("IEND", "");
}

// A JPEG start: SOI and a frame header (baseline unless `marker` says
// otherwise) with the given precision, size and component count.
std::string jpeg_frame(int precision, int width, int height, int components,
                       unsigned char marker = 0xC0) {
    std::string f = "\xFF\xD8";
    f += '\xFF';
    f += static_cast<char>(marker);
    const int length = 8 + 3 * components;
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length);
    f += static_cast<char>(precision);
    f += static_cast<char>(height >> 8);
    f += static_cast<char>(height);
    f += static_cast<char>(width >> 8);
    f += static_cast<char>(width);
    f += static_cast<char>(components);
    for (int c = 1; c <= components; ++c) f += std::string{static_cast<char>(c), '\x11', '\x00'};
    return f;
}

// One call that must fail before the encoder: 0, the message, the output
// file unchanged.
void expect_refused(const std::string& bytes, const std::string& expected_prefix,
                    const std::string& name) {
    TempDir dir;
    const std::string in = dir.path("in");
    const std::string out = dir.path("out.png");
    vt::write_bytes(in, bytes);
    vt::write_bytes(out, kept);
    EXPECT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 0) << name;
    std::string expected = expected_prefix;
    const size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, in);
    EXPECT_EQ(vt::last_error().substr(0, expected.size()), expected) << name;
    EXPECT_EQ(vt::read_bytes(out), kept) << name;
}

TEST(Robustness, TruncatedFilesOfEveryContainerFail) {
    TempDir dir;
    const Picture picture = vt::random_picture(9, 7, 11);
    vt::write_png(dir.path("full.png"), picture);
    vt::write_bmp(dir.path("full.bmp"), picture);
    vt::write_jpg(dir.path("full.jpg"), picture);
    std::string bmp24 = vt::bmp24_header(9, 7);
    bmp24 += std::string(7 * 28, '\x40');  // 27 bytes a row, padded to 28
    struct Full {
        const char* name;
        std::string bytes;
        size_t complete_from;  // shorter prefixes lack pixel data
    } fulls[] = {
        // The decoder stops at the end chunk's type and does not read its
        // checksum.
        {"png", vt::read_bytes(dir.path("full.png")), 0},
        {"bmp32", vt::read_bytes(dir.path("full.bmp")), 0},
        {"bmp24", bmp24, bmp24.size() - 1},  // the last row's padding byte
        {"jpeg", vt::read_bytes(dir.path("full.jpg")), 0},
    };
    fulls[0].complete_from = fulls[0].bytes.size() - 4;
    fulls[3].complete_from = fulls[3].bytes.size();
    fulls[1].complete_from = fulls[1].bytes.size();

    const std::string in = dir.path("in");
    const std::string out = dir.path("out.png");
    for (const Full& full : fulls) {
        ASSERT_GT(full.bytes.size(), 100u);
        int failures = 0;
        for (size_t length = 1; length < full.bytes.size(); ++length) {
            vt::write_bytes(in, full.bytes.substr(0, length));
            vt::write_bytes(out, kept);
            const int result = vantri_pixelate(in.c_str(), out.c_str(), 1);
            if (length >= full.complete_from) {
                EXPECT_EQ(result, 1) << full.name << " cut to " << length << ": "
                                     << vt::last_error();
                continue;
            }
            EXPECT_EQ(result, 0) << full.name << " cut to " << length;
            const std::string message = vt::last_error();
            const bool clear =
                message == "pixelate: unsupported image format for '" + in + "'" ||
                (message.rfind("pixelate: cannot decode '" + in + "' (", 0) == 0 &&
                 message.back() == ')');
            EXPECT_TRUE(clear) << full.name << " cut to " << length << ": " << message;
            EXPECT_EQ(vt::read_bytes(out), kept) << full.name << " cut to " << length;
            ++failures;
        }
        EXPECT_GT(failures, 50) << full.name;
    }
}

struct HostileCase {
    const char* name;
    std::string bytes;
    const char* expected;  // %s stands for the input path
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, FailWithTheDecodersReason) {
    expect_refused(GetParam().bytes, GetParam().expected, GetParam().name);
}

std::string bmp_top_down_missing_rows() {
    std::string b = vt::bmp24_header(4, -3);
    return b + std::string(16, '\x20');  // one row of three
}

std::string jpeg_with_oversized_huffman_table() {
    std::string j = "\xFF\xD8\xFF\xC4";
    const int length = 2 + 17 + 300;
    j += static_cast<char>(length >> 8);
    j += static_cast<char>(length);
    j += '\x00';  // DC table 0
    std::string counts(16, '\0');
    counts[7] = static_cast<char>(150);
    counts[8] = static_cast<char>(150);  // 300 codes in a table of 256
    j += counts + std::string(300, '\x01');
    return j + jpeg_frame(8, 8, 8, 1).substr(2) + "\xFF\xD9";
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, HostileFiles,
    ::testing::Values(
        HostileCase{"png_far_larger_than_its_data", png_claiming(4000, 3000, 16000),
                    "pixelate: cannot decode '%s' ("},
        HostileCase{"png_rgba_size_beyond_32_bits", png_claiming(65536, 65536, 16),
                    "pixelate: cannot decode '%s' (too large)"},
        HostileCase{"png_beyond_int_dimensions", png_claiming(0x80000000u, 1, 16),
                    "pixelate: cannot decode '%s' ("},
        HostileCase{"bmp_far_larger_than_its_data", vt::bmp24_header(40000, 30000),
                    "pixelate: cannot decode '%s' (not enough pixels)"},
        HostileCase{"bmp_rgba_size_beyond_32_bits", vt::bmp24_header(65536, 65536),
                    "pixelate: cannot decode '%s' (not enough pixels)"},
        HostileCase{"bmp_top_down_missing_rows", bmp_top_down_missing_rows(),
                    "pixelate: cannot decode '%s' (not enough pixels)"},
        HostileCase{"bmp_most_negative_height", vt::bmp24_header(4, INT_MIN),
                    "pixelate: cannot decode '%s' (too large)"},
        HostileCase{"bmp_negative_width", vt::bmp24_header(-4, 3), "pixelate: cannot decode '%s' ("},
        HostileCase{"bmp_zero_width", vt::bmp24_header(0, 5),
                    "pixelate: cannot decode '%s' (0-pixel image)"},
        HostileCase{"jpeg_huge_declared_size", jpeg_frame(8, 65535, 65535, 3) + "\xFF\xD9",
                    "pixelate: cannot decode '%s' (too large)"},
        HostileCase{"jpeg_12_bit", jpeg_frame(12, 16, 16, 3, 0xC1) + "\xFF\xD9",
                    "pixelate: cannot decode '%s' (only 8-bit)"},
        // The decoder would make up every pixel of a frame without scans.
        HostileCase{"jpeg_cmyk_without_scans", jpeg_frame(8, 16, 16, 4) + "\xFF\xD9",
                    "pixelate: cannot decode '%s' (no image data)"},
        HostileCase{"jpeg_huffman_table_over_256_codes", jpeg_with_oversized_huffman_table(),
                    "pixelate: cannot decode '%s' (bad DHT header)"},
        // The counts the file still holds already pass 256.
        HostileCase{"jpeg_huffman_table_cut_by_the_end",
                    jpeg_frame(8, 8, 8, 1) + std::string("\xFF\xC4\x01\x00\x00\xFF\xFF", 7),
                    "pixelate: cannot decode '%s' (bad DHT header)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Robustness, TopDownBmpWithAllItsRowsDecodes) {
    TempDir dir;
    std::string b = vt::bmp24_header(1, -2);
    b += std::string("\x00\x00\xFF\x00", 4) + std::string("\xFF\x00\x00\x00", 4);  // red, blue
    vt::write_bytes(dir.path("in.bmp"), b);
    ASSERT_EQ(vantri_pixelate(dir.path("in.bmp").c_str(), dir.path("out.png").c_str(), 1), 1)
        << vt::last_error();
    Picture back;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
    ASSERT_EQ(back.height, 2);
    EXPECT_EQ(back.at(0, 0)[0], 255);
    EXPECT_EQ(back.at(0, 1)[2], 255);
}

TEST(Robustness, OutputInAReadOnlyDirectoryIsAWriteFailure) {
    if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    TempDir dir;
    vt::write_png(dir.path("in.png"), Picture(3, 2));
    const std::string locked = dir.path("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    for (const char* ext : {"png", "jpg", "bmp"}) {
        const std::string out = locked + "/out." + ext;
        EXPECT_EQ(vantri_pixelate(dir.path("in.png").c_str(), out.c_str(), 1), 0);
        EXPECT_EQ(vt::last_error(), "pixelate: cannot write output file '" + out + "'");
        EXPECT_FALSE(vt::file_exists(out));
    }
}

struct SizeCase {
    vantri::Container container;
    int width;
    int height;
    bool encodable;
};

TEST(Robustness, EncodersRefuseSizesTheirIntArithmeticCannotHold) {
    using vantri::Container;
    const SizeCase cases[] = {
        // PNG: the filtered image, (4w + 1) * h bytes, is sized in int.
        {Container::png, 536870911, 1, true},
        {Container::png, 536870912, 1, false},
        {Container::png, 16383, 32768, true},   // 2147450880
        {Container::png, 16384, 32768, false},  // 2147516416
        {Container::png, 1, INT_MAX / 5, true},
        {Container::png, 1, INT_MAX / 5 + 1, false},
        // JPEG: 16-bit dimensions.
        {Container::jpeg, 65535, 1, true},
        {Container::jpeg, 65536, 1, false},
        {Container::jpeg, 1, 65536, false},
        {Container::jpeg, 65535, 65535, true},
        {Container::jpeg, 65535, 65536, false},
        // BMP: the file size, 122 + 4 * w * h, in int.
        {Container::bmp, 536870881, 1, true},
        {Container::bmp, 536870882, 1, false},
        {Container::bmp, 65536, 65536, false},
        // Nothing to write.
        {Container::png, 0, 5, false},
        {Container::bmp, 5, 0, false},
        {Container::jpeg, -1, 5, false},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(vantri::encodable(c.container, c.width, c.height), c.encodable)
            << static_cast<int>(c.container) << " " << c.width << " x " << c.height;
    }
}

// A stand-in filter that reports a size no encoder can write; its buffer is
// small, so the encoder would read far past it if the pipeline let it run.
int claim_huge_size(vantri::Image* image, const void*) {
    image->width = 65536;
    image->height = 65536;
    vantri::clear_err();
    return 1;
}

TEST(Robustness, PipelineRefusesAnUnencodableSizeBeforeTheEncoder) {
    TempDir dir;
    vt::write_png(dir.path("in.png"), Picture(2, 2));
    for (const char* ext : {"png", "jpg", "bmp"}) {
        const std::string out = dir.path("out.") + ext;
        vt::write_bytes(out, kept);
        EXPECT_EQ(vantri::process_image(dir.path("in.png").c_str(), out.c_str(), "pixelate",
                                        claim_huge_size, nullptr),
                  0);
        EXPECT_EQ(vt::last_error(), "pixelate: cannot write output file '" + out + "'");
        EXPECT_EQ(vt::read_bytes(out), kept);
    }
}

TEST(Robustness, VeryWideRowsEncodeAsPng) {
    // Rows long enough that the writer's estimate of a row's cost, a sum of
    // up to 128 per byte, passes INT_MAX; bytes of 0x80 reach the 128.
    Picture wide(4300000, 1, 0x80, 0x80, 0x80, 0x80);
    TempDir dir;
    vt::write_png(dir.path("wide.png"), wide);
    Picture back;
    ASSERT_TRUE(vt::read_picture(dir.path("wide.png"), &back));
    EXPECT_TRUE(back == wide);
}

}  // namespace
