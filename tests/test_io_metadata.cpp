// The companion library's copy of metadata: a photograph's EXIF, ICC profile
// and XMP carried from its JPEG or PNG file into the library's JPEG or PNG
// output, EXIF without its thumbnail, every pixel and every other byte as
// they were; blocks that cannot be trusted left out with a note. The
// fixtures are built here, and the results are read back by a reader of this
// file's own (zlib for CRCs and iCCP), not by the library's.
#include <gtest/gtest.h>
#include <vantri_io.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

// ---- EXIF: a TIFF structure laid out from its IFDs ------------------------

struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> numbers;  // SHORT, LONG, RATIONAL (two each)
    std::string bytes;              // BYTE, ASCII, UNDEFINED
    int points_to = -1;             // an IFD's index: the value is its offset
    bool thumbnail = false;         // the value is the thumbnail's offset
};

struct Ifd {
    std::vector<Entry> entries;
    int next = -1;
    std::string blob;  // the thumbnail, placed after this IFD's values
};

Entry short_entry(uint16_t tag, uint32_t v) { return {tag, 3, {v}, {}}; }
Entry long_entry(uint16_t tag, uint32_t v) { return {tag, 4, {v}, {}}; }
Entry text_entry(uint16_t tag, uint16_t type, const std::string& s) { return {tag, type, {}, s}; }
Entry pointer_entry(uint16_t tag, int ifd) { return {tag, 4, {0}, {}, ifd}; }

uint32_t entry_count(const Entry& e) {
    if (!e.bytes.empty()) return static_cast<uint32_t>(e.bytes.size());
    return static_cast<uint32_t>(e.type == 5 ? e.numbers.size() / 2 : e.numbers.size());
}
size_t entry_size(const Entry& e) {
    if (!e.bytes.empty()) return e.bytes.size();
    return e.numbers.size() * (e.type == 3 ? 2 : 4);
}

struct Laid {
    std::string tiff;
    std::vector<size_t> ifd_at;
    size_t blob_at = 0;
    std::map<uint16_t, size_t> value_at;  // out-of-line values by tag
};

Laid lay_out(const std::vector<Ifd>& ifds, bool big) {
    Laid laid;
    // Where everything goes: each IFD's table, then its values, then its blob.
    size_t at = 8;
    std::vector<std::vector<size_t>> values(ifds.size());
    for (size_t i = 0; i < ifds.size(); ++i) {
        laid.ifd_at.push_back(at);
        at += 2 + 12 * ifds[i].entries.size() + 4;
        for (const Entry& e : ifds[i].entries) {
            values[i].push_back(entry_size(e) > 4 ? at : 0);
            if (entry_size(e) > 4) {
                laid.value_at[e.tag] = at;
                at += (entry_size(e) + 1) & ~size_t{1};
            }
        }
        if (!ifds[i].blob.empty()) {
            laid.blob_at = at;
            at += ifds[i].blob.size();
        }
    }
    std::string& t = laid.tiff;
    t.assign(at, '\0');
    auto put16 = [&](size_t p, uint32_t v) {
        t[p + (big ? 0 : 1)] = static_cast<char>(v >> 8);
        t[p + (big ? 1 : 0)] = static_cast<char>(v);
    };
    auto put32 = [&](size_t p, uint32_t v) {
        put16(p + (big ? 0 : 2), v >> 16);
        put16(p + (big ? 2 : 0), v & 0xFFFF);
    };
    t.replace(0, 4, big ? std::string("MM\0*", 4) : std::string("II*\0", 4));
    put32(4, static_cast<uint32_t>(laid.ifd_at[0]));
    for (size_t i = 0; i < ifds.size(); ++i) {
        size_t p = laid.ifd_at[i];
        put16(p, static_cast<uint32_t>(ifds[i].entries.size()));
        for (size_t k = 0; k < ifds[i].entries.size(); ++k) {
            const Entry& e = ifds[i].entries[k];
            const size_t entry = p + 2 + 12 * k;
            put16(entry, e.tag);
            put16(entry + 2, e.type);
            put32(entry + 4, entry_count(e));
            const size_t where = values[i][k] ? values[i][k] : entry + 8;
            if (!e.bytes.empty()) {
                t.replace(where, e.bytes.size(), e.bytes);
            } else {
                for (size_t n = 0; n < e.numbers.size(); ++n) {
                    uint32_t v = e.numbers[n];
                    if (e.points_to >= 0) v = static_cast<uint32_t>(laid.ifd_at[e.points_to]);
                    if (e.thumbnail) v = static_cast<uint32_t>(laid.blob_at);
                    if (e.type == 3) put16(where + 2 * n, v); else put32(where + 4 * n, v);
                }
            }
            if (values[i][k]) put32(entry + 8, static_cast<uint32_t>(values[i][k]));
        }
        const size_t next = p + 2 + 12 * ifds[i].entries.size();
        put32(next, ifds[i].next >= 0 ? static_cast<uint32_t>(laid.ifd_at[ifds[i].next]) : 0);
        if (!ifds[i].blob.empty()) t.replace(laid.blob_at, ifds[i].blob.size(), ifds[i].blob);
    }
    return laid;
}

const std::string thumbnail_bytes =
    std::string("\xFF\xD8\xFF\xDB", 4) + "UNFILTERED THUMBNAIL OF THE PHOTOGRAPH, 160x120" + "\xFF\xD9";
const std::string maker_note = "MAKER-NOTE offsets are absolute";
const std::string taken = "2024:05:01 12:00:00";

// A camera's EXIF: IFD0 (make, orientation, the Exif IFD), the Exif IFD
// (when it was taken, a maker note), and IFD1 for a thumbnail with a value
// of its own. With `thumbnail_last` IFD1 and its JPEG end the block, as
// cameras write it; otherwise the Exif IFD follows them.
Laid camera_exif(int orientation, bool big, bool thumbnail_last) {
    Ifd ifd0{{text_entry(0x010F, 2, std::string("VantriCam", 10)), short_entry(0x0112, orientation),
              pointer_entry(0x8769, thumbnail_last ? 1 : 2)},
             thumbnail_last ? 2 : 1, {}};
    Ifd exif{{text_entry(0x9003, 2, taken + '\0'), text_entry(0x927C, 7, maker_note)}, -1, {}};
    Entry where = long_entry(0x0201, 0);
    where.thumbnail = true;
    Ifd ifd1{{short_entry(0x0103, 6), {0x011A, 5, {72, 1}, {}}, where,
              long_entry(0x0202, static_cast<uint32_t>(thumbnail_bytes.size()))},
             -1, thumbnail_bytes};
    return thumbnail_last ? lay_out({ifd0, exif, ifd1}, big) : lay_out({ifd0, ifd1, exif}, big);
}

// What a reader makes of a TIFF structure: IFD0's orientation and next
// offset, and the Exif IFD's values where they are.
struct ReadExif {
    bool ok = false;
    int orientation = 0;
    uint32_t next = 1;
    std::string taken, maker_note;
    size_t taken_at = 0, maker_note_at = 0;
};

ReadExif read_exif(const std::string& t) {
    ReadExif r;
    if (t.size() < 8) return r;
    const bool big = t[0] == 'M';
    auto u16 = [&](size_t p) {
        const auto* b = reinterpret_cast<const unsigned char*>(t.data()) + p;
        return big ? b[0] << 8 | b[1] : b[1] << 8 | b[0];
    };
    auto u32 = [&](size_t p) {
        return big ? static_cast<uint32_t>(u16(p)) << 16 | u16(p + 2)
                   : static_cast<uint32_t>(u16(p + 2)) << 16 | u16(p);
    };
    const uint32_t ifd0 = u32(4);
    const int n = u16(ifd0);
    uint32_t exif_ifd = 0;
    for (int i = 0; i < n; ++i) {
        const size_t e = ifd0 + 2 + 12 * i;
        if (u16(e) == 0x0112) r.orientation = u16(e + 8);
        if (u16(e) == 0x8769) exif_ifd = u32(e + 8);
    }
    r.next = u32(ifd0 + 2 + 12 * n);
    if (exif_ifd) {
        for (int i = 0; i < u16(exif_ifd); ++i) {
            const size_t e = exif_ifd + 2 + 12 * i;
            const size_t at = u32(e + 8), count = u32(e + 4);
            if (at + count > t.size()) return r;
            if (u16(e) == 0x9003) r.taken = t.substr(at, count - 1), r.taken_at = at;
            if (u16(e) == 0x927C) r.maker_note = t.substr(at, count), r.maker_note_at = at;
        }
    }
    r.ok = true;
    return r;
}

// ---- ICC profiles and XMP --------------------------------------------------

// A profile of `size` bytes: the header (its size, "acsp"), three tags, and
// bytes of no pattern, so that no two chunks look alike.
std::string icc_profile(size_t size) {
    std::string p(size, '\0');
    uint32_t state = 12345;
    for (char& c : p) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(0, static_cast<uint32_t>(size));
    p.replace(4, 4, "vtri");
    p.replace(12, 12, "mntrRGB XYZ ");
    p.replace(36, 4, "acsp");
    put32(128, 3);
    const char* tags[] = {"desc", "wtpt", "rTRC"};
    for (int i = 0; i < 3; ++i) {
        p.replace(132 + 12 * i, 4, tags[i]);
        put32(132 + 12 * i + 4, static_cast<uint32_t>(200 + 1000 * i));
        put32(132 + 12 * i + 8, 100);
    }
    return p;
}

const std::string xmp_packet =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Ana \xC3\x81vila</dc:creator>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

std::string upright_xmp(std::string packet) {
    const size_t at = packet.find("tiff:Orientation=\"6\"");
    if (at != std::string::npos) packet[at + 18] = '1';
    return packet;
}

// ---- Files ----------------------------------------------------------------

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string segment(unsigned marker, const std::string& body) {
    const size_t n = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                       static_cast<char>(n)} + body;
}

