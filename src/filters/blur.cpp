// Gaussian blur: a separable blur of red, green and blue with standard
// deviation `radius` pixels; every pixel keeps its own alpha.
//
// The arithmetic, all in single precision: h = ceil(radius + radius) clamped
// to 1..100, and weights w(i) = expf(-(i * i) / (2 radius^2)) for i = -h..h,
// each divided by their sum. A horizontal pass sums the 2h + 1 taps of each
// channel along the row into an unrounded float, a vertical pass sums 2h + 1
// of those down the column, and only that sum is rounded: (int)(s + 0.5f).
// Each sum runs over its taps in ascending order, each product rounded
// before it is added. Samples beyond an edge repeat the edge pixel, each
// repeat weighted with its own offset's weight.
//
// The schedule does not change a single one of those operations; it only
// decides where the horizontal sums wait for the vertical pass. Two terms:
// a "strip" is a group of whole columns, a "band" a group of whole rows.
//
//   kernel              image                 schedule
//   h <= 4              width <= 65536        sweep: whole rows, horizontal
//                                             sums in a ring of 2h + 2 rows,
//                                             output rows two at a time
//   h <= 4              wider                 strips, as below
//   5 <= h <= 31        any                   strips of columns (their ring
//                                             fits the second-level cache),
//                                             bands of 32 output rows, each
//                                             computed two rows at a time
//   32 <= h <= 100      any                   the same, with a horizontal
//                                             pass that loads each sample once
//                                             for all the sums it is a tap of
//
// Every schedule writes over the input (the input is only read ahead of the
// output); several strips keep a carry of the h columns left of each strip,
// and strips narrower than h write a new picture instead. Both passes run
// across pixels in SIMD lanes, 8 with AVX2 and 4 on the portable path, one
// lane per pixel and channel; alpha is not summed but copied from the
// input, which is what its round trip through a float gives. plan_schedule
// makes all of these choices.
#include <math.h>

#include <cstdint>
#include <cstring>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

// ---- The arithmetic ------------------------------------------------------

constexpr int max_half_width = 100;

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
// never negative, so the product is never -0. On lanes the weight is a
// vector of copies of w(i), so the product is the same single
// multiplication per lane.
template <class F>
VANTRI_INLINE void add_tap(F& sum, const F& sample, const F& weight) {
    sum += sample * weight;
}

// One sum of either pass, for one channel of one pixel: sample(j) is tap j
// (offset j - h), w[j] holds w(j - h) (in each of its 8 copies). The SIMD
// passes compute exactly this in every lane, only several sums at once.
template <class Sample>
VANTRI_INLINE float weighted_sum(int taps, const float (*w)[8], const Sample& sample) {
    float sum = sample(0) * w[0][0];
    for (int j = 1; j < taps; ++j) add_tap(sum, sample(j), w[j][0]);
    return sum;
}

// The rounding of a finished sum, (int)(s + 0.5f), in every lane. The clamp
// to 0..255 of round_channel_lanes is left out because it can never act
// here: every product is a non-negative sample times a non-negative weight,
// so s >= 0; and s exceeds 255 only by the rounding of at most 402 products
// and sums of normalised weights, a relative 3e-5 or so, far from the 255.5
// it would take to reach 256. (NaN cannot arise: the weights are finite and
// the radius is checked.) The clamp would cost most where the rounding is a
// large part of the work: at radius 1, 6 % more time with AVX2 and 23 % on
// the portable path, which lacks 32-bit min and max. The scalar form is
// round_channel, whose clamp then does nothing either.
template <class F>
VANTRI_INLINE auto round_sum(const F& s) {
    using I = decltype(s < s);
    return __builtin_convertvector(__builtin_convertvector(s + 0.5f, I), typename Lanes<sizeof(F) / 4>::U);
}

// ---- The schedule --------------------------------------------------------

