// PNG decoding for the files real encoders write: non-interlaced, every
// colour type and bit depth, PLTE and tRNS. The result is stb_image's, byte
// for byte, on every file this decoder accepts; everything else goes to
// stb_image (decode.cpp), which keeps the last word on what a stream is.
//
// What stb_image does, and so what this decoder does:
// - Chunks are read in order from the signature to IEND; nothing after IEND
//   is looked at and no CRC is checked. IHDR must come first. A critical
//   chunk it does not know fails the file, an ancillary one is skipped.
//   PLTE may come more than once (each writes its entries, with alpha 255)
//   and anywhere after IHDR; tRNS must come after PLTE and before the first
//   non-empty IDAT. IDAT chunks need not be adjacent: their data is one
//   zlib stream, whatever chunks lie between them.
// - The zlib header's FCHECK, FDICT and CM are checked, CINFO and the
//   Adler-32 are not, and nothing after the last deflate block matters.
//   The inflated data may be longer than the image needs, not shorter.
// - Filtering is PNG's, each row reconstructed from the one above (zeros
//   above the first).
// - Samples: 16-bit ones keep their high byte; grey below 8 bits is scaled
//   to 0-255 (1 bit by 255, 2 by 0x55, 4 by 0x11); a grey or RGB tRNS
//   colour (its low byte times the same scale for 8 bits and less, all 16
//   bits for 16) makes matching pixels transparent; palette entries carry
//   their tRNS alpha.
// This decoder hands over instead of deciding wherever stb_image would fail
// or where matching it would mean copying a quirk: interlacing, CgBI (Apple)
// files, sizes near stb's int limits, IHDR combinations PNG does not allow,
// palette indices past every PLTE (stb then reads its uninitialised stack),
// and inflated data longer than the image.
//
// The inflater is this file's own: stb's reading of the stream, table
// driven, into one buffer of the image's size. libdeflate, faster still,
// reads some corrupt streams where stb fails (repeats of code lengths past
// their end, the missing codeword of an empty or one-codeword code) or
// differently (the reserved length and distance symbols), and no check of
// its result can tell all of these apart.
//
// The reconstruction runs row by row: 8-bit RGB and RGBA go straight into
// the RGBA output, the row above read back from it; other formats are
// reconstructed in place and then expanded. The arithmetic of each filter
// is one small function on a pixel's four bytes; the same code compiles for
// baseline x86-64 and for AVX2 (chosen at run time), with identical results.
// Paeth, where each pixel waits for its left neighbour, runs two rows in
// step (four on AVX2), one pixel apart.
#include "png_decoder.h"

#include <immintrin.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "internal.h"

// The 32-byte vectors live only inside functions compiled for AVX2 and are
// passed by reference; GCC's note on the ABI of such vectors elsewhere does
// not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vantri {

