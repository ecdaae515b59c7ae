// The reconstruction of filtered rows (see unfilter.h). 8-bit RGB and RGBA
// go straight into the RGBA output, the row above read back from it; other
// formats are reconstructed in place and then expanded. Paeth, where each
// pixel waits for its left neighbour, runs two rows in step (four on AVX2),
// one pixel apart.
#include "png/unfilter.h"

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The 32-byte vectors live only inside functions compiled for AVX2 and are
// passed by reference; GCC's note on the ABI of such vectors elsewhere does
// not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vantri {
namespace png {

namespace {

// ---- the arithmetic: one pixel's four bytes in 16-bit lanes ---------------

typedef int16_t I16 __attribute__((vector_size(16)));

VANTRI_INLINE uint32_t load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

VANTRI_INLINE void store32(unsigned char* p, uint32_t v) { memcpy(p, &v, 4); }

VANTRI_INLINE I16 widen(uint32_t v) {
    return (I16)_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

VANTRI_INLINE uint32_t narrow(I16 v) {
    return static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_packus_epi16((__m128i)(v & 255), _mm_setzero_si128())));
}

// The Paeth predictor of left a, above b and above-left c: whichever is
// nearest to a + b - c, ties going to a, then b. On vectors of any width
// (16 bytes hold one or two pixels, 32 bytes four), passed by reference: a
// 32-byte vector passed or returned by value in a function not compiled for
// AVX would change its calling convention.
template <class V>
VANTRI_INLINE void paeth(const V& a, const V& b, const V& c, V* predicted) {
    const V bc = b - c, ac = a - c, sum = bc + ac;
    const V pa = bc < 0 ? -bc : bc, pb = ac < 0 ? -ac : ac, pc = sum < 0 ? -sum : sum;
    *predicted = ((pa <= pb) & (pa <= pc)) ? a : (pb <= pc ? b : c);
}

// The scalar forms, for the formats reconstructed in place byte by byte.
int paeth_scalar(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// ---- the schedule ---------------------------------------------------------

// One row of 8-bit RGB (Src 3) or RGBA (Src 4) straight into RGBA output.
// `above` is the RGBA row above (zeros for the first); its alpha lane, like
// the fourth byte a 3-byte pixel's load picks up, only ever meets its own
// lane, and that lane is set to 255 on the way out.
template <int Src>
VANTRI_INLINE void unfilter_rgba_row(int filter, const unsigned char* raw,
                                     const unsigned char* above, unsigned char* out,
                                     uint32_t width) {
    const uint32_t opaque = Src == 3 ? 0xFF000000u : 0;
    switch (filter) {
        case 0:
            if (Src == 4) {
                memcpy(out, raw, static_cast<size_t>(width) * 4);
            } else {
                for (uint32_t x = 0; x < width; ++x) store32(out + 4 * x, load32(raw + 3 * x) | opaque);
            }
            break;
        case 2:
            if (Src == 4) {
                typedef uint8_t U8 __attribute__((vector_size(16)));
                const size_t n = static_cast<size_t>(width) * 4;
                size_t i = 0;
                for (; i + 16 <= n; i += 16) {
                    U8 r, b;
                    memcpy(&r, raw + i, 16);
                    memcpy(&b, above + i, 16);
                    r += b;
                    memcpy(out + i, &r, 16);
                }
                for (; i < n; ++i) out[i] = static_cast<unsigned char>(raw[i] + above[i]);
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    const I16 r = widen(load32(raw + 3 * x)), b = widen(load32(above + 4 * x));
                    store32(out + 4 * x, narrow(r + b) | opaque);
                }
            }
            break;
        case 1: {
            I16 a = {};
            for (uint32_t x = 0; x < width; ++x) {
                a = (widen(load32(raw + Src * x)) + a) & 255;
                store32(out + 4 * x, narrow(a) | opaque);
            }
            break;
        }
        case 3: {
            I16 a = {};
            for (uint32_t x = 0; x < width; ++x) {
                const I16 b = widen(load32(above + 4 * x));
                a = (widen(load32(raw + Src * x)) + ((a + b) >> 1)) & 255;
                store32(out + 4 * x, narrow(a) | opaque);
            }
            break;
        }
        case 4: {
            I16 a = {}, c = {};
            for (uint32_t x = 0; x < width; ++x) {
                const I16 b = widen(load32(above + 4 * x));
                I16 predicted;
                paeth(a, b, c, &predicted);
                a = (widen(load32(raw + Src * x)) + predicted) & 255;
                c = b;
                store32(out + 4 * x, narrow(a) | opaque);
            }
            break;
        }
    }
}

// Two rows that are both Paeth-filtered, in step: one 16-bit vector holds
// pixel x of the first row (low half) and pixel x - 1 of the second (high
// half), whose left, above and above-left neighbours are then all known.
// The arithmetic is paeth()'s, on twice the pixels per dependent step; the
// row above the second is the first's output, taken from the last step.
template <int Src>
VANTRI_INLINE void unfilter_paeth_pair(const unsigned char* raw0, const unsigned char* raw1,
                                       const unsigned char* above, unsigned char* out0,
                                       unsigned char* out1, uint32_t width) {
    const uint32_t opaque = Src == 3 ? 0xFF000000u : 0;
    auto pair = [](I16 low, I16 high) {
        return (I16)_mm_unpacklo_epi64((__m128i)low, (__m128i)high);
    };
    auto high_half = [](I16 v) { return (I16)_mm_unpackhi_epi64((__m128i)v, _mm_setzero_si128()); };
    // Pixel 0 of the first row alone: its left and above-left are zero.
    I16 b = widen(load32(above));
    const I16 none = {};
    I16 predicted;
    paeth(none, b, none, &predicted);
    I16 o = (widen(load32(raw0)) + predicted) & 255;
    o = pair(o, I16{});
    b = pair(b, I16{});
    store32(out0, narrow(o) | opaque);
    for (uint32_t x = 1; x < width; ++x) {
        const I16 c = b;
        b = pair(widen(load32(above + 4 * x)), o);
        const I16 r = pair(widen(load32(raw0 + Src * x)), widen(load32(raw1 + Src * (x - 1))));
        paeth(o, b, c, &predicted);
        o = (r + predicted) & 255;
        const __m128i bytes = _mm_packus_epi16((__m128i)o, _mm_setzero_si128());
        store32(out0 + 4 * x, static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)) | opaque);
        store32(out1 + 4 * (x - 1),
                static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4))) | opaque);
    }
    // The second row's last pixel alone: above it is the first row's last,
    // in the low half of the last step's result.
    paeth(high_half(o), o, high_half(b), &predicted);
    const I16 last = (widen(load32(raw1 + Src * (width - 1))) + predicted) & 255;
    store32(out1 + 4 * (width - 1), narrow(last) | opaque);
}