// The strips of columns: each strip's horizontal sums live in a ring of
// band_rows + 2h rows, the strip as wide as lets the ring fit the
// second-level cache, and the output is computed in bands of band_rows
// rows. The vertical pass walks a band one block of 8 columns at a time,
// whose rows of the ring (96 bytes each) then stay in the first-level cache
// from one output row to the next.
constexpr int band_rows = 32;
constexpr size_t ring_budget = 256 * 1024;
// Output rows the vertical pass of the strips computes together.
constexpr int rows_at_once = 2;
// Ring rows hold blocks of 8 pixels, the block's red, green and blue sums
// one after the other, and are padded to a multiple of both the 32 and the
// 24 pixels the two horizontal loops compute at once, so neither pass needs a
// scalar tail.
constexpr int block = 8;
constexpr int row_block = 96;
// Room for the zero weights of the wide horizontal pass: (V - 1) N for its
// three vectors of at most 8 lanes.
constexpr int weight_pad = 16;
// From this half-width the strips' horizontal pass loads each sample once
// for all its taps (see horizontal_row_shared).
constexpr int shared_taps_from = 32;

// The sweep of small kernels (h up to sweep_reach): a single pass down the
// whole image, two output rows at a time. Its ring holds whole rows; beyond
// sweep_max_width the strips keep the working set small instead. Its ring
// rows are padded to a multiple of the 32 columns the horizontal pass
// computes at once.
constexpr int sweep_reach = 4;
constexpr int sweep_max_width = 65536;
constexpr int sweep_step = 32;

// Where the result goes: over the input; over it with a carry of the
// columns left of each strip; or into a new picture.
enum class Output { in_place, in_place_with_carry, new_picture };

struct BlurJob {
    const unsigned char* in;
    unsigned char* out;
    int width;
    int height;
    int h;
    // w(i) for i = -h..h, each as 8 copies: a vector operand without a
    // broadcast per use. `padded` is the same table with weight_pad zero
    // weights on either side; w points into it.
    const float (*w)[8];
    const float (*padded)[8];
    // Chosen by plan_schedule.
    bool sweep;        // the sweep of small kernels, not the strips
    bool shared_taps;  // the strips' horizontal pass for wide kernels
    Output output;
    int strip;  // columns per strip, a multiple of row_block; the sweep's padded width
    // The ring: `capacity` rows of `stride` floats, image row r in slot
    // r % capacity. The stride has one spare cache line, so that the rows a
    // block reads fall into different sets of the first-level cache (a
    // stride of a multiple of 512 bytes would use only a few of them).
    int capacity;
    size_t stride;
    float* ring;
    // With Output::in_place_with_carry: h pixels of each row, the input
    // columns just left of the current strip (see extend_row). Otherwise
    // null.
    unsigned char* carry;
    // One input row of the strip as three float planes of strip + 2h
    // samples, column x0 - h first, clamped at the image's edges, so that
    // the taps of every column are consecutive reads.
    float* extended;
};

// The plane length of a sweep ring row: the width plus one spare cache line,
// so that the same column of the three planes and of the ring's rows falls
// into different sets of the first-level cache.
size_t sweep_plane(const BlurJob& job) { return static_cast<size_t>(job.strip) + 16; }

// Every choice of schedule, from the image's size and the half-width: the
// table at the top of this file.
void plan_schedule(BlurJob* job) {
    const int width = job->width;
    const int height = job->height;
    const int h = job->h;
    job->sweep = h <= sweep_reach && width <= sweep_max_width;
    job->shared_taps = !job->sweep && h >= shared_taps_from;
    if (job->sweep) {
        job->capacity = height < 2 * h + 2 ? height : 2 * h + 2;
        job->strip = (width + sweep_step - 1) / sweep_step * sweep_step;
        job->stride = 3 * sweep_plane(*job);
    } else {
        job->capacity = height < band_rows + 2 * h ? height : band_rows + 2 * h;
        const size_t fitting = ring_budget / (static_cast<size_t>(job->capacity) * 3 * sizeof(float));
        const size_t needed = (static_cast<size_t>(width) + row_block - 1) / row_block * row_block;
        const size_t strip = fitting < needed ? fitting / row_block * row_block : needed;
        job->strip = strip < row_block ? row_block : static_cast<int>(strip);
        job->stride = 3 * static_cast<size_t>(job->strip) + 16;
    }
    // Only the columns a strip reads beyond its left edge, which the strip
    // before has overwritten, need keeping: h pixels a row, always less
    // than the picture it spares. Strips narrower than h (half-widths near
    // 100 on pictures a few hundred rows tall) would need more.
    if (job->strip >= width) {
        job->output = Output::in_place;
    } else {
        job->output = job->strip >= h ? Output::in_place_with_carry : Output::new_picture;
    }
}