namespace {

bool s_fast_png_bmp = true;

#define VANTRI_INLINE inline __attribute__((always_inline))

uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

constexpr uint32_t chunk(char a, char b, char c, char d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// Extra bytes after the inflated data and the zero row: whole-pixel loads
// of 3-byte pixels read one byte past a row.
constexpr size_t slack = 16;

// What the chunks say.
struct Png {
    uint32_t width = 0, height = 0;
    int depth = 0, color = 0;
    int channels = 0;       // samples per pixel in the stream
    size_t row_bytes = 0;   // one row without its filter byte
    int filter_stride = 0;  // bytes between a byte and the one it is filtered with
    bool interlaced = false;  // Adam7: only ever checked (png_palette_indices), never decoded
    uint32_t palette[256];  // RGBA, as stored in memory
    int palette_defined = 0;  // entries any PLTE has written
    bool has_trans = false;   // a grey or RGB tRNS colour
    uint8_t trans8[3] = {0, 0, 0};
    uint16_t trans16[3] = {0, 0, 0};
};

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
VANTRI_INLINE bool reconstruct_body(const Png& png, unsigned char* raw, const unsigned char* zeros,
                                    unsigned char* out) {
    const size_t n = png.row_bytes;
    const size_t out_stride = static_cast<size_t>(png.width) * 4;
    const bool direct = png.depth == 8 && (png.color == 2 || png.color == 6);
    const unsigned char* above = zeros;
    for (uint32_t y = 0; y < png.height; ++y) {
        unsigned char* row = raw + y * (n + 1);
        const int filter = *row++;
        if (filter > 4) return false;  // stb: "invalid filter"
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
            if (!expand_row(png, row, target)) return false;
            above = row;
        }
    }
    return true;
}

bool reconstruct_portable(const Png& png, unsigned char* raw, const unsigned char* zeros,
                          unsigned char* out) {
    return reconstruct_body<false>(png, raw, zeros, out);
}

VANTRI_TARGET_AVX2 bool reconstruct_avx2(const Png& png, unsigned char* raw,
                                         const unsigned char* zeros, unsigned char* out) {
    return reconstruct_body<true>(png, raw, zeros, out);
}

// ---- the inflater ---------------------------------------------------------
//
// stb's reading of a deflate stream, exactly where stb succeeds, and a
// refusal (a hand-over) wherever stb fails or where its reading is its own:
// - Huffman codes are built as stb builds them: more codes of a length than
//   the length allows, or an over-subscribed code, fail; an incomplete code
//   is accepted and fails only when a missing codeword is met.
// - Code lengths: a repeat with no length before it, or past the number of
//   lengths declared, fails.
// - stb reads length symbols 286 and 287 as length 0 and distance symbols
//   30 and 31 as distance 0 (a copy of the bytes being written): refused.
// - A copy from before the start fails; data beyond the image is refused
//   (stb would keep it, unused, but the buffer here has the image's size).
// - stb reads bytes past the end as zeros but refuses to decode a code with
//   fewer than 16 bits of input left: refused unless the stream ends at least
//   2 bytes before the input does (the Adler-32, which stb does not check,
//   is normally there).

constexpr int fast_bits = 10;

const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                    33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a codeword stands for, as the decoding loop wants it: the codeword's
// length (bits 0-3), the number of extra bits after it (bits 4-7), a kind
// (bits 8-10) and a value (bits 16-31: the literal, or the base of a length
// or distance to which the extra bits add).
enum : uint32_t { literal = 1u << 8, end_of_block = 1u << 9, reserved = 1u << 10 };

enum class Alphabet { lengths, literals_and_lengths, distances };

uint32_t meaning(Alphabet alphabet, int symbol, int length) {
    const uint32_t n = static_cast<uint32_t>(length);
    if (alphabet == Alphabet::lengths) return n | static_cast<uint32_t>(symbol) << 16;
    if (alphabet == Alphabet::distances) {
        if (symbol >= 30) return n | reserved;
        return n | static_cast<uint32_t>(distance_extra[symbol]) << 4 |
               static_cast<uint32_t>(distance_base[symbol]) << 16;
    }
    if (symbol < 256) return n | literal | static_cast<uint32_t>(symbol) << 16;
    if (symbol == 256) return n | end_of_block;
    if (symbol > 285) return n | reserved;
    return n | static_cast<uint32_t>(length_extra[symbol - 257]) << 4 |
           static_cast<uint32_t>(length_base[symbol - 257]) << 16;
}

struct Huffman {
    Alphabet alphabet;
    // Indexed by the next fast_bits bits of input: the meaning of the
    // codeword they start with, or 0 for a longer (or missing) one.
    uint32_t fast[1 << fast_bits];
    // Canonical decoding of the longer codewords.
    uint16_t first_code[16], first_index[16], count[16];
    uint16_t symbols[288];
};

uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t r = 0;
    for (int i = 0; i < length; ++i) r |= (code >> i & 1) << (length - 1 - i);
    return r;
}

