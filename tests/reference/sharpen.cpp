/*
 * Sharpens by weighing each colour channel up against its four direct neighbours, and copies
 * alpha. Reads go to the input and writes to a separate picture, so no pixel sees an already
 * sharpened neighbour.
 */
#include "reference/sharpen.h"

#include "filters/pixel.h"

namespace ref {

vt::Picture sharpen(const vt::Picture& in, float amount) {
    const int width = in.width;
    const int height = in.height;
    // The centre weight less four times the neighbour weight is (amount + 1) - amount = 1, so flat
    // areas keep their value.
    const float q = amount * 0.25f;
    const float m = amount + 1.0f;
    vt::Picture out(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* centre = in.at(x, y);
            const uint8_t* up = in.at(x, vantri::clamp_index(y - 1, height));
            const uint8_t* down = in.at(x, vantri::clamp_index(y + 1, height));
            const uint8_t* left = in.at(vantri::clamp_index(x - 1, width), y);
            const uint8_t* right = in.at(vantri::clamp_index(x + 1, width), y);
            uint8_t* result = out.at(x, y);
            for (int c = 0; c < 3; ++c) {
                // The four bytes are added as ints, at most 1020, so the sum is exact whatever the
                // order.
                const int n = up[c] + down[c] + left[c] + right[c];
                const float neighbours = static_cast<float>(n);
                const float own = static_cast<float>(centre[c]);
                const float scaled_own = own * m;
                const float scaled_neighbours = neighbours * q;
                // With amount 1, a centre of 100 among neighbours of 80 gives 200 - 320 * 0.25 =
                // 120.
                const float t = scaled_own - scaled_neighbours;
                result[c] = static_cast<uint8_t>(vantri::clamp_byte(static_cast<int>(t + 0.5f)));
            }
            result[3] = centre[3];
        }
    }
    return out;
}

}  // namespace ref
