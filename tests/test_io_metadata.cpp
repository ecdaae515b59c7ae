// The companion library's copy of metadata: a photograph's EXIF, ICC profile
// and XMP carried from its JPEG or PNG file into the library's JPEG or PNG
// output, EXIF without its thumbnail, every pixel and every other byte as
// they were; blocks that cannot be trusted left out with a note. The
// fixtures are built by hand (metadata_fixtures.h), and the results are read
// back by a reader of the tests' own (zlib for CRCs and iCCP), not by the
// library's.
#include <gtest/gtest.h>
#include <vantri_io.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "support.h"

namespace {

using namespace vt::metadata;

const vt::Picture& photograph() {
    static const vt::Picture p = vt::random_picture(13, 9, 21);
    return p;
}

std::string encoded(int format) {
    const vt::Picture& p = photograph();
    unsigned char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(vantri_io_encode(format, p.rgba.data(), p.width, p.height, &bytes, &length), 1);
    std::string file(reinterpret_cast<char*>(bytes), length);
    vantri_io_free(bytes);
    return file;
}

// The library's file with `inserted` after its first header: SOI and JFIF's
// APP0 (20 bytes) in a JPEG, the signature and IHDR (33) in a PNG.
std::string jpeg_with(const std::string& inserted) {
    std::string f = encoded(VANTRI_IO_JPEG);
    return f.insert(20, inserted);
}
std::string png_with(const std::string& inserted) {
    std::string f = encoded(VANTRI_IO_PNG);
    return f.insert(33, inserted);
}

struct Copied {
    bool ok = false;
    std::string file, notes, message;
};

Copied copy(const std::string& source, const std::string& output, int flags = 0) {
    Copied c;
    unsigned char* bytes = nullptr;
    size_t length = 0;
    c.ok = vantri_io_copy_metadata(source.data(), source.size(), output.data(), output.size(), flags,
                                   &bytes, &length) == 1;
    c.message = vantri_io_last_error();
    c.notes = vantri_io_notes();
    if (c.ok) {
        c.file.assign(reinterpret_cast<char*>(bytes), length);
        vantri_io_free(bytes);
    }
    return c;
}


int orientation_of(const std::string& file) { return vantri_io_orientation(file.data(), file.size()); }

// ---- The copy of good metadata ---------------------------------------------

// Every pairing of containers, with EXIF in both byte orders, its thumbnail
// last (cut off) or in the middle (zeroed), an ICC profile of three JPEG
// chunks and XMP, copied as they are and upright.
TEST(IoMetadata, CarriesEachBlockIntoEachContainer) {
    const std::string icc = icc_profile(150000);
    for (const bool jpeg_source : {true, false}) {
        for (const bool jpeg_output : {true, false}) {
            for (const bool variant : {false, true}) {
                const bool big = variant, thumbnail_last = !variant, upright = variant;
                SCOPED_TRACE(std::string(jpeg_source ? "JPEG" : "PNG") + " into " +
                             (jpeg_output ? "JPEG" : "PNG") + (variant ? ", big-endian EXIF with "
                                                                         "the thumbnail in the "
                                                                         "middle, upright"
                                                                       : ""));
                const Laid exif = camera_exif(6, big, thumbnail_last);
                const std::string source =
                    jpeg_source ? jpeg_with(exif_segment(exif.tiff) + xmp_segment(xmp_packet) + icc_segments(icc))
                                : png_with(iccp_chunk(icc) + chunk("eXIf", exif.tiff) + xmp_chunk(xmp_packet, variant));
                const std::string output = encoded(jpeg_output ? VANTRI_IO_JPEG : VANTRI_IO_PNG);
                const Copied c = copy(source, output, upright ? VANTRI_IO_UPRIGHT : 0);
                ASSERT_TRUE(c.ok) << c.message;
                EXPECT_EQ(c.notes, "");
                EXPECT_EQ(c.message, "");

                // The metadata never changes a pixel.
                EXPECT_TRUE(decoded_file(c.file) == decoded_file(output));

                const Blocks b = read_blocks(c.file);
                EXPECT_TRUE(b.whole);
                if (jpeg_output) {
                    const std::vector<std::string> order = {"FFE0", "EXIF", "XMP", "ICC 1/3", "ICC 2/3", "ICC 3/3", "FFDB"};
                    EXPECT_EQ(std::vector<std::string>(b.order.begin(), b.order.begin() + 7), order);
                } else {
                    EXPECT_EQ(b.order, (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "iTXt"}));
                    EXPECT_EQ(b.icc_name, jpeg_source ? "ICC profile" : "Display P3");
                }
                EXPECT_TRUE(b.icc == icc) << "the profile differs";
                EXPECT_EQ(b.xmp, upright ? upright_xmp(xmp_packet) : xmp_packet);

                // The thumbnail is gone: unlinked, and none of its bytes anywhere.
                const ReadExif e = read_exif(b.exif);
                ASSERT_TRUE(e.ok);
                EXPECT_EQ(e.next, 0u);
                EXPECT_EQ(c.file.find("UNFILTERED THUMBNAIL"), std::string::npos);
                // Byte for byte the source's block but for IFD0's next offset
                // (0), the orientation when upright, and IFD1 with what only it
                // used: cut off where they end the block, zeroed where they
                // do not. Nothing moved, so the maker note is where it was.
                const size_t ifd1_begin = exif.ifd_at[thumbnail_last ? 2 : 1];
                const size_t ifd1_end = thumbnail_last ? exif.tiff.size() : exif.ifd_at[2];
                std::string expected = exif.tiff;
                expected.replace(exif.ifd_at[0] + 2 + 12 * 3, 4, 4, '\0');
                if (upright) expected[exif.ifd_at[0] + 2 + 12 + 8 + (big ? 1 : 0)] = 1;
                expected.replace(ifd1_begin, ifd1_end - ifd1_begin, ifd1_end - ifd1_begin, '\0');
                if (thumbnail_last) expected.resize(ifd1_begin);
                EXPECT_TRUE(b.exif == expected) << "EXIF of " << b.exif.size() << " bytes";
                EXPECT_EQ(e.orientation, upright ? 1 : 6);
                EXPECT_EQ(e.taken, taken);
                EXPECT_EQ(e.maker_note, maker_note);
                EXPECT_EQ(e.maker_note_at, exif.value_at.at(0x927C));

                EXPECT_EQ(orientation_of(source), 6);
                EXPECT_EQ(orientation_of(c.file), upright ? 1 : 6);
                // Copied again, from the result or into it, nothing changes:
                // the result's blocks read as kept, and an output's own blocks
                // are replaced, not doubled.
                EXPECT_TRUE(copy(c.file, output, upright ? VANTRI_IO_UPRIGHT : 0).file == c.file);
                EXPECT_TRUE(copy(source, c.file, upright ? VANTRI_IO_UPRIGHT : 0).file == c.file);
            }
        }
    }
}

TEST(IoMetadata, CarriesNothingToOrFromOtherContainers) {
    const std::string exif = camera_exif(6, false, true).tiff;
    const std::string jpeg = jpeg_with(exif_segment(exif));
    const std::string bmp = encoded(VANTRI_IO_BMP);
    const std::string png = encoded(VANTRI_IO_PNG);
    const std::string gif = "GIF89a", empty;
    const struct {
        const std::string& source;
        const std::string& output;
    } cases[] = {{bmp, png}, {jpeg, bmp}, {gif, png}, {jpeg, empty}};
    for (const auto& k : cases) {
        const Copied c = copy(k.source, k.output);
        ASSERT_TRUE(c.ok) << c.message;
        EXPECT_TRUE(c.file == k.output);
        EXPECT_EQ(c.notes, "");
    }
    // A JPEG or PNG source without metadata leaves a library file as it is.
    EXPECT_TRUE(copy(encoded(VANTRI_IO_JPEG), png).file == png);
    EXPECT_EQ(orientation_of(bmp), 1);
    EXPECT_EQ(orientation_of(png), 1);
}

// ---- Metadata that cannot be trusted ------------------------------------------

// Each case spoils one block of a JPEG (or PNG) source that also carries the
// other two: the spoilt one is left out with its note, the others come
// through, and an orientation in spoilt EXIF is not believed.
TEST(IoMetadata, LeavesOutWhatCannotBeTrusted) {
    const std::string icc = icc_profile(70000);
    const Laid exif = camera_exif(6, false, true);
    auto at32 = [](std::string t, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) t[at + i] = static_cast<char>(v >> (8 * i));
        return t;
    };
    const size_t ifd0 = exif.ifd_at[0], ifd1 = exif.ifd_at[2];
    const size_t make = ifd0 + 2;  // IFD0's first entry: Make, ASCII, out of line
    std::string profile_too_short = icc;
    profile_too_short[0] = '\x7F';  // the header's size, past the profile's bytes
    std::string tag_past_end = icc;
    tag_past_end.replace(132 + 4, 4, be32(69990));  // the first tag's offset; its 100 bytes pass the end
    const std::string good_icc = icc_segments(icc);
    const std::string chunk1 = icc_segment(1, 2, icc.substr(0, 65519));
    const std::string chunk2 = icc_segment(2, 2, icc.substr(65519));
    std::string not_utf8 = xmp_packet;
    not_utf8[not_utf8.find("\xC3\x81")] = '\xC1';
    const std::string with_thumbnail =
        xmp_packet.substr(0, 120) + " xmlns:xmpGImg=\"http://ns.adobe.com/xap/1.0/g/img/\"" + xmp_packet.substr(120);
    std::string cut_exif = jpeg_with(exif_segment(exif.tiff));
    cut_exif.resize(20 + 4 + 6 + 40);

    const struct {
        const char* what;
        std::string exif, icc, xmp;  // JPEG segments
        const char* note;
    } cases[] = {
        {"IFD0 past the end", at32(exif.tiff, 4, 100000), good_icc, xmp_segment(xmp_packet),
         "EXIF left out: IFD offset past the end of the block"},
        {"IFD0 inside the header", at32(exif.tiff, 4, 2), good_icc, xmp_segment(xmp_packet),
         "EXIF left out: IFD offset inside the TIFF header"},
        {"a value past the end", at32(exif.tiff, make + 8, static_cast<uint32_t>(exif.tiff.size() - 4)),
         good_icc, xmp_segment(xmp_packet), "EXIF left out: a value past the end of the block"},
        {"a count overflowing", at32(at32(exif.tiff, make + 2, 5), make + 4, 0x20000001), good_icc,
         xmp_segment(xmp_packet), "EXIF left out: a count overflowing the block"},
        {"the Exif IFD pointing back to IFD0", at32(exif.tiff, ifd0 + 2 + 24 + 8, static_cast<uint32_t>(ifd0)),
         good_icc, xmp_segment(xmp_packet), "EXIF left out: IFD offsets form a loop"},
        {"IFD1 linked to itself", at32(exif.tiff, ifd1 + 2 + 12 * 4, static_cast<uint32_t>(ifd1)), good_icc,
         xmp_segment(xmp_packet), "EXIF left out: IFD offsets form a loop"},
        {"the thumbnail past the end", at32(exif.tiff, ifd1 + 2 + 12 * 3 + 8, 100000), good_icc,
         xmp_segment(xmp_packet), "EXIF left out: thumbnail past the end of the block"},
        {"no TIFF header", "MZ" + exif.tiff.substr(2), good_icc, xmp_segment(xmp_packet),
         "EXIF left out: no TIFF header"},
        {"an ICC chunk missing", exif.tiff, icc_segment(1, 3, icc.substr(0, 65519)) + icc_segment(3, 3, "x"),
         xmp_segment(xmp_packet), "ICC profile left out: a chunk is missing"},
        {"an ICC chunk twice", exif.tiff, chunk1 + chunk1 + chunk2, xmp_segment(xmp_packet),
         "ICC profile left out: a chunk appears twice"},
        {"ICC chunks of two counts", exif.tiff, chunk1 + icc_segment(2, 3, icc.substr(65519)),
         xmp_segment(xmp_packet), "ICC profile left out: its chunks disagree on their count"},
        {"an ICC chunk numbered 0", exif.tiff, icc_segment(0, 1, icc.substr(0, 1000)), xmp_segment(xmp_packet),
         "ICC profile left out: a chunk numbered past its count"},
        {"a profile shorter than its header says", exif.tiff, icc_segments(profile_too_short),
         xmp_segment(xmp_packet), "ICC profile left out: its size disagrees with its header"},
        {"a tag past the profile's end", exif.tiff, icc_segments(tag_past_end), xmp_segment(xmp_packet),
         "ICC profile left out: a tag past the end of the profile"},
        {"XMP that is not UTF-8", exif.tiff, good_icc, xmp_segment(not_utf8), "XMP left out: not UTF-8 text"},
        {"XMP with a thumbnail", exif.tiff, good_icc, xmp_segment(with_thumbnail),
         "XMP left out: it holds a thumbnail"},
    };
    const std::string output = encoded(VANTRI_IO_PNG);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string source = jpeg_with(exif_segment(k.exif) + k.icc + k.xmp);
        const Copied c = copy(source, output);
        ASSERT_TRUE(c.ok) << c.message;
        EXPECT_EQ(c.notes, k.note);
        const Blocks b = read_blocks(c.file);
        const bool exif_out = strncmp(k.note, "EXIF", 4) == 0;
        const bool icc_out = strncmp(k.note, "ICC", 3) == 0;
        const bool xmp_out = strncmp(k.note, "XMP", 3) == 0;
        EXPECT_EQ(b.exif.empty(), exif_out);
        EXPECT_TRUE(b.icc == (icc_out ? "" : icc));
        EXPECT_EQ(b.xmp, xmp_out ? "" : xmp_packet);
        EXPECT_EQ(orientation_of(source), exif_out ? 1 : 6);
        EXPECT_TRUE(decoded_file(c.file) == decoded_file(output));
    }

    // IFD entries past the end: IFD0's count made larger than the block.
    {
        std::string t = exif.tiff;
        t[ifd0] = '\xFF';
        t[ifd0 + 1] = '\x0F';
        const Copied c = copy(jpeg_with(exif_segment(t)), output);
        EXPECT_EQ(c.notes, "EXIF left out: IFD entries past the end of the block");
    }
    // A segment cut by the end of the file.
    EXPECT_EQ(copy(cut_exif, output).notes, "EXIF left out: its segment runs past the end of the file");
}

TEST(IoMetadata, LeavesOutSpoiltPngChunks) {
    const std::string icc = icc_profile(3000);
    const std::string exif = camera_exif(3, true, true).tiff;
    std::string bad_crc = chunk("eXIf", exif);
    bad_crc[bad_crc.size() - 1] ^= 1;
    std::string bad_stream = iccp_chunk(icc);
    // The zlib stream's Adler-32, the last 4 bytes before the CRC.
    bad_stream = chunk("iCCP", bad_stream.substr(8, bad_stream.size() - 8 - 4 - 4) + "\0\0\0\0");
    const struct {
        std::string chunks;
        const char* notes;
        bool exif, icc, xmp;
    } cases[] = {
        {bad_crc + iccp_chunk(icc) + xmp_chunk(xmp_packet), "EXIF left out: its chunk's CRC is wrong", false, true, true},
        {chunk("eXIf", exif) + bad_stream + xmp_chunk(xmp_packet), "ICC profile left out: its zlib stream is corrupt", true, false, true},
        {chunk("eXIf", exif) + chunk("iCCP", std::string(100, 'n')) + xmp_chunk(xmp_packet, true),
         "ICC profile left out: no profile name in its chunk", true, false, true},
        {chunk("eXIf", exif) + iccp_chunk(icc, std::string("bad\tname")) + chunk("iTXt", std::string("XML:com.adobe.xmp\0\0", 19)),
         "XMP left out: its chunk ends inside its header", true, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.notes);
        const Copied c = copy(png_with(k.chunks), encoded(VANTRI_IO_JPEG));
        ASSERT_TRUE(c.ok) << c.message;
        EXPECT_EQ(c.notes, k.notes);
        const Blocks b = read_blocks(c.file);
        EXPECT_EQ(b.exif.empty(), !k.exif);
        EXPECT_TRUE(b.icc == (k.icc ? icc : ""));
        EXPECT_EQ(b.xmp, k.xmp ? xmp_packet : "");
    }
    // A profile name PNG does not allow is not copied, the profile is.
    const Copied c = copy(png_with(iccp_chunk(icc, "bad\tname")), encoded(VANTRI_IO_PNG));
    EXPECT_EQ(read_png_blocks(c.file).icc_name, "ICC profile");
    EXPECT_TRUE(read_png_blocks(c.file).icc == icc);
}

// What a PNG may hold and a JPEG cannot: EXIF and XMP over one segment go
// into a PNG output and are left out of a JPEG one; the profile goes into
// both (here in two chunks).
TEST(IoMetadata, LeavesOutOfAJpegWhatItsSegmentsCannotHold) {
    const std::string icc = icc_profile(65520);
    Ifd ifd0{{text_entry(0x9286, 7, std::string(70000, 'c'))}, -1, {}};
    const std::string exif = lay_out({ifd0}, false).tiff;
    const std::string xmp = "<x:xmpmeta>" + std::string(70000, ' ') + "</x:xmpmeta>";
    const std::string source = png_with(chunk("eXIf", exif) + iccp_chunk(icc) + xmp_chunk(xmp));
    const Copied into_png = copy(source, encoded(VANTRI_IO_PNG));
    EXPECT_EQ(into_png.notes, "");
    EXPECT_TRUE(read_blocks(into_png.file).exif == exif);
    EXPECT_TRUE(read_blocks(into_png.file).xmp == xmp);
    const Copied into_jpeg = copy(source, encoded(VANTRI_IO_JPEG));
    EXPECT_EQ(into_jpeg.notes,
              "EXIF left out: too large for a JPEG segment\nXMP left out: too large for a JPEG segment");
    const Blocks b = read_blocks(into_jpeg.file);
    EXPECT_TRUE(b.whole);
    EXPECT_TRUE(b.icc == icc);
    ASSERT_GE(b.order.size(), 2u);
    EXPECT_EQ(b.order[1], "ICC 1/2");
}

