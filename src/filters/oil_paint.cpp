// Oil paint: every pixel takes the mean colour of the most common of 20
// brightness classes among the pixels of a disc around it (all offsets with
// dx * dx + dy * dy <= r * r, r = min(radius, 30)). A sample's class is
// (20 * L) / 256 of its integer luma L; the darkest class wins a tie, and
// the means are truncating integer divisions. Alpha is copied from the
// centre pixel.
//
// Schedule: counts and sums are integers, so the histogram of a pixel does
// not depend on the order its samples are added in. Along a row the disc is
// therefore slid rather than rebuilt: moving one pixel right adds the column
// that enters on the right of each disc row and removes the one that leaves
// on the left, 2 * (2r + 1) updates instead of about pi * r * r. The rows of
// the disc are kept in a ring of cached rows holding each pixel's class and
// colour, padded by r with the edge pixels so clamping costs nothing. With
// AVX2 the slide goes further and takes 32 steps at once, one pixel per
// vector lane (paint_row_blocks_avx2); the portable path slides one step at
// a time (paint_row).
#include <vantri.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filters.h"
#include "pixel.h"
#include "simd.h"

namespace vantri {
namespace {
int thunk_oil_paint(Image* image, const void* params);
}
}  // namespace vantri

extern "C" VANTRI_API int vantri_oil_paint(const char* input_path, const char* output_path,
                                           int radius) {
    using namespace vantri;
    const int params = radius;
    return process_image(input_path, output_path, "oil_paint", thunk_oil_paint, &params);
}

namespace vantri {
namespace {
int thunk_oil_paint(Image* image, const void* params) {
    return apply_oil_paint(image, *static_cast<const int*>(params));
}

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

// Red, green and blue sums packed into one 64-bit word, 20 bits apart, so
// one addition updates all three. A disc holds at most 2821 samples
// (r = 30), and 2821 * 255 < 2^20, so no field carries into the next.
constexpr int field_bits = 20;
constexpr uint64_t field_mask = (uint64_t{1} << field_bits) - 1;

inline uint64_t pack_rgb(const unsigned char* p) {
    return uint64_t{p[0]} | (uint64_t{p[1]} << field_bits) | (uint64_t{p[2]} << (2 * field_bits));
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

// One cached row, padded by r on both sides: index i holds column
// clamp_index(i - r, width). It is read as four byte planes (class, red,
// green, blue), and without AVX2 large discs read the classes and the packed
// colours. Each plane has plane_lead zero bytes before it and plane_slack
// after it: the vector reads run up to 64 bytes from a pixel's disc, past
// the row's end, and the first step of a row reads index -1 into a lane it
// then ignores.
constexpr int plane_lead = 32;
constexpr int plane_slack = 64;

struct CachedRow {
    uint8_t* bin;  // red, green and blue follow at one, two, three planes
    uint64_t* rgb;
};

void fill_row(const unsigned char* src, int width, int r, size_t plane, const CachedRow& row) {
    uint8_t* bin = row.bin;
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
                            intensity_bin4(luma_int4(_mm_loadu_si128(
                                reinterpret_cast<const __m128i*>(p)))));
            for (int k = 0; k < 4; ++k) {
                bin[i + k] = static_cast<uint8_t>(bins[k]);
                red[i + k] = p[4 * k];
                green[i + k] = p[4 * k + 1];
                blue[i + k] = p[4 * k + 2];
                row.rgb[i + k] = pack_rgb(p + 4 * k);
            }
            i += 3;
            continue;
        }
        const unsigned char* p = src + static_cast<size_t>(clamp_index(x, width)) * 4;
        bin[i] = static_cast<uint8_t>(intensity_bin(luma_int(p[0], p[1], p[2])));
        red[i] = p[0];
        green[i] = p[1];
        blue[i] = p[2];
        row.rgb[i] = pack_rgb(p);
    }
    for (uint8_t* p = bin; p < bin + 4 * plane; p += plane) {
        memset(p - plane_lead, 0, plane_lead);
        memset(p + padded, 0, plane_slack);
    }
}

// Without AVX2: up to this radius a disc row (2r + 1 samples) fits one
// 16-byte piece, and the winner's sums are taken afresh over the disc; above
// it that costs more than keeping the sums of every class while sliding.
constexpr int max_direct_radius = 7;