size_t extended_length(const BlurJob& job) { return static_cast<size_t>(job.strip) + 2 * static_cast<size_t>(job.h); }

// The planes of job.extended lie `extended_stride` floats apart, each
// starting `extended_lead` floats past a cache line, so that sample h, the
// strip's first column, and every 8th after it are aligned: the widening
// loop then stores whole vectors that never straddle two cache lines.
size_t extended_lead(const BlurJob& job) { return static_cast<size_t>(8 - job.h % 8) % 8; }
size_t extended_stride(const BlurJob& job) { return (extended_lead(job) + extended_length(job) + 15) / 16 * 16; }

// The columns of the strip from column x0: job.strip, or what is left.
int strip_columns(const BlurJob& job, int x0) { return job.width - x0 < job.strip ? job.width - x0 : job.strip; }

float* ring_row(const BlurJob& job, int row) {
    return job.ring + static_cast<size_t>(row % job.capacity) * job.stride;
}

// Where a ring row keeps the sum of channel c of the strip's pixel p, as an
// offset from the row's start: in blocks of 8 pixels for the strips, in
// three planes (all red sums, then all green, then all blue) for the sweep.
struct Blocked {
    VANTRI_INLINE size_t operator()(int c, int p) const { return (p / block) * 3 * block + c * block + p % block; }
};
struct Planar {
    size_t plane;
    VANTRI_INLINE size_t operator()(int c, int p) const { return c * plane + p; }
};

// Widens input row `y` of the strip from column x0 into job.extended. When
// the blur works in place with several strips, the h columns left of x0
// have already been overwritten by the strip before; they come from that
// row of the carry instead, and the strip's own last h columns are put there
// for the strip after it (read before they are overwritten, too).
template <int N>
VANTRI_INLINE void extend_row(const BlurJob& job, int y, int x0) {
    using L = Lanes<N>;
    const size_t length = extended_length(job);
    const size_t plane_stride = extended_stride(job);
    float* plane[3] = {job.extended, job.extended + plane_stride, job.extended + 2 * plane_stride};
    const unsigned char* row = job.in + static_cast<size_t>(y) * job.width * 4;
    unsigned char* carry = job.carry ? job.carry + static_cast<size_t>(y) * job.h * 4 : nullptr;
    // Sample i is column x0 - h + i: the left edge pixel (or the carry)
    // before `first`, the right edge pixel from `end` on, the columns
    // themselves between.
    const long long start = static_cast<long long>(x0) - job.h;
    const size_t first = start < 0 ? static_cast<size_t>(-start) : carry && x0 > 0 ? job.h : 0;
    const long long columns_left = job.width - start;
    const size_t end = columns_left < static_cast<long long>(length) ? static_cast<size_t>(columns_left) : length;
    const unsigned char* column0 = row + 4 * (start + static_cast<long long>(first));
    size_t i = first;
    for (; i + N <= end; i += N) {
        const typename L::U p = L::pixels(column0 + 4 * (i - first));
        for (int c = 0; c < 3; ++c) {
            const typename L::I channel = __builtin_convertvector((p >> (8 * c)) & 0xFF, typename L::I);
            L::floats(plane[c] + i) = __builtin_convertvector(channel, typename L::F);
        }
    }
    for (; i < end; ++i) {
        for (int c = 0; c < 3; ++c) plane[c][i] = column0[4 * (i - first) + c];
    }
    const unsigned char* left = start < 0 ? nullptr : carry;
    const unsigned char* last = row + 4 * (static_cast<size_t>(job.width) - 1);
    for (int c = 0; c < 3; ++c) {
        for (i = 0; i < first; ++i) plane[c][i] = left ? left[4 * i + c] : row[c];
        for (i = end; i < length; ++i) plane[c][i] = last[c];
    }
    if (carry && x0 + job.strip < job.width) {
        memcpy(carry, row + 4 * (static_cast<size_t>(x0) + job.strip - job.h), 4 * static_cast<size_t>(job.h));
    }
}

