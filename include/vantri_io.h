/*
 * vantri_io: the companion of libvantri for programs that hold pictures
 * somewhere other than in files, or that take files from strangers. It reads
 * a picture's size from its header without decoding it, with the library's
 * own decoder's reading of that header.
 *
 * libvantri's twelve functions stay what they are; this library is linked
 * (or loaded) beside it by the command-line tool and the Python package, and
 * by any program that wants the same.
 *
 * Results: every function that can fail returns 1 on success and 0 on
 * failure, with a one-line English message in vantri_io_last_error(). Unlike
 * libvantri's, that text is kept per thread: calls on different threads need
 * no lock.
 *
 * Untrusted input: no function reads past the bytes it is given, and none
 * spends time or memory in proportion to a size a header declares.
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

#ifdef __cplusplus
}
#endif

#endif
