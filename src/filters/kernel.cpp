// Custom kernel: the caller's 3x3 or 5x5 weights applied to R, G and B, each
// channel on its own, edges clamped, alpha kept. The weights are used as
// given (not normalised, not mirrored) and read in place. Each channel sum is
// 9 or 25 single-precision products added in row-then-column order, then
// rounded to a byte. Writes a new buffer.
//
// A sum can leave the range of int only through infinite, NaN or enormous
// weights; such a channel saturates (towards +infinity 255, towards
// -infinity 0, NaN 0) instead of reaching an undefined conversion.
//
// Schedule: each input channel is read 9 or 25 times, so the rows in reach
// are kept as float planes (one per channel) in a small ring from lib_malloc,
// each row converted once and padded at both ends with the clamped edge
// samples. The sums then run 8 (SSE2) or 16 (AVX2) pixels at a time, two
// independent groups in flight to hide the latency of the additions; every
// lane does the scalar sequence of one pixel.
#include <vantri.h>

#include <cstddef>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
struct KernelParams {
    const float* weights;
    int size;
};
int thunk_kernel(Image* image, const void* params);
}  // namespace
}  // namespace vantri

extern "C" VANTRI_API int vantri_kernel(const char* input_path, const char* output_path,
                                        const float* weights, int size) {
    using namespace vantri;
    const KernelParams params = {weights, size};
    return process_image(input_path, output_path, "kernel", thunk_kernel, &params);
}

namespace vantri {
namespace {
int thunk_kernel(Image* image, const void* params) {
    const auto* p = static_cast<const KernelParams*>(params);
    return apply_kernel(image, p->weights, p->size);
}

// One cached source row: its channels as floats, index j holding column
// clamp_index(j - h, width) for j in 0 .. width + 2h - 1.
struct Planes {
    const float* r;
    const float* g;
    const float* b;
};

// The rounding of a channel sum, saturating where (int)(sum + 0.5f) would be
// undefined. For sums within int range it equals clamp_byte((int)(sum + 0.5f)).
inline int kernel_channel(float sum) {
    const float t = sum + 0.5f;
    if (!(t > 0.0f)) return 0;  // negative, zero or NaN
    if (t >= 255.0f) return 255;
    return static_cast<int>(t);
}

// One output pixel; the tails that the vector loops leave.
template <int size>
inline void kernel_pixel(const Planes* rows, const float* weights, int x, const unsigned char* in,
                         unsigned char* out) {
    float sr = 0.0f, sg = 0.0f, sb = 0.0f;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const float w = weights[r * size + c];
            sr += rows[r].r[x + c] * w;
            sg += rows[r].g[x + c] * w;
            sb += rows[r].b[x + c] * w;
        }
    }
    const size_t i = static_cast<size_t>(x) * 4;
    out[i] = static_cast<unsigned char>(kernel_channel(sr));
    out[i + 1] = static_cast<unsigned char>(kernel_channel(sg));
    out[i + 2] = static_cast<unsigned char>(kernel_channel(sb));
    out[i + 3] = in[i + 3];
}

// Fills the h samples before and after a converted row.
inline void pad_plane(float* plane, int width, int h) {
    for (int j = -h; j < 0; ++j) plane[h + j] = plane[h + clamp_index(j, width)];
    for (int j = width; j < width + h; ++j) plane[h + j] = plane[h + clamp_index(j, width)];
}

inline void convert_tail(const unsigned char* in, float* r, float* g, float* b, int x, int width,
                         int h) {
    for (; x < width; ++x) {
        const unsigned char* p = in + static_cast<size_t>(x) * 4;
        r[h + x] = p[0];
        g[h + x] = p[1];
        b[h + x] = p[2];
    }
    pad_plane(r, width, h);
    pad_plane(g, width, h);
    pad_plane(b, width, h);
}

const __m128i* at(const unsigned char* row, int x) {
    return reinterpret_cast<const __m128i*>(row + static_cast<size_t>(x) * 4);
}

// ---- SSE2: 4 pixels per vector -------------------------------------------

void convert_row_portable(const unsigned char* in, float* r, float* g, float* b, int width, int h) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        __m128 vr, vg, vb;
        unpack_rgb(_mm_loadu_si128(at(in, x)), &vr, &vg, &vb);
        _mm_storeu_ps(r + h + x, vr);
        _mm_storeu_ps(g + h + x, vg);
        _mm_storeu_ps(b + h + x, vb);
    }
    convert_tail(in, r, g, b, x, width, h);
}

