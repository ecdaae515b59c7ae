/*
 * Replaces each block of pixels with its mean colour, alpha included. Blocks start at the top
 * left, and those at the right and bottom edges are cut to the picture.
 */
#include "reference/pixelate.h"

#include <algorithm>

namespace ref {

vt::Picture pixelate(const vt::Picture& in, int block_size) {
    vt::Picture out = in;
    // block_size must be positive for the loops to advance. The long counters keep y0 + block_size
    // from overflowing for a huge block size where long is wider than int.
    for (long y0 = 0; y0 < in.height; y0 += block_size) {
        const int y1 = static_cast<int>(std::min<long>(y0 + block_size, in.height));
        for (long x0 = 0; x0 < in.width; x0 += block_size) {
            const int x1 = static_cast<int>(std::min<long>(x0 + block_size, in.width));
            int64_t sum[4] = {0, 0, 0, 0};
            for (int y = static_cast<int>(y0); y < y1; ++y) {
                for (int x = static_cast<int>(x0); x < x1; ++x) {
                    for (int c = 0; c < 4; ++c) sum[c] += in.at(x, y)[c];
                }
            }
            const int64_t n = (y1 - y0) * (x1 - x0);
            for (int y = static_cast<int>(y0); y < y1; ++y) {
                for (int x = static_cast<int>(x0); x < x1; ++x) {
                    // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
                    for (int c = 0; c < 4; ++c) out.at(x, y)[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
                }
            }
        }
    }
    return out;
}

}  // namespace ref