// The horizontal sums of one row of the strip, four vectors of each channel
// at a time so that twelve sums are in flight.
template <int N, class Layout>
VANTRI_INLINE void horizontal_row(const BlurJob& job, int columns, float* dst, const Layout& at) {
    using L = Lanes<N>;
    using F = typename L::F;
    constexpr int V = 4;
    const size_t length = extended_stride(job);
    const int taps = 2 * job.h + 1;
    for (int x = 0; x < columns; x += V * N) {
        const float* src = job.extended + x;
        F sum[3][V];
        const F w0 = L::floats(job.w[0]);
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) sum[c][v] = F(L::floats(src + c * length + v * N)) * w0;
        }
        for (int j = 1; j < taps; ++j) {
            const F weight = L::floats(job.w[j]);
            for (int c = 0; c < 3; ++c) {
                for (int v = 0; v < V; ++v) add_tap(sum[c][v], F(L::floats(src + c * length + v * N + j)), weight);
            }
        }
        // Unrolled by hand: left to itself, GCC parks the sums on the stack
        // and copies them out in 16-byte pieces.
#pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) {
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) {
                L::floats(dst + at(c, x + v * N)) = sum[c][v];
            }
        }
    }
}

// The same sums for wide kernels, where the loads, not the arithmetic, bound
// the loop above: V vectors of a channel, N columns apart, need the same
// sample vector at N taps' distance. Walking the samples once and adding each
// to every output vector it is a tap of cuts the loads to a third, at the
// price of a few products whose weight is zero (the taps before an output's
// first and after its last). Those change nothing: the sample and every sum
// are non-negative, so each such product is +0, and s + 0 = s exactly.
// Three vectors, not four: the nine sums, three samples, a weight and a
// product then fit the sixteen registers. Below shared_taps_from the zero
// products would cost more than the loads they save.
template <int N, int V>
VANTRI_INLINE void horizontal_row_shared(const BlurJob& job, int columns, float* dst) {
    using L = Lanes<N>;
    using F = typename L::F;
    const Blocked at;
    const size_t length = extended_stride(job);
    const int last = 2 * job.h + (V - 1) * N;
    for (int x = 0; x < columns; x += V * N) {
        const float* src = job.extended + x;
        F sum[3][V] = {};
        for (int p = 0; p <= last; ++p) {
            F sample[3];
            for (int c = 0; c < 3; ++c) sample[c] = L::floats(src + c * length + p);
            for (int v = 0; v < V; ++v) {
                const F weight = L::floats(job.padded[weight_pad + p - v * N]);
                for (int c = 0; c < 3; ++c) add_tap(sum[c][v], sample[c], weight);
            }
        }
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) L::floats(dst + at(c, x + v * N)) = sum[c][v];
        }
    }
}

// Where the rounded pixels of one output row go: that row of the input (for
// its alpha) and of the output, and the width. Copied into locals before a
// loop, so that they stay in registers: the pixel stores go through
// unsigned char, which may alias anything in memory, the job included.
struct OutputRow {
    const unsigned char* in;
    unsigned char* out;
    int width;
};

OutputRow output_row(const BlurJob& job, int y) {
    const size_t at = static_cast<size_t>(y) * job.width * 4;
    return OutputRow{job.in + at, job.out + at, job.width};
}

// Rounds the sums of a block of 8 pixels from column x and writes them with
// each pixel's own alpha; at the right edge only the pixels that exist.
template <int N>
VANTRI_INLINE void store_block(const OutputRow& row, int x, const typename Lanes<N>::F (&sum)[3][block / N]) {
    using L = Lanes<N>;
    using U = typename L::U;
    for (int v = 0; v < block / N; ++v) {
        const int column = x + v * N;
        if (column >= row.width) return;
        const U r = round_sum(sum[0][v]);
        const U g = round_sum(sum[1][v]);
        const U b = round_sum(sum[2][v]);
        const size_t at = static_cast<size_t>(column) * 4;
        if (row.width - column >= N) {
            L::pixels(row.out + at) = pack_with_alpha(r, g, b, L::pixels(row.in + at));
        } else {
            const size_t bytes = 4 * static_cast<size_t>(row.width - column);
            U source = {};
            memcpy(&source, row.in + at, bytes);
            const U pixels = pack_with_alpha(r, g, b, source);
            memcpy(row.out + at, &pixels, bytes);
        }
    }
}

