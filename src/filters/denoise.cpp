// Denoise: an edge-preserving (bilateral) mean. Every output pixel is the
// weighted mean of a 5x5 window (strength 1 to 4) or 7x7 window (5 to 10);
// a sample's weight is a spatial weight, falling with its distance from the
// centre, times a range weight, falling with the difference of its integer
// luma from the centre's. Both weights come from tables built with expf at
// the start of each call; nothing transcendental runs per pixel. Alpha is
// copied from the centre pixel.
//
// The arithmetic, in single precision. Tables: with S the strength,
// sigma_s = 0.4 * S + 1 and sigma_r = 5 * S + 10, spatial[dx, dy] =
// expf(-(dx * dx + dy * dy) / ((sigma_s + sigma_s) * sigma_s)) and range[d] =
// expf(-(d * d) / ((sigma_r + sigma_r) * sigma_r)). A pixel: for every sample,
// in the order dy = -r..r, then dx = -r..r, its weight w = spatial[dx, dy] *
// range[|L(centre) - L(sample)|] (L = luma_int; one rounded product) is added
// to W, and w * R, w * G, w * B (each product rounded before its sum) to SR,
// SG, SB; each channel is then round_channel(SR / W), and so on.
//
// Schedule. The costly step is the range lookup, one per sample. The weight
// that pixel p gives its sample at offset o is spatial[o] * range[|L(p) -
// L(p + o)|], and pixel p + o gives p, at offset -o, the very same float:
// the spatial table is symmetric bit for bit (same dx*dx + dy*dy, same expf)
// and so is the luma difference. So the weights are computed once per pair
// of pixels, for the positive half of the window (dy > 0, or dy == 0 and
// dx > 0), and kept in a ring of weight rows; the negative half of each
// window is read back from the rows of the pixels above and to the left.
// Where p + o lies outside the image the sample is the clamped edge pixel
// and nothing is shared, but the same formula on clamped lumas, evaluated
// over a border of r weights around the image, gives exactly the weight each
// edge pixel needs: so the border is computed, not special-cased.
//
// The source rows of the window are kept in a small ring of cached rows
// (integer luma and the three channels as floats, padded with the edge
// pixels so clamping costs nothing in the inner loops). The image is worked
// in strips (groups of columns) so that the weight rows (12 or 24 per row of the window)
// stay in cache; a strip reads 2r columns beyond its edges on each side.
// Output rows are worked in pairs, whose windows share all but one source
// row; the 5x5 window sums both rows in one pass over the shared samples.
// Adjacent output pixels run in the lanes of a vector, 8 in the AVX2
// instance of each row body and 4 in the portable (SSE2) one; each lane adds
// its samples in exactly the documented visiting order, so the bytes equal
// the one-pixel-at-a-time form. The path's functions are picked once per
// image.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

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

// ---- The arithmetic of one pixel -------------------------------------------

// A sample's weight: one rounded product.
inline float sample_weight(const Weights& w, int dx, int dy, int centre_luma, int sample_luma) {
    const int r = w.radius;
    return w.spatial[dy + r][dx + r] * w.range[std::abs(centre_luma - sample_luma)];
}

// One sample's contribution, for one pixel or one pixel per lane (a float
// or Lanes<N>::F: GCC's vector operators round each lane like the scalar
// ones, and contraction is off). Every product is rounded before its sum.
template <typename V>
VANTRI_INLINE void accumulate(const V& w, const V& red, const V& green, const V& blue, V* sum) {
    sum[0] = sum[0] + w;
    sum[1] = sum[1] + red * w;
    sum[2] = sum[2] + green * w;
    sum[3] = sum[3] + blue * w;
}

// One output row of a strip: for window entry k = (dy + r) * (2r + 1) + dx + r,
// weight[k][t], red[k][t], ... are the weight and channels of output pixel t's
// sample at (dx, dy).
struct Window {
    int entries;
    const float* weight[49];
    const float* red[49];
    const float* green[49];
    const float* blue[49];
    // The same channels by window row: source[dy + r] + dx is red[k], and
    // green and blue lie one and two planes further on.
    const float* source[7];
    ptrdiff_t plane;
};

