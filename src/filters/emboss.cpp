// Emboss: a grey relief around mid-grey 128. Each pixel's R, G and B are
// summed over its 3x3 neighbourhood with the integer weights of emboss_k,
// samples beyond an edge repeating the edge pixel. The three signed sums
// sr, sg, sb are weighted like a luma, in single precision and in luma's
// order, and 128.5f is added in one more addition:
//     grey = clamp_byte((int)(((0.299f sr + 0.587f sg) + 0.114f sb) + 128.5f))
// R, G and B all become that grey; alpha is kept. Writes a new buffer and
// needs no other memory.
//
// Schedule: the rows above and below are clamped by choosing the row
// pointers, so only the first and the last column need clamped sampling;
// they and the tail of each row go through emboss_pixel. Everything between
// runs in SIMD lanes, one pixel per lane (8 with AVX2, 4 otherwise).
#include <cstddef>
#include <cstdint>

#include "entry.h"
#include "filters.h"
#include "pixel.h"
#include "simd/simd.h"

namespace vantri {
namespace {

// Row r meets the row above for r = 0, column c the column to the left for
// c = 0; applied without mirroring.
const int emboss_k[3][3] = {
    {-2, -1, 0},
    {-1, 0, 1},
    {0, 1, 2},
};

// The grey before its truncation, from the signed channel sums. Works on a
// float or on lanes of floats. |level - 128.5| <= 1020, so its truncation
// fits 16 bits.
template <class F>
VANTRI_INLINE void emboss_level(const F& sr, const F& sg, const F& sb, F* level) {
    F weighted;
    luma_lanes(sr, sg, sb, &weighted);
    *level = weighted + 128.5f;
}

// One output pixel, sampling through clamp_index: the first and last
// columns and the tails the lanes leave.
void emboss_pixel(const unsigned char* const rows[3], int x, int width, unsigned char* out) {
    int sums[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int w = emboss_k[r][c];
            const unsigned char* p = rows[r] + static_cast<size_t>(clamp_index(x - 1 + c, width)) * 4;
            for (int ch = 0; ch < 3; ++ch) sums[ch] += w * p[ch];
        }
    }
    float level;
    emboss_level(static_cast<float>(sums[0]), static_cast<float>(sums[1]), static_cast<float>(sums[2]),
                 &level);
    unsigned char* o = out + static_cast<size_t>(x) * 4;
    o[0] = o[1] = o[2] = static_cast<unsigned char>(clamp_byte(static_cast<int>(level)));
    o[3] = rows[1][static_cast<size_t>(x) * 4 + 3];
}

// The grey of emboss_pixel from its level in every lane: clamp_byte((int)x),
// for lanes whose truncation fits 16 bits. The clamp works on the 16-bit
// halves of each lane, which both instruction sets do in one instruction
// each: the low half is the value, the high half its sign (0 or -1), which
// clamps to 0.
template <class F, class U>
VANTRI_INLINE void grey_lanes(const F& x, U* out) {
    using I = decltype(x < x);
    typedef int16_t H __attribute__((vector_size(sizeof(F))));
    H halves = (H)__builtin_convertvector(x, I);
    // Written as clamp_byte is: GCC makes a 16-bit max and min of this form
    // but not of every equivalent one.
    halves = halves < 0 ? 0 : halves;
    halves = halves > 255 ? 255 : halves;
    *out = (U)halves;
}

// The weighted sums of N pixels are formed two channels to a 32-bit lane,
// in 16-bit halves: red with blue, and green with alpha (unused). Each half
// is worked modulo 2^16; the true sums lie within +-1020, so a half read
// back as a signed 16-bit number is the sum of emboss_pixel. The samples
// with a weight, by position: above left (-2), above (-1), left (-1), right
// (+1), below (+1), below right (+2).
template <int N>
struct Halves {
    typedef uint16_t H __attribute__((vector_size(4 * N)));
};

template <int N>
using HalvesOf = typename Halves<N>::H;

template <int N>
VANTRI_INLINE void emboss_sums(const HalvesOf<N>& above_left, const HalvesOf<N>& above,
                               const HalvesOf<N>& left, const HalvesOf<N>& right, const HalvesOf<N>& below,
                               const HalvesOf<N>& below_right, HalvesOf<N>* sums) {
    const HalvesOf<N> twice = below_right - above_left;
    *sums = (right + below) - (above + left) + (twice + twice);
}

// N pixels of a row from `row` on (up and down: the same columns in the
// rows above and below), all with both horizontal neighbours in the row.
template <int N>
VANTRI_INLINE void emboss_lanes(const unsigned char* up, const unsigned char* row,
                                const unsigned char* down, unsigned char* out) {
    using L = Lanes<N>;
    using U = typename L::U;
    using I = typename L::I;
    using F = typename L::F;
    using H = HalvesOf<N>;
    const U above_left = L::pixels(up - 4), above = L::pixels(up);
    const U left = L::pixels(row - 4), right = L::pixels(row + 4);
    const U below = L::pixels(down), below_right = L::pixels(down + 4);
    const uint32_t even = 0x00FF00FFu;
    H red_blue, green;
    emboss_sums<N>((H)(above_left & even), (H)(above & even), (H)(left & even), (H)(right & even),
                   (H)(below & even), (H)(below_right & even), &red_blue);
    emboss_sums<N>((H)above_left >> 8, (H)above >> 8, (H)left >> 8, (H)right >> 8, (H)below >> 8,
                   (H)below_right >> 8, &green);
    // Each low half sign-extended by a shift up and an arithmetic shift down.
    const F sr = __builtin_convertvector((I)((U)red_blue << 16) >> 16, F);
    const F sg = __builtin_convertvector((I)((U)green << 16) >> 16, F);
    const F sb = __builtin_convertvector((I)red_blue >> 16, F);
    F level;
    emboss_level(sr, sg, sb, &level);
    U grey;
    grey_lanes(level, &grey);
    L::pixels(out) = pack_with_alpha(grey, grey, grey, L::pixels(row));
}

template <int N>
VANTRI_INLINE void emboss_row(const unsigned char* const rows[3], unsigned char* out, int width) {
    const unsigned char* const up = rows[0];
    const unsigned char* const row = rows[1];
    const unsigned char* const down = rows[2];
    int x = 0;
    if (width > 0) emboss_pixel(rows, x++, width, out);
    for (; x + N + 1 <= width; x += N) {
        const size_t at = static_cast<size_t>(x) * 4;
        emboss_lanes<N>(up + at, row + at, down + at, out + at);
    }
    for (; x < width; ++x) emboss_pixel(rows, x, width, out);
}

void emboss_row_portable(const unsigned char* const rows[3], unsigned char* out, int width) {
    emboss_row<4>(rows, out, width);
}
VANTRI_TARGET_AVX2 void emboss_row_avx2(const unsigned char* const rows[3], unsigned char* out, int width) {
    emboss_row<8>(rows, out, width);
}

}  // namespace

int apply_emboss(Image* image) {
    const int width = image->width;
    const int height = image->height;
    unsigned char* out = alloc_pixels(width, height);
    if (!out) {
        set_err("emboss: memory allocation failed");
        return 0;
    }
    const auto row_fn = for_active_isa(emboss_row_portable, emboss_row_avx2);
    const size_t stride = static_cast<size_t>(width) * 4;
    const unsigned char* in = image->pixels;
    for (int y = 0; y < height; ++y) {
        const unsigned char* const rows[3] = {
            in + static_cast<size_t>(clamp_index(y - 1, height)) * stride,
            in + static_cast<size_t>(y) * stride,
            in + static_cast<size_t>(clamp_index(y + 1, height)) * stride,
        };
        row_fn(rows, out + static_cast<size_t>(y) * stride, width);
    }
    free(image->pixels);
    image->pixels = out;
    clear_err();
    return 1;
}

}  // namespace vantri

VANTRI_FILTER_ENTRY(emboss, NONE, );
