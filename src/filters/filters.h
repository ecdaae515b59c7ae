// The filters' workers. Each validates its parameters, filters the Image and
// returns 1, or returns 0 with the pixels untouched and one message set.
// The benchmarks and tests call them directly on images in memory.
#ifndef VANTRI_FILTERS_H
#define VANTRI_FILTERS_H

#include "../internal.h"

namespace vantri {

int apply_pixelate(Image* image, int block_size);
int apply_blur(Image* image, float radius);
int apply_sharpen(Image* image, float amount);
int apply_emboss(Image* image);
int apply_edge_detect(Image* image);
int apply_kernel(Image* image, const float* weights, int size);
int apply_vignette(Image* image, float strength);
int apply_denoise(Image* image, int strength);
int apply_oil_paint(Image* image, int radius);

}  // namespace vantri

#endif