// Four Paeth rows in step on AVX2, the pair's schedule widened: one 32-byte
// vector holds pixel x of the first row, x - 1 of the second, x - 2 of the
// third and x - 3 of the fourth, each row's pixel above being the previous
// step's result for the row before. In the first and last three steps some
// of the rows have no pixel: theirs are computed from clamped loads, set to
// zero (as the left and above-left of a row's first pixel are) and not
// stored.
typedef int16_t I16x16 __attribute__((vector_size(32)));

VANTRI_TARGET_AVX2 inline I16x16 widen4(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) {
    const __m128i bytes = _mm_setr_epi32(static_cast<int>(p0), static_cast<int>(p1),
                                         static_cast<int>(p2), static_cast<int>(p3));
    return (I16x16)_mm256_cvtepu8_epi16(bytes);
}

struct Quad {
    const unsigned char* raw[4];
    const unsigned char* above;
    unsigned char* out[4];
    int64_t width;
    I16x16 o, b;  // the last step's result and above vectors
};

template <int Src>
VANTRI_TARGET_AVX2 inline void quad_step(Quad* q, int64_t x, bool edge) {
    const uint32_t opaque = Src == 3 ? 0xFF000000u : 0;
    auto at = [q](int64_t i) { return static_cast<size_t>(i < 0 ? 0 : i >= q->width ? q->width - 1 : i); };
    const I16x16 c = q->b;
    // Above: the first row's from the row above, the others' from the last
    // step (the previous row's pixel there), one group down.
    const __m256i shifted = _mm256_permute4x64_epi64((__m256i)q->o, 0x90);
    q->b = (I16x16)_mm256_blend_epi32(shifted, (__m256i)widen4(load32(q->above + 4 * at(x)), 0, 0, 0), 0x03);
    const I16x16 r = widen4(load32(q->raw[0] + Src * at(x)), load32(q->raw[1] + Src * at(x - 1)),
                            load32(q->raw[2] + Src * at(x - 2)), load32(q->raw[3] + Src * at(x - 3)));
    I16x16 predicted;
    paeth(q->o, q->b, c, &predicted);
    q->o = (r + predicted) & 255;
    if (edge) {
        auto live = [q](int64_t i) { return i >= 0 && i < q->width ? int64_t{-1} : 0; };
        q->o = (I16x16)_mm256_and_si256((__m256i)q->o,
                                        _mm256_setr_epi64x(live(x), live(x - 1), live(x - 2), live(x - 3)));
    }
    const __m256i bytes = _mm256_packus_epi16((__m256i)q->o, _mm256_setzero_si256());
    const __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
    const uint32_t px[4] = {static_cast<uint32_t>(_mm_cvtsi128_si32(low)),
                            static_cast<uint32_t>(_mm_extract_epi32(low, 1)),
                            static_cast<uint32_t>(_mm_cvtsi128_si32(high)),
                            static_cast<uint32_t>(_mm_extract_epi32(high, 1))};
    for (int g = 0; g < 4; ++g) {
        if (!edge || (x - g >= 0 && x - g < q->width)) store32(q->out[g] + 4 * (x - g), px[g] | opaque);
    }
}

