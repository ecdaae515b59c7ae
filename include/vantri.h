/*
 * vantri: a small image-filter library with a plain C interface.
 *
 * Every filter function is one complete, synchronous job: it reads the input
 * file (JPEG, PNG or BMP, recognised by its leading bytes, never by its name),
 * decodes it to 8-bit RGBA, applies the filter, encodes the result and writes
 * the output file. Nothing is cached between calls and no handle is returned.
 *
 * Output container: chosen by the output path's extension, "jpg", "jpeg",
 * "png" or "bmp" compared without regard to ASCII case (the text after the
 * last '.' anywhere in the path). Any other extension, or none, writes the
 * input's own container. JPEG is written at quality 92 and stores no alpha;
 * PNG and BMP keep alpha.
 *
 * Results: every filter function returns 1 on success and 0 on failure.
 * After a failure, vantri_last_error() holds one English message that begins
 * with the filter's name ("blur: radius must be positive, got 0"); after a
 * success it holds the empty string. When a call fails before the encoder
 * runs, the output path is never opened, so an existing file there stays as
 * it was. The same path may be given as input and output.
 *
 * Parameters are checked only after the input has been read and decoded, so
 * an unreadable input is reported even when a parameter is also invalid.
 *
 * Messages common to every filter ("%s" is the filter's name):
 *   "%s: input and output paths must not be NULL"
 *   "%s: cannot read input file '<path>'"      (missing, empty, unreadable,
 *                                                or 2 GiB and larger)
 *   "%s: unsupported image format for '<path>'"
 *   "%s: cannot decode '<path>' (<decoder's reason>)"
 *   "%s: cannot write output file '<path>'"
 * Each filter's own messages are listed with the filter below.
 *
 * Threads: the library starts no threads and takes no locks. The error text
 * is one buffer for the whole process, written by every function except
 * vantri_last_error(). A program that calls the library from several threads
 * must keep those calls from overlapping and read a message before the next
 * call; under that rule calls on different threads are independent.
 *
 * Memory: nothing allocated by the library survives a call. No exception
 * or signal ever leaves the library on bad input.
 */
#ifndef VANTRI_H
#define VANTRI_H

/* VANTRI_VERSION_MAJOR, _MINOR and _PATCH (integers), VANTRI_VERSION_STRING
 * ("major.minor.patch"), generated at build time and installed beside this
 * header. */
#include "vantri_version.h"

#if defined(VANTRI_BUILDING_LIBRARY)
#define VANTRI_API __attribute__((visibility("default")))
#else
#define VANTRI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error text and lifecycle -------------------------------------------- */

/* The message of the last failed call, or "" after a success and before any
 * call. Never NULL; always the same address, valid while the library is
 * loaded. Its contents change with the next call to any other function. */
VANTRI_API const char* vantri_last_error(void);

/* Empties the error text and returns 1. Optional: the filters work without
 * it, and calling it again is harmless. */
VANTRI_API int vantri_init(void);

/* Empties the error text. Frees nothing (nothing outlives a call); the
 * library stays usable. */
VANTRI_API void vantri_cleanup(void);

/* ---- Filters ---------------------------------------------------------------
 * Each takes the input and output paths first and returns 1 or 0. */

/* Paints each block_size x block_size block (anchored top-left, clipped at
 * the right and bottom edges) with its rounded mean colour, alpha included.
 * block_size >= 1; 1 leaves the pixels unchanged.
 * Message: "pixelate: block_size must be >= 1, got %d" */
VANTRI_API int vantri_pixelate(const char* input_path, const char* output_path,
                               int block_size);

/* Separable Gaussian blur of R, G and B with standard deviation `radius`
 * pixels (the kernel spans ceil(2 * radius) pixels each side, 1 to 100);
 * edges repeat the nearest pixel; alpha is kept per pixel. radius > 0.
 * Messages: "blur: radius must be positive, got %g" (also for NaN),
 *           "blur: empty image",
 *           "blur: memory allocation failed for weights",
 *           "blur: memory allocation failed for horizontal pass",
 *           "blur: memory allocation failed for vertical pass" */
VANTRI_API int vantri_blur(const char* input_path, const char* output_path,
                           float radius);

/* Pushes each channel away from the mean of its four direct neighbours:
 * C + amount * (C - N / 4). amount 0.0 to 5.0 inclusive; 0 is a no-op.
 * Messages: "sharpen: amount %g out of range 0.0..5.0" (also for NaN),
 *           "sharpen: memory allocation failed" */
VANTRI_API int vantri_sharpen(const char* input_path, const char* output_path,
                              float amount);

/* Grey relief around mid-grey 128, lighter where the picture brightens
 * towards the lower right. Alpha is kept.
 * Message: "emboss: memory allocation failed" */
VANTRI_API int vantri_emboss(const char* input_path, const char* output_path);

/* Sobel gradient magnitude of the integer brightness, as grey, saturating at
 * 255. Alpha is kept.
 * Message: "edge_detect: memory allocation failed" */
VANTRI_API int vantri_edge_detect(const char* input_path,
                                  const char* output_path);

/* Applies the caller's size x size weights (size 3 or 5, row-major, top row
 * first, not mirrored and not normalised) to R, G and B; each channel is
 * rounded and saturated to 0..255 (a sum that is NaN gives 0, one beyond
 * the range of int saturates like any other). `weights` must point to size * size
 * floats that stay valid for the call; the library only reads them.
 * Messages: "kernel: weights pointer is NULL",
 *           "kernel: size must be 3 or 5, got %d",
 *           "kernel: memory allocation failed" */
VANTRI_API int vantri_kernel(const char* input_path, const char* output_path,
                             const float* weights, int size);

/* Darkens towards the corners: each colour channel is scaled by
 * 1 - s * (d / D)^2, d the distance from the centre and D the corner
 * distance. strength up to 1 is s itself, above 1 up to 100 a percentage
 * (s = strength / 100), above 100 full strength. strength >= 0.
 * Message: "vignette: strength must be non-negative, got %g" (also for NaN) */
VANTRI_API int vantri_vignette(const char* input_path, const char* output_path,
                               float strength);

/* Edge-preserving bilateral smoothing; strength 1 to 10 (1-4 use a 5x5
 * window, 5-10 a 7x7 one). Alpha is kept.
 * Messages: "denoise: strength %d out of range 1..10",
 *           "denoise: memory allocation failed" */
VANTRI_API int vantri_denoise(const char* input_path, const char* output_path,
                              int strength);

/* Oil-paint effect: each pixel takes the mean colour of the most frequent of
 * 20 brightness classes within a disc of `radius` pixels (radius >= 1;
 * values above 30 act as 30). Alpha is kept.
 * Messages: "oil_paint: radius must be >= 1, got %d",
 *           "oil_paint: memory allocation failed" */
VANTRI_API int vantri_oil_paint(const char* input_path, const char* output_path,
                                int radius);

#ifdef __cplusplus
}
#endif

#endif /* VANTRI_H */