// A small disc as 16-byte pieces, one per row. For the pixel at x, disc row
// dy covers padded indices x + r - half .. x + r + half of its cached row,
// so the piece read at x with a fixed mask (0xFF on the disc's bytes)
// selects that row's samples whatever x is.
constexpr int max_pieces = 2 * max_direct_radius + 1;

struct Pieces {
    int count;
    int row[max_pieces];  // disc row dy + r
    alignas(16) uint8_t mask[max_pieces][16];
};

void build_pieces(int r, const int* half, Pieces* pieces) {
    int n = 0;
    for (int k = 0; k <= 2 * r; ++k, ++n) {
        for (int j = 0; j < 16; ++j) pieces->mask[n][j] = j >= r - half[k] && j <= r + half[k] ? 0xFF : 0;
        pieces->row[n] = k;
    }
    pieces->count = n;
}

// The disc rows of one output row: rows[dy + r] is the cached source row
// clamp_index(y + dy, height); half[dy + r] the largest dx with
// dx * dx + dy * dy <= r * r; at[p] where piece p is read for x = 0
// (small discs only).
struct Disc {
    int r;
    size_t plane;
    int half[2 * max_radius + 1];
    const Reciprocals* reciprocals;
    const Pieces* pieces;
    CachedRow rows[2 * max_radius + 1];
    const uint8_t* at[max_pieces];
};

// The colour sums of all the bins while sliding a large disc, spread over
// several copies: a smooth region sends every sample to the same bin, and one
// sum per bin would make all the additions and subtractions of a pixel one
// long chain through memory. Each disc row adds into its own copy and
// subtracts from another; the sums are modulo 2^64, so the copies together
// hold the exact sums.
constexpr int sum_copies = 16;

struct Sums {
    uint64_t copy[sum_copies][bin_count];

    void clear() { memset(copy, 0, sizeof copy); }
    void add(int k, int bin, uint64_t rgb) { copy[k & 7][bin] += rgb; }
    void remove(int k, int bin, uint64_t rgb) { copy[8 + (k & 7)][bin] -= rgb; }
    uint64_t total(int bin) const {
        uint64_t s = 0;
        for (int c = 0; c < sum_copies; ++c) s += copy[c][bin];
        return s;
    }
};

// The counts of the bins in memory, for any x86-64.
struct CountsPortable {
    alignas(16) int32_t count[24];  // bins 20..23 stay 0 for the vector scan

    void clear() { memset(count, 0, sizeof count); }
    void add(int bin) { ++count[bin]; }
    void remove(int bin) { --count[bin]; }
    void flush() {}

    // The winning bin: the first one, scanning from 0, whose count is the
    // largest. That is what scanning for a strictly greater count finds.
    int winner(int* winning_count) const {
        __m128i total[6];
        for (int v = 0; v < 6; ++v) {
            total[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(count + 4 * v));
        }
        auto max4 = [](__m128i a, __m128i b) {
            const __m128i gt = _mm_cmpgt_epi32(a, b);
            return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
        };
        __m128i m = max4(max4(max4(total[0], total[1]), max4(total[2], total[3])),
                         max4(total[4], total[5]));
        m = max4(m, _mm_shuffle_epi32(m, 0x4E));
        m = max4(m, _mm_shuffle_epi32(m, 0xB1));
        unsigned mask = 0;
        for (int v = 0; v < 6; ++v) {
            mask |= static_cast<unsigned>(
                        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(total[v], m))))
                    << (4 * v);
        }
        const int win = __builtin_ctz(mask);
        *winning_count = count[win];
        return win;
    }

    static __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    // sum plus the colour bytes where in is set, added up in 64-bit lanes.
    static __m128i add_selected(__m128i sum, __m128i in, __m128i colour) {
        return _mm_add_epi64(sum, _mm_sad_epu8(_mm_and_si128(in, colour), _mm_setzero_si128()));
    }

    // The red, green and blue sums of the samples of class win, packed:
    // each piece's class bytes equal to win, within the disc, select its
    // colour bytes, and _mm_sad_epu8 adds them up in 64-bit lanes.
    static uint64_t sums(const Disc& disc, int x, int win) {
        const __m128i w = _mm_set1_epi8(static_cast<char>(win));
        const size_t plane = disc.plane;
        __m128i red = _mm_setzero_si128(), green = red, blue = red;
        for (int p = 0; p < disc.pieces->count; ++p) {
            const uint8_t* at = disc.at[p] + x;
            const __m128i in = _mm_and_si128(
                _mm_cmpeq_epi8(load(at), w),
                _mm_load_si128(reinterpret_cast<const __m128i*>(disc.pieces->mask[p])));
            red = add_selected(red, in, load(at + plane));
            green = add_selected(green, in, load(at + 2 * plane));
            blue = add_selected(blue, in, load(at + 3 * plane));
        }
        const __m128i packed = _mm_add_epi64(
            _mm_add_epi64(red, _mm_slli_epi64(green, field_bits)), _mm_slli_epi64(blue, 2 * field_bits));
        return static_cast<uint64_t>(
            _mm_cvtsi128_si64(_mm_add_epi64(packed, _mm_unpackhi_epi64(packed, packed))));
    }
};

