// Oil paint: every pixel takes the mean colour of the most common of 20
// brightness classes among the pixels of a disc around it.
//
// The arithmetic, all in integers: the disc holds every offset with
// dx * dx + dy * dy <= r * r, r = min(radius, 30), samples beyond an edge
// repeating the edge pixel. A sample's class is (20 * L) / 256 of its
// integer luma L (luma_int). The winning class is the one with the most
// samples, the darkest on a tie; the pixel's red, green and blue are the
// sums of those channels over the winner's samples, each divided by the
// winner's count, truncating. Alpha is copied from the centre pixel.
//
// Schedule: counts and sums are integers, so the result does not depend on
// the order the samples are added in. The rows of the disc are kept in a
// ring of cached rows holding each pixel's class and colour in byte planes,
// padded by r with the edge pixels so that clamping costs nothing. Along a
// row the disc slides rather than being rebuilt, and a "block" of pixels
// (16 on the portable path, 32 with AVX2, one per byte lane) slides at
// once: one read per disc row and side holds the samples entering (or
// leaving) that row for every step of the block, running totals of those
// steps give each pixel's counts, and the winner is picked in the lanes
// too. The winner's sums slide from pixel to pixel while it stays the same
// class, and are taken afresh over the disc when it changes. The block
// body is written once (paint_row_blocks) for both widths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

// ---- The arithmetic ------------------------------------------------------

constexpr int max_radius = 30;
constexpr int bin_count = 20;

// The class of an integer luma 0..255: 0..19.
inline int intensity_bin(int luma) { return (20 * luma) / 256; }

// The same for four lumas; they are non-negative, so the shift truncates like
// the division.
inline __m128i intensity_bin4(__m128i luma) {
    const __m128i times20 = _mm_add_epi32(_mm_slli_epi32(luma, 4), _mm_slli_epi32(luma, 2));
    return _mm_srli_epi32(times20, 8);
}

// The largest dx of disc row dy: the largest h with h * h + dy * dy <= r * r.
int disc_half(int r, int dy) {
    int half = 0;
    while ((half + 1) * (half + 1) + dy * dy <= r * r) ++half;
    return half;
}

// Red, green and blue sums packed into one 64-bit word, 20 bits apart, so
// one addition updates all three. A disc holds at most 2821 samples
// (r = 30), and 2821 * 255 < 2^20, so no field carries into the next.
constexpr int field_bits = 20;
constexpr uint64_t field_mask = (uint64_t{1} << field_bits) - 1;

// Signed channel changes packed like the sums: the packed sums are exact
// modulo 2^64, and every field of the result lies in 0..2^20 - 1.
inline uint64_t pack_change(int red, int green, int blue) {
    return static_cast<uint64_t>(static_cast<int64_t>(red)) +
           (static_cast<uint64_t>(static_cast<int64_t>(green)) << field_bits) +
           (static_cast<uint64_t>(static_cast<int64_t>(blue)) << (2 * field_bits));
}

// Integer division by a count n of at most 2821 (the largest disc) as a
// multiplication: with m = floor(2^32 / n) + 1, (s * m) >> 32 exceeds s / n
// by less than s / 2^32 < 2^-12, and a fraction of s / n below 1 is at most
// (n - 1) / n < 1 - 2^-12, so the floor is exactly s / n for every sum
// s < 2^20. A hardware division per channel costs more than the sums of a
// small disc.
constexpr int max_disc = 2821;

struct Reciprocals {
    uint64_t m[max_disc + 1];
};

void build_reciprocals(int n_max, Reciprocals* rec) {
    for (int n = 1; n <= n_max; ++n) rec->m[n] = (uint64_t{1} << 32) / static_cast<uint64_t>(n) + 1;
}

inline unsigned char divide(uint64_t s, uint64_t m) { return static_cast<unsigned char>((s * m) >> 32); }

// The output colour: the winning class's packed sums divided by its count,
// truncating.
inline void paint_pixel(uint64_t sums, int count, const Reciprocals& rec, const unsigned char* centre,
                        unsigned char* out) {
    const uint64_t m = rec.m[count];
    out[0] = divide(sums & field_mask, m);
    out[1] = divide((sums >> field_bits) & field_mask, m);
    out[2] = divide(sums >> (2 * field_bits), m);
    out[3] = centre[3];
}

// ---- The cached rows and the disc ----------------------------------------

