// Pixelate: paints every block_size x block_size block, anchored at the
// top-left corner, with the rounded mean of its pixels, alpha included.
// Blocks at the right and bottom edges are clipped and average only what lies
// inside the image. Works in place and allocates nothing; sums are 64-bit so
// a block of any int-sized pixel count cannot overflow them.
//
// The blocks are worked one at a time, top to bottom and left to right: each
// is summed, then filled with its mean. Summing and filling run in SSE2
// lanes, 4 pixels at a time; SSE2 is baseline x86-64, so one path serves
// every processor.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "entry.h"
#include "filters.h"

namespace vantri {
namespace {

// The arithmetic of a block: four channel sums, then each mean rounded half
// up. The sums are exact integers, so the order in which the schedule below
// adds the pixels cannot change them.
inline void add_pixel(const unsigned char* p, int64_t sum[4]) {
    for (int c = 0; c < 4; ++c) sum[c] += p[c];
}

inline uint32_t block_mean(const int64_t sum[4], int64_t n) {
    unsigned char mean[4];
    for (int c = 0; c < 4; ++c) mean[c] = static_cast<unsigned char>((sum[c] + n / 2) / n);
    uint32_t pixel;
    memcpy(&pixel, mean, 4);
    return pixel;
}

// The schedule: a block's rows are read 4 pixels (16 bytes) at a time and
// widened to 16-bit lanes, two pixels' R, G, B, A side by side; the lanes
// are emptied into the 64-bit sums at the end of the block, or before they
// could overflow. Pixels left over at the end of a row take the scalar path.
constexpr int max_pending_groups = 128;  // 128 * (255 + 255) fits 16 bits

// The end of a block along one axis, min(start + size, limit), without ever
// forming start + size (it can exceed INT_MAX).
int block_end(int start, int size, int limit) {
    return size >= limit - start ? limit : start + size;
}

void drain_lanes(__m128i* lanes, int64_t sum[4]) {
    alignas(16) uint16_t lane[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), *lanes);
    for (int c = 0; c < 4; ++c) sum[c] += lane[c] + lane[c + 4];
    *lanes = _mm_setzero_si128();
}

void sum_block(const unsigned char* pixels, size_t stride, int x0, int x1, int y0,
               int y1, int64_t sum[4]) {
    const int groups = (x1 - x0) / 4;
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    int pending = 0;
    for (int y = y0; y < y1; ++y) {
        const unsigned char* p = pixels + y * stride + static_cast<size_t>(x0) * 4;
        for (int g = 0; g < groups; ++g, p += 16) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_add_epi16(lanes, _mm_add_epi16(_mm_unpacklo_epi8(four, zero),
                                                       _mm_unpackhi_epi8(four, zero)));
            if (++pending == max_pending_groups) {
                drain_lanes(&lanes, sum);
                pending = 0;
            }
        }
        for (int x = x0 + groups * 4; x < x1; ++x, p += 4) add_pixel(p, sum);
    }
    drain_lanes(&lanes, sum);
}

void fill_block(unsigned char* pixels, size_t stride, int x0, int x1, int y0, int y1,
                uint32_t pixel) {
    const int groups = (x1 - x0) / 4;
    const __m128i four = _mm_set1_epi32(static_cast<int>(pixel));
    for (int y = y0; y < y1; ++y) {
        unsigned char* p = pixels + y * stride + static_cast<size_t>(x0) * 4;
        for (int g = 0; g < groups; ++g, p += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), four);
        }
        for (int x = x0 + groups * 4; x < x1; ++x, p += 4) memcpy(p, &pixel, 4);
    }
}

void pixelate_block(unsigned char* pixels, size_t stride, int x0, int x1, int y0,
                    int y1) {
    int64_t sum[4] = {0, 0, 0, 0};
    sum_block(pixels, stride, x0, x1, y0, y1, sum);
    // The pixel count fits int (it is at most width * height of a decoded
    // image) but is widened so the mean's arithmetic stays in 64 bits.
    const int64_t n = static_cast<int64_t>(y1 - y0) * (x1 - x0);
    fill_block(pixels, stride, x0, x1, y0, y1, block_mean(sum, n));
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
    const size_t stride = static_cast<size_t>(width) * 4;
    for (int y0 = 0; y0 < height; y0 = block_end(y0, block_size, height)) {
        const int y1 = block_end(y0, block_size, height);
        for (int x0 = 0; x0 < width; x0 = block_end(x0, block_size, width)) {
            const int x1 = block_end(x0, block_size, width);
            pixelate_block(image->pixels, stride, x0, x1, y0, y1);
        }
    }
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(pixelate, INT, block_size);