// One output pixel: the scalar form, also the tail of the vector rows.
void denoise_pixel(const Window& win, int t, const unsigned char* centre, unsigned char* out) {
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // W, SR, SG, SB
    for (int k = 0; k < win.entries; ++k) {
        accumulate(win.weight[k][t], win.red[k][t], win.green[k][t], win.blue[k][t], s);
    }
    out[0] = round_channel(s[1] / s[0]);
    out[1] = round_channel(s[2] / s[0]);
    out[2] = round_channel(s[3] / s[0]);
    out[3] = centre[3];
}

// ---- Cached source rows ----------------------------------------------------

// One cached row of a strip: index i holds column clamp_index(first + i,
// width), first lying 2r columns left of the strip.
struct CachedRow {
    int32_t* luma;
    float* red;
    float* green;
    float* blue;
};

void fill_row(const unsigned char* src, int width, int first, int count, const CachedRow& row) {
    for (int i = 0; i < count; ++i) {
        const int x = first + i;
        // Four pixels at a time where the padding is not involved.
        if (x >= 0 && x + 4 <= width && i + 4 <= count) {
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

// Asks for the cache lines of columns first .. first + count - 1 of a row
// (those inside the image) to be fetched into the second-level cache. A
// strip reads a short piece of each row, 17 kB from the last one on the
// 12 MP photograph: too short a run for the hardware to see a stream in.
void prefetch_piece(const unsigned char* row, int width, int first, int count) {
    const int begin = first < 0 ? 0 : first;
    const int end = first + count < width ? first + count : width;
    for (int x = begin; x < end; x += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(row + static_cast<size_t>(x) * 4), _MM_HINT_T1);
    }
    if (begin < end) {
        _mm_prefetch(reinterpret_cast<const char*>(row + static_cast<size_t>(end - 1) * 4),
                     _MM_HINT_T1);
    }
}

// ---- Pair weights ----------------------------------------------------------

// The positive half of the window, numbered: (1..r, 0), then the rows
// dy = 1..r, dx = -r..r each.
inline int pair_index(int dx, int dy, int r) {
    return dy == 0 ? dx - 1 : r + (dy - 1) * (2 * r + 1) + (dx + r);
}

inline int pair_count(int r) { return r + r * (2 * r + 1); }

// The weights of one row of pixels with their samples at one positive offset
// (dx, dy): out[j] pairs the pixel at centre[j] with the one at sample[j].
// The AVX2 form below is not the same body at another width: it picks table
// entries out of registers with AVX2's variable permute (SSE2 has none), and
// the portable form is the plain loop.
// (out is restrict: otherwise its stores might change the tables, and every
// step would load the spatial weight again.)
void weigh_pairs_portable(const Weights& w, int dx, int dy, const int32_t* centre, const int32_t* sample,
                          int count, float* __restrict out) {
    for (int j = 0; j < count; ++j) out[j] = sample_weight(w, dx, dy, centre[j], sample[j]);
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

// |centre - sample| for eight pixels.
VANTRI_TARGET_AVX2 inline __m256i luma_difference8(const int32_t* centre, const int32_t* sample) {
    return _mm256_abs_epi32(
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sample))));
}

// Eight lookups of differences below 16: the first two vectors of the table
// held in registers, picked by the low three bits of the difference and then
// by bit 3. The same floats as the loads give.
VANTRI_TARGET_AVX2 inline __m256 near_lookup8(const __m256& first, const __m256& second,
                                              const __m256i& d) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(first, d),
                            _mm256_permutevar8x32_ps(second, d),
                            _mm256_castsi256_ps(_mm256_slli_epi32(d, 28)));
}