// sum plus the colour bytes where in is set, added up in 64-bit lanes.
VANTRI_TARGET_AVX2 inline __m256i add_selected_avx2(__m256i sum, __m256i in, __m256i colour) {
    return _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_and_si256(in, colour), _mm256_setzero_si256()));
}

// Sums in 64-bit lanes, packed into one word.
VANTRI_TARGET_AVX2 inline uint64_t pack_sums_avx2(__m256i red, __m256i green, __m256i blue) {
    const __m256i packed = _mm256_add_epi64(_mm256_add_epi64(red, _mm256_slli_epi64(green, field_bits)),
                                            _mm256_slli_epi64(blue, 2 * field_bits));
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(half, _mm_unpackhi_epi64(half, half))));
}

// Where a disc row's samples enter and leave on the step to x: the sample at
// padded index x + r + half enters, the one at x - 1 + r - half leaves.
inline int entering(const Disc& disc, int k, int x) { return x + disc.r + disc.half[k]; }
inline int leaving(const Disc& disc, int k, int x) { return x - 1 + disc.r - disc.half[k]; }

// The output colour: the winning bin's sums divided by its count, truncating.
inline void paint_pixel(uint64_t sums, int count, const Reciprocals& rec,
                        const unsigned char* centre, unsigned char* out) {
    const uint64_t m = rec.m[count];
    out[0] = divide(sums & field_mask, m);
    out[1] = divide((sums >> field_bits) & field_mask, m);
    out[2] = divide(sums >> (2 * field_bits), m);
    out[3] = centre[3];
}

// One output row. The counts of all bins are needed to find the winner, so
// they are slid along the row: moving one pixel right adds the sample that
// enters on the right of each disc row and removes the one that leaves on
// the left. The colour sums are needed for the winner alone: a small disc
// takes them afresh over the disc for that one class, a large one slides the
// sums of every class along with the counts.
template <bool direct>
void paint_row(const Disc& disc, int width, const unsigned char* src, unsigned char* dst) {
    const int r = disc.r;
    CountsPortable counts;
    Sums sums;
    counts.clear();
    if (!direct) sums.clear();
    for (int k = 0; k <= 2 * r; ++k) {
        const CachedRow& row = disc.rows[k];
        const int half = disc.half[k];
        for (int i = r - half; i <= r + half; ++i) {
            counts.add(row.bin[i]);
            if (!direct) sums.add(k, row.bin[i], row.rgb[i]);
        }
        counts.flush();
    }
    for (int x = 0;;) {
        int count;
        const int win = counts.winner(&count);
        const uint64_t rgb = direct ? CountsPortable::sums(disc, x, win) : sums.total(win);
        const size_t at = static_cast<size_t>(x) * 4;
        paint_pixel(rgb, count, *disc.reciprocals, src + at, dst + at);
        if (++x == width) break;
        for (int k = 0; k <= 2 * r; ++k) {
            const CachedRow& row = disc.rows[k];
            const int in = entering(disc, k, x);
            const int out = leaving(disc, k, x);
            counts.add(row.bin[in]);
            counts.remove(row.bin[out]);
            if (!direct) {
                sums.add(k, row.bin[in], row.rgb[in]);
                sums.remove(k, row.bin[out], row.rgb[out]);
            }
        }
        counts.flush();
    }
}

// With AVX2 a row is taken 32 pixels at a time with the pixels in the
// vector lanes: lane j of a 32-byte read at x0 + j0 of a cached row is the
// sample at x0 + j + j0 - r, so one read per disc row and side holds the
// samples entering (or leaving) that row for 32 steps at once, and comparing
// it with a class counts that class's arrivals for all 32 steps. Running
// totals of those steps give each pixel's counts, the winner is picked in
// the lanes too, and the winner's sums slide from pixel to pixel while it
// stays the same class, taken afresh over the disc when it changes.
constexpr int block = 32;