// Four Paeth rows in step on AVX2, the pair's schedule widened: one 32-byte
// vector holds pixel x of the first row, x - 1 of the second, x - 2 of the
// third and x - 3 of the fourth, each row's pixel above being the previous
// step's result for the row before. In the first and last three steps some
// of the rows have no pixel: theirs are computed from clamped loads, set to
// zero (as the left and above-left of a row's first pixel are) and not
// stored.
template <int Src>
VANTRI_TARGET_AVX2 void unfilter_paeth_quad(const unsigned char* const raw[4], const unsigned char* above,
                                            unsigned char* const out[4], uint32_t width) {
    Quad q{{raw[0], raw[1], raw[2], raw[3]}, above, {out[0], out[1], out[2], out[3]}, width, {}, {}};
    const int64_t steps = static_cast<int64_t>(width) + 3;
    int64_t x = 0;
    for (; x < 3; ++x) quad_step<Src>(&q, x, true);
    for (; x < q.width; ++x) quad_step<Src>(&q, x, false);
    for (; x < steps; ++x) quad_step<Src>(&q, x, true);
}

}  // namespace

// One row of any other format, reconstructed in place; `stride` is the
// filter's byte distance (bytes per pixel, at least 1).
void unfilter_in_place(int filter, unsigned char* row, const unsigned char* above, size_t n,
                       size_t stride) {
    switch (filter) {
        case 1:
            for (size_t i = stride; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - stride]);
            break;
        case 2:
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
            break;
        case 3:
            for (size_t i = 0; i < n; ++i) {
                const int left = i >= stride ? row[i - stride] : 0;
                row[i] = static_cast<unsigned char>(row[i] + ((left + above[i]) >> 1));
            }
            break;
        case 4:
            for (size_t i = 0; i < n; ++i) {
                const int left = i >= stride ? row[i - stride] : 0;
                const int corner = i >= stride ? above[i - stride] : 0;
                row[i] = static_cast<unsigned char>(row[i] + paeth_scalar(left, above[i], corner));
            }
            break;
    }
}


namespace {

// A reconstructed row of any format but 8-bit RGB/RGBA as RGBA; false on a
// palette index no PLTE has defined.
bool expand_row(const Png& png, const unsigned char* row, unsigned char* out) {
    const uint32_t width = png.width;
    auto put = [&](uint32_t x, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
        store32(out + 4 * x, r | g << 8 | b << 16 | a << 24);
    };
    if (png.depth < 8) {
        const int depth = png.depth;
        const uint32_t mask = (1u << depth) - 1;
        static const uint8_t scale_of[9] = {0, 0xFF, 0x55, 0, 0x11, 0, 0, 0, 1};
        const uint32_t scale = scale_of[depth];
        for (uint32_t x = 0; x < width; ++x) {
            const uint64_t bit = static_cast<uint64_t>(x) * depth;
            const uint32_t v = row[bit >> 3] >> (8 - depth - (bit & 7)) & mask;
            if (png.color == 3) {
                if (static_cast<int>(v) >= png.palette_defined) return false;
                store32(out + 4 * x, png.palette[v]);
            } else {
                const uint32_t g = (v * scale) & 255;
                put(x, g, g, g, png.has_trans && g == png.trans8[0] ? 0 : 255);
            }
        }
        return true;
    }
    switch (png.color * 100 + png.depth) {
        case 308:
            for (uint32_t x = 0; x < width; ++x) {
                if (row[x] >= png.palette_defined) return false;
                store32(out + 4 * x, png.palette[row[x]]);
            }
            break;
        case 8:
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t g = row[x];
                put(x, g, g, g, png.has_trans && g == png.trans8[0] ? 0 : 255);
            }
            break;
        case 16:
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned char* p = row + 2 * x;
                const bool clear = png.has_trans && (p[0] << 8 | p[1]) == png.trans16[0];
                put(x, p[0], p[0], p[0], clear ? 0 : 255);
            }
            break;
        case 408:
            for (uint32_t x = 0; x < width; ++x) put(x, row[2 * x], row[2 * x], row[2 * x], row[2 * x + 1]);
            break;
        case 416:
            for (uint32_t x = 0; x < width; ++x) put(x, row[4 * x], row[4 * x], row[4 * x], row[4 * x + 2]);
            break;
        case 216:
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned char* p = row + 6 * x;
                const bool clear = png.has_trans && (p[0] << 8 | p[1]) == png.trans16[0] &&
                                   (p[2] << 8 | p[3]) == png.trans16[1] &&
                                   (p[4] << 8 | p[5]) == png.trans16[2];
                put(x, p[0], p[2], p[4], clear ? 0 : 255);
            }
            break;
        case 616:
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned char* p = row + 8 * x;
                put(x, p[0], p[2], p[4], p[6]);
            }
            break;
    }
    return true;
}