// The same, eight pixels at a time: the lanes form the scalar product.
// Neighbouring lumas of a photograph mostly differ by little: where all the
// differences of 32 pixels are below 16, their lookups stay in registers.
// Deciding for 32 pixels at once keeps the branch rare enough in textured
// regions, where deciding vector by vector would mispredict all the time.
VANTRI_TARGET_AVX2 void weigh_pairs_avx2(const Weights& w, int dx, int dy, const int32_t* centre,
                                         const int32_t* sample, int count, float* out) {
    const __m256 spatial = _mm256_set1_ps(w.spatial[dy + w.radius][dx + w.radius]);
    const __m256 first = _mm256_loadu_ps(w.range);
    const __m256 second = _mm256_loadu_ps(w.range + 8);
    const __m256i far = _mm256_set1_epi32(~15);
    constexpr int kGroup = 4;  // vectors decided together
    int j = 0;
    for (; j + 8 * kGroup <= count; j += 8 * kGroup) {
        __m256i d[kGroup];
        __m256i all = _mm256_setzero_si256();
        for (int v = 0; v < kGroup; ++v) {
            d[v] = luma_difference8(centre + j + 8 * v, sample + j + 8 * v);
            all = _mm256_or_si256(all, d[v]);
        }
        if (_mm256_testz_si256(all, far)) {
            for (int v = 0; v < kGroup; ++v) {
                _mm256_storeu_ps(out + j + 8 * v, spatial * near_lookup8(first, second, d[v]));
            }
        } else {
            for (int v = 0; v < kGroup; ++v) {
                _mm256_storeu_ps(out + j + 8 * v, spatial * range_lookup8(w.range, d[v]));
            }
        }
    }
    for (; j + 8 <= count; j += 8) {
        const __m256i d = luma_difference8(centre + j, sample + j);
        _mm256_storeu_ps(out + j, spatial * range_lookup8(w.range, d));
    }
    for (; j < count; ++j) out[j] = sample_weight(w, dx, dy, centre[j], sample[j]);
}

// N output pixels' sums rounded and packed, alpha from the centre pixels.
// The clamped rounding gives these means what round_channel gives them in
// the scalar tail.
template <int N>
VANTRI_INLINE void store_pixels(const typename Lanes<N>::F* s, const unsigned char* src, unsigned char* dst) {
    using L = Lanes<N>;
    typename L::U channel[3];
    for (int c = 0; c < 3; ++c) round_clamped_lanes(s[c + 1] / s[0], &channel[c]);
    L::pixels(dst) = pack_with_alpha(channel[0], channel[1], channel[2], L::pixels(src));
}

// N output pixels of one row from column t, one per lane.
template <int N>
VANTRI_INLINE void add_window(const Window& win, int t, typename Lanes<N>::F* s) {
    using L = Lanes<N>;
    for (int k = 0; k < win.entries; ++k) {
        accumulate(L::floats(win.weight[k] + t), L::floats(win.red[k] + t), L::floats(win.green[k] + t),
                   L::floats(win.blue[k] + t), s);
    }
}

// One output row of a strip, 2N pixels a step in two sets of sums: each sum
// is a chain of dependent additions, and two independent chains keep the
// adders busy. Then N at a time, then the scalar form.
template <int N>
VANTRI_INLINE void denoise_row(const Window& win, int count, const unsigned char* src, unsigned char* dst) {
    using F = typename Lanes<N>::F;
    int t = 0;
    for (; t + 2 * N <= count; t += 2 * N) {
        F s[2][4] = {};
        for (int k = 0; k < win.entries; ++k) {
            for (int h = 0; h < 2; ++h) {
                const int u = t + N * h;
                accumulate(Lanes<N>::floats(win.weight[k] + u), Lanes<N>::floats(win.red[k] + u),
                           Lanes<N>::floats(win.green[k] + u), Lanes<N>::floats(win.blue[k] + u), s[h]);
            }
        }
        for (int h = 0; h < 2; ++h) {
            const size_t at = static_cast<size_t>(t + N * h) * 4;
            store_pixels<N>(s[h], src + at, dst + at);
        }
    }
    for (; t + N <= count; t += N) {
        F s[4] = {};
        add_window<N>(win, t, s);
        store_pixels<N>(s, src + static_cast<size_t>(t) * 4, dst + static_cast<size_t>(t) * 4);
    }
    for (; t < count; ++t) denoise_pixel(win, t, src + static_cast<size_t>(t) * 4, dst + static_cast<size_t>(t) * 4);
}

