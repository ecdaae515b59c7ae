// Denoise: an edge-preserving (bilateral) mean. Every output pixel is the
// weighted mean of a 5x5 window (strength 1 to 4) or 7x7 window (5 to 10);
// a sample's weight is a spatial weight, falling with its distance from the
// centre, times a range weight, falling with the difference of its integer
// luma from the centre's. Both weights come from tables built with expf at
// the start of each call; nothing transcendental runs per pixel. Alpha is
// copied from the centre pixel.
//
// Schedule: each luma is needed by up to 49 output pixels, so the rows of the
// window are kept in a small ring of cached rows (integer luma and the three
// channels as floats, padded by the window radius with the edge pixels so
// clamping costs nothing in the inner loop). Adjacent output pixels run in
// the lanes of a vector; each lane accumulates its own sums in exactly the
// documented visiting order, so the bytes equal the one-pixel-at-a-time form.
#include <vantri.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
int thunk_denoise(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_denoise(const char* input_path, const char* output_path,
                                         int strength) {
    using namespace vantri;
    const int params = strength;
    return process_image(input_path, output_path, "denoise", thunk_denoise, &params);
}

namespace vantri {
namespace {
int thunk_denoise(Image* image, const void* params) {
    return apply_denoise(image, *static_cast<const int*>(params));
}

struct Weights {
    int radius;
    float spatial[7][7];  // row dy + radius, column dx + radius
    float range[256];     // by |difference of integer lumas|
};

void build_weights(int strength, Weights* w) {
    const int r = strength <= 4 ? 2 : 3;
    const float fs = static_cast<float>(strength);
    const float sigma_s = 0.4f * fs + 1.0f;
    const float sigma_r = 5.0f * fs + 10.0f;
    const float div_s = (sigma_s + sigma_s) * sigma_s;
    const float div_r = (sigma_r + sigma_r) * sigma_r;
    w->radius = r;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            w->spatial[dy + r][dx + r] = expf(-static_cast<float>(dx * dx + dy * dy) / div_s);
        }
    }
    for (int d = 0; d < 256; ++d) w->range[d] = expf(-static_cast<float>(d * d) / div_r);
}

// One sample's contribution, for one pixel or one pixel per lane (float,
// __m128, __m256: GCC's vector operators round each lane like the scalar
// ones, and contraction is off). Every product is rounded before its sum.
// (Operands by reference: a 256-bit vector passed by value to a function
// compiled without AVX would change the calling convention.)
template <typename V>
__attribute__((always_inline)) inline void accumulate(const V& spatial, const V& range,
                                                      const V& red, const V& green,
                                                      const V& blue, V* sum) {
    const V w = spatial * range;
    sum[0] = sum[0] + w;
    sum[1] = sum[1] + red * w;
    sum[2] = sum[2] + green * w;
    sum[3] = sum[3] + blue * w;
}

// One cached row, padded by the radius on both sides: index i holds column
// clamp_index(i - radius, width).
struct CachedRow {
    int32_t* luma;
    float* red;
    float* green;
    float* blue;
};

void fill_row(const unsigned char* src, int width, int r, const CachedRow& row) {
    const int padded = width + 2 * r;
    int i = 0;
    // The interior, four pixels at a time where the padding is not involved.
    for (; i < padded; ++i) {
        const int x = i - r;
        if (x >= 0 && x + 4 <= width) {
            const __m128i rgba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<size_t>(x) * 4));
            __m128 red, green, blue;
            unpack_rgb(rgba, &red, &green, &blue);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row.luma + i),
                             _mm_cvttps_epi32(luma4(red, green, blue)));
            _mm_storeu_ps(row.red + i, red);
            _mm_storeu_ps(row.green + i, green);
            _mm_storeu_ps(row.blue + i, blue);
            i += 3;
            continue;
        }
        const unsigned char* p = src + static_cast<size_t>(clamp_index(x, width)) * 4;
        row.luma[i] = luma_int(p[0], p[1], p[2]);
        row.red[i] = static_cast<float>(p[0]);
        row.green[i] = static_cast<float>(p[1]);
        row.blue[i] = static_cast<float>(p[2]);
    }
}