// All rows, from the inflated data (each row a filter byte and row_bytes
// bytes) into `out`. `zeros` holds max(row_bytes, 4 * width) zero bytes.
// False to hand over.
template <bool Avx2>
VANTRI_INLINE Handover reconstruct_body(const Png& png, unsigned char* raw, const unsigned char* zeros,
                                    unsigned char* out) {
    const size_t n = png.row_bytes;
    const size_t out_stride = static_cast<size_t>(png.width) * 4;
    const bool direct = png.depth == 8 && (png.color == 2 || png.color == 6);
    const unsigned char* above = zeros;
    for (uint32_t y = 0; y < png.height; ++y) {
        unsigned char* row = raw + y * (n + 1);
        const int filter = *row++;
        if (filter > 4) return Handover::filter;  // stb: "invalid filter"
        unsigned char* target = out + y * out_stride;
        if (direct) {
            // A Paeth row followed by others goes in step with them.
            const unsigned char* next = row + n + 1;
            auto paeth_from = [&](int k) {  // rows y .. y + k - 1 all Paeth
                if (y + k > png.height) return false;
                const unsigned char* filters = row - 1;
                for (int i = 0; i < k; ++i) {
                    if (filters[i * (n + 1)] != 4) return false;
                }
                return true;
            };
            const bool quad = Avx2 && paeth_from(4);
            const bool pair = !quad && paeth_from(2);
            if (quad) {
                const unsigned char* rows_in[4] = {row, row + (n + 1), row + 2 * (n + 1), row + 3 * (n + 1)};
                unsigned char* rows_out[4] = {target, target + out_stride, target + 2 * out_stride,
                                              target + 3 * out_stride};
                if (png.color == 6) {
                    unfilter_paeth_quad<4>(rows_in, above, rows_out, png.width);
                } else {
                    unfilter_paeth_quad<3>(rows_in, above, rows_out, png.width);
                }
            } else if (pair) {
                unsigned char* next_target = target + out_stride;
                if (png.color == 6) {
                    unfilter_paeth_pair<4>(row, next, above, target, next_target, png.width);
                } else {
                    unfilter_paeth_pair<3>(row, next, above, target, next_target, png.width);
                }
            } else if (png.color == 6) {
                unfilter_rgba_row<4>(filter, row, above, target, png.width);
            } else {
                unfilter_rgba_row<3>(filter, row, above, target, png.width);
            }
            const int rows = quad ? 4 : pair ? 2 : 1;
            if (png.has_trans) {
                const uint32_t key = png.trans8[0] | png.trans8[1] << 8 | png.trans8[2] << 16;
                for (size_t x = 0; x < rows * static_cast<size_t>(png.width); ++x) {
                    if ((load32(target + 4 * x) & 0xFFFFFF) == key) target[4 * x + 3] = 0;
                }
            }
            y += rows - 1;
            above = target + (rows - 1) * out_stride;
        } else {
            unfilter_in_place(filter, row, above, n, static_cast<size_t>(png.filter_stride));
            if (!expand_row(png, row, target)) return Handover::palette_index;
            above = row;
        }
    }
    return Handover::taken;
}

}  // namespace

Handover reconstruct_portable(const Png& png, unsigned char* raw, const unsigned char* zeros,
                          unsigned char* out) {
    return reconstruct_body<false>(png, raw, zeros, out);
}

VANTRI_TARGET_AVX2 Handover reconstruct_avx2(const Png& png, unsigned char* raw,
                                         const unsigned char* zeros, unsigned char* out) {
    return reconstruct_body<true>(png, raw, zeros, out);
}

}  // namespace png
}  // namespace vantri