// Two adjacent output rows, N pixels at a time, for a window of side n.
// Sample (dx, dy) of the lower row is the source pixel of sample (dx, dy - 1)
// of the upper one, so walking the n + 1 source rows from the top, each
// loaded sample serves both rows and the loads of the sums fall by a third.
// Each row still adds its own samples in its own order (dy, then dx). Used
// for the 5x5 window only: with the 7x7 one the sixteen sums and the longer
// unrolled walk measured slower than one row at a time (with AVX2).
template <int N, int n>
VANTRI_INLINE void denoise_rows2(const Window* win, int count, const unsigned char* src, unsigned char* dst,
                                 size_t stride) {
    using L = Lanes<N>;
    using F = typename L::F;
    const ptrdiff_t plane = win[0].plane;
    int t = 0;
    for (; t + N <= count; t += N) {
        F s[2][4] = {};
        for (int i = 0; i <= n; ++i) {
            // Source row i is window row i of the upper row and i - 1 of the
            // lower. One pointer per source row: the other columns and the
            // green and blue planes are reached by address arithmetic.
            const float* row = (i < n ? win[0].source[i] : win[1].source[i - 1]) - n / 2 + t;
            for (int c = 0; c < n; ++c) {
                const F red = L::floats(row + c);
                const F green = L::floats(row + plane + c);
                const F blue = L::floats(row + 2 * plane + c);
                if (i < n) accumulate(L::floats(win[0].weight[i * n + c] + t), red, green, blue, s[0]);
                if (i > 0) accumulate(L::floats(win[1].weight[(i - 1) * n + c] + t), red, green, blue, s[1]);
            }
        }
        for (int h = 0; h < 2; ++h) {
            const size_t at = stride * static_cast<size_t>(h) + static_cast<size_t>(t) * 4;
            store_pixels<N>(s[h], src + at, dst + at);
        }
    }
    for (int h = 0; h < 2; ++h) {
        const size_t row = stride * static_cast<size_t>(h);
        for (int u = t; u < count; ++u) {
            const size_t at = row + static_cast<size_t>(u) * 4;
            denoise_pixel(win[h], u, src + at, dst + at);
        }
    }
}

// The instances of the row bodies, and the pair weights of each path, picked
// once per image.
void denoise_row_portable(const Window& win, int count, const unsigned char* src, unsigned char* dst) {
    denoise_row<4>(win, count, src, dst);
}
VANTRI_TARGET_AVX2 void denoise_row_avx2(const Window& win, int count, const unsigned char* src,
                                         unsigned char* dst) {
    denoise_row<8>(win, count, src, dst);
}
void denoise_rows2_portable(const Window* win, int count, const unsigned char* src, unsigned char* dst,
                            size_t stride) {
    denoise_rows2<4, 5>(win, count, src, dst, stride);
}
VANTRI_TARGET_AVX2 void denoise_rows2_avx2(const Window* win, int count, const unsigned char* src,
                                           unsigned char* dst, size_t stride) {
    denoise_rows2<8, 5>(win, count, src, dst, stride);
}

struct Paths {
    decltype(&weigh_pairs_portable) weigh_pairs;
    decltype(&denoise_row_portable) row;
    decltype(&denoise_rows2_portable) rows2;  // two rows of the 5x5 window
};

// ---- The strip schedule ----------------------------------------------------

// Output columns per strip: the weight rows of a strip (up to 5 x 24 of them)
// then fit in the second-level cache.
constexpr int kStrip = 512;

// Floats per 64-byte cache line. Every row of the scratch starts on a line
// and is a whole number of lines long, with its strip's first column (the
// centre samples and the positive half of the weights of the first pixel)
// placed on a line boundary: a vector load that straddles two lines costs
// two, and most of the loads of the sums are of these columns.
constexpr size_t kLine = 16;