// The window rows of one output row: rows[dy + r] is the cached source row
// clamp_index(y + dy, height).
struct Window {
    const Weights* weights;
    CachedRow rows[7];
};

// One output pixel at padded index i of the row: the scalar form, also the
// tail of the vector rows.
void denoise_pixel(const Window& win, int i, const unsigned char* centre, unsigned char* out) {
    const int r = win.weights->radius;
    const int lc = win.rows[r].luma[i];
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // W, SR, SG, SB
    for (int dy = -r; dy <= r; ++dy) {
        const CachedRow& row = win.rows[dy + r];
        for (int dx = -r; dx <= r; ++dx) {
            const int j = i + dx;
            accumulate(win.weights->spatial[dy + r][dx + r],
                       win.weights->range[std::abs(lc - row.luma[j])], row.red[j],
                       row.green[j], row.blue[j], s);
        }
    }
    out[0] = round_channel(s[1] / s[0]);
    out[1] = round_channel(s[2] / s[0]);
    out[2] = round_channel(s[3] / s[0]);
    out[3] = centre[3];
}

// The shared rounding to a channel for each lane: clamping x + 0.5f into
// 0..255 before truncating gives what clamp_byte gives after it.
inline __m128i round_lanes(__m128 x) {
    const __m128 t = _mm_add_ps(x, _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

VANTRI_TARGET_AVX2 inline __m256i round_lanes(__m256 x) {
    const __m256 t = _mm256_add_ps(x, _mm256_set1_ps(0.5f));
    return _mm256_cvttps_epi32(
        _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

void denoise_row_sse2(const Window& win, int width, const unsigned char* src,
                      unsigned char* dst) {
    const int r = win.weights->radius;
    const float* range = win.weights->range;
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const int i = x + r;
        const __m128i lc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(win.rows[r].luma + i));
        __m128 s[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (int dy = -r; dy <= r; ++dy) {
            const CachedRow& row = win.rows[dy + r];
            for (int dx = -r; dx <= r; ++dx) {
                const int j = i + dx;
                const __m128i diff = _mm_sub_epi32(
                    lc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.luma + j)));
                const __m128i sign = _mm_srai_epi32(diff, 31);
                alignas(16) int32_t d[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(d),
                                _mm_sub_epi32(_mm_xor_si128(diff, sign), sign));
                accumulate(_mm_set1_ps(win.weights->spatial[dy + r][dx + r]),
                           _mm_setr_ps(range[d[0]], range[d[1]], range[d[2]], range[d[3]]),
                           _mm_loadu_ps(row.red + j), _mm_loadu_ps(row.green + j),
                           _mm_loadu_ps(row.blue + j), s);
            }
        }
        const __m128i alpha = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<size_t>(x) * 4)),
            _mm_set1_epi32(static_cast<int>(0xFF000000u)));
        const __m128i out = _mm_or_si128(
            _mm_or_si128(round_lanes(s[1] / s[0]), _mm_slli_epi32(round_lanes(s[2] / s[0]), 8)),
            _mm_or_si128(_mm_slli_epi32(round_lanes(s[3] / s[0]), 16), alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<size_t>(x) * 4), out);
    }
    for (; x < width; ++x) denoise_pixel(win, x + r, src + static_cast<size_t>(x) * 4, dst + static_cast<size_t>(x) * 4);
}

// Eight table lookups. AVX2's gather is slow on some processors; taking the
// indices out two at a time keeps the load ports for the lookups themselves.
VANTRI_TARGET_AVX2 inline __m256 range_lookup8(const float* range, __m256i d) {
    const __m128i lo = _mm256_castsi256_si128(d);
    const __m128i hi = _mm256_extracti128_si256(d, 1);
    const uint64_t d01 = static_cast<uint64_t>(_mm_cvtsi128_si64(lo));
    const uint64_t d23 = static_cast<uint64_t>(_mm_extract_epi64(lo, 1));
    const uint64_t d45 = static_cast<uint64_t>(_mm_cvtsi128_si64(hi));
    const uint64_t d67 = static_cast<uint64_t>(_mm_extract_epi64(hi, 1));
    return _mm256_setr_ps(range[static_cast<uint32_t>(d01)], range[d01 >> 32],
                          range[static_cast<uint32_t>(d23)], range[d23 >> 32],
                          range[static_cast<uint32_t>(d45)], range[d45 >> 32],
                          range[static_cast<uint32_t>(d67)], range[d67 >> 32]);
}