std::string exif_segment(const std::string& tiff) { return segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
std::string xmp_segment(const std::string& xmp) {
    return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
}
std::string icc_segment(int number, int count, const std::string& piece) {
    return segment(0xE2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(number) +
                             static_cast<char>(count) + piece);
}
// The profile in numbered APP2 chunks of 65,519 bytes.
std::string icc_segments(const std::string& icc) {
    const size_t chunk = 65519;
    const int count = static_cast<int>((icc.size() + chunk - 1) / chunk);
    std::string out;
    for (int i = 0; i < count; ++i) out += icc_segment(i + 1, count, icc.substr(i * chunk, chunk));
    return out;
}

std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
}

std::string zlib_compress(const std::string& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(n);
    return out;
}

std::string iccp_chunk(const std::string& icc, const std::string& name = "Display P3") {
    return chunk("iCCP", name + std::string("\0\0", 2) + zlib_compress(icc));
}
std::string xmp_chunk(const std::string& xmp, bool compressed = false) {
    return chunk("iTXt", std::string("XML:com.adobe.xmp\0", 18) + (compressed ? '\1' : '\0') +
                             std::string("\0\0\0", 3) + (compressed ? zlib_compress(xmp) : xmp));
}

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

// ---- Reading the blocks back ------------------------------------------------

struct Blocks {
    std::string exif, icc, xmp, icc_name;
    std::vector<std::string> order;  // the segments or chunks up to the picture data
    bool whole = true;               // every length and CRC right, ICC chunks in order
};

Blocks read_jpeg_blocks(const std::string& f) {
    Blocks b;
    size_t at = 2;
    int icc_next = 1;
    while (at + 4 <= f.size() && static_cast<unsigned char>(f[at]) == 0xFF) {
        const unsigned marker = static_cast<unsigned char>(f[at + 1]);
        if (marker == 0xDA) break;
        const size_t n = (static_cast<unsigned char>(f[at + 2]) << 8 | static_cast<unsigned char>(f[at + 3])) - 2;
        const std::string body = f.substr(at + 4, n);
        if (marker == 0xE1 && body.compare(0, 6, std::string("Exif\0\0", 6)) == 0) {
            b.order.push_back("EXIF");
            b.exif = body.substr(6);
        } else if (marker == 0xE1 && body.compare(0, 29, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) == 0) {
            b.order.push_back("XMP");
            b.xmp = body.substr(29);
        } else if (marker == 0xE2 && body.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) {
            b.order.push_back("ICC " + std::to_string(body[12]) + "/" + std::to_string(body[13]));
            if (body[12] != icc_next++) b.whole = false;
            b.icc += body.substr(14);
        } else {
            char name[8];
            snprintf(name, sizeof name, "FF%02X", marker);
            b.order.push_back(name);
        }
        at += 2 + n + 2;
    }
    if (at + 2 > f.size()) b.whole = false;
    return b;
}

Blocks read_png_blocks(const std::string& f) {
    Blocks b;
    size_t at = 8;
    while (at + 12 <= f.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(f.data()) + at;
        const uint32_t n = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        const std::string type = f.substr(at + 4, 4), data = f.substr(at + 8, n);
        const uint32_t crc = static_cast<uint32_t>(crc32(0, p + 4, n + 4));
        const auto* c = p + 8 + n;
        if (crc != (static_cast<uint32_t>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3])) b.whole = false;
        if (type == "IDAT" || type == "IEND") break;
        b.order.push_back(type);
        if (type == "eXIf") b.exif = data;
        if (type == "iCCP") {
            const size_t nul = data.find('\0');
            b.icc_name = data.substr(0, nul);
            std::vector<Bytef> out(1 << 20);
            uLongf got = out.size();
            if (uncompress(out.data(), &got, reinterpret_cast<const Bytef*>(data.data()) + nul + 2,
                           static_cast<uLong>(data.size() - nul - 2)) != Z_OK)
                b.whole = false;
            b.icc.assign(reinterpret_cast<char*>(out.data()), got);
        }
        if (type == "iTXt" && data.compare(0, 18, std::string("XML:com.adobe.xmp\0", 18)) == 0)
            b.xmp = data.substr(18 + 4);
        at += 12 + n;
    }
    return b;
}

Blocks read_blocks(const std::string& f) {
    return f.size() > 1 && f[0] == '\xFF' ? read_jpeg_blocks(f) : read_png_blocks(f);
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

vt::Picture decoded(const std::string& file) {
    vt::Picture p;
    unsigned char* rgba = nullptr;
    if (vantri_io_decode(file.data(), file.size(), &rgba, &p.width, &p.height)) {
        p.rgba.assign(rgba, rgba + static_cast<size_t>(p.width) * p.height * 4);
        vantri_io_free(rgba);
    }
    return p;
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
                EXPECT_TRUE(decoded(c.file) == decoded(output));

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
        EXPECT_TRUE(decoded(c.file) == decoded(output));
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
