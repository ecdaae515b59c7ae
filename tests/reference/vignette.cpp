/*
 * Darkens the colour channels in place by a factor that falls with the squared distance from the
 * centre, from 1 there to 1 - s at the corners; alpha is left alone.
 */
#include "reference/vignette.h"

#include <cmath>

namespace ref {

void vignette(vantri::Image* image, float strength) {
    float s = strength;
    // Above 1 the strength is read as a percentage: 50 gives 0.5, and 250 is held at 1.
    if (strength > 1.0f) s = strength <= 100.0f ? strength / 100.0f : 1.0f;
    if (s == 0.0f) return;
    const float cx = static_cast<float>(image->width - 1) * 0.5f;
    const float cy = static_cast<float>(image->height - 1) * 0.5f;
    float corner = sqrtf(cx * cx + cy * cy);
    // A 1x1 picture has a corner distance of 0; dividing by 1 avoids 0 / 0.
    if (!(corner > 0.0f)) corner = 1.0f;
    for (int y = 0; y < image->height; ++y) {
        const float dy = static_cast<float>(y) - cy;
        const float dy2 = dy * dy;
        for (int x = 0; x < image->width; ++x) {
            const float dx = static_cast<float>(x) - cx;
            const float dx2 = dx * dx;
            const float d = sqrtf(dx2 + dy2);
            const float u = d / corner;
            const float uu = u * u;
            const float k = 1.0f - uu * s;
            unsigned char* p = image->pixels + (static_cast<size_t>(y) * image->width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const float v = static_cast<float>(p[c]) * k;
                int q = static_cast<int>(v + 0.5f);
                p[c] = static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
            }
        }
    }
}

}  // namespace ref