VANTRI_TARGET_AVX2 void denoise_row_avx2(const Window& win, int width, const unsigned char* src,
                                         unsigned char* dst) {
    const int r = win.weights->radius;
    const float* range = win.weights->range;
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const int i = x + r;
        const __m256i lc =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(win.rows[r].luma + i));
        __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                       _mm256_setzero_ps()};
        for (int dy = -r; dy <= r; ++dy) {
            const CachedRow& row = win.rows[dy + r];
            for (int dx = -r; dx <= r; ++dx) {
                const int j = i + dx;
                const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(
                    lc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.luma + j))));
                const __m256 rw = range_lookup8(range, d);
                accumulate(_mm256_set1_ps(win.weights->spatial[dy + r][dx + r]),
                           rw, _mm256_loadu_ps(row.red + j),
                           _mm256_loadu_ps(row.green + j), _mm256_loadu_ps(row.blue + j), s);
            }
        }
        const __m256i alpha = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + static_cast<size_t>(x) * 4)),
            _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
        const __m256i out = _mm256_or_si256(
            _mm256_or_si256(round_lanes(s[1] / s[0]), _mm256_slli_epi32(round_lanes(s[2] / s[0]), 8)),
            _mm256_or_si256(_mm256_slli_epi32(round_lanes(s[3] / s[0]), 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + static_cast<size_t>(x) * 4), out);
    }
    for (; x < width; ++x) denoise_pixel(win, x + r, src + static_cast<size_t>(x) * 4, dst + static_cast<size_t>(x) * 4);
}
}  // namespace

int apply_denoise(Image* image, int strength) {
    if (strength < 1 || strength > 10) {
        set_err("denoise: strength %d out of range 1..10", strength);
        return 0;
    }
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    if (!out) {
        set_err("denoise: memory allocation failed");
        return 0;
    }
    Weights weights;
    build_weights(strength, &weights);
    const int r = weights.radius;

    // A ring of 2r + 1 cached rows: source row j lives in slot j % slots and
    // is filled when it first enters the window.
    const int slots = 2 * r + 1;
    const size_t padded = static_cast<size_t>(width) + 2 * static_cast<size_t>(r);
    void* cache = lib_malloc(padded * 4 * sizeof(float) * static_cast<size_t>(slots));
    if (!cache) {
        free(out);
        set_err("denoise: memory allocation failed");
        return 0;
    }
    CachedRow ring[7];
    for (int k = 0; k < slots; ++k) {
        float* base = static_cast<float*>(cache) + padded * 4 * static_cast<size_t>(k);
        ring[k] = {reinterpret_cast<int32_t*>(base), base + padded, base + 2 * padded,
                   base + 3 * padded};
    }

    const size_t stride = static_cast<size_t>(width) * 4;
    const bool avx2 = active_isa() == Isa::avx2;
    int filled = 0;  // source rows 0..filled-1 have been cached
    Window win;
    win.weights = &weights;
    for (int y = 0; y < height; ++y) {
        const int last = y + r < height ? y + r : height - 1;
        for (; filled <= last; ++filled) {
            fill_row(image->pixels + stride * static_cast<size_t>(filled), width, r,
                     ring[filled % slots]);
        }
        for (int dy = -r; dy <= r; ++dy) win.rows[dy + r] = ring[clamp_index(y + dy, height) % slots];
        const unsigned char* src = image->pixels + stride * static_cast<size_t>(y);
        unsigned char* dst = out + stride * static_cast<size_t>(y);
        if (avx2) {
            denoise_row_avx2(win, width, src, dst);
        } else {
            denoise_row_sse2(win, width, src, dst);
        }
    }
    free(cache);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri
