// Gaussian blur: a separable blur of red, green and blue with standard
// deviation `radius` pixels; every pixel keeps its own alpha. A horizontal
// pass sums 2h + 1 taps along each row into unrounded floats, a vertical pass
// sums 2h + 1 of those rows and only then rounds. Samples beyond an edge
// repeat the edge pixel, each repeat weighted with its own offset's weight.
// h = ceil(2 * radius), clamped to 1..100.
//
// Every output value is the documented single-precision sequence: the sum
// over the taps in ascending order from 0, each product rounded before it is
// added. How the work is laid out does not change it:
// - The horizontal sums are not kept for the whole image (16 bytes a pixel)
//   but in a ring of rows just deep enough for one strip of output rows plus
//   the kernel's reach above and below it, so the vertical pass finds them
//   in cache. Each horizontal row is still computed exactly once.
// - Both passes run across pixels in SIMD lanes (AVX2 when the processor has
//   it, SSE2 otherwise), one lane per pixel and channel; alpha is not summed
//   but copied from the input, which is what its round trip through a float
//   gives.
#include <vantri.h>

#include <math.h>

#include <cstdint>
#include <cstring>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
int thunk_blur(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_blur(const char* input_path, const char* output_path, float radius) {
    using namespace vantri;
    const float params = radius;
    return process_image(input_path, output_path, "blur", thunk_blur, &params);
}

namespace vantri {
namespace {

int thunk_blur(Image* image, const void* params) {
    return apply_blur(image, *static_cast<const float*>(params));
}

constexpr int max_half_width = 100;

// Output rows per strip. With the kernel's reach this sets the ring's depth;
// the vertical pass walks a strip one column block at a time, so a block's
// rows (strip_rows + 2h of them, 96 bytes each) stay in the first-level cache.
constexpr int strip_rows = 32;

// Ring rows are padded to a multiple of the widest block the horizontal pass
// computes at once (two AVX2 vectors), so it needs no scalar tail.
constexpr int row_block = 16;

// ceil(radius + radius) clamped to 1..100. The comparison is made on the
// float, before converting: +inf and radii beyond the range of int give 100.
int half_width(float radius) {
    const float width = ceilf(radius + radius);
    if (width > static_cast<float>(max_half_width)) return max_half_width;
    if (width < 1.0f) return 1;
    return static_cast<int>(width);
}

// w(i) = expf(-(i * i) / (2 radius^2)) for i = -h..h, each then divided by
// their sum. The centre's quotient is taken as 0: for every positive divisor
// it is -0 anyway, but a radius so small that 2 radius^2 underflows to 0
// would make it 0 / 0 and every pixel NaN. With 0 such a radius leaves the
// image unchanged, as every slightly larger one does.
void build_weights(float radius, int h, float* w) {
    const float divisor = (radius + radius) * radius;
    float sum = 0.0f;
    for (int i = -h; i <= h; ++i) {
        const float quotient = i == 0 ? 0.0f : -static_cast<float>(i * i) / divisor;
        w[i + h] = expf(quotient);
        sum += w[i + h];
    }
    for (int j = 0; j < 2 * h + 1; ++j) w[j] = w[j] / sum;
}

// One tap: the product rounded, then added to the sum. A sum is started by
// its first product alone, which equals 0.0f plus it: samples and weights are
// never negative, so the product is never -0.
template <class F>
VANTRI_INLINE void add_tap(F& sum, const F& sample, float weight) {
    sum += sample * weight;
}

struct BlurJob {
    const unsigned char* in;
    unsigned char* out;
    int width;
    int height;
    int h;
    const float* w;  // 2h + 1 weights, offset -h first
    // The ring: `capacity` rows, image row r in slot r % capacity, each row
    // the red, green and blue planes of `stride` floats.
    float* ring;
    int capacity;
    size_t stride;
    // One input row as float planes of stride + 2h samples, extended at both
    // ends with the edge pixel, so that every column's taps, clamped ones
    // included, are consecutive reads.
    float* extended;
};

float* ring_row(const BlurJob& job, int row) {
    return job.ring + static_cast<size_t>(row % job.capacity) * 3 * job.stride;
}

template <int N>
VANTRI_INLINE void extend_row(const BlurJob& job, const unsigned char* row) {
    using L = Lanes<N>;
    const int h = job.h;
    const size_t length = job.stride + 2 * h;
    float* plane[3] = {job.extended, job.extended + length, job.extended + 2 * length};
    int x = 0;
    for (; x + N <= job.width; x += N) {
        typename L::U p;
        load_lanes(&p, row + 4 * static_cast<size_t>(x));
        for (int c = 0; c < 3; ++c) {
            const typename L::I channel = __builtin_convertvector((p >> (8 * c)) & 0xFF, typename L::I);
            store_lanes(plane[c] + h + x, __builtin_convertvector(channel, typename L::F));
        }
    }
    for (; x < job.width; ++x) {
        for (int c = 0; c < 3; ++c) plane[c][h + x] = row[4 * static_cast<size_t>(x) + c];
    }
    const unsigned char* last = row + 4 * (static_cast<size_t>(job.width) - 1);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < h; ++i) plane[c][i] = row[c];
        for (size_t i = h + static_cast<size_t>(job.width); i < length; ++i) plane[c][i] = last[c];
    }
}

// The horizontal sums of one row, two vectors of pixels per channel at a
// time so that six sums are in flight.
template <int N>
VANTRI_INLINE void horizontal_row(const BlurJob& job, float* dst) {
    using F = typename Lanes<N>::F;
    const size_t length = job.stride + 2 * job.h;
    const int taps = 2 * job.h + 1;
    const float* w = job.w;
    for (size_t x = 0; x < job.stride; x += 2 * N) {
        F sum[3][2];
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 2; ++v) {
                load_lanes(&sum[c][v], job.extended + c * length + x + v * N);
                sum[c][v] *= w[0];
            }
        }
        for (int j = 1; j < taps; ++j) {
            for (int c = 0; c < 3; ++c) {
                for (int v = 0; v < 2; ++v) {
                    F sample;
                    load_lanes(&sample, job.extended + c * length + x + v * N + j);
                    add_tap(sum[c][v], sample, w[j]);
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 2; ++v) store_lanes(dst + c * job.stride + x + v * N, sum[c][v]);
        }
    }
}

