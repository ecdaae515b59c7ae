// Custom kernel: the caller's 3x3 or 5x5 weights applied to R, G and B, each
// channel on its own, samples beyond an edge repeating the edge pixel, alpha
// kept. The weights are used as given (not normalised, not mirrored) and
// read in place: weight r * size + c meets the sample r - size/2 rows down
// and c - size/2 columns right. Each channel sum starts at 0.0f and adds the
// 9 or 25 single-precision products sample * weight in that row-then-column
// order, each product rounded before it is added; the sum is rounded to a
// byte as (int)(sum + 0.5f) clamped to 0..255.
//
// A sum can leave the range of int only through infinite, NaN or enormous
// weights; such a channel saturates (towards +infinity 255, towards
// -infinity 0, NaN 0) instead of reaching an undefined conversion.
//
// Schedule: each input channel is read 9 or 25 times, so the rows in reach
// are kept as float planes (one per channel) in a small ring from lib_malloc,
// each row converted once and padded at both ends with the clamped edge
// samples. The sums then run in SIMD lanes, one pixel per lane (8 with AVX2,
// 4 otherwise), two vectors of pixels in flight to hide the latency of the
// additions; the tail of each row goes through the scalar kernel_pixel.
#include <immintrin.h>

#include <cstddef>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

// One cached source row: its channels as floats, index j holding column
// clamp_index(j - h, width) for j in 0 .. width + 2h - 1 (h = size / 2).
struct Planes {
    const float* r;
    const float* g;
    const float* b;
};

// One tap: the product rounded, then added. Works on a float or on lanes of
// floats (the weight is then the same in every lane).
template <class F>
VANTRI_INLINE void add_tap(F& sum, const F& sample, float weight) {
    sum += sample * weight;
}

// The rounding of a channel sum, saturating where (int)(sum + 0.5f) would be
// undefined. For sums within int range it equals clamp_byte((int)(sum +
// 0.5f)). Its lane form is round_clamped_lanes (simd.h).
int kernel_channel(float sum) {
    const float t = sum + 0.5f;
    if (!(t > 0.0f)) return 0;  // negative, zero or NaN
    if (t >= 255.0f) return 255;
    return static_cast<int>(t);
}

// One output pixel: the tails the lanes leave.
template <int size>
void kernel_pixel(const Planes* rows, const float* weights, int x, const unsigned char* in,
                  unsigned char* out) {
    float sr = 0.0f, sg = 0.0f, sb = 0.0f;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const float w = weights[r * size + c];
            add_tap(sr, rows[r].r[x + c], w);
            add_tap(sg, rows[r].g[x + c], w);
            add_tap(sb, rows[r].b[x + c], w);
        }
    }
    const size_t i = static_cast<size_t>(x) * 4;
    out[i] = static_cast<unsigned char>(kernel_channel(sr));
    out[i + 1] = static_cast<unsigned char>(kernel_channel(sg));
    out[i + 2] = static_cast<unsigned char>(kernel_channel(sb));
    out[i + 3] = in[i + 3];
}

// Converts one source row into its planes (each starting h samples before
// column 0) and fills the h samples before and after it.
template <int N>
VANTRI_INLINE void convert_row(const unsigned char* in, float* r, float* g, float* b, int width, int h) {
    using L = Lanes<N>;
    using I = typename L::I;
    using F = typename L::F;
    float* const planes[3] = {r + h, g + h, b + h};
    int x = 0;
    for (; x + N <= width; x += N) {
        const typename L::U p = L::pixels(in + static_cast<size_t>(x) * 4);
        for (int c = 0; c < 3; ++c) {
            const I channel = __builtin_convertvector((p >> (8 * c)) & 0xFF, I);
            L::floats(planes[c] + x) = __builtin_convertvector(channel, F);
        }
    }
    for (; x < width; ++x) {
        for (int c = 0; c < 3; ++c) planes[c][x] = in[static_cast<size_t>(x) * 4 + c];
    }
    for (float* plane : planes) {
        for (int j = -h; j < 0; ++j) plane[j] = plane[clamp_index(j, width)];
        for (int j = width; j < width + h; ++j) plane[j] = plane[clamp_index(j, width)];
    }
}