// The vector form of kernel_channel: max_ps returns its second operand (0)
// for NaN; the clamp into 0..255 keeps the conversion in range.
inline __m128i kernel_channel4(__m128 sum) {
    const __m128 t = _mm_add_ps(sum, _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// Pixels x .. x + 4n - 1.
template <int size, int n>
inline void kernel4(const Planes* rows, const float* weights, int x, const unsigned char* in,
                    unsigned char* out) {
    __m128 sr[n], sg[n], sb[n];
    for (int k = 0; k < n; ++k) sr[k] = sg[k] = sb[k] = _mm_setzero_ps();
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const __m128 w = _mm_set1_ps(weights[r * size + c]);
            for (int k = 0; k < n; ++k) {
                const int j = x + 4 * k + c;
                sr[k] = _mm_add_ps(sr[k], _mm_mul_ps(_mm_loadu_ps(rows[r].r + j), w));
                sg[k] = _mm_add_ps(sg[k], _mm_mul_ps(_mm_loadu_ps(rows[r].g + j), w));
                sb[k] = _mm_add_ps(sb[k], _mm_mul_ps(_mm_loadu_ps(rows[r].b + j), w));
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        const int px = x + 4 * k;
        const __m128i alpha =
            _mm_and_si128(_mm_loadu_si128(at(in, px)), _mm_set1_epi32(static_cast<int>(0xFF000000u)));
        const __m128i rgb = _mm_or_si128(
            _mm_or_si128(kernel_channel4(sr[k]), _mm_slli_epi32(kernel_channel4(sg[k]), 8)),
            _mm_slli_epi32(kernel_channel4(sb[k]), 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(px) * 4),
                         _mm_or_si128(rgb, alpha));
    }
}

template <int size>
void kernel_row_portable(const Planes* rows, const float* weights, const unsigned char* in,
                         unsigned char* out, int width) {
    int x = 0;
    for (; x + 8 <= width; x += 8) kernel4<size, 2>(rows, weights, x, in, out);
    for (; x + 4 <= width; x += 4) kernel4<size, 1>(rows, weights, x, in, out);
    for (; x < width; ++x) kernel_pixel<size>(rows, weights, x, in, out);
}

// ---- AVX2: 8 pixels per vector -------------------------------------------

VANTRI_TARGET_AVX2 void convert_row_avx2(const unsigned char* in, float* r, float* g, float* b,
                                         int width, int h) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256 vr, vg, vb;
        unpack_rgb8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(in, x))), &vr, &vg, &vb);
        _mm256_storeu_ps(r + h + x, vr);
        _mm256_storeu_ps(g + h + x, vg);
        _mm256_storeu_ps(b + h + x, vb);
    }
    convert_tail(in, r, g, b, x, width, h);
}

VANTRI_TARGET_AVX2 inline __m256i kernel_channel8(__m256 sum) {
    const __m256 t = _mm256_add_ps(sum, _mm256_set1_ps(0.5f));
    return _mm256_cvttps_epi32(
        _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

template <int size, int n>
VANTRI_TARGET_AVX2 inline void kernel8(const Planes* rows, const float* weights, int x,
                                       const unsigned char* in, unsigned char* out) {
    __m256 sr[n], sg[n], sb[n];
    for (int k = 0; k < n; ++k) sr[k] = sg[k] = sb[k] = _mm256_setzero_ps();
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const __m256 w = _mm256_set1_ps(weights[r * size + c]);
            for (int k = 0; k < n; ++k) {
                const int j = x + 8 * k + c;
                sr[k] = _mm256_add_ps(sr[k], _mm256_mul_ps(_mm256_loadu_ps(rows[r].r + j), w));
                sg[k] = _mm256_add_ps(sg[k], _mm256_mul_ps(_mm256_loadu_ps(rows[r].g + j), w));
                sb[k] = _mm256_add_ps(sb[k], _mm256_mul_ps(_mm256_loadu_ps(rows[r].b + j), w));
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        const int px = x + 8 * k;
        const __m256i alpha =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(in, px))),
                             _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
        const __m256i rgb = _mm256_or_si256(
            _mm256_or_si256(kernel_channel8(sr[k]), _mm256_slli_epi32(kernel_channel8(sg[k]), 8)),
            _mm256_slli_epi32(kernel_channel8(sb[k]), 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(px) * 4),
                            _mm256_or_si256(rgb, alpha));
    }
}

template <int size>
VANTRI_TARGET_AVX2 void kernel_row_avx2(const Planes* rows, const float* weights,
                                        const unsigned char* in, unsigned char* out, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) kernel8<size, 2>(rows, weights, x, in, out);
    for (; x + 8 <= width; x += 8) kernel8<size, 1>(rows, weights, x, in, out);
    for (; x < width; ++x) kernel_pixel<size>(rows, weights, x, in, out);
}

// ---- The pass over the image ---------------------------------------------

using ConvertFn = void (*)(const unsigned char*, float*, float*, float*, int, int);
using RowFn = void (*)(const Planes*, const float*, const unsigned char*, unsigned char*, int);

// Source row n lives in ring slot n % size: the size rows in reach of one
// output row are consecutive, so they never collide.
template <int size>
void kernel_pass(const Image& image, const float* weights, float* ring, unsigned char* out) {
    const int h = size / 2;
    const int width = image.width;
    const int height = image.height;
    const bool avx2 = active_isa() == Isa::avx2;
    const ConvertFn convert = avx2 ? convert_row_avx2 : convert_row_portable;
    const RowFn row_fn = avx2 ? kernel_row_avx2<size> : kernel_row_portable<size>;
    const size_t plane = static_cast<size_t>(width) + 2 * h;
    const size_t stride = static_cast<size_t>(width) * 4;
    auto slot = [&](int row, int channel) {
        return ring + (static_cast<size_t>(row % size) * 3 + channel) * plane;
    };
    int ready = -1;
    for (int y = 0; y < height; ++y) {
        for (const int next = clamp_index(y + h, height); ready < next;) {
            ++ready;
            convert(image.pixels + static_cast<size_t>(ready) * stride, slot(ready, 0),
                    slot(ready, 1), slot(ready, 2), width, h);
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