inline size_t whole_lines(size_t floats) { return (floats + kLine - 1) / kLine * kLine; }

// The scratch of one strip, carved from one allocation.
struct Strip {
    int r;
    int cached_stride;  // floats from one plane of a cached row to the next
    int weight_stride;  // floats from one weight row to the next
    int row_slots;      // 2r + 2: the source rows of two adjacent windows
    int weight_slots;   // r + 2: the weight rows they read
    CachedRow rows[8];  // source row j in slot j % row_slots
    float* pairs[5];    // weight row Y in slot (Y + r) % weight_slots, one row per pair index
    float* ones;        // the centre's weight, 1 for every pixel
};

// A cached row holds the strip and 2r columns each side, a weight row the
// strip and r columns each side; each starts that far before a line.
size_t cached_stride(int r, int strip) {
    return whole_lines(kLine + static_cast<size_t>(strip + 2 * r));
}

size_t weight_stride(int r, int strip) {
    return whole_lines(kLine + static_cast<size_t>(strip + r));
}

// One line more than the rows, for aligning the start.
size_t strip_floats(int r, int strip) {
    const size_t weight_rows = static_cast<size_t>(r + 2) * static_cast<size_t>(pair_count(r)) + 1;
    return cached_stride(r, strip) * 4 * static_cast<size_t>(2 * r + 2) +
           weight_stride(r, strip) * weight_rows + kLine;
}

void carve_strip(void* scratch, int r, int strip, Strip* s) {
    s->r = r;
    s->cached_stride = static_cast<int>(cached_stride(r, strip));
    s->weight_stride = static_cast<int>(weight_stride(r, strip));
    s->row_slots = 2 * r + 2;
    s->weight_slots = r + 2;
    float* base = cache_line_start(scratch);
    const size_t cs = static_cast<size_t>(s->cached_stride);
    for (int k = 0; k < s->row_slots; ++k) {
        float* row = base + kLine - 2 * static_cast<size_t>(r);
        s->rows[k] = {reinterpret_cast<int32_t*>(row), row + cs, row + 2 * cs, row + 3 * cs};
        base += 4 * cs;
    }
    const size_t ws = static_cast<size_t>(s->weight_stride);
    for (int k = 0; k < s->weight_slots; ++k) {
        s->pairs[k] = base + kLine - static_cast<size_t>(r);
        base += ws * static_cast<size_t>(pair_count(r));
    }
    s->ones = base;
}

// The weights of every pixel of row y (its r weights outside the strip on
// each side included; y may lie up to r rows above the image) with its
// positive half-window, from the cached rows.
void weigh_row(const Weights& w, const Strip& s, int y, int height, int count, const Paths& paths) {
    const int r = s.r;
    const CachedRow& centre = s.rows[clamp_index(y, height) % s.row_slots];
    float* out = s.pairs[(y + r) % s.weight_slots];
    const int n = count + 2 * r;
    for (int dy = 0; dy <= r; ++dy) {
        const CachedRow& sample = s.rows[clamp_index(y + dy, height) % s.row_slots];
        for (int dx = dy == 0 ? 1 : -r; dx <= r; ++dx) {
            float* pairs = out + static_cast<size_t>(pair_index(dx, dy, r)) * s.weight_stride;
            paths.weigh_pairs(w, dx, dy, centre.luma + r, sample.luma + r + dx, n, pairs);
        }
    }
}