// Rounds the three sums of N pixels of row y from column x and writes them
// with each pixel's own alpha; at the right edge only the pixels that exist.
template <int N>
VANTRI_INLINE void store_pixels(const BlurJob& job, int y, int x, const typename Lanes<N>::F (&sum)[3]) {
    using U = typename Lanes<N>::U;
    U r, g, b;
    round_channel_lanes(sum[0], &r);
    round_channel_lanes(sum[1], &g);
    round_channel_lanes(sum[2], &b);
    const size_t at = (static_cast<size_t>(y) * job.width + x) * 4;
    const size_t bytes = 4 * static_cast<size_t>(job.width - x < N ? job.width - x : N);
    U alpha = {};
    memcpy(&alpha, job.in + at, bytes);
    const U pixels = r | (g << 8) | (b << 16) | (alpha & 0xFF000000u);
    memcpy(job.out + at, &pixels, bytes);
}

// One vector of N columns of a ring row, channel c.
template <int N>
VANTRI_INLINE void load_sample(typename Lanes<N>::F* sample, const BlurJob& job, const float* row, int c, int x) {
    load_lanes(sample, row + c * job.stride + x);
}

// The vertical sums of N columns from x for output rows y and y + 1, which
// share all but one of their rows: each row read feeds both. rows[j] holds
// image row clamp(y - h + j).
template <int N>
VANTRI_INLINE void vertical_pair(const BlurJob& job, const float* const* rows, int x, int y) {
    using F = typename Lanes<N>::F;
    const int taps = 2 * job.h + 1;
    const float* w = job.w;
    F upper[3], lower[3];
    for (int c = 0; c < 3; ++c) {
        F first, second;
        load_sample<N>(&first, job, rows[0], c, x);
        load_sample<N>(&second, job, rows[1], c, x);
        upper[c] = first * w[0];
        add_tap(upper[c], second, w[1]);
        lower[c] = second * w[0];
    }
    for (int j = 2; j < taps; ++j) {
        for (int c = 0; c < 3; ++c) {
            F sample;
            load_sample<N>(&sample, job, rows[j], c, x);
            add_tap(upper[c], sample, w[j]);
            add_tap(lower[c], sample, w[j - 1]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        F sample;
        load_sample<N>(&sample, job, rows[taps], c, x);
        add_tap(lower[c], sample, w[taps - 1]);
    }
    store_pixels<N>(job, y, x, upper);
    store_pixels<N>(job, y + 1, x, lower);
}

template <int N>
VANTRI_INLINE void vertical_single(const BlurJob& job, const float* const* rows, int x, int y) {
    using F = typename Lanes<N>::F;
    const int taps = 2 * job.h + 1;
    F sum[3];
    for (int c = 0; c < 3; ++c) {
        load_sample<N>(&sum[c], job, rows[0], c, x);
        sum[c] *= job.w[0];
    }
    for (int j = 1; j < taps; ++j) {
        for (int c = 0; c < 3; ++c) {
            F sample;
            load_sample<N>(&sample, job, rows[j], c, x);
            add_tap(sum[c], sample, job.w[j]);
        }
    }
    store_pixels<N>(job, y, x, sum);
}

// Strip by strip: first the horizontal rows the strip reaches that are not
// in the ring yet, then the strip's output, a block of N columns at a time.
template <int N>
VANTRI_INLINE void blur_image(const BlurJob& job) {
    const int h = job.h;
    const int height = job.height;
    const float* rows[strip_rows + 2 * max_half_width];
    int next = 0;  // the first image row whose horizontal sums are not in the ring
    for (int y0 = 0; y0 < height;) {
        const int y1 = height - y0 <= strip_rows ? height : y0 + strip_rows;
        const int reach = h >= height - y1 ? height - 1 : y1 - 1 + h;
        for (; next <= reach; ++next) {
            extend_row<N>(job, job.in + static_cast<size_t>(next) * job.width * 4);
            horizontal_row<N>(job, ring_row(job, next));
        }
        for (int j = 0; j < y1 - y0 + 2 * h; ++j) rows[j] = ring_row(job, clamp_index(y0 - h + j, height));
        for (int x = 0; x < job.width; x += N) {
            int y = y0;
            for (; y + 2 <= y1; y += 2) vertical_pair<N>(job, rows + (y - y0), x, y);
            if (y < y1) vertical_single<N>(job, rows + (y - y0), x, y);
        }
        y0 = y1;
    }
}

void blur_portable(const BlurJob& job) { blur_image<4>(job); }
VANTRI_TARGET_AVX2 void blur_avx2(const BlurJob& job) { blur_image<8>(job); }

}  // namespace

int apply_blur(Image* image, float radius) {
    // Written so that NaN fails too: it would otherwise blur to black.
    if (!(radius > 0.0f)) {
        set_err("blur: radius must be positive, got %g", static_cast<double>(radius));
        return 0;
    }
    const int width = image->width;
    const int height = image->height;
    if (width <= 0 || height <= 0) {
        set_err("blur: empty image");
        return 0;
    }
    const int h = half_width(radius);
    auto* weights = static_cast<float*>(lib_malloc(sizeof(float) * (2 * h + 1)));
    if (!weights) {
        set_err("blur: memory allocation failed for weights");
        return 0;
    }
    build_weights(radius, h, weights);

    BlurJob job;
    job.in = image->pixels;
    job.width = width;
    job.height = height;
    job.h = h;
    job.w = weights;
    job.capacity = height < strip_rows + 2 * h ? height : strip_rows + 2 * h;
    job.stride = (static_cast<size_t>(width) + row_block - 1) / row_block * row_block;
    const uint64_t ring_floats = static_cast<uint64_t>(job.capacity) * 3 * job.stride;
    const uint64_t floats = ring_floats + 3 * (static_cast<uint64_t>(job.stride) + 2 * h);
    job.ring = floats > SIZE_MAX / sizeof(float)
                   ? nullptr
                   : static_cast<float*>(lib_malloc(static_cast<size_t>(floats) * sizeof(float)));
    if (!job.ring) {
        free(weights);
        set_err("blur: memory allocation failed for horizontal pass");
        return 0;
    }
    job.extended = job.ring + ring_floats;
    job.out = alloc_pixels(width, height);
    if (!job.out) {
        free(job.ring);
        free(weights);
        set_err("blur: memory allocation failed for vertical pass");
        return 0;
    }

    if (active_isa() == Isa::avx2) {
        blur_avx2(job);
    } else {
        blur_portable(job);
    }

    free(job.ring);
    free(weights);
    free(image->pixels);
    image->pixels = job.out;
    clear_err();
    return 1;
}

}  // namespace vantri