bool build_huffman(Huffman* h, Alphabet alphabet, const uint8_t* lengths, int n) {
    h->alphabet = alphabet;
    memset(h->count, 0, sizeof h->count);
    memset(h->fast, 0, sizeof h->fast);
    for (int i = 0; i < n; ++i) ++h->count[lengths[i]];
    h->count[0] = 0;
    for (int i = 1; i < 16; ++i) {
        if (h->count[i] > (1 << i)) return false;  // stb: "bad sizes"
    }
    uint32_t code = 0, index = 0, next[16];
    for (int i = 1; i < 16; ++i) {
        next[i] = code;
        h->first_code[i] = static_cast<uint16_t>(code);
        h->first_index[i] = static_cast<uint16_t>(index);
        code += h->count[i];
        if (h->count[i] && code - 1 >= (1u << i)) return false;  // stb: "bad codelengths"
        code <<= 1;
        index += h->count[i];
    }
    for (int symbol = 0; symbol < n; ++symbol) {
        const int length = lengths[symbol];
        if (!length) continue;
        const uint32_t c = next[length]++;
        h->symbols[h->first_index[length] + c - h->first_code[length]] = static_cast<uint16_t>(symbol);
        if (length <= fast_bits) {
            const uint32_t entry = meaning(alphabet, symbol, length);
            for (uint32_t j = reverse_bits(c, length); j < (1u << fast_bits); j += 1u << length) h->fast[j] = entry;
        }
    }
    return true;
}

struct Bits {
    const unsigned char* in;
    const unsigned char* end;
    uint64_t buffer = 0;
    int count = 0;   // bits in the buffer
    int zeros = 0;   // bytes of zeros read past the end

    VANTRI_INLINE void refill() {
        if (end - in >= 8) {
            uint64_t word;
            memcpy(&word, in, 8);
            buffer |= word << count;
            in += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56) {
            if (in < end) {
                buffer |= static_cast<uint64_t>(*in++) << count;
            } else {
                ++zeros;
            }
            count += 8;
        }
    }
    // At most 56 bits after a refill.
    VANTRI_INLINE uint32_t take(int n) {
        const uint32_t v = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
        buffer >>= n;
        count -= n;
        return v;
    }
    // Bits taken from the input so far, zeros past the end included.
    size_t consumed(const unsigned char* start) const {
        return 8 * (static_cast<size_t>(in - start) + zeros) - static_cast<size_t>(count);
    }
};

// The meaning of the next codeword of `h` with the codeword taken (but not
// its extra bits), or 0 for a missing codeword. Needs 15 bits.
VANTRI_INLINE uint32_t decode_slowly(Bits* bits, const Huffman& h) {
    uint32_t code = 0;
    for (int length = 1; length < 16; ++length) {
        code = code << 1 | static_cast<uint32_t>(bits->buffer >> (length - 1) & 1);
        const uint32_t offset = code - h.first_code[length];
        if (h.count[length] && offset < h.count[length]) {
            bits->take(length);
            return meaning(h.alphabet, h.symbols[h.first_index[length] + offset], length);
        }
    }
    return 0;
}

// The next codeword of `h` and its extra bits: its meaning, with the value
// made whole; 0 for a missing codeword. Needs 15 + 13 bits.
VANTRI_INLINE uint32_t decode(Bits* bits, const Huffman& h) {
    uint32_t entry = h.fast[bits->buffer & ((1u << fast_bits) - 1)];
    if (entry) {
        bits->take(static_cast<int>(entry & 15));
    } else {
        entry = decode_slowly(bits, h);
        if (!entry) return 0;
    }
    const int extra = static_cast<int>(entry >> 4 & 15);
    return extra ? entry + (bits->take(extra) << 16) : entry;
}