// One cached row, padded by r on both sides: index i holds column
// clamp_index(i - r, width), as four byte planes (class, red, green, blue)
// `plane` bytes apart. Each plane has plane_lead zero bytes before it and
// plane_slack after it: the vector reads run up to 64 bytes from a pixel's
// disc, past the row's end, and the first step of a row reads index -1
// into a lane it then ignores.
constexpr int plane_lead = 32;
constexpr int plane_slack = 64;

void fill_row(const unsigned char* src, int width, int r, size_t plane, uint8_t* bin) {
    uint8_t* red = bin + plane;
    uint8_t* green = red + plane;
    uint8_t* blue = green + plane;
    const int padded = width + 2 * r;
    for (int i = 0; i < padded; ++i) {
        const int x = i - r;
        if (x >= 0 && x + 4 <= width) {
            // Four interior pixels at once.
            alignas(16) int32_t bins[4];
            const unsigned char* p = src + static_cast<size_t>(x) * 4;
            _mm_store_si128(reinterpret_cast<__m128i*>(bins),
                            intensity_bin4(luma_int4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
            for (int k = 0; k < 4; ++k) {
                bin[i + k] = static_cast<uint8_t>(bins[k]);
                red[i + k] = p[4 * k];
                green[i + k] = p[4 * k + 1];
                blue[i + k] = p[4 * k + 2];
            }
            i += 3;
            continue;
        }
        const unsigned char* p = src + static_cast<size_t>(clamp_index(x, width)) * 4;
        bin[i] = static_cast<uint8_t>(intensity_bin(luma_int(p[0], p[1], p[2])));
        red[i] = p[0];
        green[i] = p[1];
        blue[i] = p[2];
    }
    for (uint8_t* p = bin; p < bin + 4 * plane; p += plane) {
        memset(p - plane_lead, 0, plane_lead);
        memset(p + padded, 0, plane_slack);
    }
}

// The disc rows of one output row: rows[dy + r] is the class plane of the
// cached source row clamp_index(y + dy, height) (the colour planes follow
// it), half[dy + r] the largest dx of that disc row.
struct Disc {
    int r;
    size_t plane;
    int half[2 * max_radius + 1];
    const Reciprocals* reciprocals;
    const uint8_t* rows[2 * max_radius + 1];
};

// Where a disc row's samples enter and leave on the step to x: the sample at
// padded index x + r + half enters, the one at x - 1 + r - half leaves.
inline int entering(const Disc& disc, int k, int x) { return x + disc.r + disc.half[k]; }
inline int leaving(const Disc& disc, int k, int x) { return x - 1 + disc.r - disc.half[k]; }

// The counts of every class over the disc of the pixel at x, from scratch:
// each row starts so, and its steps are counted from there.
void count_disc(const Disc& disc, int x, int* count) {
    for (int b = 0; b < bin_count; ++b) count[b] = 0;
    for (int k = 0; k <= 2 * disc.r; ++k) {
        for (int i = x + disc.r - disc.half[k]; i <= x + disc.r + disc.half[k]; ++i) ++count[disc.rows[k][i]];
    }
}

// For every disc row, 0xFF on the bytes of the reads from index x that lie
// within the disc (disc row dy covers x + r - half .. x + r + half): 64
// bytes, four reads of 16 or two of 32 at r = 30 (61 bytes).
constexpr int mask_bytes = 64;

struct DiscMasks {
    alignas(32) uint8_t mask[2 * max_radius + 1][mask_bytes];
};

void build_masks(const Disc& disc, DiscMasks* masks) {
    for (int k = 0; k <= 2 * disc.r; ++k) {
        for (int j = 0; j < mask_bytes; ++j) {
            masks->mask[k][j] = j >= disc.r - disc.half[k] && j <= disc.r + disc.half[k] ? 0xFF : 0;
        }
    }
}

// ---- The schedule: blocks of W pixels, one per byte lane -----------------
//
// W is the vector width in bytes: 16 (SSE2) or 32 (AVX2). The 16-bit lanes
// hold a pair of neighbouring pixels: the even pixel of the pair in the low
// byte, the odd one in the high byte, so that widening bytes to 16 bits
// needs only shifts and masks. Per-pixel results are kept as [parity][pair].

template <int W>
struct Block {
    typedef uint8_t B __attribute__((vector_size(W)));   // a byte per pixel
    typedef int8_t S __attribute__((vector_size(W)));    // the same, signed
    typedef int16_t H __attribute__((vector_size(W)));   // a pixel pair per lane
    typedef uint16_t UH __attribute__((vector_size(W)));
    typedef uint32_t U32 __attribute__((vector_size(W)));
    typedef uint64_t U64 __attribute__((vector_size(W)));
    static constexpr int pairs = W / 2;
    using Pairs = std::make_index_sequence<pairs>;
    static VANTRI_INLINE B load(const uint8_t* p) {
        B v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    // Lane 3 of each 128-bit half in that half's lanes 4..7, zeros in the
    // others.
    template <size_t... I>
    static VANTRI_INLINE H lane3_up(const H& v, std::index_sequence<I...>) {
        return __builtin_shufflevector(v, H{}, (I % 8 >= 4 ? I / 8 * 8 + 3 : pairs + I)...);
    }
    // Lane 7 in every lane of the upper 128-bit half, zeros below.
    template <size_t... I>
    static VANTRI_INLINE H lane7_up(const H& v, std::index_sequence<I...>) {
        return __builtin_shufflevector(v, H{}, (I >= 8 ? 7 : pairs + I)...);
    }
    template <size_t... I>
    static VANTRI_INLINE H last_everywhere(const H& v, std::index_sequence<I...>) {
        return __builtin_shufflevector(v, v, (I * 0 + pairs - 1)...);
    }
    // The lower half of the lanes added onto the upper half.
    template <size_t... I>
    static VANTRI_INLINE U64 upper_half(const U64& v, std::index_sequence<I...>) {
        return __builtin_shufflevector(v, v, (I + W / 16)...);
    }
};

// Per pixel of a block: the winner's class and count, and the change of the
// winner's sums on the step to that pixel (see winner_changes).
template <int W>
struct BlockResults {
    alignas(32) int16_t bin[2][W / 2];
    alignas(32) int16_t count[2][W / 2];
    alignas(32) int16_t change[3][2][W / 2];
};

// step[b], byte lane j: how many samples of class b the disc gains on the
// step from x0 + j - 1 to x0 + j (at most 61 enter or leave at r = 30). The
// classes go in two groups of ten so the counters stay in registers.
template <int W>
VANTRI_INLINE void count_steps(const Disc& disc, int x0, typename Block<W>::S* step) {
    using K = Block<W>;
    using S = typename K::S;
    constexpr int group = bin_count / 2;
    for (int first = 0; first < bin_count; first += group) {
        S gain[group];
        for (int i = 0; i < group; ++i) gain[i] = S{};
        for (int k = 0; k <= 2 * disc.r; ++k) {
            const uint8_t* bin = disc.rows[k];
            const typename K::B in = K::load(bin + entering(disc, k, x0));
            const typename K::B out = K::load(bin + leaving(disc, k, x0));
#pragma GCC unroll 10
            for (int i = 0; i < group; ++i) {
                const uint8_t b = static_cast<uint8_t>(first + i);
                gain[i] = gain[i] - (in == b) + (out == b);
            }
        }
        for (int i = 0; i < group; ++i) step[first + i] = gain[i];
    }
}

// The counts of every pixel of the block from its steps, and the winner of
// each: the scan for a strictly greater count, from the darkest class, in
// the lanes. total[b] carries class b's count from block to block (the
// count of the pixel before the block, in every lane).
template <int W>
VANTRI_INLINE void block_winners(const typename Block<W>::S* step, typename Block<W>::H* total,
                                 BlockResults<W>* results) {
    using K = Block<W>;
    using H = typename K::H;
    using UH = typename K::UH;
    using U64 = typename K::U64;
    const typename K::Pairs pairs;
    H best[2] = {}, win[2] = {};
    for (int b = 0; b < bin_count; ++b) {
        const H steps = H(step[b]);
        const H odd = steps >> 8;
        const H even = H(UH(steps) << 8) >> 8;
        // Running totals of the pairs' steps: within 64-bit words by two
        // shifts, then the lower word's total carried into the upper one of
        // each 128-bit half, then the lower half's total into the upper half.
        H sum = even + odd;
        sum += H(U64(sum) << 16);
        sum += H(U64(sum) << 32);
        sum += K::lane3_up(sum, pairs);
        if constexpr (K::pairs > 8) sum += K::lane7_up(sum, pairs);
        const H counts[2] = {sum + total[b] - odd, sum + total[b]};
        total[b] = K::last_everywhere(counts[1], pairs);
        for (int p = 0; p < 2; ++p) {
            const auto greater = counts[p] > best[p];
            best[p] = greater ? counts[p] : best[p];
            win[p] = greater ? H{} + static_cast<int16_t>(b) : win[p];
        }
    }
    for (int p = 0; p < 2; ++p) {
        memcpy(results->bin[p], &win[p], sizeof win[p]);
        memcpy(results->count[p], &best[p], sizeof best[p]);
    }
}

// The change of the winner's sums on each step of a block, for the pixels
// whose winner is that of the pixel before: the colours of the entering
// samples of the pixel's winning class minus those of the leaving ones, in
// 16-bit lanes (at most 61 * 255 either way, so exact modulo 2^16).
template <int W>
VANTRI_INLINE void winner_changes(const Disc& disc, int x0, BlockResults<W>* results) {
    using K = Block<W>;
    using B = typename K::B;
    using H = typename K::H;
    using UH = typename K::UH;
    H win_pairs[2];
    memcpy(&win_pairs[0], results->bin[0], sizeof win_pairs[0]);
    memcpy(&win_pairs[1], results->bin[1], sizeof win_pairs[1]);
    // The winners as bytes in pixel order.
    const B win = B(UH(win_pairs[0]) | (UH(win_pairs[1]) << 8));
    const size_t plane = disc.plane;
    UH change[3][2] = {};
    for (int k = 0; k <= 2 * disc.r; ++k) {
        const uint8_t* in = disc.rows[k] + entering(disc, k, x0);
        const uint8_t* out = disc.rows[k] + leaving(disc, k, x0);
        const B in_win = B(K::load(in) == win);
        const B out_win = B(K::load(out) == win);
        for (int c = 0; c < 3; ++c) {
            const UH gained = UH(K::load(in + (c + 1) * plane) & in_win);
            const UH lost = UH(K::load(out + (c + 1) * plane) & out_win);
            change[c][0] += (gained & 0xFF) - (lost & 0xFF);
            change[c][1] += (gained >> 8) - (lost >> 8);
        }
    }
    for (int c = 0; c < 3; ++c) {
        for (int p = 0; p < 2; ++p) memcpy(results->change[c][p], &change[c][p], sizeof change[c][p]);
    }
}

// The packed sums of class win over the disc at x, taken afresh: each disc
// row's reads of W bytes from index x, masked to the disc and the class.
// The bytes are added in 16-bit lanes, two to a lane (plain vector
// operations, so that one body serves both widths: the instruction that
// sums bytes directly has a different intrinsic for each), and moved into
// 32-bit lanes before a 16-bit lane could reach 2^16.
template <int W>
VANTRI_INLINE uint64_t disc_sums(const Disc& disc, const DiscMasks& masks, int x, int win) {
    using K = Block<W>;
    using B = typename K::B;
    using UH = typename K::UH;
    using U32 = typename K::U32;
    using U64 = typename K::U64;
    const size_t plane = disc.plane;
    const int reads = 2 * disc.r / W + 1;
    const int rows_per_flush = 65535 / (2 * 255 * reads);
    U32 sums[3] = {};
    for (int k0 = 0; k0 <= 2 * disc.r; k0 += rows_per_flush) {
        const int k1 = k0 + rows_per_flush <= 2 * disc.r + 1 ? k0 + rows_per_flush : 2 * disc.r + 1;
        UH part[3] = {};
        for (int k = k0; k < k1; ++k) {
            for (int v = 0; v < reads; ++v) {
                const uint8_t* at = disc.rows[k] + x + W * v;
                const B in = B(K::load(at) == static_cast<uint8_t>(win)) & K::load(masks.mask[k] + W * v);
                for (int c = 0; c < 3; ++c) {
                    const UH selected = UH(K::load(at + (c + 1) * plane) & in);
                    part[c] += (selected & 0xFF) + (selected >> 8);
                }
            }
        }
        for (int c = 0; c < 3; ++c) sums[c] += (U32(part[c]) & 0xFFFF) + (U32(part[c]) >> 16);
    }
    U64 packed[3];
    for (int c = 0; c < 3; ++c) packed[c] = (U64(sums[c]) & 0xFFFFFFFFu) + (U64(sums[c]) >> 32);
    U64 all = packed[0] + (packed[1] << field_bits) + (packed[2] << (2 * field_bits));
    all += K::upper_half(all, std::make_index_sequence<W / 8>{});
    if constexpr (W > 16) all += __builtin_shufflevector(all, all, 1, 0, 3, 2);
    return all[0];
}

// One output row, block by block.
template <int W>
VANTRI_INLINE void paint_row_blocks(const Disc& disc, const DiscMasks& masks, int width, const unsigned char* src,
                                    unsigned char* dst) {
    using K = Block<W>;
    using H = typename K::H;
    using S = typename K::S;
    // The counts of the disc at x = 0 start the running totals; the first
    // block's first step is dropped.
    int start[bin_count];
    count_disc(disc, 0, start);
    H total[bin_count];
    for (int b = 0; b < bin_count; ++b) total[b] = H{} + static_cast<int16_t>(start[b]);
    S not_first = S{} - 1;
    not_first[0] = 0;
    int last_win = -1;  // no pixel before the first
    uint64_t sums = 0;
    for (int x0 = 0; x0 < width; x0 += W) {
        S step[bin_count];
        count_steps<W>(disc, x0, step);
        if (x0 == 0) {
            for (int b = 0; b < bin_count; ++b) step[b] &= not_first;
        }
        BlockResults<W> results;
        block_winners<W>(step, total, &results);
        winner_changes<W>(disc, x0, &results);
        const int n = width - x0 < W ? width - x0 : W;
        for (int j = 0; j < n; ++j) {
            const int p = j & 1;
            const int i = j >> 1;
            const int x = x0 + j;
            const int win = results.bin[p][i];
            if (win == last_win) {
                sums += pack_change(results.change[0][p][i], results.change[1][p][i], results.change[2][p][i]);
            } else {
                sums = disc_sums<W>(disc, masks, x, win);
                last_win = win;
            }
            const size_t at = static_cast<size_t>(x) * 4;
            paint_pixel(sums, results.count[p][i], *disc.reciprocals, src + at, dst + at);
        }
    }
}

__attribute__((flatten)) void paint_row_portable(const Disc& disc, const DiscMasks& masks, int width,
                                                 const unsigned char* src, unsigned char* dst) {
    paint_row_blocks<16>(disc, masks, width, src, dst);
}
VANTRI_TARGET_AVX2 __attribute__((flatten)) void paint_row_avx2(const Disc& disc, const DiscMasks& masks, int width,
                                                                const unsigned char* src, unsigned char* dst) {
    paint_row_blocks<32>(disc, masks, width, src, dst);
}

}  // namespace

int apply_oil_paint(Image* image, int radius) {
    if (radius < 1) {
        set_err("oil_paint: radius must be >= 1, got %d", radius);
        return 0;
    }
    const int r = radius < max_radius ? radius : max_radius;
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    if (!out) {
        set_err("oil_paint: memory allocation failed");
        return 0;
    }
    // A ring of 2r + 1 cached rows: source row j lives in slot j % slots and
    // is filled when it first enters the disc.
    const int slots = 2 * r + 1;
    const size_t padded = static_cast<size_t>(width) + 2 * static_cast<size_t>(r);
    const size_t plane = plane_lead + padded + plane_slack;
    auto* cache = static_cast<uint8_t*>(lib_malloc(4 * plane * static_cast<size_t>(slots)));
    if (!cache) {
        free(out);
        set_err("oil_paint: memory allocation failed");
        return 0;
    }
    uint8_t* ring[2 * max_radius + 1];
    for (int k = 0; k < slots; ++k) ring[k] = cache + 4 * plane * static_cast<size_t>(k) + plane_lead;

    Disc disc;
    disc.r = r;
    disc.plane = plane;
    int disc_size = 0;
    for (int dy = -r; dy <= r; ++dy) {
        disc.half[dy + r] = disc_half(r, dy);
        disc_size += 2 * disc.half[dy + r] + 1;
    }
    Reciprocals reciprocals;
    build_reciprocals(disc_size, &reciprocals);
    disc.reciprocals = &reciprocals;
    DiscMasks masks;
    build_masks(disc, &masks);
    const auto paint_row = for_active_isa(paint_row_portable, paint_row_avx2);
    const size_t stride = static_cast<size_t>(width) * 4;
    int filled = 0;  // source rows 0..filled-1 have been cached
    for (int y = 0; y < height; ++y) {
        const int last = y + r < height ? y + r : height - 1;
        for (; filled <= last; ++filled) {
            fill_row(image->pixels + stride * static_cast<size_t>(filled), width, r, plane, ring[filled % slots]);
        }
        for (int dy = -r; dy <= r; ++dy) disc.rows[dy + r] = ring[clamp_index(y + dy, height) % slots];
        const size_t at = stride * static_cast<size_t>(y);
        paint_row(disc, masks, width, image->pixels + at, out + at);
    }
    free(cache);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(oil_paint, INT, radius);
