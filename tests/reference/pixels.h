// The shared pixel rules written out plainly for the reference filters:
// edge clamping of a coordinate and the integer luma.
#ifndef VANTRI_REF_PIXELS_H
#define VANTRI_REF_PIXELS_H

namespace ref {

inline int clamp_coord(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// (0.299 R + 0.587 G) + 0.114 B in single precision, truncated.
inline int int_luma(const unsigned char* p) {
    const float r = p[0], g = p[1], b = p[2];
    return static_cast<int>((0.299f * r + 0.587f * g) + 0.114f * b);
}

}  // namespace ref

#endif
