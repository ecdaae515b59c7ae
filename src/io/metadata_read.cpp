// Reading EXIF, ICC profiles and XMP from JPEG and PNG files. The file comes
// from a stranger: each block is taken only once every length in its
// container and in itself is found within the bytes, and is then checked as
// what it claims to be (exif.cpp for EXIF, the header and tag table of an
// ICC profile, UTF-8 text for XMP). What fails is left out with a note, and
// the rest is still read: a profile that cannot be trusted does not cost the
// picture its EXIF.
//
// JPEG: EXIF in the first APP1 segment that begins "Exif\0\0", XMP in the
// first that begins with Adobe's namespace, and the ICC profile in APP2
// segments "ICC_PROFILE\0", each numbered 1..n of n, joined in their order.
// Only the segments before the first scan are read: that is where every
// writer puts them, and the rest of the file is the picture's.
// PNG: eXIf, iCCP (before the first IDAT, as PNG requires; its zlib stream
// inflated by libdeflate, at most max_block bytes) and XMP in an iTXt chunk
// with the keyword "XML:com.adobe.xmp"; each chunk's CRC checked.
#include <libdeflate.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "metadata.h"

namespace vantri::io {

const char no_memory[] = "out of memory";
const unsigned char exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
const unsigned char icc_id[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
const char xmp_id[29] = "http://ns.adobe.com/xap/1.0/";
const char xmp_keyword[18] = "XML:com.adobe.xmp";

// libdeflate's allocator is one setting for the whole library (the PNG
// writer sets it too, to the same functions): set once here, so that calls
// on several threads do not all write it.
void use_library_allocator() {
    static const bool set = (libdeflate_set_memory_allocator(lib_malloc, free), true);
    (void)set;
}

bool is_jpeg(const unsigned char* bytes, size_t length) {
    return length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

bool is_png(const unsigned char* bytes, size_t length) {
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    return length >= 8 && memcmp(bytes, signature, 8) == 0;
}

namespace {

// ---- The blocks' own checks ------------------------------------------------

// An ICC profile: a 128-byte header whose first field is the profile's size
// and whose bytes 36..39 are "acsp", then a tag table (a count, 12 bytes a
// tag: signature, offset, size), each tag within the profile. Bytes past the
// size the header gives are not the profile's and are dropped.
const char* check_icc(const unsigned char* p, size_t* size) {
    if (*size < 132) return "shorter than a profile's header";
    const uint32_t declared = be32(p);
    if (declared < 132 || declared > *size) return "its size disagrees with its header";
    if (memcmp(p + 36, "acsp", 4) != 0) return "no profile signature";
    const uint32_t tags = be32(p + 128);
    if (tags > (declared - 132) / 12) return "tag table past the end of the profile";
    for (uint32_t i = 0; i < tags; ++i) {
        const unsigned char* tag = p + 132 + size_t{12} * i;
        const uint32_t offset = be32(tag + 4), length = be32(tag + 8);
        if (offset > declared || length > declared - offset) return "a tag past the end of the profile";
    }
    *size = declared;
    return nullptr;
}

// Well-formed UTF-8, without NUL: XMP is UTF-8 text in both containers.
bool is_utf8_text(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more = 0;
        uint32_t lowest = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            lowest = 0x10000;
        } else {
            return false;
        }
        if (n - i <= more) return false;
        uint32_t code = c & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (p[i + k] & 0x3F);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

const unsigned char* find(const unsigned char* p, size_t n, const char* text) {
    const size_t k = strlen(text);
    for (size_t i = 0; k <= n && i <= n - k; ++i) {
        const void* at = memchr(p + i, text[0], n - k - i + 1);
        if (!at) return nullptr;
        i = static_cast<size_t>(static_cast<const unsigned char*>(at) - p);
        if (memcmp(p + i, text, k) == 0) return p + i;
    }
    return nullptr;
}

// XMP may hold thumbnails of its own (xmpGImg:image, base64 JPEG), which
// would show the unfiltered picture as EXIF's would; a packet that declares
// their namespace is left out whole, since taking them out means rewriting
// its XML.
const char* check_xmp(const unsigned char* p, size_t n) {
    if (n == 0) return "empty";
    if (!is_utf8_text(p, n)) return "not UTF-8 text";
    if (find(p, n, "http://ns.adobe.com/xap/1.0/g/img/")) return "it holds a thumbnail";
    return nullptr;
}

// tiff:Orientation in XMP, as an attribute (="6") or an element (>6<), set
// to 1 in place: a reader that takes XMP's orientation over EXIF's must not
// turn an upright picture again.
void upright_xmp(unsigned char* p, size_t n) {
    static const char name[] = "tiff:Orientation";
    const size_t k = sizeof name - 1;
    for (const unsigned char* at = find(p, n, name); at; at = find(at + k, n - (at + k - p), name)) {
        size_t i = static_cast<size_t>(at - p) + k;
        while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
        if (i < n && p[i] == '=') {
            ++i;
            while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
            if (i < n && (p[i] == '"' || p[i] == '\'')) ++i;
        } else if (i < n && p[i] == '>') {
            ++i;
        } else {
            continue;
        }
        if (i + 1 < n && p[i] >= '1' && p[i] <= '8' && (p[i + 1] < '0' || p[i + 1] > '9')) p[i] = '1';
    }
}

// ---- Inflating a PNG chunk's zlib stream, bounded ---------------------------

enum class Inflated { ok, bad, too_large, no_memory };

// The stream's bytes in *out, no more than `limit`. The size is not known
// before, so the block grows fourfold from four times the stream's size
// until it holds them: at most a third more inflating than the bytes need.
Inflated inflate_bounded(const unsigned char* in, size_t n, size_t limit, Block* out) {
    use_library_allocator();
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (!inflater) return Inflated::no_memory;
    size_t room = n < limit / 4 ? 4 * n : limit;
    if (room < 4096) room = limit < 4096 ? limit : 4096;
    Inflated result = Inflated::bad;
    for (;;) {
        auto* block = static_cast<unsigned char*>(lib_malloc(room > 0 ? room : 1));
        if (!block) {
            result = Inflated::no_memory;
            break;
        }
        size_t got = 0;
        const libdeflate_result r = libdeflate_zlib_decompress(inflater, in, n, block, room, &got);
        if (r == LIBDEFLATE_SUCCESS) {
            out->adopt(block, got);
            result = Inflated::ok;
            break;
        }
        free(block);
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) break;
        if (room == limit) {
            result = Inflated::too_large;
            break;
        }
        room = room < limit / 4 ? 4 * room : limit;
    }
    libdeflate_free_decompressor(inflater);
    return result;
}

// ---- Taking each kind ------------------------------------------------------

struct Reader {
    unsigned kinds;
    bool upright;
    bool note;
    Metadata* out;
    bool exif_seen = false, icc_seen = false, xmp_seen = false;
    bool failed = false;  // out of memory

    void left_out(const char* kind, const char* reason) {
        if (reason == no_memory) {
            failed = true;
        } else if (note) {
            add_note("%s left out: %s", kind, reason);
        }
    }

    void take_exif(const unsigned char* p, size_t n) {
        if (exif_seen || !(kinds & read_exif)) return;
        exif_seen = true;
        if (n > max_block) return left_out("EXIF", "larger than 16 MiB");
        if (!out->exif.assign(p, n)) return left_out("EXIF", no_memory);
        size_t size = n;
        int orientation = 1;
        const char* reason = clean_exif(out->exif.data(), &size, upright, &orientation);
        if (reason) {
            out->exif.clear();
            return left_out("EXIF", reason);
        }
        out->exif.truncate(size);
        out->orientation = orientation;
    }

    void take_icc(Block* profile, const char* name) {
        size_t size = profile->size();
        if (const char* reason = check_icc(profile->data(), &size)) {
            profile->clear();
            return left_out("ICC profile", reason);
        }
        out->icc.adopt(profile->release(), size);
        snprintf(out->icc_name, sizeof out->icc_name, "%s", name);
    }

    void take_xmp(const unsigned char* p, size_t n) {
        // Some writers end the packet with NUL bytes, which are not XMP's.
        while (n > 0 && p[n - 1] == 0) --n;
        if (n > max_block) return left_out("XMP", "larger than 16 MiB");
        if (const char* reason = check_xmp(p, n)) return left_out("XMP", reason);
        if (!out->xmp.assign(p, n)) return left_out("XMP", no_memory);
        if (upright) upright_xmp(out->xmp.data(), n);
    }
};

// ---- JPEG ------------------------------------------------------------------

struct IccChunk {
    const unsigned char* data;
    size_t size;
};

// The profile from its APP2 chunks, each numbered 1..count of one count.
void join_icc(Reader* r, const IccChunk* chunks, const int* numbers, const int* counts, int found) {
    IccChunk ordered[jpeg_icc_chunks + 1] = {};
    const int count = counts[0];
    for (int i = 0; i < found; ++i) {
        if (counts[i] != count) return r->left_out("ICC profile", "its chunks disagree on their count");
        if (numbers[i] < 1 || numbers[i] > count) return r->left_out("ICC profile", "a chunk numbered past its count");
        if (ordered[numbers[i]].data) return r->left_out("ICC profile", "a chunk appears twice");
        ordered[numbers[i]] = chunks[i];
    }
    size_t total = 0;
    for (int i = 1; i <= count; ++i) {
        if (!ordered[i].data) return r->left_out("ICC profile", "a chunk is missing");
        total += ordered[i].size;
    }
    Block profile;
    auto* joined = static_cast<unsigned char*>(lib_malloc(total > 0 ? total : 1));
    if (!joined) return r->left_out("ICC profile", no_memory);
    profile.adopt(joined, total);
    size_t at = 0;
    for (int i = 1; i <= count; ++i) {
        memcpy(joined + at, ordered[i].data, ordered[i].size);
        at += ordered[i].size;
    }
    r->take_icc(&profile, "");
}

void read_jpeg(Reader* r, const unsigned char* bytes, size_t length) {
    IccChunk chunks[jpeg_icc_chunks];
    int numbers[jpeg_icc_chunks], counts[jpeg_icc_chunks];
    int found = 0;
    bool too_many = false;
    size_t at = 2;
    while (at < length && bytes[at] == 0xFF) {
        // Any number of fill bytes may stand before a marker.
        while (at < length && bytes[at] == 0xFF) ++at;
        if (at >= length) break;
        const unsigned marker = bytes[at++];
        if (marker == 0xDA || marker == 0xD9) break;  // the scan, or the end
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (length - at < 2) break;
        const size_t segment = be16(bytes + at);
        if (segment < 2) break;
        const unsigned char* body = bytes + at + 2;
        const bool cut = segment > length - at;
        const size_t n = cut ? length - at - 2 : segment - 2;
        const bool exif = marker == 0xE1 && n >= 6 && memcmp(body, exif_id, 6) == 0;
        const bool xmp = marker == 0xE1 && n >= sizeof xmp_id && memcmp(body, xmp_id, sizeof xmp_id) == 0;
        const bool icc = marker == 0xE2 && n >= 14 && memcmp(body, icc_id, 12) == 0;
        if (cut) {
            // The file ends inside the segment: nothing after it is read.
            if (exif && !r->exif_seen && (r->kinds & read_exif)) r->left_out("EXIF", "its segment runs past the end of the file");
            if (xmp && !r->xmp_seen && (r->kinds & read_xmp)) r->left_out("XMP", "its segment runs past the end of the file");
            if (icc && (r->kinds & read_icc)) {
                r->icc_seen = true;
                r->left_out("ICC profile", "a segment runs past the end of the file");
            }
            break;
        }
        if (exif) r->take_exif(body + 6, n - 6);
        if (xmp && !r->xmp_seen && (r->kinds & read_xmp)) {
            r->xmp_seen = true;
            r->take_xmp(body + sizeof xmp_id, n - sizeof xmp_id);
        }
        if (icc && (r->kinds & read_icc)) {
            if (found == static_cast<int>(jpeg_icc_chunks)) {
                too_many = true;
            } else {
                chunks[found] = {body + 14, n - 14};
                numbers[found] = body[12];
                counts[found] = body[13];
                ++found;
            }
        }
        if (r->failed) return;
        at += segment;
    }
    if (r->icc_seen) return;
    if (too_many) return r->left_out("ICC profile", "more than 255 chunks");
    if (found > 0) join_icc(r, chunks, numbers, counts, found);
}

// ---- PNG -------------------------------------------------------------------

// The profile name of iCCP as PNG allows it: 1 to 79 printable Latin-1
// characters, no space at either end or two in a row. Another name is not
// copied; the profile still is.
bool valid_profile_name(const unsigned char* p, size_t n) {
    if (n < 1 || n > 79 || p[0] == ' ' || p[n - 1] == ' ') return false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 32 || (p[i] > 126 && p[i] < 161)) return false;
        if (i > 0 && p[i] == ' ' && p[i - 1] == ' ') return false;
    }
    return true;
}

void read_iccp(Reader* r, const unsigned char* p, size_t n) {
    const auto* nul = static_cast<const unsigned char*>(memchr(p, 0, n < 80 ? n : 80));
    if (!nul || static_cast<size_t>(nul - p) + 2 > n) return r->left_out("ICC profile", "no profile name in its chunk");
    const size_t name_length = static_cast<size_t>(nul - p);
    if (nul[1] != 0) return r->left_out("ICC profile", "an unknown compression method");
    Block profile;
    const size_t stream = name_length + 2;
    switch (inflate_bounded(p + stream, n - stream, max_block, &profile)) {
        case Inflated::ok: break;
        case Inflated::bad: return r->left_out("ICC profile", "its zlib stream is corrupt");
        case Inflated::too_large: return r->left_out("ICC profile", "larger than 16 MiB");
        case Inflated::no_memory: return r->left_out("ICC profile", no_memory);
    }
    char name[80] = {};
    if (valid_profile_name(p, name_length)) memcpy(name, p, name_length);
    r->take_icc(&profile, name);
}

// iTXt: keyword, NUL, compression flag and method, language tag, NUL,
// translated keyword, NUL, then the text (zlib when the flag is 1).
void read_itxt_xmp(Reader* r, const unsigned char* p, size_t n) {
    size_t at = sizeof xmp_keyword;  // the keyword and its NUL, already matched
    if (n - at < 2) return r->left_out("XMP", "its chunk ends inside its header");
    const unsigned char compressed = p[at], method = p[at + 1];
    at += 2;
    for (int field = 0; field < 2; ++field) {
        const void* nul = memchr(p + at, 0, n - at);
        if (!nul) return r->left_out("XMP", "its chunk ends inside its header");
        at = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    }
    if (compressed > 1 || (compressed == 1 && method != 0)) return r->left_out("XMP", "an unknown compression method");
    if (!compressed) return r->take_xmp(p + at, n - at);
    Block text;
    switch (inflate_bounded(p + at, n - at, max_block, &text)) {
        case Inflated::ok: break;
        case Inflated::bad: return r->left_out("XMP", "its zlib stream is corrupt");
        case Inflated::too_large: return r->left_out("XMP", "larger than 16 MiB");
        case Inflated::no_memory: return r->left_out("XMP", no_memory);
    }
    r->take_xmp(text.data(), text.size());
}

void read_png(Reader* r, const unsigned char* bytes, size_t length) {
    size_t at = 8;
    bool after_idat = false;
    while (length - at >= 12) {
        const uint32_t n = be32(bytes + at);
        const unsigned char* type = bytes + at + 4;
        const unsigned char* data = bytes + at + 8;
        const bool exif = memcmp(type, "eXIf", 4) == 0 && !r->exif_seen && (r->kinds & read_exif);
        const bool icc = memcmp(type, "iCCP", 4) == 0 && !r->icc_seen && !after_idat && (r->kinds & read_icc);
        const bool xmp = memcmp(type, "iTXt", 4) == 0 && !r->xmp_seen && (r->kinds & read_xmp) &&
                         n >= sizeof xmp_keyword && length - at - 8 >= sizeof xmp_keyword &&
                         memcmp(data, xmp_keyword, sizeof xmp_keyword) == 0;
        const char* kind = exif ? "EXIF" : icc ? "ICC profile" : xmp ? "XMP" : nullptr;
        if (n > 0x7FFFFFFFu || n > length - at - 12) {
            if (kind) r->left_out(kind, "its chunk runs past the end of the file");
            break;
        }
        if (memcmp(type, "IEND", 4) == 0) break;
        if (memcmp(type, "IDAT", 4) == 0) after_idat = true;
        if (kind) {
            // (take_exif marks EXIF seen itself, as for a JPEG.)
            r->icc_seen |= icc;
            r->xmp_seen |= xmp;
            const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, type, size_t{4} + n));
            if (crc != be32(data + n)) {
                r->exif_seen |= exif;
                r->left_out(kind, "its chunk's CRC is wrong");
            } else if (exif) {
                // Some writers keep JPEG's "Exif\0\0" in front of the TIFF
                // header, which PNG does without; it is dropped.
                const size_t skip = n >= 6 && memcmp(data, exif_id, 6) == 0 ? 6 : 0;
                r->take_exif(data + skip, n - skip);
            } else if (icc) {
                read_iccp(r, data, n);
            } else {
                read_itxt_xmp(r, data, n);
            }
            if (r->failed) return;
        }
        at += size_t{12} + n;
    }
}

}  // namespace

bool read_metadata(const unsigned char* bytes, size_t length, unsigned kinds, bool upright,
                   bool note, Metadata* out) {
    Reader r{kinds, upright, note, out};
    if (is_jpeg(bytes, length)) {
        read_jpeg(&r, bytes, length);
    } else if (is_png(bytes, length)) {
        read_png(&r, bytes, length);
    }
    return !r.failed;
}

}  // namespace vantri::io
