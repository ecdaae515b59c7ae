// The pipeline: reading, identification by content, decoding, the choice of
// encoder and every failure message, end to end through the public functions.
#include <gtest/gtest.h>
#include <vantri.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

using vt::Picture;
using vt::TempDir;

// The container a written file starts with.
std::string sniff(const std::string& path) {
    // A file shorter than the magic number simply compares unequal, because position 0 is valid
    // even in an empty string, so an empty output gives "none" and does not throw.
    const std::string bytes = vt::read_bytes(path);
    if (bytes.compare(0, 4, "\x89PNG") == 0) return "png";
    if (bytes.compare(0, 2, "\xFF\xD8") == 0) return "jpeg";
    if (bytes.compare(0, 2, "BM") == 0) return "bmp";
    return "none";
}

struct IdentifyCase {
    const char* name;
    std::string bytes;
    // Must contain "%s": the test puts the input path there, and std::string::replace throws if
    // find returns npos.
    const char* expected_prefix;  // message after "pixelate: ", with %s the path
};

class Identification : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(Identification, ReportsTheRightFailure) {
    TempDir dir;
    // The name ends in .png whatever bytes the case holds, so the BMP, JPEG and GIF cases show
    // that content decides and the extension does not.
    const std::string in = dir.path("input.png");
    const std::string out = dir.path("out.png");
    vt::write_bytes(in, GetParam().bytes);
    EXPECT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 2), 0);
    std::string expected = GetParam().expected_prefix;
    expected.replace(expected.find("%s"), 2, in);
    // Only the leading part is compared, which leaves the decoder's own wording after the opening
    // bracket free to vary. On a mismatch the whole message is printed.
    EXPECT_EQ(vt::last_error().substr(0, expected.size()), expected) << vt::last_error();
    EXPECT_FALSE(vt::file_exists(out));
}

// Eight bytes of which only the first four match the PNG signature. They still reach the decoder
// and fail there, while seven bytes of the genuine signature are turned away as unsupported, so
// the two cases together pin the minimum length at eight.
const std::string png8 = std::string("\x89PNG", 4) + "abcd";

// The PNG and JPEG magic numbers each have a near miss that differs in one byte. An empty file
// counts as unreadable, not as unsupported, and a 0 x 0 BMP gets a decode message of its own.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, Identification,
    ::testing::Values(
        IdentifyCase{"empty", "", "pixelate: cannot read input file '%s'"},
        IdentifyCase{"one_byte", "\xFF", "pixelate: unsupported image format for '%s'"},
        IdentifyCase{"png_magic_7_bytes", std::string("\x89PNG\r\n\x1A", 7),
                     "pixelate: unsupported image format for '%s'"},
        IdentifyCase{"png_magic_8_bytes_goes_to_decoder", png8,
                     "pixelate: cannot decode '%s' ("},
        IdentifyCase{"x89_not_png", "\x89XNG\r\n\x1A\n", "pixelate: unsupported image format for '%s'"},
        IdentifyCase{"jpeg_magic_then_junk", "\xFF\xD8junkjunk", "pixelate: cannot decode '%s' ("},
        IdentifyCase{"ff_not_jpeg", "\xFF\xD9junkjunk", "pixelate: unsupported image format for '%s'"},
        IdentifyCase{"bmp_magic_then_junk", "BMjunk", "pixelate: cannot decode '%s' ("},
        IdentifyCase{"gif", "GIF89a\x01\x00\x01\x00", "pixelate: unsupported image format for '%s'"},
        IdentifyCase{"zero_pixel_bmp", vt::bmp24_header(0, 0),
                     "pixelate: cannot decode '%s' (0-pixel image)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExtensionCase {
    const char* output_name;
    const char* input_kind;  // "png" or "bmp"
    // One of the names sniff returns, so the check rests on the bytes written and not on the
    // output's name.
    const char* written;
};

class Extensions : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(Extensions, ChooseTheEncoder) {
    TempDir dir;
    const Picture picture(4, 3, 200, 100, 50, 255);
    // The input's name never matters: a .jpg name holding either stream.
    const std::string in = dir.path("input.jpg");
    if (std::string(GetParam().input_kind) == "png") {
        vt::write_png(in, picture);
    } else {
        vt::write_bmp(in, picture);
    }
    // Needed by the "album.png/result" case, whose write would fail without the directory. The
    // other cases ignore it.
    mkdir(dir.path("album.png").c_str(), 0700);
    const std::string out = dir.path(GetParam().output_name);
    ASSERT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 1) << vt::last_error();
    EXPECT_STREQ(vantri_last_error(), "");
    EXPECT_EQ(sniff(out), GetParam().written);
}