bool read_dynamic_codes(Bits* bits, Huffman* litlen, Huffman* distance) {
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bits->refill();
    const int hlit = static_cast<int>(bits->take(5)) + 257;
    const int hdist = static_cast<int>(bits->take(5)) + 1;
    const int hclen = static_cast<int>(bits->take(4)) + 4;
    uint8_t pre[19] = {0};
    for (int i = 0; i < hclen; ++i) {
        bits->refill();
        pre[order[i]] = static_cast<uint8_t>(bits->take(3));
    }
    Huffman precode;
    if (!build_huffman(&precode, Alphabet::lengths, pre, 19)) return false;
    uint8_t lengths[288 + 32];
    const int total = hlit + hdist;
    for (int n = 0; n < total;) {
        bits->refill();
        const uint32_t entry = decode(bits, precode);
        if (!entry) return false;
        const int c = static_cast<int>(entry >> 16);
        if (c < 16) {
            lengths[n++] = static_cast<uint8_t>(c);
            continue;
        }
        uint8_t fill = 0;
        int repeat;
        if (c == 16) {
            if (n == 0) return false;
            repeat = static_cast<int>(bits->take(2)) + 3;
            fill = lengths[n - 1];
        } else if (c == 17) {
            repeat = static_cast<int>(bits->take(3)) + 3;
        } else {
            repeat = static_cast<int>(bits->take(7)) + 11;
        }
        if (total - n < repeat) return false;
        memset(lengths + n, fill, static_cast<size_t>(repeat));
        n += repeat;
    }
    return build_huffman(litlen, Alphabet::literals_and_lengths, lengths, hlit) &&
           build_huffman(distance, Alphabet::distances, lengths + hlit, hdist);
}

// The fixed codes of deflate, built once: a stream may hold a fixed block
// every few bytes (a writer that flushes often), and building them for each
// would cost more than decoding the block.
struct FixedCodes {
    Huffman litlen, distance;
    FixedCodes() {
        uint8_t lengths[288 + 32];
        memset(lengths, 8, 144);
        memset(lengths + 144, 9, 112);
        memset(lengths + 256, 7, 24);
        memset(lengths + 280, 8, 8);
        memset(lengths + 288, 5, 32);
        build_huffman(&litlen, Alphabet::literals_and_lengths, lengths, 288);
        build_huffman(&distance, Alphabet::distances, lengths + 288, 32);
    }
};

const FixedCodes& fixed() {
    static const FixedCodes codes;
    return codes;
}