// Output row y alone, pixel by pixel, from its 2h + 1 ring rows (rows[j]
// the one of image row clamp(y - h + j)), for `columns` pixels from column
// x0: the last row of an odd count, which has no partner to share its
// loads with. It happens at most once per strip and image.
template <class Layout>
void lone_row(const BlurJob& job, const float* const* rows, const Layout& at, int x0, int columns, int y) {
    const int taps = 2 * job.h + 1;
    const OutputRow row = output_row(job, y);
    for (int p = 0; p < columns; ++p) {
        const size_t pixel = 4 * static_cast<size_t>(x0 + p);
        const unsigned char alpha = row.in[pixel + 3];
        for (int c = 0; c < 3; ++c) {
            const size_t offset = at(c, p);
            row.out[pixel + c] = round_channel(weighted_sum(taps, job.w, [&](int j) { return rows[j][offset]; }));
        }
        row.out[pixel + 3] = alpha;
    }
}

// The vertical sums of one block of the strip for R consecutive output rows
// y, y + 1, ..., which share all but a few of their rows: each row read feeds
// every output row it is a tap of. rows[j] points at the ring row of image
// row clamp(y - h + j); output row y + r takes rows[r + t] with weight w(t),
// t ascending. There are at least R taps.
template <int N, int R>
VANTRI_INLINE void vertical_rows(const BlurJob& job, const float* const* rows, size_t offset, int x, int y) {
    using L = Lanes<N>;
    using F = typename L::F;
    constexpr int V = block / N;
    const int taps = 2 * job.h + 1;
    F sum[R][3][V];
    // Rows 0 .. R - 1: the first taps of the later output rows.
    for (int j = 0; j < R; ++j) {
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) {
                const F sample = L::floats(rows[j] + offset + c * block + v * N);
                for (int r = 0; r < j; ++r) add_tap(sum[r][c][v], sample, F(L::floats(job.w[j - r])));
                sum[j][c][v] = sample * F(L::floats(job.w[0]));
            }
        }
    }
    for (int j = R; j < taps; ++j) {
        F weight[R];
        for (int r = 0; r < R; ++r) weight[r] = L::floats(job.w[j - r]);
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) {
                const F sample = L::floats(rows[j] + offset + c * block + v * N);
                for (int r = 0; r < R; ++r) add_tap(sum[r][c][v], sample, weight[r]);
            }
        }
    }
    // Rows taps .. taps + R - 2: the last taps of the later output rows.
    for (int e = 0; e + 1 < R; ++e) {
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) {
                const F sample = L::floats(rows[taps + e] + offset + c * block + v * N);
                for (int r = e + 1; r < R; ++r) add_tap(sum[r][c][v], sample, F(L::floats(job.w[taps + e - r])));
            }
        }
    }
    for (int r = 0; r < R; ++r) store_block<N>(output_row(job, y + r), x, sum[r]);
}

// The strip's part of the next input row, asked for ahead of time: a strip
// reads each row in a short piece, too short for the processor's own
// prefetching to get going.
void prefetch_row(const BlurJob& job, int row, int x0) {
    const int first = x0 - job.h < 0 ? 0 : x0 - job.h;
    const long long end = static_cast<long long>(x0) + job.strip + job.h;
    const int last = end >= job.width ? job.width - 1 : static_cast<int>(end);
    const unsigned char* base = job.in + static_cast<size_t>(row) * job.width * 4;
    for (size_t at = 4 * static_cast<size_t>(first); at <= 4 * static_cast<size_t>(last); at += 64) {
        __builtin_prefetch(base + at);
    }
}

// One strip, band by band: first the horizontal rows the band reaches that
// are not in the ring yet, then the band's output, block by block,
// rows_at_once output rows at a time, and a last odd row on its own.
template <int N>
VANTRI_INLINE void blur_strip(const BlurJob& job, int x0) {
    const int h = job.h;
    const int height = job.height;
    const int columns = strip_columns(job, x0);
    const int padded = (columns + row_block - 1) / row_block * row_block;
    const float* rows[band_rows + 2 * max_half_width];
    int next = 0;  // the first image row whose horizontal sums are not in the ring
    for (int y0 = 0; y0 < height;) {
        const int y1 = height - y0 <= band_rows ? height : y0 + band_rows;
        const int reach = h >= height - y1 ? height - 1 : y1 - 1 + h;
        for (; next <= reach; ++next) {
            if (next + 4 < height) prefetch_row(job, next + 4, x0);
            extend_row<N>(job, next, x0);
            if (job.shared_taps) {
                horizontal_row_shared<N, 3>(job, padded, ring_row(job, next));
            } else {
                horizontal_row<N>(job, padded, ring_row(job, next), Blocked{});
            }
        }
        for (int j = 0; j < y1 - y0 + 2 * h; ++j) rows[j] = ring_row(job, clamp_index(y0 - h + j, height));
        // 2h + 1 >= 3 taps, enough for every group of rows_at_once.
        const int grouped = (y1 - y0) / rows_at_once * rows_at_once;
        for (int b = 0; b * block < columns; ++b) {
            const size_t offset = static_cast<size_t>(b) * 3 * block;
            for (int y = y0; y < y0 + grouped; y += rows_at_once) {
                vertical_rows<N, rows_at_once>(job, rows + (y - y0), offset, x0 + b * block, y);
            }
        }
        for (int y = y0 + grouped; y < y1; ++y) lone_row(job, rows + (y - y0), Blocked{}, x0, columns, y);
        y0 = y1;
    }
}

template <int N>
VANTRI_INLINE void blur_strips(const BlurJob& job) {
    for (int x0 = 0; x0 < job.width; x0 += strip_columns(job, x0)) blur_strip<N>(job, x0);
}

// The sweep of small kernels. Each input row is widened to floats once and
// its horizontal sums go into a ring of 2h + 2 planar rows; as soon as the
// ring holds rows y - h .. y + 1 + h, output rows y and y + 1 are summed
// across the full width, every ring row loaded once for both. With few taps
// a pass does little arithmetic per byte, so what counts is that every
// stream runs straight: input and output rows are read and written from
// left to right, whole.
//
// Writing over the input is safe because the input is only read ahead of
// the output: by the time rows y and y + 1 are written, every input row up
// to y + 1 + h has been widened into the ring, and nothing reads rows y and
// y + 1 again except their own alpha, which each store reads just before it
// writes.

// Output rows y and y + 1 from their T + 1 ring rows (rows[j] the one of
// image row clamp(y - h + j)), T = 2h + 1 taps, a block at a time. Row y
// takes rows[t] and row y + 1 takes rows[t + 1] with weight w(t), t
// ascending, so each ring row serves both: as tap j of the upper row and
// tap j - 1 of the lower one.
//
// Loads are what this loop runs short of, so everything but the samples
// lives in registers: T is a constant, and the weights and row pointers are
// copied into locals (the pixel stores could alias the originals). The
// weight table's symmetry, w(t) equal to w(T - 1 - t) bit for bit, halves
// the registers the weights take.
template <int N, int T>
VANTRI_INLINE void vertical_pair(const BlurJob& job, const float* const* ring_rows, int y) {
    using L = Lanes<N>;
    using F = typename L::F;
    constexpr int V = block / N;
    const size_t plane = sweep_plane(job);
    const float* rows[T + 1];
#pragma GCC unroll 16
    for (int j = 0; j <= T; ++j) rows[j] = ring_rows[j];
    F w[T];
#pragma GCC unroll 16
    for (int j = 0; j < T; ++j) w[j] = L::floats(job.w[j < T - 1 - j ? j : T - 1 - j]);
    const OutputRow upper_row = output_row(job, y);
    const OutputRow lower_row = output_row(job, y + 1);
    for (int x = 0; x < upper_row.width; x += block) {
        F upper[3][V], lower[3][V];
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) upper[c][v] = F(L::floats(rows[0] + c * plane + x + v * N)) * w[0];
        }
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) {
                const F sample = L::floats(rows[1] + c * plane + x + v * N);
                add_tap(upper[c][v], sample, w[1]);
                lower[c][v] = sample * w[0];
            }
        }