// The recognised extensions, in any mix of case, are paired with an input of another format, so
// keeping the input's format could not pass. The rest must fall back to the input's format:
// out.jpe from a BMP stays BMP, and a dot in a directory name is no extension.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, Extensions,
    ::testing::Values(ExtensionCase{"out.png", "bmp", "png"},
                      ExtensionCase{"out.PNG", "bmp", "png"},
                      ExtensionCase{"out.Jpeg", "png", "jpeg"},
                      ExtensionCase{"out.jpg", "png", "jpeg"},
                      ExtensionCase{"out.JPG", "png", "jpeg"},
                      ExtensionCase{"out.BmP", "png", "bmp"},
                      ExtensionCase{"out.tif", "png", "png"},
                      ExtensionCase{"out.jpe", "bmp", "bmp"},
                      ExtensionCase{"out", "bmp", "bmp"},
                      ExtensionCase{"out.", "png", "png"},
                      ExtensionCase{"out.pngx", "bmp", "bmp"},
                      ExtensionCase{"album.png/result", "bmp", "bmp"}),
    [](const auto& info) {
        // Test names must be unique and may hold only letters, digits and underscores. The index
        // guarantees the first and the loop the second: "album.png/result" becomes
        // "11_album_png_result".
        std::string name = std::to_string(info.index) + "_" + info.param.output_name;
        for (char& c : name) {
            // The cast matters because isalnum is undefined for negative char values.
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Block size 1 leaves the pixels as they are, so any difference comes from decoding or encoding.
// Random alpha would expose an encoder that drops or premultiplies it.
TEST(Pipeline, PngAndBmpKeepEveryByteIncludingAlpha) {
    TempDir dir;
    const Picture picture = vt::random_picture(7, 5, 1);
    for (const char* name : {"out.png", "out.bmp"}) {
        vt::write_png(dir.path("in.png"), picture);
        ASSERT_EQ(vantri_pixelate(dir.path("in.png").c_str(), dir.path(name).c_str(), 1), 1);
        Picture back;
        ASSERT_TRUE(vt::read_picture(dir.path(name), &back));
        EXPECT_EQ(back, picture) << name;
    }
    // PNG output is 8-bit RGBA: bit depth 8, colour type 6 in IHDR.
    const std::string png = vt::read_bytes(dir.path("out.png"));
    // The signature takes 8 bytes, the chunk length and type 4 each, and width and height 4 each,
    // which puts the bit depth at offset 24 and the colour type at 25. The size check must stop
    // the test before those reads.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
}

// A flat colour keeps JPEG loss within 3 levels. The input's alpha of 10 must be dropped without
// darkening or blending the colour, and reads back as 255.
TEST(Pipeline, JpegOutputIsCloseAndOpaque) {
    TempDir dir;
    vt::write_png(dir.path("in.png"), Picture(16, 16, 120, 60, 200, 10));
    ASSERT_EQ(vantri_pixelate(dir.path("in.png").c_str(), dir.path("out.jpg").c_str(), 1), 1);
    Picture back;
    ASSERT_TRUE(vt::read_picture(dir.path("out.jpg"), &back));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back.at(8, 8)[i], Picture(1, 1, 120, 60, 200).at(0, 0)[i], 3);
    EXPECT_EQ(back.at(8, 8)[3], 255);
}

// VANTRI_TEST_IMAGES has to name the image directory at compile time. Only the dimensions are
// checked, since JPEG decoders may differ slightly in pixel values.
TEST(Pipeline, RealJpegPhotographDecodes) {
    TempDir dir;
    const std::string in = std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg";
    ASSERT_EQ(vantri_pixelate(in.c_str(), dir.path("out.png").c_str(), 1), 1) << vt::last_error();
    Picture back;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
    EXPECT_EQ(back.width, 600);
    EXPECT_EQ(back.height, 400);
}

// Works only if the input is completely read before the output is opened for writing. The left
// block holds three black pixels and one white, so a 64 proves that the filtered picture replaced
// the original.
TEST(Pipeline, SamePathServesAsInputAndOutput) {
    TempDir dir;
    Picture picture(4, 2, 0, 0, 0, 255);
    picture.set(1, 0, 255, 255, 255, 255);
    const std::string path = dir.path("both.png");
    vt::write_png(path, picture);
    ASSERT_EQ(vantri_pixelate(path.c_str(), path.c_str(), 2), 1);
    Picture back;
    ASSERT_TRUE(vt::read_picture(path, &back));
    EXPECT_EQ(back.at(0, 0)[0], 64);  // (255 + 2) / 4
}

// Both failures aim at the same file, and its content is read once after the second, so a
// truncation by either call would show.
TEST(Pipeline, FailuresBeforeTheEncoderLeaveAnExistingOutputAlone) {
    TempDir dir;
    vt::write_png(dir.path("in.png"), Picture(3, 3));
    vt::write_bytes(dir.path("keep.png"), "precious");
    // The filter refuses its parameter.
    EXPECT_EQ(vantri_pixelate(dir.path("in.png").c_str(), dir.path("keep.png").c_str(), 0), 0);
    EXPECT_STREQ(vantri_last_error(), "pixelate: block_size must be >= 1, got 0");
    // The input is undecodable.
    vt::write_bytes(dir.path("bad.png"), png8);
    EXPECT_EQ(vantri_pixelate(dir.path("bad.png").c_str(), dir.path("keep.png").c_str(), 2), 0);
    EXPECT_EQ(vt::read_bytes(dir.path("keep.png")), "precious");
}

// A block size of -7 would be refused too, so the message reveals which step ran first: the file
// is read before the filter sees its parameter.
TEST(Pipeline, ReadFailureWinsOverABadParameter) {
    TempDir dir;
    const std::string in = dir.path("missing.png");
    EXPECT_EQ(vantri_pixelate(in.c_str(), dir.path("out.png").c_str(), -7), 0);
    EXPECT_EQ(vt::last_error(), "pixelate: cannot read input file '" + in + "'");
}

// On Linux a directory can be opened for reading and fails only at the read itself, so checking
// the open alone would not catch this.
TEST(Pipeline, DirectoryAsInputIsAReadFailure) {
    TempDir dir;
    EXPECT_EQ(vantri_pixelate(dir.dir().c_str(), dir.path("out.png").c_str(), 2), 0);
    EXPECT_EQ(vt::last_error(), "pixelate: cannot read input file '" + dir.dir() + "'");
}

// The parent directory is never created. Each extension selects another encoder, and all three
// must report the failure in the same words.
TEST(Pipeline, UnwritableOutputIsAWriteFailure) {
    TempDir dir;
    vt::write_png(dir.path("in.png"), Picture(2, 2));
    for (const char* ext : {"png", "jpg", "bmp"}) {
        const std::string out = dir.path("missing-dir/out.") + ext;
        EXPECT_EQ(vantri_pixelate(dir.path("in.png").c_str(), out.c_str(), 2), 0);
        EXPECT_EQ(vt::last_error(), "pixelate: cannot write output file '" + out + "'");
    }
}

TEST(Pipeline, InputsOf2GiBAndMoreAreRefusedAsUnreadable) {
    TempDir dir;
    const std::string in = dir.path("huge.png");
    const int fd = open(in.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate normally allocates no disk blocks. The size is 2^31, one more than
    // INT_MAX, and needs the long long literal because 1 << 31 does not fit an int. The valid
    // signature rules out a refusal for an unknown format.
    const bool sparse = write(fd, "\x89PNG\r\n\x1A\n", 8) == 8 && ftruncate(fd, 1ll << 31) == 0;
    close(fd);
    // Skipping comes after the close, so the descriptor is released on this path as well.
    if (!sparse) GTEST_SKIP() << "file system cannot hold a sparse 2 GiB file";
    EXPECT_EQ(vantri_pixelate(in.c_str(), dir.path("out.png").c_str(), 2), 0);
    EXPECT_EQ(vt::last_error(), "pixelate: cannot read input file '" + in + "'");
}

}  // namespace
