// Writing metadata into an output file: the source's blocks (read by
// metadata_read.cpp) put into the output that libvantri wrote, in the
// output's container's own form, every other byte of the output kept.
//
// JPEG: after SOI and the JFIF APP0 segment that JFIF wants first, an APP1
// segment "Exif\0\0" with the EXIF, an APP1 with the XMP, and the ICC profile
// in APP2 segments of at most 65,519 bytes each, numbered 1..n of n, as the
// ICC's own rule for JPEG has it. EXIF and XMP must fit one segment each and
// the profile 255: a larger block is left out with a note.
// PNG: right after IHDR, so before any PLTE and IDAT as iCCP must be: iCCP
// (the profile compressed by libdeflate, under the name the source gave it,
// or "ICC profile"), eXIf, and an uncompressed iTXt chunk for XMP.
// An output's own block of a kind the source has is replaced (and with an
// ICC profile, a PNG's sRGB chunk goes too, which PNG allows only without
// one); its blocks of other kinds stay.
#include <vantri_io.h>

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "metadata.h"
#include "output.h"

namespace vantri::io {

namespace {

// Profiles are a few kilobytes to a few megabytes; level 6 is where
// libdeflate's files stop shrinking much for the time it takes.
constexpr int profile_level = 6;

// A JPEG segment of `marker` holding `id` then `data`; the sizes were checked.
void put_segment(Output* out, unsigned marker, const void* id, size_t id_size,
                 const unsigned char* data, size_t size) {
    const size_t length = 2 + id_size + size;
    const unsigned char head[4] = {0xFF, static_cast<unsigned char>(marker),
                                   static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length)};
    out->write(head, 4);
    out->write(id, id_size);
    out->write(data, size);
}

// A PNG chunk of `type` holding the pieces given, its CRC over type and data.
void put_chunk(Output* out, const char* type, const unsigned char* a, size_t a_size,
               const unsigned char* b = nullptr, size_t b_size = 0) {
    unsigned char head[8];
    put_be32(head, static_cast<uint32_t>(a_size + b_size));
    memcpy(head + 4, type, 4);
    uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, head + 4, 4));
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, a, a_size));
    if (b_size > 0) crc = static_cast<uint32_t>(libdeflate_crc32(crc, b, b_size));
    unsigned char tail[4];
    put_be32(tail, crc);
    out->write(head, 8);
    out->write(a, a_size);
    if (b_size > 0) out->write(b, b_size);
    out->write(tail, 4);
}

// The kinds of block a JPEG segment or a PNG chunk of an output holds.
bool is_exif_segment(unsigned marker, const unsigned char* body, size_t n) {
    return marker == 0xE1 && n >= 6 && memcmp(body, exif_id, 6) == 0;
}
bool is_xmp_segment(unsigned marker, const unsigned char* body, size_t n) {
    return marker == 0xE1 && n >= sizeof xmp_id && memcmp(body, xmp_id, sizeof xmp_id) == 0;
}
bool is_icc_segment(unsigned marker, const unsigned char* body, size_t n) {
    return marker == 0xE2 && n >= 14 && memcmp(body, icc_id, 12) == 0;
}

// What of the metadata goes into a JPEG file: each block that fits.
struct JpegPlan {
    bool exif, xmp, icc;
    size_t icc_chunks;
};

JpegPlan plan_jpeg(const Metadata& m) {
    JpegPlan plan{!m.exif.empty(), !m.xmp.empty(), !m.icc.empty(), 0};
    if (plan.exif && m.exif.size() > jpeg_segment_data - sizeof exif_id) {
        plan.exif = false;
        add_note("EXIF left out: too large for a JPEG segment");
    }
    if (plan.xmp && m.xmp.size() > jpeg_segment_data - sizeof xmp_id) {
        plan.xmp = false;
        add_note("XMP left out: too large for a JPEG segment");
    }
    plan.icc_chunks = (m.icc.size() + jpeg_icc_chunk - 1) / jpeg_icc_chunk;
    if (plan.icc && plan.icc_chunks > jpeg_icc_chunks) {
        plan.icc = false;
        add_note("ICC profile left out: too large for 255 JPEG segments");
    }
    return plan;
}

// False if the output is not a whole JPEG file up to its first scan.
bool into_jpeg(const unsigned char* bytes, size_t length, const Metadata& m, Output* out) {
    const JpegPlan plan = plan_jpeg(m);
    size_t at = 2;
    out->write(bytes, 2);
    // JFIF wants its APP0 segment first, right after SOI.
    if (length - at >= 4 && bytes[at] == 0xFF && bytes[at + 1] == 0xE0) {
        const size_t segment = be16(bytes + at + 2);
        if (segment >= 7 && segment <= length - at - 2 && memcmp(bytes + at + 4, "JFIF", 5) == 0) {
            out->write(bytes + at, 2 + segment);
            at += 2 + segment;
        }
    }
    if (plan.exif) put_segment(out, 0xE1, exif_id, sizeof exif_id, m.exif.data(), m.exif.size());
    if (plan.xmp) put_segment(out, 0xE1, xmp_id, sizeof xmp_id, m.xmp.data(), m.xmp.size());
    if (plan.icc) {
        for (size_t i = 0; i < plan.icc_chunks; ++i) {
            unsigned char id[14];
            memcpy(id, icc_id, 12);
            id[12] = static_cast<unsigned char>(i + 1);
            id[13] = static_cast<unsigned char>(plan.icc_chunks);
            const size_t from = i * jpeg_icc_chunk;
            const size_t size = m.icc.size() - from < jpeg_icc_chunk ? m.icc.size() - from : jpeg_icc_chunk;
            put_segment(out, 0xE2, id, sizeof id, m.icc.data() + from, size);
        }
    }
    // The output's own segments up to the scan, less those replaced; from
    // the scan on, everything as it is.
    while (at < length && bytes[at] == 0xFF) {
        const size_t start = at;
        while (at < length && bytes[at] == 0xFF) ++at;
        if (at >= length) return false;
        const unsigned marker = bytes[at++];
        if (marker == 0xDA) {
            out->write(bytes + start, length - start);
            return true;
        }
        if (marker == 0xD9) return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            out->write(bytes + start, at - start);
            continue;
        }
        if (length - at < 2) return false;
        const size_t segment = be16(bytes + at);
        if (segment < 2 || segment > length - at) return false;
        const unsigned char* body = bytes + at + 2;
        const size_t n = segment - 2;
        const bool replaced = (plan.exif && is_exif_segment(marker, body, n)) ||
                              (plan.xmp && is_xmp_segment(marker, body, n)) ||
                              (plan.icc && is_icc_segment(marker, body, n));
        if (!replaced) out->write(bytes + start, at + segment - start);
        at += segment;
    }
    return false;
}

// The profile as iCCP holds it: a zlib stream, in *stream.
bool compress_profile(const Block& icc, Block* stream) {
    use_library_allocator();
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(profile_level);
    if (!compressor) return false;
    const size_t room = libdeflate_zlib_compress_bound(compressor, icc.size());
    auto* block = static_cast<unsigned char*>(lib_malloc(room));
    const size_t size = block ? libdeflate_zlib_compress(compressor, icc.data(), icc.size(), block, room) : 0;
    libdeflate_free_compressor(compressor);
    if (size == 0) {
        free(block);
        return false;
    }
    stream->adopt(block, size);
    return true;
}

enum class Written { ok, malformed, no_memory };

Written into_png(const unsigned char* bytes, size_t length, const Metadata& m, Output* out) {
    // The signature, then IHDR, which PNG wants first.
    if (length < 8 + 25 || be32(bytes + 8) != 13 || memcmp(bytes + 12, "IHDR", 4) != 0)
        return Written::malformed;
    Block stream;
    if (!m.icc.empty() && !compress_profile(m.icc, &stream)) return Written::no_memory;
    out->write(bytes, 8 + 25);
    if (!m.icc.empty()) {
        // The name, its NUL, and compression method 0 (zlib).
        const char* name = m.icc_name[0] ? m.icc_name : "ICC profile";
        unsigned char head[81];
        const size_t n = strlen(name);
        memcpy(head, name, n);
        head[n] = 0;
        head[n + 1] = 0;
        put_chunk(out, "iCCP", head, n + 2, stream.data(), stream.size());
    }
    if (!m.exif.empty()) put_chunk(out, "eXIf", m.exif.data(), m.exif.size());
    if (!m.xmp.empty()) {
        // The keyword and its NUL, no compression (flag and method 0), and
        // neither a language tag nor a translated keyword.
        unsigned char head[sizeof xmp_keyword + 4] = {};
        memcpy(head, xmp_keyword, sizeof xmp_keyword);
        put_chunk(out, "iTXt", head, sizeof head, m.xmp.data(), m.xmp.size());
    }
    size_t at = 8 + 25;
    while (length - at >= 12) {
        const uint32_t n = be32(bytes + at);
        if (n > 0x7FFFFFFFu || n > length - at - 12) return Written::malformed;
        const unsigned char* type = bytes + at + 4;
        const unsigned char* data = type + 4;
        if (memcmp(type, "IEND", 4) == 0) {
            out->write(bytes + at, length - at);
            return Written::ok;
        }
        const bool xmp = memcmp(type, "iTXt", 4) == 0 && n >= sizeof xmp_keyword &&
                         memcmp(data, xmp_keyword, sizeof xmp_keyword) == 0;
        const bool replaced = (!m.icc.empty() && (memcmp(type, "iCCP", 4) == 0 ||
                                                  memcmp(type, "sRGB", 4) == 0)) ||
                              (!m.exif.empty() && memcmp(type, "eXIf", 4) == 0) ||
                              (!m.xmp.empty() && xmp);
        if (!replaced) out->write(bytes + at, size_t{12} + n);
        at += size_t{12} + n;
    }
    return Written::malformed;
}

// What the blocks add to a file, so that the result's block is reserved once.
size_t metadata_size(const Metadata& m) {
    return m.exif.size() + m.xmp.size() + m.icc.size() + m.icc.size() / 64 + 1024 +
           (m.icc.size() / jpeg_icc_chunk + 1) * 18;
}

}  // namespace

}  // namespace vantri::io

using vantri::io::set_error;

extern "C" {

VANTRI_IO_API int vantri_io_copy_metadata(const void* source, size_t source_length,
                                          const void* output, size_t output_length, int flags,
                                          unsigned char** result, size_t* result_length) {
    namespace io = vantri::io;
    if (!source || !output || !result || !result_length) {
        set_error("null argument");
        return 0;
    }
    if (flags & ~VANTRI_IO_UPRIGHT) {
        set_error("unknown flags %#x", static_cast<unsigned>(flags));
        return 0;
    }
    io::clear_notes();
    const auto* in = static_cast<const unsigned char*>(source);
    const auto* file = static_cast<const unsigned char*>(output);
    // Only a JPEG or PNG source has anything to give, and only such an
    // output anything to take it; otherwise the output comes back as it is.
    const bool carried = io::is_jpeg(in, source_length) || io::is_png(in, source_length);
    const bool jpeg = carried && io::is_jpeg(file, output_length);
    const bool png = carried && io::is_png(file, output_length);
    io::Metadata metadata;
    if ((jpeg || png) &&
        !io::read_metadata(in, source_length, io::read_all, (flags & VANTRI_IO_UPRIGHT) != 0, true,
                           &metadata)) {
        set_error("out of memory");
        return 0;
    }
    vantri::Output out;
    if (!out.open_memory(output_length + io::metadata_size(metadata))) {
        set_error("out of memory");
        return 0;
    }
    io::Written written = io::Written::ok;
    if (jpeg) {
        written = io::into_jpeg(file, output_length, metadata, &out) ? io::Written::ok
                                                                     : io::Written::malformed;
    } else if (png) {
        written = io::into_png(file, output_length, metadata, &out);
    } else {
        out.write(file, output_length);
    }
    if (written == io::Written::malformed) {
        // What the reader noted is of no use to a call that fails.
        io::clear_notes();
        set_error("the output is not a whole %s file", jpeg ? "JPEG" : "PNG");
        return 0;
    }
    size_t size = 0;
    unsigned char* bytes = written == io::Written::ok ? out.take(&size) : nullptr;
    if (!bytes) {
        io::clear_notes();
        set_error("out of memory");
        return 0;
    }
    *result = bytes;
    *result_length = size;
    io::clear_error();
    return 1;
}

VANTRI_IO_API int vantri_io_orientation(const void* bytes, size_t length) {
    if (!bytes) return 1;
    vantri::io::Metadata metadata;
    if (!vantri::io::read_metadata(static_cast<const unsigned char*>(bytes), length,
                                   vantri::io::read_exif, false, false, &metadata))
        return 1;
    return metadata.orientation;
}

}  // extern "C"