// Inflates the zlib stream `data` (header included) into exactly `size`
// bytes at `out`. False to hand over. With `first_bytes`, succeeds as soon
// as `size` bytes are out, whatever follows them: the bytes stb uses of a
// stream it has decoded, since it keeps only the image's share.
bool inflate(const unsigned char* data, size_t length, unsigned char* out, size_t size,
             bool first_bytes = false) {
    // The header as stb checks it: at least one byte after it, FCHECK, no
    // preset dictionary, deflate.
    if (length < 3 || (data[0] * 256 + data[1]) % 31 != 0 || (data[1] & 32) || (data[0] & 15) != 8)
        return false;
    const unsigned char* start = data + 2;
    Bits bits{start, data + length};
    unsigned char* const begin = out;
    unsigned char* const end = out + size;
    Huffman litlen, distance;
    const Huffman* literal_codes = nullptr;
    const Huffman* distance_codes = nullptr;
    bool ok = false;
    for (bool last = false; !last;) {
        bits.refill();
        last = bits.take(1);
        const uint32_t type = bits.take(2);
        if (type == 0) {
            // Stored: whole bytes from here on, the buffer's first.
            bits.take(bits.count & 7);
            if (bits.zeros > bits.count / 8) goto done;
            const unsigned char* at = bits.in - (bits.count / 8 - bits.zeros);
            if (bits.end - at < 4) goto done;
            const uint32_t len = at[0] | at[1] << 8, nlen = at[2] | at[3] << 8;
            if (nlen != (len ^ 0xFFFF)) goto done;
            at += 4;
            if (static_cast<size_t>(bits.end - at) < len) goto done;
            if (static_cast<size_t>(end - out) < len) {
                if (!first_bytes) goto done;
                memcpy(out, at, static_cast<size_t>(end - out));
                ok = true;
                goto done;
            }
            memcpy(out, at, len);
            out += len;
            bits.in = at + len;
            bits.buffer = 0;
            bits.count = 0;
            bits.zeros = 0;
            continue;
        }
        if (type == 3) goto done;
        if (type == 1) {
            literal_codes = &fixed().litlen;
            distance_codes = &fixed().distance;
        } else if (read_dynamic_codes(&bits, &litlen, &distance)) {
            literal_codes = &litlen;
            distance_codes = &distance;
        } else {
            goto done;
        }
        for (;;) {
            bits.refill();
            // Zeros past the end decode as something: stop at a few.
            if (bits.zeros > 8) goto done;
            // Runs of literals whose codes are in the table, as many as the
            // buffer holds.
            uint32_t entry = literal_codes->fast[bits.buffer & ((1u << fast_bits) - 1)];
            if (entry & literal) {
                do {
                    if (out == end) {
                        ok = first_bytes;
                        goto done;
                    }
                    bits.take(static_cast<int>(entry & 15));
                    *out++ = static_cast<unsigned char>(entry >> 16);
                    if (bits.count < fast_bits) break;
                    entry = literal_codes->fast[bits.buffer & ((1u << fast_bits) - 1)];
                } while (entry & literal);
                continue;
            }
            entry = decode(&bits, *literal_codes);
            if (entry & literal) {
                if (out == end) {
                    ok = first_bytes;
                    goto done;
                }
                *out++ = static_cast<unsigned char>(entry >> 16);
                continue;
            }
            if (entry & end_of_block) break;
            if (!entry || (entry & reserved)) goto done;
            size_t len = entry >> 16;
            bits.refill();
            const uint32_t far = decode(&bits, *distance_codes);
            if (!far || (far & reserved)) goto done;
            const size_t dist = far >> 16;
            if (static_cast<size_t>(out - begin) < dist) goto done;
            if (static_cast<size_t>(end - out) < len) {
                if (!first_bytes) goto done;
                len = static_cast<size_t>(end - out);  // the copy reaches the image's end
            }
            const unsigned char* from = out - dist;
            if (dist >= 16 && static_cast<size_t>(end - out) >= len + 16) {
                // Sixteen or eight bytes at a time: each read is of bytes
                // already written.
                for (size_t i = 0; i < len; i += 16) memcpy(out + i, from + i, 16);
                out += len;
            } else if (dist >= 8 && static_cast<size_t>(end - out) >= len + 8) {
                for (size_t i = 0; i < len; i += 8) memcpy(out + i, from + i, 8);
                out += len;
            } else if (dist == 1) {
                memset(out, *from, len);
                out += len;
            } else {
                for (size_t i = 0; i < len; ++i) out[i] = from[i];
                out += len;
            }
            if (first_bytes && out == end) {
                ok = true;
                goto done;
            }
        }
    }
    // All of the image, and 2 bytes of input left after the last block.
    ok = out == end && (first_bytes || (bits.zeros * 8 <= bits.count &&
                                        bits.consumed(start) + 16 <= 8 * static_cast<size_t>(bits.end - start)));
done:
    return ok;
}

// ---- the chunks -----------------------------------------------------------