// Up to this radius a disc row fits one 32-byte read from index x, above it
// two (61 bytes at r = 30).
constexpr int max_one_read_radius = 15;

// For every disc row, 0xFF on the bytes of the reads from index x that lie
// within the disc: disc row dy covers x + r - half .. x + r + half.
struct WideMasks {
    alignas(32) uint8_t mask[2 * max_radius + 1][2 * block];
};

void build_wide_masks(int r, const int* half, WideMasks* masks) {
    for (int k = 0; k <= 2 * r; ++k) {
        for (int j = 0; j < 2 * block; ++j) {
            masks->mask[k][j] = j >= r - half[k] && j <= r + half[k] ? 0xFF : 0;
        }
    }
}

VANTRI_TARGET_AVX2 inline __m256i load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// step[b], byte lane j: how many samples of class b the disc gains on the
// step from x0 + j - 1 to x0 + j (at most 61 enter or leave at r = 30). The
// classes go in two groups of ten so the counters stay in registers.
VANTRI_TARGET_AVX2 inline void count_steps(const Disc& disc, int x0, __m256i* step) {
    constexpr int group = bin_count / 2;
    for (int first = 0; first < bin_count; first += group) {
        __m256i gain[group];
        for (int i = 0; i < group; ++i) gain[i] = _mm256_setzero_si256();
        for (int k = 0; k <= 2 * disc.r; ++k) {
            const uint8_t* bin = disc.rows[k].bin;
            const __m256i in = load32(bin + entering(disc, k, x0));
            const __m256i out = load32(bin + leaving(disc, k, x0));
#pragma GCC unroll 10
            for (int i = 0; i < group; ++i) {
                const __m256i b = _mm256_set1_epi8(static_cast<char>(first + i));
                gain[i] = _mm256_add_epi8(_mm256_sub_epi8(gain[i], _mm256_cmpeq_epi8(in, b)),
                                          _mm256_cmpeq_epi8(out, b));
            }
        }
        for (int i = 0; i < group; ++i) step[first + i] = gain[i];
    }
}

// The counts of 16 pixels from their 16 steps (16-bit lanes) and the count
// before the first: running totals, in-lane by doubling shifts, then the low
// half's total carried into the high half. total becomes the last pixel's
// count in every lane.
VANTRI_TARGET_AVX2 inline __m256i running_counts(__m256i step, __m256i* total) {
    step = _mm256_add_epi16(step, _mm256_slli_si256(step, 2));
    step = _mm256_add_epi16(step, _mm256_slli_si256(step, 4));
    step = _mm256_add_epi16(step, _mm256_slli_si256(step, 8));
    // [0, low half] with its lane 7 spread over each half.
    const __m256i low_total = _mm256_shuffle_epi8(_mm256_permute2x128_si256(step, step, 0x08),
                                                  _mm256_set1_epi16(0x0F0E));
    const __m256i counts = _mm256_add_epi16(_mm256_add_epi16(step, low_total), *total);
    *total = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(counts, 0xFF), _mm256_set1_epi16(0x0706));
    return counts;
}

// The winners of one block: class and count per pixel.
struct BlockWinners {
    alignas(32) int16_t bin[block];
    alignas(32) int16_t count[block];
};

// Counts of 32 pixels and the winner of each: the scan for a strictly
// greater count, in 16 lanes at once. total[b] carries class b's count from
// block to block.
VANTRI_TARGET_AVX2 inline void block_winners(const __m256i* step, __m256i* total,
                                             BlockWinners* winners) {
    for (int h = 0; h < 2; ++h) {
        __m256i best = _mm256_setzero_si256(), win = best;
        for (int b = 0; b < bin_count; ++b) {
            const __m128i bytes = h ? _mm256_extracti128_si256(step[b], 1) : _mm256_castsi256_si128(step[b]);
            const __m256i counts = running_counts(_mm256_cvtepi8_epi16(bytes), &total[b]);
            const __m256i greater = _mm256_cmpgt_epi16(counts, best);
            best = _mm256_max_epi16(best, counts);
            win = _mm256_blendv_epi8(win, _mm256_set1_epi16(static_cast<short>(b)), greater);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(winners->bin + 16 * h), win);
        _mm256_store_si256(reinterpret_cast<__m256i*>(winners->count + 16 * h), best);
    }
}

