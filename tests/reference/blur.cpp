/*
 * Computes a Gaussian blur in two passes, first along the rows and then down the columns, with one
 * normalised weight table for both. The first pass leaves its sums unrounded in a float buffer, so
 * colours are rounded once, at the end. Alpha rides along in the buffer's fourth entry and is not
 * blurred. The two-argument form derives the half-width from the radius and hands over to the
 * other.
 */
#include "reference/blur.h"

#include <math.h>

#include <vector>

#include "filters/pixel.h"

namespace ref {

int blur_half_width(float radius) {
    const float d = radius + radius;
    // The limits are tested on the float, before the cast, because converting a float beyond int's
    // range is undefined. Radius 1.3 gives 2.6 and so 3; radius 0.2 gives 0.4 and so 1; radius 80
    // gives 160 and so 100.
    const float ceiling = ceilf(d);
    if (ceiling > 100.0f) return 100;
    if (ceiling < 1.0f) return 1;
    return static_cast<int>(ceiling);
}

vt::Picture blur(const vt::Picture& in, float radius) {
    return blur(in, radius, blur_half_width(radius));
}

vt::Picture blur(const vt::Picture& in, float radius, int h) {
    const int width = in.width;
    const int height = in.height;
    const float d = radius + radius;
    const float divisor = d * radius;

    // Offsets -h..h are stored at 0..2h, so the centre weight sits at w[h].
    std::vector<float> w(2 * h + 1);
    float sum = 0.0f;
    for (int i = -h; i <= h; ++i) {
        const float numerator = -static_cast<float>(i * i);
        // The centre's quotient is 0 even where the divisor underflows to 0.
        const float quotient = i == 0 ? 0.0f : numerator / divisor;
        w[i + h] = expf(quotient);
        sum = sum + w[i + h];
    }
    // Dividing by the sum makes the weights add up to about 1, so a flat area keeps its brightness
    // even though the Gaussian is cut off at h.
    for (int i = -h; i <= h; ++i) w[i + h] = w[i + h] / sum;

    std::vector<float> horizontal(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sr = 0.0f, sg = 0.0f, sb = 0.0f;
            for (int k = x - h; k <= x + h; ++k) {
                const uint8_t* p = in.at(vantri::clamp_index(k, width), y);
                // The weight follows the unclamped k, and only the pixel lookup is clamped. Near
                // an edge the border pixel is therefore counted once for each position beyond it,
                // and the weights still add up to 1.
                const float weight = w[k - x + h];
                const float pr = static_cast<float>(p[0]) * weight;
                const float pg = static_cast<float>(p[1]) * weight;
                const float pb = static_cast<float>(p[2]) * weight;
                // Float addition depends on order, so summing from the lowest k to the highest is
                // part of the result that the fast path has to match.
                sr = sr + pr;
                sg = sg + pg;
                sb = sb + pb;
            }
            float* entry = &horizontal[(static_cast<size_t>(y) * width + x) * 4];
            entry[0] = sr;
            entry[1] = sg;
            entry[2] = sb;
            entry[3] = static_cast<float>(in.at(x, y)[3]);
        }
    }

    vt::Picture out(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sr = 0.0f, sg = 0.0f, sb = 0.0f;
            for (int k = y - h; k <= y + h; ++k) {
                const float* entry =
                    &horizontal[(static_cast<size_t>(vantri::clamp_index(k, height)) * width + x) * 4];
                const float weight = w[k - y + h];
                const float pr = entry[0] * weight;
                const float pg = entry[1] * weight;
                const float pb = entry[2] * weight;
                sr = sr + pr;
                sg = sg + pg;
                sb = sb + pb;
            }
            const float* own = &horizontal[(static_cast<size_t>(y) * width + x) * 4];
            // Adding 0.5 before the truncating cast rounds to nearest: 99.6 becomes 100.1 and then
            // 100. Alpha needs no rounding, as a float holds 0..255 exactly.
            out.set(x, y, static_cast<uint8_t>(vantri::clamp_byte(static_cast<int>(sr + 0.5f))),
                    static_cast<uint8_t>(vantri::clamp_byte(static_cast<int>(sg + 0.5f))),
                    static_cast<uint8_t>(vantri::clamp_byte(static_cast<int>(sb + 0.5f))),
                    static_cast<uint8_t>(static_cast<int>(own[3])));
        }
    }
    return out;
}

}  // namespace ref
