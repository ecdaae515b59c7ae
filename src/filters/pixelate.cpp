// Pixelate: paints every block_size x block_size block, anchored at the
// top-left corner, with the rounded mean of its pixels, alpha included.
// Blocks at the right and bottom edges are clipped and average only what lies
// inside the image. Works in place and allocates nothing; sums are 64-bit so
// a block of any int-sized pixel count cannot overflow them.
#include <vantri.h>

#include <cstdint>

#include "filters.h"

namespace vantri {
namespace {
int thunk_pixelate(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_pixelate(const char* input_path,
                                          const char* output_path,
                                          int block_size) {
    const int params = block_size;
    return vantri::process_image(input_path, output_path, "pixelate",
                                 vantri::thunk_pixelate, &params);
}

namespace vantri {

namespace {
int thunk_pixelate(Image* image, const void* params) {
    return apply_pixelate(image, *static_cast<const int*>(params));
}

// The end of a block along one axis, min(start + size, limit), without ever
// forming start + size (it can exceed INT_MAX).
int block_end(int start, int size, int limit) {
    return size >= limit - start ? limit : start + size;
}

void pixelate_block(unsigned char* pixels, int width, int x0, int x1, int y0,
                    int y1) {
    int64_t sum[4] = {0, 0, 0, 0};
    for (int y = y0; y < y1; ++y) {
        const unsigned char* p = pixels + (static_cast<size_t>(y) * width + x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
            sum[3] += p[3];
        }
    }
    // The pixel count fits int (it is at most width * height of a decoded
    // image) but is widened so the mean's arithmetic stays in 64 bits.
    const int64_t n = static_cast<int64_t>(y1 - y0) * (x1 - x0);
    unsigned char mean[4];
    for (int c = 0; c < 4; ++c) mean[c] = static_cast<unsigned char>((sum[c] + n / 2) / n);
    for (int y = y0; y < y1; ++y) {
        unsigned char* p = pixels + (static_cast<size_t>(y) * width + x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
            p[0] = mean[0];
            p[1] = mean[1];
            p[2] = mean[2];
            p[3] = mean[3];
        }
    }
}
}  // namespace

int apply_pixelate(Image* image, int block_size) {
    if (block_size < 1) {
        set_err("pixelate: block_size must be >= 1, got %d", block_size);
        return 0;
    }
    if (block_size == 1) {
        clear_err();
        return 1;
    }
    const int width = image->width;
    const int height = image->height;
    for (int y0 = 0; y0 < height; y0 = block_end(y0, block_size, height)) {
        const int y1 = block_end(y0, block_size, height);
        for (int x0 = 0; x0 < width; x0 = block_end(x0, block_size, width)) {
            const int x1 = block_end(x0, block_size, width);
            pixelate_block(image->pixels, width, x0, x1, y0, y1);
        }
    }
    clear_err();
    return 1;
}

}  // namespace vantri