// Reads IHDR's 13 bytes as stb does; false where stb fails, and where this
// decoder hands over.
bool read_header(const unsigned char* p, Png* png) {
    png->width = be32(p);
    png->height = be32(p + 4);
    png->depth = p[8];
    png->color = p[9];
    const int compression = p[10], filter = p[11], interlace = p[12];
    constexpr uint32_t max_dimension = 1u << 24;
    if (png->width == 0 || png->height == 0) return false;
    if (png->width > max_dimension || png->height > max_dimension) return false;
    if (compression != 0 || filter != 0 || interlace > 1) return false;
    png->interlaced = interlace == 1;
    // The combinations PNG allows (stb accepts a few more, such as 2-bit
    // RGB, and reads them in its own way).
    const int d = png->depth;
    switch (png->color) {
        case 0: png->channels = 1; if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return false; break;
        case 3: png->channels = 1; if (d != 1 && d != 2 && d != 4 && d != 8) return false; break;
        case 2: png->channels = 3; if (d != 8 && d != 16) return false; break;
        case 4: png->channels = 2; if (d != 8 && d != 16) return false; break;
        case 6: png->channels = 4; if (d != 8 && d != 16) return false; break;
        default: return false;
    }
    // stb's limit on the decoded size, then one well inside every int
    // product it forms on the way (16-bit RGBA with alpha added is 8 bytes
    // a pixel).
    const uint32_t unit = png->color == 3 ? 4 : static_cast<uint32_t>(png->channels);
    if ((1u << 30) / png->width / unit < png->height) return false;
    const uint64_t pixels = static_cast<uint64_t>(png->width) * png->height;
    if (pixels > INT_MAX / 8) return false;
    png->row_bytes = (static_cast<size_t>(png->width) * png->channels * d + 7) / 8;
    png->filter_stride = d < 8 ? 1 : png->channels * d / 8;
    return true;
}

// Where the zlib stream is: in one IDAT, or in pieces to be gathered.
struct Stream {
    const unsigned char* first = nullptr;  // the first non-empty IDAT's data
    size_t total = 0;                      // all IDAT data
    int pieces = 0;
};

// The chunks up to IEND: fills `png` and finds the zlib stream's pieces.
// False to hand over.
bool read_chunks(const unsigned char* bytes, size_t length, Png* png, Stream* stream) {
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (length < 8 || memcmp(bytes, signature, 8) != 0) return false;
    bool header = false;
    int palette_length = 0;  // entries of the last PLTE
    for (size_t at = 8;;) {
        // A chunk past the end reads as zeros to stb, which then fails at
        // the next header (an unknown critical type 0); IEND alone needs no
        // CRC after it.
        if (length - at < 8) return false;
        const uint32_t size = be32(bytes + at), type = be32(bytes + at + 4);
        const unsigned char* body = bytes + at + 8;
        if (type == chunk('I', 'E', 'N', 'D')) return header && stream->pieces > 0;
        if (length - at - 8 < static_cast<uint64_t>(size) + 4) return false;
        if (type == chunk('C', 'g', 'B', 'I')) return false;
        if (type == chunk('I', 'H', 'D', 'R')) {
            if (header || size != 13 || !read_header(body, png)) return false;
            header = true;
        } else if (!header) {
            return false;  // stb: "first not IHDR"
        } else if (type == chunk('P', 'L', 'T', 'E')) {
            if (size > 256 * 3 || size % 3 != 0) return false;
            palette_length = static_cast<int>(size / 3);
            for (int i = 0; i < palette_length; ++i) {
                const unsigned char* e = body + 3 * i;
                png->palette[i] = e[0] | e[1] << 8 | e[2] << 16 | 0xFF000000u;
            }
            if (palette_length > png->palette_defined) png->palette_defined = palette_length;
        } else if (type == chunk('t', 'R', 'N', 'S')) {
            if (stream->pieces > 0) return false;  // stb: "tRNS after IDAT"
            if (png->color == 3) {
                if (palette_length == 0 || size > static_cast<uint32_t>(palette_length)) return false;
                for (uint32_t i = 0; i < size; ++i)
                    png->palette[i] = (png->palette[i] & 0xFFFFFFu) | static_cast<uint32_t>(body[i]) << 24;
            } else {
                if (!(png->channels & 1)) return false;  // stb: "tRNS with alpha"
                if (size != static_cast<uint32_t>(png->channels) * 2) return false;
                static const uint8_t scale_of[17] = {0, 0xFF, 0x55, 0, 0x11, 0, 0, 0, 1};
                png->has_trans = true;
                for (int k = 0; k < png->channels; ++k) {
                    const uint32_t v = body[2 * k] << 8 | body[2 * k + 1];
                    png->trans16[k] = static_cast<uint16_t>(v);
                    png->trans8[k] = static_cast<uint8_t>((v & 255) * scale_of[png->depth]);
                }
            }
        } else if (type == chunk('I', 'D', 'A', 'T')) {
            if (png->color == 3 && palette_length == 0) return false;  // stb: "no PLTE"
            if (size > 0) {
                if (stream->pieces++ == 0) stream->first = body;
                stream->total += size;
            }
        } else if (!(type & 1u << 29)) {
            return false;  // an unknown critical chunk
        }
        at += 12 + static_cast<size_t>(size);
    }
}

