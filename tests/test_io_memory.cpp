// The companion library's pictures in memory: its decoder is the library's
// (the same pixels and the same refusals as a filter call on the file), its
// encoder writes the library's files byte for byte, and its carrier decodes
// back to exactly the pixels it was made from.
#include <gtest/gtest.h>
#include <vantri.h>
#include <vantri_io.h>

#include <cstring>
#include <string>

#include "codec.h"
#include "outcome.h"
#include "support.h"

namespace {

std::string image(const std::string& name) { return std::string(VANTRI_TEST_IMAGES) + "/" + name; }
std::string hostile(const std::string& name) { return std::string(VANTRI_TEST_HOSTILE) + "/" + name; }

// What one decode left behind, copied out so that nothing here needs releasing. When ok is false
// the picture keeps its default state and only the message counts.
struct Decoded {
    bool ok = false;
    vt::Picture picture;
    std::string message;
};

// Takes the message straight after the decode, before any other call is made. The pixels are
// copied into the picture and the decoder's buffer goes back through vantri_io_free, so the caller
// owns plain values.
Decoded io_decode(const std::string& bytes) {
    Decoded d;
    unsigned char* rgba = nullptr;
    int w = 0, h = 0;
    d.ok = vantri_io_decode(bytes.data(), bytes.size(), &rgba, &w, &h) == 1;
    d.message = vantri_io_last_error();
    if (d.ok) {
        d.picture.width = w;
        d.picture.height = h;
        // The cast comes first so that the whole product is computed in size_t rather than int.
        d.picture.rgba.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
        vantri_io_free(rgba);
    }
    return d;
}

// A refusal is recorded as a test failure and gives an empty string. The test carries on, and the
// caller's comparison with a real file then fails as well.
std::string io_encode(int format, const vt::Picture& p) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (!vantri_io_encode(format, p.rgba.data(), p.width, p.height, &bytes, &length)) {
        ADD_FAILURE() << vantri_io_last_error();
        return {};
    }
    // Built from pointer and length, because an encoded picture contains zero bytes and a C string
    // would end at the first one.
    std::string file(reinterpret_cast<char*>(bytes), length);
    vantri_io_free(bytes);
    return file;
}

TEST(IoDecode, IsTheLibrarysDecodeWithItsMessages) {
    vt::TempDir dir;
    vt::write_bytes(dir.path("not-a-picture.gif"), "GIF89a\x01\x00\x01\x00");
    const std::string paths[] = {
        image("coffee_600x400.jpg"),
        image("logo_alpha_500x500.png"),
        dir.path("not-a-picture.gif"),
        hostile("bmp-8x0-1bit-offset-0.bmp"),
        hostile("bmp-palette-index-beyond-palette.bmp"),
        hostile("jpeg-entropy-data-cut-by-marker.jpg"),
        hostile("jpeg-no-quantisation-table.jpg"),
        hostile("jpeg-scan-uses-undefined-huffman-table.jpg"),
        hostile("jpeg-truncated-in-tables-stale-reason.jpg"),
        hostile("png-critical-chunk-type-with-newlines.png"),
        hostile("png-idat-length-past-end.png"),
    };
    // No outcome is listed per file: the library's own call decides whether success or refusal is
    // expected, and the companion has to follow it.
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string bytes = vt::read_bytes(path);
        const Decoded d = io_decode(bytes);
        // The library's call on the same file: its message without the
        // filter's name and the path.
        const std::string out = dir.path("out.png");
        // Blocks of one pixel leave the picture as it was decoded, and PNG is lossless, so reading
        // the output back gives the library's decoded pixels to compare with.
        const bool library_ok = vantri_pixelate(path.c_str(), out.c_str(), 1) == 1;
        ASSERT_EQ(d.ok, library_ok) << d.message;
        if (library_ok) {
            EXPECT_EQ(d.message, "");
            vt::Picture written;
            ASSERT_TRUE(vt::read_picture(out, &written));
            EXPECT_TRUE(d.picture == written);
            continue;
        }
        // Turns the library's message into the companion's. "pixelate: cannot decode 'a.png'
        // REASON" becomes "cannot decode REASON"; the unsupported format message has no such tail
        // and is replaced whole.
        std::string expected = vt::last_error();
        const std::string prefix = "pixelate: cannot decode '" + path + "' ";
        if (expected == "pixelate: unsupported image format for '" + path + "'") {
            expected = "not a JPEG, PNG or BMP picture";
        } else {
            // Must hold before the cut below: substr throws if the message is shorter than the
            // prefix, and a different message of sufficient length would be cut at a meaningless
            // place.
            ASSERT_EQ(expected.compare(0, prefix.size(), prefix), 0) << expected;
            expected = "cannot decode " + expected.substr(prefix.size());
        }
        EXPECT_EQ(d.message, expected);
    }
}

TEST(IoEncode, WritesTheBytesTheLibraryWritesToAFile) {
    vt::TempDir dir;
    const vt::Picture pictures[] = {vt::random_picture(1, 1, 1), vt::random_picture(37, 23, 2),
                                    vt::random_picture(300, 7, 3)};
    const struct {
        int format;
        vantri::Container container;
    } formats[] = {{VANTRI_IO_JPEG, vantri::Container::jpeg},
                   {VANTRI_IO_PNG, vantri::Container::png},
                   {VANTRI_IO_BMP, vantri::Container::bmp}};
    for (const vt::Picture& p : pictures) {
        for (const auto& f : formats) {
            SCOPED_TRACE(std::to_string(f.format) + " " + std::to_string(p.width) + "x" +
                         std::to_string(p.height));
            // The name has no extension, so the container argument alone picks the format. The
            // same path serves every round, so each write has to replace the previous file
            // completely.
            const std::string path = dir.path("file");
            ASSERT_TRUE(vantri::write_image(f.container, path.c_str(), p.width, p.height, p.rgba.data()));
            // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
            EXPECT_TRUE(io_encode(f.format, p) == vt::read_bytes(path));
            EXPECT_STREQ(vantri_io_last_error(), "");
        }
    }
}