// Pixels x .. x + n N - 1: n vectors of N pixels, each lane the sequence of
// kernel_pixel.
template <int N, int size, int n>
VANTRI_INLINE void kernel_lanes(const Planes* rows, const float* weights, int x, const unsigned char* in,
                                unsigned char* out) {
    using L = Lanes<N>;
    using U = typename L::U;
    using F = typename L::F;
    F sr[n], sg[n], sb[n];
    for (int k = 0; k < n; ++k) sr[k] = sg[k] = sb[k] = F{};
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const float w = weights[r * size + c];
            for (int k = 0; k < n; ++k) {
                const int j = x + N * k + c;
                add_tap(sr[k], L::floats(rows[r].r + j), w);
                add_tap(sg[k], L::floats(rows[r].g + j), w);
                add_tap(sb[k], L::floats(rows[r].b + j), w);
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        const size_t at = static_cast<size_t>(x + N * k) * 4;
        U red, green, blue;
        round_clamped_lanes(sr[k], &red);
        round_clamped_lanes(sg[k], &green);
        round_clamped_lanes(sb[k], &blue);
        L::pixels(out + at) = pack_with_alpha(red, green, blue, L::pixels(in + at));
    }
}

template <int N, int size>
VANTRI_INLINE void kernel_row(const Planes* rows, const float* weights, const unsigned char* in,
                              unsigned char* out, int width) {
    int x = 0;
    for (; x + 2 * N <= width; x += 2 * N) kernel_lanes<N, size, 2>(rows, weights, x, in, out);
    for (; x + N <= width; x += N) kernel_lanes<N, size, 1>(rows, weights, x, in, out);
    for (; x < width; ++x) kernel_pixel<size>(rows, weights, x, in, out);
}

void convert_row_portable(const unsigned char* in, float* r, float* g, float* b, int width, int h) {
    convert_row<4>(in, r, g, b, width, h);
}
VANTRI_TARGET_AVX2 void convert_row_avx2(const unsigned char* in, float* r, float* g, float* b, int width,
                                         int h) {
    convert_row<8>(in, r, g, b, width, h);
}

template <int size>
void kernel_row_portable(const Planes* rows, const float* weights, const unsigned char* in, unsigned char* out,
                         int width) {
    kernel_row<4, size>(rows, weights, in, out, width);
}
template <int size>
VANTRI_TARGET_AVX2 void kernel_row_avx2(const Planes* rows, const float* weights, const unsigned char* in,
                                        unsigned char* out, int width) {
    kernel_row<8, size>(rows, weights, in, out, width);
}

// Source row n lives in ring slot n % size: the size rows in reach of one
// output row are consecutive, so they never collide.
template <int size>
void kernel_pass(const Image& image, const float* weights, float* ring, unsigned char* out) {
    const int h = size / 2;
    const int width = image.width;
    const int height = image.height;
    const auto convert = for_active_isa(convert_row_portable, convert_row_avx2);
    const auto row_fn = for_active_isa(kernel_row_portable<size>, kernel_row_avx2<size>);
    const size_t plane = static_cast<size_t>(width) + 2 * h;
    const size_t stride = static_cast<size_t>(width) * 4;
    auto slot = [&](int row, int channel) {
        return ring + (static_cast<size_t>(row % size) * 3 + channel) * plane;
    };
    int ready = -1;
    for (int y = 0; y < height; ++y) {
        for (const int next = clamp_index(y + h, height); ready < next;) {
            ++ready;
            convert(image.pixels + static_cast<size_t>(ready) * stride, slot(ready, 0), slot(ready, 1),
                    slot(ready, 2), width, h);
        }
        Planes rows[size];
        for (int r = 0; r < size; ++r) {
            const int source = clamp_index(y - h + r, height);
            rows[r] = {slot(source, 0), slot(source, 1), slot(source, 2)};
        }
        row_fn(rows, weights, image.pixels + static_cast<size_t>(y) * stride,
               out + static_cast<size_t>(y) * stride, width);
    }
}

}  // namespace

int apply_kernel(Image* image, const float* weights, int size) {
    if (!weights) {
        set_err("kernel: weights pointer is NULL");
        return 0;
    }
    if (size != 3 && size != 5) {
        set_err("kernel: size must be 3 or 5, got %d", size);
        return 0;
    }
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    const size_t plane = static_cast<size_t>(width) + 2 * static_cast<size_t>(size / 2);
    auto* ring = out ? static_cast<float*>(lib_malloc(static_cast<size_t>(size) * 3 * plane * sizeof(float)))
                     : nullptr;
    if (!out || !ring) {
        free(out);
        set_err("kernel: memory allocation failed");
        return 0;
    }
    if (width > 0) {
        if (size == 3) {
            kernel_pass<3>(*image, weights, ring, out);
        } else {
            kernel_pass<5>(*image, weights, ring, out);
        }
    }
    free(ring);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(kernel, WEIGHTS, weights);
