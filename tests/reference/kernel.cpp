/*
 * Applies a caller-supplied square weight table to the colour channels of each pixel and copies
 * alpha. The sums are neither divided by the weights' total nor limited until to_channel turns
 * them into bytes.
 */
#include "reference/kernel.h"

#include <cmath>

namespace ref {

namespace {
// Rounds a channel sum; sums whose conversion to int would be undefined
// saturate: NaN to 0, beyond the top of int to 255, below the bottom to 0.
uint8_t to_channel(float sum) {
    const float t = sum + 0.5f;
    // NaN has to go first: it fails both comparisons below and would reach the cast.
    if (std::isnan(t)) return 0;
    // 2147483648 is the first float above int's range, hence >=; its negative still fits an int,
    // hence the strict < on the next line.
    if (t >= 2147483648.0f) return 255;
    if (t < -2147483648.0f) return 0;
    const int v = static_cast<int>(t);
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
}  // namespace

vt::Picture kernel(const vt::Picture& in, const float* weights, int size) {
    const int h = size / 2;
    vt::Picture out(in.width, in.height);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            float sum[3] = {0.0f, 0.0f, 0.0f};
            for (int r = 0; r < size; ++r) {
                for (int c = 0; c < size; ++c) {
                    int sx = x - h + c, sy = y - h + r;
                    sx = sx < 0 ? 0 : (sx >= in.width ? in.width - 1 : sx);
                    sy = sy < 0 ? 0 : (sy >= in.height ? in.height - 1 : sy);
                    // The table is laid over the picture unflipped: weights[0] belongs to the
                    // sample at the top left. Weights that add up to 2 double a flat area's
                    // brightness.
                    const float w = weights[r * size + c];
                    for (int ch = 0; ch < 3; ++ch) {
                        const float product = static_cast<float>(in.at(sx, sy)[ch]) * w;
                        sum[ch] = sum[ch] + product;
                    }
                }
            }
            out.set(x, y, to_channel(sum[0]), to_channel(sum[1]), to_channel(sum[2]),
                    in.at(x, y)[3]);
        }
    }
    return out;
}

}  // namespace ref