// The change of the winner's sums on each step of a block, for the pixels
// whose winner is that of the pixel before: the colours of the entering
// samples of the pixel's winning class minus those of the leaving ones, in
// 16-bit lanes (at most 61 * 255 either way). change[c][j] is channel c on
// the step to x0 + j.
struct BlockChanges {
    alignas(32) int16_t change[3][block];
};

VANTRI_TARGET_AVX2 inline void winner_changes(const Disc& disc, int x0, const BlockWinners& winners,
                                              BlockChanges* changes) {
    // The winners as bytes in pixel order (the pack interleaves the halves).
    const __m256i win = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(winners.bin)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(winners.bin + 16))),
        0xD8);
    const __m256i zero = _mm256_setzero_si256();
    const size_t plane = disc.plane;
    // low[c] holds the pixels 0..7 and 16..23 of the block, high[c] the others.
    __m256i low[3] = {zero, zero, zero}, high[3] = {zero, zero, zero};
    for (int k = 0; k <= 2 * disc.r; ++k) {
        const uint8_t* in = disc.rows[k].bin + entering(disc, k, x0);
        const uint8_t* out = disc.rows[k].bin + leaving(disc, k, x0);
        const __m256i in_win = _mm256_cmpeq_epi8(load32(in), win);
        const __m256i out_win = _mm256_cmpeq_epi8(load32(out), win);
        for (int c = 0; c < 3; ++c) {
            const __m256i gained = _mm256_and_si256(load32(in + (c + 1) * plane), in_win);
            const __m256i lost = _mm256_and_si256(load32(out + (c + 1) * plane), out_win);
            low[c] = _mm256_sub_epi16(_mm256_add_epi16(low[c], _mm256_unpacklo_epi8(gained, zero)),
                                      _mm256_unpacklo_epi8(lost, zero));
            high[c] = _mm256_sub_epi16(_mm256_add_epi16(high[c], _mm256_unpackhi_epi8(gained, zero)),
                                       _mm256_unpackhi_epi8(lost, zero));
        }
    }
    for (int c = 0; c < 3; ++c) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(changes->change[c]),
                           _mm256_permute2x128_si256(low[c], high[c], 0x20));
        _mm256_store_si256(reinterpret_cast<__m256i*>(changes->change[c] + 16),
                           _mm256_permute2x128_si256(low[c], high[c], 0x31));
    }
}

// The packed sums of class win over the disc at x, taken afresh: each disc
// row's one or two reads from index x, masked to the disc and the class.
VANTRI_TARGET_AVX2 inline uint64_t disc_sums(const Disc& disc, const WideMasks& masks, int x, int win) {
    const __m256i w = _mm256_set1_epi8(static_cast<char>(win));
    const size_t plane = disc.plane;
    const int reads = disc.r <= max_one_read_radius ? 1 : 2;
    __m256i red = _mm256_setzero_si256(), green = red, blue = red;
    for (int k = 0; k <= 2 * disc.r; ++k) {
        for (int v = 0; v < reads; ++v) {
            const uint8_t* at = disc.rows[k].bin + x + block * v;
            const __m256i in = _mm256_and_si256(
                _mm256_cmpeq_epi8(load32(at), w),
                _mm256_load_si256(reinterpret_cast<const __m256i*>(masks.mask[k] + block * v)));
            red = add_selected_avx2(red, in, load32(at + plane));
            green = add_selected_avx2(green, in, load32(at + 2 * plane));
            blue = add_selected_avx2(blue, in, load32(at + 3 * plane));
        }
    }
    return pack_sums_avx2(red, green, blue);
}

// Signed channel changes packed like the sums: the packed sums are exact
// modulo 2^64, and every field of the result lies in 0..2^20 - 1.
inline uint64_t pack_change(int red, int green, int blue) {
    return static_cast<uint64_t>(static_cast<int64_t>(red)) +
           (static_cast<uint64_t>(static_cast<int64_t>(green)) << field_bits) +
           (static_cast<uint64_t>(static_cast<int64_t>(blue)) << (2 * field_bits));
}

