// The metadata a copy carries from a picture's file to its filtered output:
// EXIF, the ICC profile and XMP, each read from a JPEG or PNG file, checked
// until it can be trusted (or left out with a note), and written into a JPEG
// or PNG file in that container's own form.
#ifndef VANTRI_IO_METADATA_H
#define VANTRI_IO_METADATA_H

#include <cstddef>

#include "io_internal.h"

namespace vantri::io {

// What a file carries, in each kind's container-free form.
struct Metadata {
    // A TIFF structure ("II*\0" or "MM\0*" first), as after a JPEG's
    // "Exif\0\0" or in a PNG's eXIf chunk; without its thumbnail once read.
    Block exif;
    // A whole ICC profile, its chunks joined.
    Block icc;
    // The PNG iCCP chunk's profile name, "" when none came with the profile.
    char icc_name[80] = {};
    // The XMP packet, UTF-8 text.
    Block xmp;
    // EXIF's orientation, 1..8 (1 without EXIF, or where it has none).
    int orientation = 1;
};

// The kinds of metadata read_metadata reads.
enum : unsigned { read_exif = 1, read_icc = 2, read_xmp = 4, read_all = 7 };

// Reads the metadata of a JPEG or PNG file (nothing from any other bytes)
// into *out: every block checked against its container and against itself,
// EXIF's thumbnail taken out (exif.cpp), the orientation rewritten to 1 when
// `upright`. A block that cannot be trusted is left out, with a note when
// `note`. False only when memory runs out.
bool read_metadata(const unsigned char* bytes, size_t length, unsigned kinds, bool upright,
                   bool note, Metadata* out);

// Checks a TIFF structure of EXIF and makes it fit to go with a filtered
// picture, in place: every IFD and every value within the block, no loop of
// IFDs; the thumbnail IFDs (IFD1 and any after it) unlinked, the bytes only
// they used zeroed and, at the end of the block, cut off (*size shortened).
// Nothing is moved, so every offset left (a MakerNote's own among them) still
// points where it did. Sets *orientation (1..8, 1 where there is none or it
// is out of range) and, when `upright`, rewrites the tag to 1. Null when the
// block is kept, else the reason it is left out, or no_memory.
const char* clean_exif(unsigned char* tiff, size_t* size, bool upright, int* orientation);

// The reason a check gives when memory runs out: not the block's fault, and
// not noted, but the whole call's failure.
extern const char no_memory[];

// The limits within which each kind is read: no file this library writes
// holds more, and none comes near. EXIF and XMP in a JPEG file are one
// segment each; an ICC profile, at most 255 segments.
constexpr size_t max_block = size_t{16} << 20;
constexpr size_t jpeg_segment_data = 65533;  // a segment's length field counts itself
constexpr size_t jpeg_icc_chunk = jpeg_segment_data - 14;  // "ICC_PROFILE\0", number, count
constexpr size_t jpeg_icc_chunks = 255;

// The identifiers that begin each kind's JPEG segment, and its PNG names.
extern const unsigned char exif_id[6];  // "Exif\0\0"
extern const unsigned char icc_id[12];  // "ICC_PROFILE\0"
extern const char xmp_id[29];           // "http://ns.adobe.com/xap/1.0/\0"
extern const char xmp_keyword[18];      // "XML:com.adobe.xmp\0"

// Points libdeflate's allocations at the library's allocator (once).
void use_library_allocator();

// Whether `bytes` begin as a JPEG file (FF D8) or a PNG file (all eight
// bytes of its signature).
bool is_jpeg(const unsigned char* bytes, size_t length);
bool is_png(const unsigned char* bytes, size_t length);

}  // namespace vantri::io

#endif