// Points the window of output row y at its weights and samples: the positive
// half in row y's own weights, the negative half (-dx, -dy) in the weights of
// row y - dy at column t - dx, where that pixel paired with this one.
void aim_window(const Strip& s, int y, int height, Window* win) {
    const int r = s.r;
    const int side = 2 * r + 1;
    win->entries = side * side;
    win->plane = s.cached_stride;
    for (int dy = -r; dy <= r; ++dy) {
        const CachedRow& row = s.rows[clamp_index(y + dy, height) % s.row_slots];
        win->source[dy + r] = row.red + 2 * r;
        for (int dx = -r; dx <= r; ++dx) {
            const int k = (dy + r) * side + dx + r;
            win->red[k] = row.red + 2 * r + dx;
            win->green[k] = row.green + 2 * r + dx;
            win->blue[k] = row.blue + 2 * r + dx;
            const bool negative = dy < 0 || (dy == 0 && dx < 0);
            if (dx == 0 && dy == 0) {
                win->weight[k] = s.ones;
            } else if (negative) {
                const float* pairs = s.pairs[(y + dy + r) % s.weight_slots];
                win->weight[k] = pairs +
                                 static_cast<size_t>(pair_index(-dx, -dy, r)) * s.weight_stride +
                                 r + dx;
            } else {
                win->weight[k] = s.pairs[(y + r) % s.weight_slots] +
                                 static_cast<size_t>(pair_index(dx, dy, r)) * s.weight_stride + r;
            }
        }
    }
}

void denoise_strip(const Weights& w, const Strip& s, const Image& image, int x0, int count,
                   unsigned char* out, const Paths& paths) {
    const int r = s.r;
    const int height = image.height;
    const size_t stride = static_cast<size_t>(image.width) * 4;
    const float centre = w.spatial[r][r] * w.range[0];
    for (int j = 0; j < count; ++j) s.ones[j] = centre;
    int filled = 0;  // source rows 0..filled-1 have been cached
    Window win[2];
    // Two output rows at a time: their windows share all but one source row.
    for (int y = 0; y < height; y += 2) {
        const int rows = height - y < 2 ? height - y : 2;
        const int last = y + rows - 1 + r < height ? y + rows - 1 + r : height - 1;
        for (; filled <= last; ++filled) {
            fill_row(image.pixels + stride * static_cast<size_t>(filled), image.width, x0 - 2 * r,
                     count + 4 * r, s.rows[filled % s.row_slots]);
            if (filled + 2 < height) {
                prefetch_piece(image.pixels + stride * static_cast<size_t>(filled + 2), image.width,
                               x0 - 2 * r, count + 4 * r);
            }
        }
        // The rows above the image pair with the top row's clamped samples.
        for (int above = y == 0 ? -r : y; above < y + rows; ++above) {
            weigh_row(w, s, above, height, count, paths);
        }
        for (int i = 0; i < rows; ++i) aim_window(s, y + i, height, &win[i]);
        const size_t offset = stride * static_cast<size_t>(y) + static_cast<size_t>(x0) * 4;
        if (rows == 2 && r == 2) {
            paths.rows2(win, count, image.pixels + offset, out + offset, stride);
        } else {
            for (int i = 0; i < rows; ++i) {
                const size_t at = offset + stride * static_cast<size_t>(i);
                paths.row(win[i], count, image.pixels + at, out + at);
            }
        }
    }
}
}  // namespace

int apply_denoise(Image* image, int strength) {
    if (strength < 1 || strength > 10) {
        set_err("denoise: strength %d out of range 1..10", strength);
        return 0;
    }
    const int width = image->width;
    unsigned char* out = alloc_pixels(width, image->height);
    if (!out) {
        set_err("denoise: memory allocation failed");
        return 0;
    }
    Weights weights;
    build_weights(strength, &weights);
    const int r = weights.radius;

    const int strip = width < kStrip ? width : kStrip;
    void* scratch = lib_malloc(strip_floats(r, strip) * sizeof(float));
    if (!scratch) {
        free(out);
        set_err("denoise: memory allocation failed");
        return 0;
    }
    Strip s;
    carve_strip(scratch, r, strip, &s);
    const Paths paths = {for_active_isa(weigh_pairs_portable, weigh_pairs_avx2),
                         for_active_isa(denoise_row_portable, denoise_row_avx2),
                         for_active_isa(denoise_rows2_portable, denoise_rows2_avx2)};
    for (int x0 = 0; x0 < width; x0 += strip) {
        const int count = width - x0 < strip ? width - x0 : strip;
        denoise_strip(weights, s, *image, x0, count, out, paths);
    }
    free(scratch);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(denoise, INT, strength);