TEST(IoMetadata, RefusesOutputsItCannotWalkAndFlagsItDoesNotKnow) {
    const std::string source = jpeg_with(exif_segment(camera_exif(6, false, true).tiff));
    std::string jpeg = encoded(VANTRI_IO_JPEG);
    jpeg.resize(100);  // inside the tables, before the scan
    std::string png = encoded(VANTRI_IO_PNG);
    png.resize(png.size() - 12);  // no IEND
    const struct {
        std::string output;
        int flags;
        const char* message;
    } cases[] = {
        {jpeg, 0, "the output is not a whole JPEG file"},
        {png, 0, "the output is not a whole PNG file"},
        {encoded(VANTRI_IO_PNG), 2, "unknown flags 0x2"},
    };
    for (const auto& k : cases) {
        const Copied c = copy(source, k.output, k.flags);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.message, k.message);
        EXPECT_EQ(c.notes, "");
    }
}

TEST(IoMetadata, OrientationIsOneWithoutEveryEightReadBack) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const std::string tiff = camera_exif(orientation, orientation % 2 == 0, true).tiff;
        EXPECT_EQ(orientation_of(jpeg_with(exif_segment(tiff))), orientation);
        EXPECT_EQ(orientation_of(png_with(chunk("eXIf", tiff))), orientation);
    }
    // Out of range, or not one SHORT, reads as 1.
    EXPECT_EQ(orientation_of(jpeg_with(exif_segment(camera_exif(9, false, true).tiff))), 1);
    EXPECT_EQ(orientation_of(jpeg_with(exif_segment(camera_exif(0, false, true).tiff))), 1);
    Ifd as_long{{long_entry(0x0112, 6)}, -1, {}};
    EXPECT_EQ(orientation_of(jpeg_with(exif_segment(lay_out({as_long}, false).tiff))), 1);
    // Made upright, it is one SHORT of 1 whatever it was.
    const Copied c = copy(jpeg_with(exif_segment(lay_out({as_long}, true).tiff)), encoded(VANTRI_IO_JPEG),
                          VANTRI_IO_UPRIGHT);
    EXPECT_EQ(read_exif(read_blocks(c.file).exif).orientation, 1);
    EXPECT_EQ(orientation_of(encoded(VANTRI_IO_JPEG)), 1);
}

}  // namespace
