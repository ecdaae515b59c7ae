// The companion library's header probe: the size the decoder would decode,
// read from the header alone (the codec tests hold it to the decoder on every
// picture they decode; these are the probe's own cases).
#include <gtest/gtest.h>
#include <vantri_io.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

std::string image(const std::string& name) { return std::string(VANTRI_TEST_IMAGES) + "/" + name; }
std::string hostile(const std::string& name) { return std::string(VANTRI_TEST_HOSTILE) + "/" + name; }

struct Probed {
    bool ok = false;
    int width = 0, height = 0, format = 0;
    std::string message;
};

Probed probe_file(const std::string& path) {
    Probed p;
    p.ok = vantri_io_probe_file(path.c_str(), &p.width, &p.height, &p.format) == 1;
    p.message = vantri_io_last_error();
    return p;
}

// A JPEG whose frame header follows `metadata` bytes of application
// segments: the probe must read on until it finds the frame.
std::string jpeg_behind_metadata(const std::string& jpeg, size_t metadata) {
    std::string out = jpeg.substr(0, 2);
    for (size_t left = metadata; left > 0;) {
        const size_t body = left < 65533 ? left : 65533;
        out += std::string("\xFF\xE1", 2);
        out += static_cast<char>((body + 2) >> 8);
        out += static_cast<char>((body + 2) & 255);
        out += std::string(body, 'x');
        left -= body;
    }
    return out + jpeg.substr(2);
}

TEST(Probe, ReadsTheSizeTheDecoderDecodes) {
    vt::TempDir dir;
    const std::string coffee = vt::read_bytes(image("coffee_600x400.jpg"));
    vt::write_bytes(dir.path("behind-metadata.jpg"), jpeg_behind_metadata(coffee, 300000));
    // A BMP stored top down has a negative height in its header.
    std::string top_down = vt::bmp24_header(3, -5);
    top_down += std::string(static_cast<size_t>(5) * 12, '\x40');
    vt::write_bytes(dir.path("top-down.bmp"), top_down);
    const struct {
        std::string path;
        int width, height, format;
    } cases[] = {
        {image("coffee_600x400.jpg"), 600, 400, VANTRI_IO_JPEG},
        {image("logo_alpha_500x500.png"), 500, 500, VANTRI_IO_PNG},
        {image("sunset_4272x2848_q90.jpg"), 4272, 2848, VANTRI_IO_JPEG},
        {dir.path("behind-metadata.jpg"), 600, 400, VANTRI_IO_JPEG},
        {dir.path("top-down.bmp"), 3, 5, VANTRI_IO_BMP},
        // 308 bytes that take seconds and gigabytes to decode: the probe
        // answers from the frame header.
        {hostile("jpeg-bomb-23000x23000.jpg"), 23000, 23000, VANTRI_IO_JPEG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Probed p = probe_file(c.path);
        ASSERT_TRUE(p.ok) << p.message;
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.message, "");
        // From memory, the same.
        const std::string bytes = vt::read_bytes(c.path);
        int w = 0, h = 0, format = 0;
        ASSERT_EQ(vantri_io_probe(bytes.data(), bytes.size(), &w, &h, &format), 1);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(format, c.format);
    }
}

TEST(Probe, RefusesWhatIsNotAPictureOrCannotBeRead) {
    vt::TempDir dir;
    vt::write_bytes(dir.path("text.png"), "not a picture at all");
    const std::string logo = vt::read_bytes(image("logo_alpha_500x500.png"));
    vt::write_bytes(dir.path("cut-in-ihdr.png"), logo.substr(0, 20));
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    // Huffman code counts adding up to more than the 256 symbols a table
    // holds: the decoder would build the table past its arrays.
    const std::string over_256 = std::string("\xFF\xD8\xFF\xC4\x00\x13\x00", 7) +
                                 std::string(16, '\x11') + std::string("\xFF\xD9", 2);
    vt::write_bytes(dir.path("huffman-over-256.jpg"), over_256);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.path("text.png"), "not a JPEG, PNG or BMP picture"},
        // Past the end the decoder reads zeros: a bit depth of 0.
        {dir.path("cut-in-ihdr.png"), "cannot read the picture's size (1/2/4/8/16-bit only)"},
        {dir.path("huffman-over-256.jpg"), "cannot read the picture's size (bad DHT header)"},
        {dir.path("missing.jpg"), "cannot read '" + dir.path("missing.jpg") + "'"},
        {dir.path("fifo"), "cannot read '" + dir.path("fifo") + "'"},
        {dir.dir(), "cannot read '" + dir.dir() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Probed p = probe_file(c.path);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.message, c.message);
    }
}

}  // namespace