#pragma GCC unroll 16
        for (int j = 2; j < T; ++j) {
            for (int c = 0; c < 3; ++c) {
                for (int v = 0; v < V; ++v) {
                    const F sample = L::floats(rows[j] + c * plane + x + v * N);
                    add_tap(upper[c][v], sample, w[j]);
                    add_tap(lower[c][v], sample, w[j - 1]);
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < V; ++v) add_tap(lower[c][v], F(L::floats(rows[T] + c * plane + x + v * N)), w[T - 1]);
        }
        store_block<N>(upper_row, x, upper);
        store_block<N>(lower_row, x, lower);
    }
}

// Before each pair of output rows, the horizontal rows it reaches that are
// not in the ring yet; a last odd row on its own.
template <int N>
VANTRI_INLINE void sweep_image(const BlurJob& job) {
    const int h = job.h;
    const int height = job.height;
    const int padded = (job.width + sweep_step - 1) / sweep_step * sweep_step;
    const Planar at{sweep_plane(job)};
    const float* rows[2 * sweep_reach + 2];
    int next = 0;  // the first image row whose horizontal sums are not in the ring
    for (int y = 0; y < height; y += 2) {
        const bool pair = height - y >= 2;
        const int lowest = pair ? y + 1 : y;
        const int reach = h >= height - lowest ? height - 1 : lowest + h;
        for (; next <= reach; ++next) {
            extend_row<N>(job, next, 0);
            horizontal_row<N>(job, padded, ring_row(job, next), at);
        }
        for (int j = 0; j < 2 * h + 2; ++j) rows[j] = ring_row(job, clamp_index(y - h + j, height));
        if (pair) {
            static_assert(sweep_reach == 4, "one vertical_pair for each half-width of the sweep");
            switch (h) {
                case 1: vertical_pair<N, 3>(job, rows, y); break;
                case 2: vertical_pair<N, 5>(job, rows, y); break;
                case 3: vertical_pair<N, 7>(job, rows, y); break;
                default: vertical_pair<N, 9>(job, rows, y); break;
            }
        } else {
            lone_row(job, rows, at, 0, job.width, y);
        }
    }
}

// One instance per instruction set. Sums in flight: SSE2 has two vectors
// per block and channel, AVX2 one.
template <int N>
VANTRI_INLINE void blur_image(const BlurJob& job) {
    if (job.sweep) {
        sweep_image<N>(job);
    } else {
        blur_strips<N>(job);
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
    alignas(32) float padded[2 * max_half_width + 1 + 2 * weight_pad][8] = {};
    for (int j = 0; j < 2 * h + 1; ++j) {
        for (float& lane : padded[weight_pad + j]) lane = weights[j];
    }

    BlurJob job;
    job.in = image->pixels;
    job.out = image->pixels;
    job.width = width;
    job.height = height;
    job.h = h;
    job.w = padded + weight_pad;
    job.padded = padded;
    plan_schedule(&job);
    const size_t ring_floats = static_cast<size_t>(job.capacity) * job.stride;
    // Both start on a cache line (the ring's rows and planes are whole lines
    // long), so that no vector load or store of the passes straddles two.
    void* scratch = lib_malloc((ring_floats + 3 * extended_stride(job)) * sizeof(float) + 64);
    if (!scratch) {
        free(weights);
        set_err("blur: memory allocation failed for horizontal pass");
        return 0;
    }
    job.ring = cache_line_start(scratch);
    job.extended = job.ring + ring_floats + extended_lead(job);
    job.carry = nullptr;
    bool allocated = true;
    if (job.output == Output::in_place_with_carry) {
        job.carry = static_cast<unsigned char*>(lib_malloc(static_cast<size_t>(height) * h * 4));
        allocated = job.carry != nullptr;
    } else if (job.output == Output::new_picture) {
        job.out = alloc_pixels(width, height);
        allocated = job.out != nullptr;
    }
    if (!allocated) {
        free(scratch);
        free(weights);
        set_err("blur: memory allocation failed for vertical pass");
        return 0;
    }

    for_active_isa(blur_portable, blur_avx2)(job);

    free(job.carry);
    free(scratch);
    free(weights);
    if (job.out != image->pixels) {
        free(image->pixels);
        image->pixels = job.out;
    }
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(blur, FLOAT, radius);