// Gathers the IDAT data into one block when it is split.
unsigned char* gather(const unsigned char* bytes, size_t length, const Stream& stream) {
    auto* block = static_cast<unsigned char*>(lib_malloc(stream.total));
    if (!block) return nullptr;
    size_t filled = 0;
    for (size_t at = 8; filled < stream.total && length - at >= 12;) {
        const uint32_t size = be32(bytes + at), type = be32(bytes + at + 4);
        if (type == chunk('I', 'D', 'A', 'T')) {
            memcpy(block + filled, bytes + at + 8, size);
            filled += size;
        }
        at += 12 + static_cast<size_t>(size);
    }
    return block;
}

}  // namespace

size_t png_idat_past_end(const unsigned char* bytes, int length) {
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (length < 8 || memcmp(bytes, signature, 8) != 0) return 0;
    const size_t end = static_cast<size_t>(length);
    uint32_t total = 0;  // the IDAT bytes before this chunk
    for (size_t at = 8; at + 8 <= end;) {
        const uint32_t size = be32(bytes + at), type = be32(bytes + at + 4);
        if (type == chunk('I', 'E', 'N', 'D')) return 0;
        const bool past_end = size > end - (at + 8);
        if (type == chunk('I', 'D', 'A', 'T')) {
            // The decoder rejects a total that wraps a signed int before it
            // reserves anything: its answer stands there.
            if (static_cast<int32_t>(total + size) < static_cast<int32_t>(total)) return 0;
            if (past_end) return at;
            total += size;
        }
        if (past_end) return 0;
        at += 12 + static_cast<size_t>(size);
    }
    return 0;
}

bool fast_png_bmp_enabled() { return s_fast_png_bmp; }

namespace testing {
void enable_fast_png_bmp(bool on) { s_fast_png_bmp = on; }
}  // namespace testing

unsigned char* fast_png(const unsigned char* bytes, int length, int* width, int* height,
                        bool* out_of_memory) {
    *out_of_memory = false;
    if (!s_fast_png_bmp || length <= 0) return nullptr;
    Png png;
    Stream stream;
    if (!read_chunks(bytes, static_cast<size_t>(length), &png, &stream)) return nullptr;
    if (png.interlaced) return nullptr;

    const unsigned char* data = stream.first;
    unsigned char* gathered = nullptr;
    if (stream.pieces > 1) {
        gathered = gather(bytes, static_cast<size_t>(length), stream);
        if (!gathered) {
            *out_of_memory = true;
            return nullptr;
        }
        data = gathered;
    }
    const size_t image_bytes = (png.row_bytes + 1) * png.height;
    const size_t out_bytes = static_cast<size_t>(png.width) * png.height * 4;
    const size_t zero_bytes = png.row_bytes > png.width * size_t{4} ? png.row_bytes : png.width * size_t{4};
    auto* raw = static_cast<unsigned char*>(lib_malloc(image_bytes + slack));
    auto* zeros = static_cast<unsigned char*>(lib_malloc(zero_bytes + slack));
    if (!raw || !zeros) {
        free(gathered);
        free(raw);
        free(zeros);
        *out_of_memory = true;
        return nullptr;
    }
    const bool inflated = inflate(data, stream.total, raw, image_bytes);
    free(gathered);
    if (!inflated) {
        free(raw);
        free(zeros);
        return nullptr;
    }
    memset(raw + image_bytes, 0, slack);
    memset(zeros, 0, zero_bytes + slack);

    auto* out = static_cast<unsigned char*>(lib_malloc(out_bytes));
    if (!out) {
        free(raw);
        free(zeros);
        *out_of_memory = true;
        return nullptr;
    }
    const bool done = for_active_isa(reconstruct_portable, reconstruct_avx2)(png, raw, zeros, out);
    free(raw);
    free(zeros);
    if (!done) {
        free(out);
        return nullptr;
    }
    *width = static_cast<int>(png.width);
    *height = static_cast<int>(png.height);
    return out;
}