TEST(IoEncode, RefusesWhatTheWritersCannotWrite) {
    // Only 16 bytes of pixels stand behind every case, even the one claiming 40000x40000, so each
    // refusal has to come before the pixels are read.
    const vt::Picture p = vt::random_picture(2, 2, 4);
    // The first case has a valid size, so only its format can be at fault. JPEG stores each side
    // in 16 bits, which makes 65536 the first width too large. 40000x40000 needs 4.8 billion bytes
    // even at three per pixel, more than BMP's 32-bit size field can express.
    const struct {
        int format, width, height;
        const char* message;
    } cases[] = {
        {7, 2, 2, "unknown format 7"},
        {VANTRI_IO_JPEG, 65536, 1, "cannot encode a 65536x1 picture as JPEG"},
        {VANTRI_IO_PNG, 0, 2, "cannot encode a 0x2 picture as PNG"},
        {VANTRI_IO_BMP, 40000, 40000, "cannot encode a 40000x40000 picture as BMP"},
    };
    for (const auto& c : cases) {
        unsigned char* bytes = nullptr;
        size_t length = 0;
        EXPECT_EQ(vantri_io_encode(c.format, p.rgba.data(), c.width, c.height, &bytes, &length), 0);
        EXPECT_STREQ(vantri_io_last_error(), c.message);
        // A refusal hands over no buffer, so there is nothing to free.
        EXPECT_EQ(bytes, nullptr);
    }
}

// The carrier must come back pixel for pixel through both of the library's
// BMP decoders: its own, and stb_image, which decodes what the fast one hands
// over. stb's BMP reader turns a 32-bit picture whose alpha is zero
// everywhere opaque, unless the file gives its masks; the all-transparent
// picture holds the carrier to that.
TEST(IoCarrier, DecodesToExactlyItsPixels) {
    vt::Picture transparent = vt::random_picture(19, 7, 5);
    vt::Picture opaque = vt::random_picture(8, 33, 6);
    // Every fourth byte from index 3 is an alpha. The random colours stay, so a decoder that drops
    // the colour of transparent pixels is caught too.
    for (size_t i = 3; i < transparent.rgba.size(); i += 4) transparent.rgba[i] = 0;
    for (size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
    const vt::Picture pictures[] = {vt::random_picture(1, 1, 7), vt::random_picture(1, 17, 8),
                                    vt::random_picture(29, 1, 9), vt::random_picture(131, 67, 10),
                                    transparent, opaque, vt::Picture(3, 3, 10, 20, 30, 0)};
    for (const vt::Picture& p : pictures) {
        SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height));
        unsigned char* bytes = nullptr;
        size_t length = 0;
        ASSERT_EQ(vantri_io_carrier(p.rgba.data(), p.width, p.height, &bytes, &length), 1)
            << vantri_io_last_error();
        // The pixels are stored uncompressed at four bytes each with no row padding: 131x67 gives
        // 35108 bytes of pixels and a length of 35230.
        EXPECT_EQ(length, 122 + p.rgba.size());
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(fast ? "the library's BMP decoder" : "stb_image");
            // This switch outlives the loop body, so it is set back below. A failed ASSERT inside
            // the lambda returns from the lambda only, and the reset still runs.
            vantri::testing::enable_fast_png_bmp(fast);
            vt::for_each_isa([&](const char* isa) {
                SCOPED_TRACE(isa);
                int w = 0, h = 0;
                unsigned char* rgba = vantri::decode_rgba(bytes, static_cast<int>(length), &w, &h);
                ASSERT_NE(rgba, nullptr) << vantri::decode_failure_reason();
                EXPECT_EQ(w, p.width);
                EXPECT_EQ(h, p.height);
                EXPECT_EQ(memcmp(rgba, p.rgba.data(), p.rgba.size()), 0);
                // The decoder's pixels are released with free, the carrier's bytes with
                // vantri_io_free; the two must not be swapped.
                free(rgba);
            });
            vantri::testing::enable_fast_png_bmp(true);
        }
        EXPECT_TRUE(vt::probe_agrees(bytes, length, p.width, p.height));
        vantri_io_free(bytes);
    }
}

TEST(IoCarrier, RefusesSizesNoFileOfTheLibraryHolds) {
    const unsigned char pixel[4] = {1, 2, 3, 4};
    // Besides empty and negative sides, these sit just past the limits: one more than 2^24 on
    // either side, and the smallest square whose pixels overflow an int byte count. 23171 squared
    // times 4 is 2147580964, above 2147483647, while 23170 still fits. Only one real pixel is
    // supplied, so the size must be refused before any is read.
    const struct {
        int width, height;
    } sizes[] = {{0, 1}, {1, -1}, {(1 << 24) + 1, 1}, {1, (1 << 24) + 1}, {23171, 23171}};
    for (const auto& s : sizes) {
        unsigned char* bytes = nullptr;
        size_t length = 0;
        EXPECT_EQ(vantri_io_carrier(pixel, s.width, s.height, &bytes, &length), 0);
        EXPECT_EQ(vantri_io_last_error(), "no file the library reads holds a " + std::to_string(s.width) +
                                              "x" + std::to_string(s.height) + " picture");
    }
}

}  // namespace
