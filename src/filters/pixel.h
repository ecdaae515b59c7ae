// Pixel helpers shared by every filter.
#ifndef VANTRI_PIXEL_H
#define VANTRI_PIXEL_H

namespace vantri {

// Brightness in single precision: each product and each sum rounded on its
// own, in exactly this order. The build forbids contraction into FMA.
inline float luma(float r, float g, float b) {
    return (0.299f * r + 0.587f * g) + 0.114f * b;
}

// The integer brightness of an 8-bit colour, truncated toward zero. Because
// the weights add up to just under 1 in single precision, some greys come out
// one level low (37 gives 36).
inline int luma_int(unsigned char r, unsigned char g, unsigned char b) {
    return static_cast<int>(luma(static_cast<float>(r), static_cast<float>(g),
                                 static_cast<float>(b)));
}

inline int clamp_byte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Edge clamping of a sample coordinate into 0..n-1.
inline int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// The shared rounding of a float result to a channel. Only for values whose
// sum with 0.5f is known to fit an int.
inline unsigned char round_channel(float x) {
    return static_cast<unsigned char>(clamp_byte(static_cast<int>(x + 0.5f)));
}

}  // namespace vantri

#endif
