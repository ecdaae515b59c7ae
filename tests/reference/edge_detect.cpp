/*
 * Turns a picture into grey edge strengths: each output pixel is the length of the Sobel gradient
 * over the 3 by 3 lumas around it, capped at 255. Alpha is copied from the input.
 */
#include "reference/edge_detect.h"

#include <cmath>

namespace ref {

vt::Picture edge_detect(const vt::Picture& in) {
    // gx weighs the right column against the left, gy the bottom row against the top. Each table
    // adds up to 0, so a flat area comes out black.
    static const int gx_table[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    static const int gy_table[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    vt::Picture out(in.width, in.height);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            int gx = 0, gy = 0;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    int sx = x - 1 + c, sy = y - 1 + r;
                    // Coordinates outside the picture take the nearest edge pixel, so the border
                    // gets no false edge.
                    sx = sx < 0 ? 0 : (sx >= in.width ? in.width - 1 : sx);
                    sy = sy < 0 ? 0 : (sy >= in.height ? in.height - 1 : sy);
                    const uint8_t* p = in.at(sx, sy);
                    const float wr = 0.299f * static_cast<float>(p[0]);
                    const float wg = 0.587f * static_cast<float>(p[1]);
                    const float wb = 0.114f * static_cast<float>(p[2]);
                    // Each luma is truncated to int before it is weighted; truncating only the
                    // finished sums would give other results.
                    const int l = static_cast<int>((wr + wg) + wb);
                    gx += gx_table[r][c] * l;
                    gy += gy_table[r][c] * l;
                }
            }
            // Each gradient stays within 4 * 255 = 1020, so the sum of squares is at most 2080800,
            // which int and float both hold exactly. Gradients of 30 and 40 give 50.
            const int m = static_cast<int>(sqrtf(static_cast<float>(gx * gx + gy * gy)));
            const uint8_t v = static_cast<uint8_t>(m > 255 ? 255 : m);
            out.set(x, y, v, v, v, in.at(x, y)[3]);
        }
    }
    return out;
}

}  // namespace ref
