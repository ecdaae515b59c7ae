// Photographs' metadata made by hand, for the tests of the companion
// library's copy of metadata and of the tool that carries it: EXIF laid out
// from its IFDs (a thumbnail among them), ICC profiles, XMP, the JPEG
// segments and PNG chunks that hold them, and a reader of those blocks of
// the tests' own (zlib for CRCs and iCCP), not the library's.
#ifndef VANTRI_TEST_METADATA_FIXTURES_H
#define VANTRI_TEST_METADATA_FIXTURES_H

#include <vantri_io.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace vt::metadata {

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

inline Entry short_entry(uint16_t tag, uint32_t v) { return {tag, 3, {v}, {}}; }
inline Entry long_entry(uint16_t tag, uint32_t v) { return {tag, 4, {v}, {}}; }
inline Entry text_entry(uint16_t tag, uint16_t type, const std::string& s) { return {tag, type, {}, s}; }
inline Entry pointer_entry(uint16_t tag, int ifd) { return {tag, 4, {0}, {}, ifd}; }

inline uint32_t entry_count(const Entry& e) {
    if (!e.bytes.empty()) return static_cast<uint32_t>(e.bytes.size());
    return static_cast<uint32_t>(e.type == 5 ? e.numbers.size() / 2 : e.numbers.size());
}
inline size_t entry_size(const Entry& e) {
    if (!e.bytes.empty()) return e.bytes.size();
    return e.numbers.size() * (e.type == 3 ? 2 : 4);
}

struct Laid {
    std::string tiff;
    std::vector<size_t> ifd_at;
    size_t blob_at = 0;
    std::map<uint16_t, size_t> value_at;  // out-of-line values by tag
};

inline Laid lay_out(const std::vector<Ifd>& ifds, bool big) {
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

inline const std::string thumbnail_bytes =
    std::string("\xFF\xD8\xFF\xDB", 4) + "UNFILTERED THUMBNAIL OF THE PHOTOGRAPH, 160x120" + "\xFF\xD9";
inline const std::string maker_note = "MAKER-NOTE offsets are absolute";
inline const std::string taken = "2024:05:01 12:00:00";

// A camera's EXIF: IFD0 (make, orientation, the Exif IFD), the Exif IFD
// (when it was taken, a maker note), and IFD1 for a thumbnail with a value
// of its own. With `thumbnail_last` IFD1 and its JPEG end the block, as
// cameras write it; otherwise the Exif IFD follows them.
inline Laid camera_exif(int orientation, bool big, bool thumbnail_last) {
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

inline ReadExif read_exif(const std::string& t) {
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
inline std::string icc_profile(size_t size) {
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

inline const std::string xmp_packet =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Ana \xC3\x81vila</dc:creator>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

inline std::string upright_xmp(std::string packet) {
    const size_t at = packet.find("tiff:Orientation=\"6\"");
    if (at != std::string::npos) packet[at + 18] = '1';
    return packet;
}

// ---- Files ----------------------------------------------------------------

inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string segment(unsigned marker, const std::string& body) {
    const size_t n = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                       static_cast<char>(n)} + body;
}

inline std::string exif_segment(const std::string& tiff) { return segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
inline std::string xmp_segment(const std::string& xmp) {
    return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
}
inline std::string icc_segment(int number, int count, const std::string& piece) {
    return segment(0xE2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(number) +
                             static_cast<char>(count) + piece);
}
// The profile in numbered APP2 chunks of 65,519 bytes.
inline std::string icc_segments(const std::string& icc) {
    const size_t chunk = 65519;
    const int count = static_cast<int>((icc.size() + chunk - 1) / chunk);
    std::string out;
    for (int i = 0; i < count; ++i) out += icc_segment(i + 1, count, icc.substr(i * chunk, chunk));
    return out;
}

inline std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
}

inline std::string zlib_compress(const std::string& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(n);
    return out;
}

inline std::string iccp_chunk(const std::string& icc, const std::string& name = "Display P3") {
    return chunk("iCCP", name + std::string("\0\0", 2) + zlib_compress(icc));
}
inline std::string xmp_chunk(const std::string& xmp, bool compressed = false) {
    return chunk("iTXt", std::string("XML:com.adobe.xmp\0", 18) + (compressed ? '\1' : '\0') +
                             std::string("\0\0\0", 3) + (compressed ? zlib_compress(xmp) : xmp));
}

// `file`, as the library writes it, with `inserted` after its first header:
// SOI and JFIF's APP0 (20 bytes) in a JPEG, the signature and IHDR (33) in a
// PNG.
inline std::string with_blocks(std::string file, const std::string& inserted) {
    return file.insert(!file.empty() && file[0] == '\xFF' ? 20 : 33, inserted);
}

// ---- Reading the blocks back ------------------------------------------------

struct Blocks {
    std::string exif, icc, xmp, icc_name;
    std::vector<std::string> order;  // the segments or chunks up to the picture data
    bool whole = true;               // every length and CRC right, ICC chunks in order
};

inline Blocks read_jpeg_blocks(const std::string& f) {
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

inline Blocks read_png_blocks(const std::string& f) {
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

inline Blocks read_blocks(const std::string& f) {
    return f.size() > 1 && f[0] == '\xFF' ? read_jpeg_blocks(f) : read_png_blocks(f);
}

// ---- Photographs -------------------------------------------------------------

// The library's file of `p` in `container` (VANTRI_IO_JPEG, _PNG or _BMP).
inline std::string library_file(int container, const vt::Picture& p) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (!vantri_io_encode(container, p.rgba.data(), p.width, p.height, &bytes, &length)) return "";
    std::string file(reinterpret_cast<char*>(bytes), length);
    vantri_io_free(bytes);
    return file;
}

// The pixels `file` decodes to, by the library's decoder; 0x0 if none.
inline vt::Picture decoded_file(const std::string& file) {
    vt::Picture p;
    unsigned char* rgba = nullptr;
    if (vantri_io_decode(file.data(), file.size(), &rgba, &p.width, &p.height)) {
        p.rgba.assign(rgba, rgba + static_cast<size_t>(p.width) * p.height * 4);
        vantri_io_free(rgba);
    }
    return p;
}

inline const std::string& photograph_profile() {
    static const std::string profile = icc_profile(3000);
    return profile;
}

// A photograph as a phone writes it: the library's JPEG or PNG of `p`, with
// EXIF of `orientation` and a thumbnail, photograph_profile() and XMP.
inline std::string photograph_file(int container, const vt::Picture& p, int orientation) {
    const std::string tiff = camera_exif(orientation, false, true).tiff;
    const std::string& icc = photograph_profile();
    return with_blocks(library_file(container, p),
                       container == VANTRI_IO_JPEG
                           ? exif_segment(tiff) + icc_segments(icc) + xmp_segment(xmp_packet)
                           : iccp_chunk(icc) + chunk("eXIf", tiff) + xmp_chunk(xmp_packet));
}

}  // namespace vt::metadata

#endif
