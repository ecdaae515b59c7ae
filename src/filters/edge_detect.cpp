// Edge detect: a grey map of the Sobel gradient magnitude. Each sample's
// brightness L is its luma truncated to an integer, samples beyond an edge
// repeating the edge pixel. With L[dx,dy] the brightness dx columns right
// and dy rows down of a pixel,
//     GX = (L[+1,-1] - L[-1,-1]) + 2 (L[+1,0] - L[-1,0]) + (L[+1,+1] - L[-1,+1])
//     GY = (L[-1,+1] + 2 L[0,+1] + L[+1,+1]) - (L[-1,-1] + 2 L[0,-1] + L[+1,-1])
// in integers, and the pixel's grey is clamp_byte((int)sqrtf(GX^2 + GY^2)):
// |GX|, |GY| <= 1020, so the square sum is at most 1300500 and exact as a
// float. R, G and B all become that grey; alpha is kept.
//
// Schedule: every brightness is read by nine output pixels, so those of
// three rows are kept as 16-bit integers in a ring (from lib_malloc) and
// each row is converted once. A cached row carries one extra value at each
// end, the clamped edge sample, so the gradients need no clamping. Both the
// conversion and the gradients run in SIMD lanes, 2N pixels at a time (N = 8
// with AVX2, 4 otherwise): brightnesses and gradients as 16-bit words, two to
// a 32-bit lane; GX^2 + GY^2 as one multiply-add of each (GX, GY) pair; the
// roots as floats, one pixel to a lane. The tails go through the scalar forms
// of the same arithmetic.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

// GX and GY from the eight brightnesses around a pixel (its own has weight
// 0 in both), named by row (up, mid, down) and column (0 left, 1 centre,
// 2 right). Works on ints or on lanes of 16-bit integers.
template <class T>
VANTRI_INLINE void gradients(const T& up0, const T& up1, const T& up2, const T& mid0, const T& mid2,
                             const T& down0, const T& down1, const T& down2, T* gx, T* gy) {
    const T mid = mid2 - mid0;
    *gx = (up2 - up0) + (down2 - down0) + (mid + mid);
    *gy = ((down0 + down2) + (down1 + down1)) - ((up0 + up2) + (up1 + up1));
}

// One output pixel from the three cached rows (each readable at -1 and at
// width): the tails the lanes leave.
void edge_pixel(const int16_t* const lumas[3], int x, const unsigned char* in, unsigned char* out) {
    const int16_t* up = lumas[0] + x;
    const int16_t* mid = lumas[1] + x;
    const int16_t* down = lumas[2] + x;
    int gx, gy;
    gradients<int>(up[-1], up[0], up[1], mid[-1], mid[1], down[-1], down[0], down[1], &gx, &gy);
    const int m = static_cast<int>(sqrtf(static_cast<float>(gx * gx + gy * gy)));
    const size_t i = static_cast<size_t>(x) * 4;
    out[i] = out[i + 1] = out[i + 2] = static_cast<unsigned char>(clamp_byte(m));
    out[i + 3] = in[i + 3];
}

// The brightness of one pixel, for the tails of the conversion.
int16_t pixel_luma(const unsigned char* p) { return static_cast<int16_t>(luma_int(p[0], p[1], p[2])); }

// Fills the ends of a cached row with the clamped edge samples.
void pad_lumas(int16_t* lumas, int width) {
    lumas[-1] = lumas[clamp_index(-1, width)];
    lumas[width] = lumas[clamp_index(width, width)];
}

// The SSE2 and AVX2 instructions that narrow or interleave work within each
// 16-byte block of a vector (one block of 4 lanes with SSE2, two with AVX2).
// The loops below keep to that: they arrange their operands by block, so
// that the same shuffles and packs serve both widths and the pixels come out
// in order with only two moves between blocks per step of 2N pixels.
constexpr size_t block_lanes = 4;

