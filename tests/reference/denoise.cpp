/*
 * Smooths each pixel with a weighted mean of its square neighbourhood, where a sample counts less
 * the farther away it is and the more its luma differs from the centre's. Both factors come from
 * tables built once per call from the strength. The result goes to a new buffer, which replaces
 * the image's pixels only after the last pixel is done, since each pixel reads unfiltered
 * neighbours.
 */
#include "reference/denoise.h"

#include <cmath>
#include <cstdlib>

#include "reference/pixels.h"

namespace ref {

void denoise(vantri::Image* image, int strength) {
    const int w = image->width, h = image->height;
    const int r = strength <= 4 ? 2 : 3;
    const float fs = static_cast<float>(strength);
    // Strength 5, for example, gives r = 3, sigma_s = 3 and sigma_r = 35, hence divisors of 18 and
    // 2450.
    const float sigma_s = 0.4f * fs + 1.0f;
    const float sigma_r = 5.0f * fs + 10.0f;
    const float div_s = (sigma_s + sigma_s) * sigma_s;
    const float div_r = (sigma_r + sigma_r) * sigma_r;
    // Sized for r = 3; with r = 2 only the top left 5 by 5 entries are used.
    float spatial[7][7] = {};
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            spatial[dy + r][dx + r] = expf(-static_cast<float>(dx * dx + dy * dy) / div_s);
        }
    }
    // Lumas lie in 0..255, so their absolute difference always indexes this table.
    float range[256];
    for (int d = 0; d < 256; ++d) range[d] = expf(-static_cast<float>(d * d) / div_r);

    const unsigned char* in = image->pixels;
    auto* out = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * 4 + 1));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* centre = in + (static_cast<size_t>(y) * w + x) * 4;
            const int lc = int_luma(centre);
            // W ends at 1 or more, because the centre sample itself has weight 1 * 1, so the
            // division below never meets zero.
            float W = 0.0f, SR = 0.0f, SG = 0.0f, SB = 0.0f;
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    const unsigned char* p =
                        in + (static_cast<size_t>(clamp_coord(y + dy, h)) * w + clamp_coord(x + dx, w)) * 4;
                    const int ls = int_luma(p);
                    const float wt = spatial[dy + r][dx + r] * range[std::abs(lc - ls)];
                    W = W + wt;
                    SR = SR + static_cast<float>(p[0]) * wt;
                    SG = SG + static_cast<float>(p[1]) * wt;
                    SB = SB + static_cast<float>(p[2]) * wt;
                }
            }
            unsigned char* o = out + (static_cast<size_t>(y) * w + x) * 4;
            const float sums[3] = {SR, SG, SB};
            for (int c = 0; c < 3; ++c) {
                const int q = static_cast<int>(sums[c] / W + 0.5f);
                o[c] = static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
            }
            o[3] = centre[3];
        }
    }
    // The old buffer is freed here and the new one passes to the Image, so it has to come from
    // malloc for a later free to be valid.
    free(image->pixels);
    image->pixels = out;
}

}  // namespace ref
