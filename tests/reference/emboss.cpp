/*
 * Renders a picture as grey relief: a diagonal 3 by 3 difference is summed per colour channel,
 * reduced to one luma and shifted to mid-grey. Alpha is copied from the input.
 */
#include "reference/emboss.h"

namespace ref {

vt::Picture emboss(const vt::Picture& in) {
    // The weights add up to 0, so flat areas come out at 128; pixels brighter towards the bottom
    // right raise the value.
    static const int table[3][3] = {{-2, -1, 0}, {-1, 0, 1}, {0, 1, 2}};
    vt::Picture out(in.width, in.height);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            // The sums are signed and reach from -1020 to 1020, so they stay unclamped until the
            // luma is formed.
            int sum[3] = {0, 0, 0};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    int sx = x - 1 + c, sy = y - 1 + r;
                    sx = sx < 0 ? 0 : (sx >= in.width ? in.width - 1 : sx);
                    sy = sy < 0 ? 0 : (sy >= in.height ? in.height - 1 : sy);
                    for (int ch = 0; ch < 3; ++ch) sum[ch] += table[r][c] * in.at(sx, sy)[ch];
                }
            }
            const float wr = 0.299f * static_cast<float>(sum[0]);
            const float wg = 0.587f * static_cast<float>(sum[1]);
            const float wb = 0.114f * static_cast<float>(sum[2]);
            // 128 is the mid-grey offset and 0.5 the rounding. Three sums of 40 give about 168.5
            // and so 168; three of -200 give about -71.5, which is clamped to 0.
            const float g = ((wr + wg) + wb) + 128.5f;
            int v = static_cast<int>(g);
            v = v < 0 ? 0 : (v > 255 ? 255 : v);
            const uint8_t grey = static_cast<uint8_t>(v);
            out.set(x, y, grey, grey, grey, in.at(x, y)[3]);
        }
    }
    return out;
}

}  // namespace ref