// 2N 16-bit words in the bytes of N lanes (one vector), with their loads and
// stores, and the shuffles of the two loops. A shuffle takes its lane
// indices from an index sequence, so that one definition serves both widths.
template <int N>
struct Words {
    typedef int16_t S __attribute__((vector_size(4 * N)));
    static VANTRI_INLINE S load(const int16_t* p) {
        S v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static VANTRI_INLINE void store(int16_t* p, const S& v) { __builtin_memcpy(p, &v, sizeof v); }
    // Word k of the result: word j / 2 of the low (high = 0) or the high
    // (high = 1) half of a's block for even j, of b's for odd j, j = k
    // within its block. Makes (gx, gy) pairs.
    template <size_t high, size_t... k>
    static VANTRI_INLINE S interleaved(const S& a, const S& b, std::index_sequence<k...>) {
        constexpr size_t words = 2 * block_lanes;
        return __builtin_shufflevector(
            a, b, ((k % 2 ? 2 * N : 0) + k / words * words + high * block_lanes + k % words / 2)...);
    }
    // 4N bytes; and as words, the low half of each block of them with every
    // byte twice (word j of a block holds byte j of the block in both halves).
    typedef uint8_t B __attribute__((vector_size(4 * N)));
    template <size_t... k>
    static VANTRI_INLINE S doubled_bytes(const B& v, std::index_sequence<k...>) {
        constexpr size_t bytes = 4 * block_lanes;
        return (S)__builtin_shufflevector(v, v, (k / bytes * bytes + k % bytes / 2)...);
    }
};

// Lane k of the result: lane k within its block of the low (high = 0) or the
// high (high = 1) one of each two blocks of the 2N lanes of a, then b.
template <int N, size_t high, size_t... k>
VANTRI_INLINE typename Lanes<N>::U alternate_blocks(const typename Lanes<N>::U& a,
                                                    const typename Lanes<N>::U& b, std::index_sequence<k...>) {
    constexpr size_t pair = 2 * block_lanes;
    return __builtin_shufflevector(a, b, (k / block_lanes * pair + high * block_lanes + k % block_lanes)...);
}

// The lanes of a and b (each fitting 16 bits) as words, block by block:
// block i of the result holds block i of a, then block i of b. One signed
// saturating pack; the operator form, which has to truncate, takes six
// instructions on SSE2. One overload per width, as for any intrinsic; the
// AVX2 one is inlined once the lane body is inside an AVX2 function.
VANTRI_INLINE void pack_words(const Lanes<4>::I& a, const Lanes<4>::I& b, Words<4>::S* words) {
    *words = (Words<4>::S)_mm_packs_epi32((__m128i)a, (__m128i)b);
}
VANTRI_TARGET_AVX2 inline void pack_words(const Lanes<8>::I& a, const Lanes<8>::I& b, Words<8>::S* words) {
    *words = (Words<8>::S)_mm256_packs_epi32((__m256i)a, (__m256i)b);
}

// Each word clamped into 0..255 as a byte, block by block: each block of the
// result holds the bytes of the block's words twice. One unsigned saturating
// pack, which the operator form lacks.
VANTRI_INLINE void saturated_bytes(const Words<4>::S& words, Words<4>::B* bytes) {
    *bytes = (Words<4>::B)_mm_packus_epi16((__m128i)words, (__m128i)words);
}
VANTRI_TARGET_AVX2 inline void saturated_bytes(const Words<8>::S& words, Words<8>::B* bytes) {
    *bytes = (Words<8>::B)_mm256_packus_epi16((__m256i)words, (__m256i)words);
}

// Each lane's two words, both squared, added: exact in 32 bits. One
// multiply-add of 16-bit pairs; the operator form would have to
// sign-extend, convert and square each half, as many instructions again
// as the rest of the loop.
VANTRI_INLINE void pair_square_sums(const Words<4>::S& pairs, Lanes<4>::I* sums) {
    *sums = (Lanes<4>::I)_mm_madd_epi16((__m128i)pairs, (__m128i)pairs);
}
VANTRI_TARGET_AVX2 inline void pair_square_sums(const Words<8>::S& pairs, Lanes<8>::I* sums) {
    *sums = (Lanes<8>::I)_mm256_madd_epi16((__m256i)pairs, (__m256i)pairs);
}

// sqrtf in every lane (correctly rounded, as sqrtf is). One overload per
// width: the operator form has no square root. The AVX2 one is inlined
// once the lane body is inside an AVX2 function.
VANTRI_INLINE void sqrt_lanes(const Lanes<4>::F& x, Lanes<4>::F* root) { *root = _mm_sqrt_ps(x); }
VANTRI_TARGET_AVX2 inline void sqrt_lanes(const Lanes<8>::F& x, Lanes<8>::F* root) {
    *root = _mm256_sqrt_ps(x);
}

// The brightnesses of N pixels, one per 32-bit lane.
template <int N>
VANTRI_INLINE void brightness_lanes(const typename Lanes<N>::U& p, typename Lanes<N>::I* lumas) {
    using L = Lanes<N>;
    using I = typename L::I;
    using F = typename L::F;
    const F r = __builtin_convertvector(__builtin_convertvector(p & 0xFF, I), F);
    const F g = __builtin_convertvector(__builtin_convertvector((p >> 8) & 0xFF, I), F);
    const F b = __builtin_convertvector(__builtin_convertvector((p >> 16) & 0xFF, I), F);
    F luma;
    luma_lanes(r, g, b, &luma);
    *lumas = __builtin_convertvector(luma, I);
}

template <int N>
VANTRI_INLINE void luma_row(const unsigned char* in, int16_t* lumas, int width) {
    using L = Lanes<N>;
    int x = 0;
    for (; x + 2 * N <= width; x += 2 * N) {
        // The low and the high block of each pair of blocks, so that the
        // pack, block by block, puts the brightnesses in order.
        const typename L::U a = L::pixels(in + static_cast<size_t>(x) * 4);
        const typename L::U b = L::pixels(in + static_cast<size_t>(x + N) * 4);
        typename L::I low, high;
        brightness_lanes<N>(alternate_blocks<N, 0>(a, b, std::make_index_sequence<N>{}), &low);
        brightness_lanes<N>(alternate_blocks<N, 1>(a, b, std::make_index_sequence<N>{}), &high);
        typename Words<N>::S words;
        pack_words(low, high, &words);
        Words<N>::store(lumas + x, words);
    }
    for (; x < width; ++x) lumas[x] = pixel_luma(in + static_cast<size_t>(x) * 4);
    pad_lumas(lumas, width);
}

// The truncated roots of N square sums.
template <int N>
VANTRI_INLINE void magnitudes(const typename Lanes<N>::I& square, typename Lanes<N>::I* magnitude) {
    typename Lanes<N>::F root;
    sqrt_lanes(__builtin_convertvector(square, typename Lanes<N>::F), &root);
    *magnitude = __builtin_convertvector(root, typename Lanes<N>::I);
}

// 2N output pixels from column x.
template <int N>
VANTRI_INLINE void edge_lanes(const int16_t* up, const int16_t* mid, const int16_t* down,
                              const unsigned char* in, unsigned char* out) {
    using L = Lanes<N>;
    using U = typename L::U;
    using W = Words<N>;
    using S = typename W::S;
    S gx, gy;
    gradients(W::load(up - 1), W::load(up), W::load(up + 1), W::load(mid - 1), W::load(mid + 1),
              W::load(down - 1), W::load(down), W::load(down + 1), &gx, &gy);
    // (gx, gy) pairs of the low and of the high half of each block, their
    // square sums and magnitudes (at most 1140), packed back in order.
    typename L::I low, high;
    pair_square_sums(W::template interleaved<0>(gx, gy, std::make_index_sequence<2 * N>{}), &low);
    pair_square_sums(W::template interleaved<1>(gx, gy, std::make_index_sequence<2 * N>{}), &high);
    magnitudes<N>(low, &low);
    magnitudes<N>(high, &high);
    S magnitude;
    pack_words(low, high, &magnitude);
    // Clamped to bytes, each doubled into a word, and each word doubled
    // into a lane: the grey in R, G, B (and A) of each pixel, still block
    // by block.
    typename W::B bytes;
    saturated_bytes(magnitude, &bytes);
    const S grey = W::doubled_bytes(bytes, std::make_index_sequence<4 * N>{});
    const U low_grey = (U)W::template interleaved<0>(grey, grey, std::make_index_sequence<2 * N>{});
    const U high_grey = (U)W::template interleaved<1>(grey, grey, std::make_index_sequence<2 * N>{});
    const U first = alternate_blocks<N, 0>(low_grey, high_grey, std::make_index_sequence<N>{});
    const U second = alternate_blocks<N, 1>(low_grey, high_grey, std::make_index_sequence<N>{});
    L::pixels(out) = (first & 0x00FFFFFFu) | (L::pixels(in) & 0xFF000000u);
    L::pixels(out + 4 * N) = (second & 0x00FFFFFFu) | (L::pixels(in + 4 * N) & 0xFF000000u);
}

template <int N>
VANTRI_INLINE void edge_row(const int16_t* const lumas[3], const unsigned char* in, unsigned char* out,
                            int width) {
    const int16_t* const up = lumas[0];
    const int16_t* const mid = lumas[1];
    const int16_t* const down = lumas[2];
    int x = 0;
    for (; x + 2 * N <= width; x += 2 * N) {
        const size_t at = static_cast<size_t>(x) * 4;
        edge_lanes<N>(up + x, mid + x, down + x, in + at, out + at);
    }
    for (; x < width; ++x) edge_pixel(lumas, x, in, out);
}

void luma_row_portable(const unsigned char* in, int16_t* lumas, int width) { luma_row<4>(in, lumas, width); }
VANTRI_TARGET_AVX2 void luma_row_avx2(const unsigned char* in, int16_t* lumas, int width) {
    luma_row<8>(in, lumas, width);
}

void edge_row_portable(const int16_t* const lumas[3], const unsigned char* in, unsigned char* out, int width) {
    edge_row<4>(lumas, in, out, width);
}
VANTRI_TARGET_AVX2 void edge_row_avx2(const int16_t* const lumas[3], const unsigned char* in,
                                      unsigned char* out, int width) {
    edge_row<8>(lumas, in, out, width);
}

}  // namespace

