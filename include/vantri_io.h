/*
 * vantri_io: the companion of libvantri for programs that hold pictures
 * somewhere other than in files, or that take files from strangers. It reads
 * a picture's size from its header without decoding it, with the library's
 * own decoder's reading of that header; decodes and encodes pictures in
 * memory exactly as libvantri does in files, and writes the file that
 * carries pixels into libvantri unchanged; carries a photograph's EXIF, ICC
 * profile and XMP over to the filtered file, without the unfiltered
 * thumbnail; and turns a picture upright for its EXIF orientation.
 *
 * libvantri's twelve functions stay what they are; this library is linked
 * (or loaded) beside it by the command-line tool and the Python package, and
 * by any program that wants the same.
 *
 * Results: every function that can fail returns 1 on success and 0 on
 * failure, with a one-line English message in vantri_io_last_error(). Unlike
 * libvantri's, that text is kept per thread: calls on different threads need
 * no lock. A null pointer where a pointer is wanted fails with "null
 * argument".
 *
 * Untrusted input: no function reads past the bytes it is given, and none
 * spends time or memory in proportion to a size a header declares (but
 * vantri_io_decode, which decodes as libvantri does).
 *
 * Memory: every block a function hands out (pixels, file bytes) is the
 * caller's, released with vantri_io_free. On failure nothing is handed out
 * and the out-parameters are left as they were.
 */
#ifndef VANTRI_IO_H
#define VANTRI_IO_H

#include <stddef.h>

#if defined(VANTRI_IO_BUILDING_LIBRARY)
#define VANTRI_IO_API __attribute__((visibility("default")))
#else
#define VANTRI_IO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The containers, as vantri_io_probe reports them. */
#define VANTRI_IO_JPEG 1
#define VANTRI_IO_PNG 2
#define VANTRI_IO_BMP 3

/*
 * The container and the size of the picture in `bytes`, as libvantri's
 * decoder would read them: the frame a JPEG decode uses, a PNG's IHDR, a
 * BMP's header (a top-down BMP's height reported positive). Only the header
 * is looked at: time and memory do not depend on the declared size. A stream
 * the decoder refuses from its header alone fails here too, with the
 * decoder's reason. On success *width, *height (both > 0 for a picture with
 * pixels) and *format (VANTRI_IO_JPEG, _PNG or _BMP) are set.
 * Messages:
 *   "not a JPEG, PNG or BMP picture"
 *   "cannot read the picture's size (<decoder's reason>)"
 */
VANTRI_IO_API int vantri_io_probe(const void* bytes, size_t length, int* width, int* height,
                                  int* format);

/*
 * vantri_io_probe on the file at `path`, which must be a regular file (as
 * for libvantri's input). Reads the file's first bytes only as far as the
 * header needs, however large the file.
 * Messages, besides vantri_io_probe's:
 *   "cannot read '<path>'"
 */
VANTRI_IO_API int vantri_io_probe_file(const char* path, int* width, int* height, int* format);

/* The calling thread's message for its last failure, or "" after a success.
 * Never null; valid until the thread's next call. */
VANTRI_IO_API const char* vantri_io_last_error(void);

/* Releases a block this library handed out (null is allowed). */
VANTRI_IO_API void vantri_io_free(void* block);

/* ---- Pictures in memory ------------------------------------------------- */

/*
 * Decodes the JPEG, PNG or BMP file in `bytes` to 8-bit RGBA exactly as
 * libvantri's filter functions decode their input file: the same decoder,
 * the same pixels, the same refusals. On success *rgba holds *width x
 * *height pixels of 4 bytes (R, G, B, A), rows top to bottom without gaps.
 * Messages (libvantri's for the same file, without its filter name and path):
 *   "not a JPEG, PNG or BMP picture"
 *   "cannot decode (<decoder's reason>)", such as "(bad huffman code)"
 *   "cannot decode (0-pixel image)"
 *   "cannot decode (2 GiB or more)"   (libvantri reads no larger file)
 */
VANTRI_IO_API int vantri_io_decode(const void* bytes, size_t length, unsigned char** rgba,
                                   int* width, int* height);

/*
 * Encodes width x height RGBA pixels as `format` (VANTRI_IO_JPEG, _PNG or
 * _BMP) into *bytes, *length bytes: byte for byte the file a libvantri call
 * writes for that picture and container (JPEG at quality 92, alpha dropped;
 * PNG 8-bit RGBA; BMP 32-bit), within the same size limits.
 * Messages:
 *   "unknown format <n>"
 *   "cannot encode a <w>x<h> picture as <JPEG|PNG|BMP>"   (beyond the
 *       container or the writer: a JPEG side over 65535, a PNG or BMP file
 *       over 2 GiB, or a side below 1)
 *   "cannot encode the picture as <container> (out of memory, or too large
 *       for the writer)"
 */
VANTRI_IO_API int vantri_io_encode(int format, const unsigned char* rgba, int width, int height,
                                   unsigned char** bytes, size_t* length);

/*
 * The bytes of a file that libvantri decodes to exactly these width x height
 * RGBA pixels, every alpha value included: written to a file and given to a
 * filter function, it filters the picture as it is in memory. The cheapest
 * such file to write and to decode: a 32-bit BMP (BI_BITFIELDS, rows top to
 * bottom), 122 bytes of header then the pixels. Any picture libvantri can
 * decode fits: sides of 1 to 16777216 and a file under 2 GiB.
 * Messages:
 *   "no file the library reads holds a <w>x<h> picture"
 *   "out of memory"
 */
VANTRI_IO_API int vantri_io_carrier(const unsigned char* rgba, int width, int height,
                                    unsigned char** bytes, size_t* length);

/* ---- Metadata ------------------------------------------------------------- */

/* vantri_io_copy_metadata's flag: the orientation rewritten to 1, for a
 * picture that has been turned upright (vantri_io_orient). */
#define VANTRI_IO_UPRIGHT 1

/*
 * The output file (`output`, as libvantri wrote it from the source's
 * picture) with the metadata of the source file in it, in *result,
 * *result_length bytes: its EXIF, ICC profile and XMP, read from a JPEG
 * (APP1 "Exif", APP2 "ICC_PROFILE" in numbered chunks, APP1 XMP) or a PNG
 * (eXIf, iCCP, iTXt "XML:com.adobe.xmp"), and written into a JPEG output as
 * those segments after SOI and JFIF's APP0, or into a PNG output as those
 * chunks after IHDR. Not one pixel of the output changes, nor any of its
 * bytes but the metadata's: its own block of a kind the source has is
 * replaced (with an ICC profile, a PNG output's sRGB chunk goes too, as PNG
 * allows only one of the two), and the rest stays.
 *
 * EXIF goes without its thumbnail (IFD1, which would show the unfiltered
 * picture): IFD1 is unlinked and the bytes only it used zeroed, or cut off
 * where they end the block; nothing else moves, so maker notes keep their
 * offsets. The orientation is copied as it is, or rewritten to 1 with
 * VANTRI_IO_UPRIGHT (XMP's tiff:Orientation too). XMP that holds thumbnails
 * of its own is left out.
 *
 * Every block is checked before it is trusted: lengths, offsets and counts
 * within their block and their file, no loop of EXIF IFDs, an ICC profile's
 * chunks all there once each and its header and tags whole, XMP UTF-8 text,
 * each PNG chunk's CRC, at most 16 MiB each. A block that fails, or does not
 * fit a JPEG output (EXIF or XMP over one segment, an ICC profile over 255),
 * is left out; the copy still succeeds, and vantri_io_notes() says what was
 * left out and why.
 *
 * A source that is not a JPEG or PNG file (a BMP, say) gives nothing to copy,
 * and an output that is not one (a BMP) takes nothing: the result is then the
 * output as it is, without a note.
 * Messages:
 *   "unknown flags <hex>"
 *   "the output is not a whole JPEG file"   (its segments up to the scan)
 *   "the output is not a whole PNG file"    (IHDR first, chunks up to IEND)
 *   "out of memory"
 */
VANTRI_IO_API int vantri_io_copy_metadata(const void* source, size_t source_length,
                                          const void* output, size_t output_length, int flags,
                                          unsigned char** result, size_t* result_length);

/*
 * What the calling thread's last vantri_io_copy_metadata left out of the
 * source's metadata, one line each, separated by '\n' (none after the last),
 * such as "EXIF left out: IFD offset past the end of the block"; "" when
 * nothing was. Never null; valid until the thread's next copy.
 */
VANTRI_IO_API const char* vantri_io_notes(void);

/* ---- Orientation ---------------------------------------------------------- */

/*
 * The EXIF orientation of the JPEG or PNG file in `bytes`, 1 to 8: how its
 * stored picture is to be turned to be shown upright (6: turned 90 degrees
 * clockwise; see vantri_io_orient). 1 where the file has no EXIF, no
 * orientation, one out of range, or EXIF that vantri_io_copy_metadata would
 * leave out. Never fails; the message is left as it was.
 */
VANTRI_IO_API int vantri_io_orientation(const void* bytes, size_t length);

/*
 * The width x height RGBA picture turned upright for EXIF `orientation`
 * (1..8), in *out, *out_width x *out_height (the sides swapped for 5 to 8):
 *   1 as stored                       5 transposed (mirrored about the
 *   2 mirrored left to right             top-left to bottom-right diagonal)
 *   3 turned 180 degrees              6 turned 90 degrees clockwise
 *   4 mirrored top to bottom          7 transversed (the other diagonal)
 *                                     8 turned 90 degrees anticlockwise
 * Messages:
 *   "orientation must be 1 to 8, not <n>"
 *   "the picture must be at least 1x1, not <w>x<h>"
 *   "out of memory"
 */
VANTRI_IO_API int vantri_io_orient(const unsigned char* rgba, int width, int height,
                                   int orientation, unsigned char** out, int* out_width,
                                   int* out_height);

#ifdef __cplusplus
}
#endif

#endif
