/*
 * Gives each pixel the mean colour of the most common brightness band in the disc around it. The
 * disc's samples are sorted into 20 bins by luma, with a count and colour sums for each, and the
 * fullest bin wins. The result goes to a new buffer because later pixels still read the unfiltered
 * input.
 */
#include "reference/oil_paint.h"

#include <cstdlib>

#include "reference/pixels.h"

namespace ref {

void oil_paint(vantri::Image* image, int radius) {
    const int w = image->width, h = image->height;
    const int r = radius < 30 ? radius : 30;
    const unsigned char* in = image->pixels;
    auto* out = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * 4 + 1));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int count[20] = {}, sr[20] = {}, sg[20] = {}, sb[20] = {};
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    // Keeps the disc out of the square: r = 1 leaves the centre and its four
                    // direct neighbours.
                    if (dx * dx + dy * dy > r * r) continue;
                    const unsigned char* p =
                        in + (static_cast<size_t>(clamp_coord(y + dy, h)) * w + clamp_coord(x + dx, w)) * 4;
                    // Maps luma 0..255 to bins 0..19: 100 gives 2000 / 256 = 7, and 255 gives 5100
                    // / 256 = 19.
                    const int bin = (20 * int_luma(p)) / 256;
                    ++count[bin];
                    sr[bin] += p[0];
                    sg[bin] += p[1];
                    sb[bin] += p[2];
                }
            }
            int best = 0, win = 0;
            for (int b = 0; b < 20; ++b) {
                // The strict comparison lets the darkest bin win a tie.
                if (count[b] > best) {
                    best = count[b];
                    win = b;
                }
            }
            unsigned char* o = out + (static_cast<size_t>(y) * w + x) * 4;
            // The winning bin is never empty, as the disc holds at least the centre. The integer
            // division drops the fraction.
            o[0] = static_cast<unsigned char>(sr[win] / count[win]);
            o[1] = static_cast<unsigned char>(sg[win] / count[win]);
            o[2] = static_cast<unsigned char>(sb[win] / count[win]);
            o[3] = in[(static_cast<size_t>(y) * w + x) * 4 + 3];
        }
    }
    free(image->pixels);
    image->pixels = out;
}

}  // namespace ref