// stb expands a palette image's indices through a palette on its stack, of
// which only the entries some PLTE wrote are set: an index past them would
// give a pixel of whatever the stack held. So, for a palette image stb has
// decoded, the indices are read here again, as stb reads them (every Adam7
// pass of an interlaced image, each reconstructed with its own rows).
PaletteCheck png_palette_indices(const unsigned char* bytes, int length) {
    Png png;
    Stream stream;
    if (length <= 0 || !read_chunks(bytes, static_cast<size_t>(length), &png, &stream))
        return PaletteCheck::unknown;
    if (png.color != 3) return PaletteCheck::fits;

    struct Pass {
        uint32_t width, height;
    } passes[7];
    int pass_count = 0;
    size_t total = 0;
    auto add = [&](uint32_t w, uint32_t h) {
        if (w == 0 || h == 0) return;
        passes[pass_count++] = {w, h};
        total += ((static_cast<size_t>(w) * png.depth + 7) / 8 + 1) * h;
    };
    if (png.interlaced) {
        static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p) {
            if (png.width <= x0[p] || png.height <= y0[p]) continue;
            add((png.width - x0[p] + dx[p] - 1) / dx[p], (png.height - y0[p] + dy[p] - 1) / dy[p]);
        }
    } else {
        add(png.width, png.height);
    }

    const unsigned char* data = stream.first;
    unsigned char* gathered = nullptr;
    if (stream.pieces > 1) {
        gathered = gather(bytes, static_cast<size_t>(length), stream);
        if (!gathered) return PaletteCheck::unknown;
        data = gathered;
    }
    const size_t widest = (static_cast<size_t>(png.width) * png.depth + 7) / 8;
    auto* raw = static_cast<unsigned char*>(lib_malloc(total));
    auto* zeros = static_cast<unsigned char*>(lib_malloc(widest));
    PaletteCheck result = PaletteCheck::unknown;
    if (raw && zeros && inflate(data, stream.total, raw, total, true)) {
        memset(zeros, 0, widest);
        result = PaletteCheck::fits;
        unsigned char* row = raw;
        const uint32_t mask = (1u << png.depth) - 1;
        for (int p = 0; p < pass_count && result == PaletteCheck::fits; ++p) {
            const size_t n = (static_cast<size_t>(passes[p].width) * png.depth + 7) / 8;
            const unsigned char* above = zeros;
            for (uint32_t y = 0; y < passes[p].height; ++y) {
                const int filter = *row++;
                if (filter > 4) {  // stb fails such a file; nothing to trust here
                    result = PaletteCheck::unknown;
                    break;
                }
                unfilter_in_place(filter, row, above, n, 1);
                for (uint32_t x = 0; x < passes[p].width; ++x) {
                    const uint64_t bit = static_cast<uint64_t>(x) * png.depth;
                    const uint32_t v = row[bit >> 3] >> (8 - png.depth - (bit & 7)) & mask;
                    if (static_cast<int>(v) >= png.palette_defined) {
                        result = PaletteCheck::past_palette;
                        break;
                    }
                }
                if (result != PaletteCheck::fits) break;
                above = row;
                row += n;
            }
        }
    }
    free(gathered);
    free(raw);
    free(zeros);
    return result;
}

}  // namespace vantri