int apply_edge_detect(Image* image) {
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    // Three cached rows, each with one clamped sample before and after.
    const size_t cached = static_cast<size_t>(width) + 2;
    auto* cache = out ? static_cast<int16_t*>(lib_malloc(3 * cached * sizeof(int16_t))) : nullptr;
    if (!out || !cache) {
        free(out);
        set_err("edge_detect: memory allocation failed");
        return 0;
    }
    const auto convert = for_active_isa(luma_row_portable, luma_row_avx2);
    const auto row_fn = for_active_isa(edge_row_portable, edge_row_avx2);
    const size_t stride = static_cast<size_t>(width) * 4;
    const unsigned char* in = image->pixels;
    // Source row n lives in slot n % 3: the rows y-1, y and y+1 never collide.
    auto slot = [&](int row) { return cache + static_cast<size_t>(row % 3) * cached + 1; };
    int ready = -1;
    for (int y = 0; y < height && width > 0; ++y) {
        for (const int next = clamp_index(y + 1, height); ready < next;) {
            ++ready;
            convert(in + static_cast<size_t>(ready) * stride, slot(ready), width);
        }
        const int16_t* const lumas[3] = {slot(clamp_index(y - 1, height)), slot(y),
                                         slot(clamp_index(y + 1, height))};
        row_fn(lumas, in + static_cast<size_t>(y) * stride, out + static_cast<size_t>(y) * stride, width);
    }
    free(cache);
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(edge_detect, NONE, );
