/*
 * vantri_io: the companion of libvantri for programs that hold pictures
 * somewhere other than in files, or that take files from strangers. It reads
 * a picture's size from its header without decoding it, with the library's
 * own decoder's reading of that header; decodes and encodes pictures in
 * memory exactly as libvantri does in files, and writes the file that
 * carries pixels into libvantri unchanged; and turns a picture upright for
 * its EXIF orientation.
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

/* ---- Orientation ---------------------------------------------------------- */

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