VANTRI_TARGET_AVX2 __attribute__((flatten)) void paint_row_blocks_avx2(
    const Disc& disc, const WideMasks& masks, int width, const unsigned char* src,
    unsigned char* dst) {
    // The counts of the disc at x = 0 start the running totals; the first
    // block's first step is dropped.
    int16_t start[bin_count] = {};
    for (int k = 0; k <= 2 * disc.r; ++k) {
        const uint8_t* bin = disc.rows[k].bin;
        for (int i = disc.r - disc.half[k]; i <= disc.r + disc.half[k]; ++i) ++start[bin[i]];
    }
    __m256i total[bin_count];
    for (int b = 0; b < bin_count; ++b) total[b] = _mm256_set1_epi16(start[b]);
    int last_win = -1;  // no pixel before the first
    uint64_t sums = 0;
    for (int x0 = 0; x0 < width; x0 += block) {
        __m256i step[bin_count];
        count_steps(disc, x0, step);
        if (x0 == 0) {
            const __m256i not_first = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                       -1, -1, -1, -1, -1, -1, -1, -1, -1);
            for (int b = 0; b < bin_count; ++b) step[b] = _mm256_and_si256(step[b], not_first);
        }
        BlockWinners winners;
        block_winners(step, total, &winners);
        BlockChanges changes;
        winner_changes(disc, x0, winners, &changes);
        const int n = width - x0 < block ? width - x0 : block;
        for (int j = 0; j < n; ++j) {
            const int x = x0 + j;
            const int win = winners.bin[j];
            if (win == last_win) {
                sums += pack_change(changes.change[0][j], changes.change[1][j], changes.change[2][j]);
            } else {
                sums = disc_sums(disc, masks, x, win);
                last_win = win;
            }
            const size_t at = static_cast<size_t>(x) * 4;
            paint_pixel(sums, winners.count[j], *disc.reciprocals, src + at, dst + at);
        }
    }
}

void paint_row_portable(const Disc& disc, int width, const unsigned char* src,
                        unsigned char* dst) {
    if (disc.r <= max_direct_radius) {
        paint_row<true>(disc, width, src, dst);
    } else {
        paint_row<false>(disc, width, src, dst);
    }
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
    // The packed colours first, so each stays 8-byte aligned, then the planes.
    const size_t slot_bytes = padded * sizeof(uint64_t) + 4 * plane;
    auto* cache = static_cast<uint8_t*>(lib_malloc(slot_bytes * static_cast<size_t>(slots)));
    if (!cache) {
        free(out);
        set_err("oil_paint: memory allocation failed");
        return 0;
    }
    CachedRow ring[2 * max_radius + 1];
    uint8_t* planes = cache + padded * sizeof(uint64_t) * static_cast<size_t>(slots);
    for (int k = 0; k < slots; ++k) {
        ring[k] = {planes + 4 * plane * static_cast<size_t>(k) + plane_lead,
                   reinterpret_cast<uint64_t*>(cache) + padded * static_cast<size_t>(k)};
    }

    Disc disc;
    disc.r = r;
    disc.plane = plane;
    int disc_size = 0;
    for (int dy = -r; dy <= r; ++dy) {
        int half = 0;
        while ((half + 1) * (half + 1) + dy * dy <= r * r) ++half;
        disc.half[dy + r] = half;
        disc_size += 2 * half + 1;
    }
    Reciprocals reciprocals;
    build_reciprocals(disc_size, &reciprocals);
    disc.reciprocals = &reciprocals;
    Pieces pieces;
    if (r <= max_direct_radius) build_pieces(r, disc.half, &pieces);
    disc.pieces = &pieces;
    const bool avx2 = active_isa() == Isa::avx2;
    WideMasks masks;
    if (avx2) build_wide_masks(r, disc.half, &masks);
    const size_t stride = static_cast<size_t>(width) * 4;
    int filled = 0;  // source rows 0..filled-1 have been cached
    for (int y = 0; y < height; ++y) {
        const int last = y + r < height ? y + r : height - 1;
        for (; filled <= last; ++filled) {
            fill_row(image->pixels + stride * static_cast<size_t>(filled), width, r, plane,
                     ring[filled % slots]);
        }
        for (int dy = -r; dy <= r; ++dy) disc.rows[dy + r] = ring[clamp_index(y + dy, height) % slots];
        if (r <= max_direct_radius) {
            for (int p = 0; p < pieces.count; ++p) disc.at[p] = disc.rows[pieces.row[p]].bin;
        }
        const unsigned char* src = image->pixels + stride * static_cast<size_t>(y);
        unsigned char* dst = out + stride * static_cast<size_t>(y);
        if (avx2) {
            paint_row_blocks_avx2(disc, masks, width, src, dst);
        } else {
            paint_row_portable(disc, width, src, dst);
        }
    }
    free(cache);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri
