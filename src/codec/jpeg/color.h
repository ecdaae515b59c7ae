// Upsampling and colour conversion of the fast JPEG decoder: the general
// decoder's filters and its fixed-point YCbCr conversion, row by row, and
// the output stage that makes RGBA rows from the component planes.
#ifndef VANTRI_JPEG_COLOR_H
#define VANTRI_JPEG_COLOR_H

#include <cstdint>

#include "simd/cpu.h"

namespace vantri {
namespace jpeg {

// Upsampling of one row of a component, w samples in, w * hs out (the
// general decoder's filters: triangle filters for factors of 2, the nearest
// sample otherwise). Each returns the row to read.
using ResampleFn = const uint8_t* (*)(uint8_t* out, const uint8_t* near, const uint8_t* far,
                                      int w, int hs);

const uint8_t* resample_1(uint8_t*, const uint8_t* near, const uint8_t*, int, int);
const uint8_t* resample_v2(uint8_t* out, const uint8_t* near, const uint8_t* far, int w, int);
template <bool avx2>
const uint8_t* resample_h2(uint8_t* out, const uint8_t* in, const uint8_t*, int w, int);
template <bool avx2>
const uint8_t* resample_hv2(uint8_t* out, const uint8_t* near, const uint8_t* far, int w, int);
const uint8_t* resample_nearest(uint8_t* out, const uint8_t* near, const uint8_t*, int w, int hs);

// Pixels from..count - 1 of a row converted one at a time.
void ycbcr_row_scalar(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                      int from, int count);
// A row of `count` pixels converted to RGBA, in vectors where they fit.
using YcbcrRowFn = void (*)(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                            int count);
void ycbcr_row_portable(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                        int count);
VANTRI_TARGET_AVX2 void ycbcr_row_avx2(uint8_t* out, const uint8_t* y, const uint8_t* cb,
                                       const uint8_t* cr, int count);
// Output row of `width` pixels from a full-resolution y row and the chroma
// rows (w samples each; far is the other row of a vertical filter) of
// 4:2:0 (vertical) or 4:2:2, upsampled as they are converted. For 4:2:0,
// sums holds room for 2 * w values. AVX2 only: on the portable path the
// chroma rows are upsampled first.
using YcbcrFused = void(uint8_t* out, const uint8_t* y, const uint8_t* cb_near,
                        const uint8_t* cb_far, const uint8_t* cr_near, const uint8_t* cr_far, int w,
                        int width, int16_t* sums);
using YcbcrFusedRowFn = YcbcrFused*;
template <bool vertical>
VANTRI_TARGET_AVX2 void ycbcr_2x_row_avx2(uint8_t* out, const uint8_t* y, const uint8_t* cb_near,
                                          const uint8_t* cb_far, const uint8_t* cr_near,
                                          const uint8_t* cr_far, int w, int width, int16_t* sums);

}  // namespace jpeg
}  // namespace vantri

#endif
