// Reconstruction of a PNG's filtered rows into RGBA: each filter's
// arithmetic on a pixel's four bytes, the same code compiled for baseline
// x86-64 and for AVX2 (chosen at run time), with identical results.
#ifndef VANTRI_PNG_UNFILTER_H
#define VANTRI_PNG_UNFILTER_H

#include <cstddef>

#include "simd/cpu.h"
#include "outcome.h"
#include "png/chunks.h"

namespace vantri {
namespace png {

// Extra bytes after the inflated data and the zero row: whole-pixel loads
// of 3-byte pixels read one byte past a row.
constexpr size_t slack = 16;

// All rows, from the inflated data (each row a filter byte and row_bytes
// bytes) into `out`. `zeros` holds max(row_bytes, 4 * width) zero bytes.
// Handover::taken, or why to hand over.
Handover reconstruct_portable(const Png& png, unsigned char* raw, const unsigned char* zeros,
                              unsigned char* out);
VANTRI_TARGET_AVX2 Handover reconstruct_avx2(const Png& png, unsigned char* raw,
                                             const unsigned char* zeros, unsigned char* out);

// One row of any format but 8-bit RGB and RGBA, reconstructed in place;
// `stride` is the filter's byte distance (bytes per pixel, at least 1).
void unfilter_in_place(int filter, unsigned char* row, const unsigned char* above, size_t n,
                       size_t stride);

}  // namespace png
}  // namespace vantri

#endif
