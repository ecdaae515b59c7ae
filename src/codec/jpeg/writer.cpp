// The JPEG writer. Its file is the one stb_image_write 1.16 writes for a
// 4-component picture at quality 92, byte for byte: a baseline frame of three
// components at full resolution (stb subsamples only at quality 90 and
// below), its quantisation tables, the standard Huffman tables, one scan.
// Each 8 x 8 block goes through stb's arithmetic exactly:
//
//   - colour: Y = 0.299 R + 0.587 G + 0.114 B - 128, U = -0.16874 R -
//     0.33126 G + 0.5 B, V = 0.5 R - 0.41869 G - 0.08131 B, each a chain of
//     single-precision operations from left to right;
//   - stb's float DCT (the AAN factorisation) on each row, then each column,
//     every operation in its order;
//   - quantisation: v = coefficient * scale, then (int)(v < 0 ? v - 0.5 :
//     v + 0.5), truncating;
//   - Huffman coding of the differences of the DC terms and of the runs of
//     the AC terms in zigzag order, 0xFF followed by a stuffed 0x00, the last
//     byte filled with 1 bits, the end-of-image marker.
//
// Pixels past the right or bottom edge repeat the last column or row.
//
// The schedule around it: the picture is taken in bands of 8 rows, each band
// in groups of N blocks side by side, one block per SIMD lane (N = 8 with
// AVX2, 4 with SSE2 on any x86-64). A lane does exactly the scalar
// operations of its block, so both paths write the same bytes; the pixels
// are transposed into that layout as they are loaded, and each block's lane
// also gets the bit mask of its non-zero coefficients. The entropy coder
// (entropy.h) is scalar: it walks those masks. The whole file is built in
// memory and handed to the Output in one write.
#include "jpeg/writer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simd/cpu.h"
#include "simd/simd.h"
#include "internal.h"
#include "jpeg/entropy.h"
#include "output.h"

namespace vantri {

namespace {

// ---- Tables ----------------------------------------------------------------

// The zigzag position of each coefficient, by natural (row-major) index.
const unsigned char zigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// The base quantisation tables, natural order, scaled by the quality.
const int luma_quant_base[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int chroma_quant_base[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The DCT's output scale per row and column, folded into the quantisation.
const float aan_scale[8] = {
    1.0f * 2.828427125f,         1.387039845f * 2.828427125f, 1.306562965f * 2.828427125f,
    1.175875602f * 2.828427125f, 1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
    0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// The standard Huffman tables: the number of codes of each length 1..16, then
// the symbols in code order. They are written into the file as they are, and
// the codes are built from them the canonical way (entropy.cpp).
const unsigned char dc_luma_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const unsigned char dc_chroma_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const unsigned char dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const unsigned char ac_luma_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const unsigned char ac_luma_symbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const unsigned char ac_chroma_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const unsigned char ac_chroma_symbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Everything the encoder derives from the quality before the first block.
struct Tables {
    unsigned char luma_quant[64];    // zigzag order, as written in the file
    unsigned char chroma_quant[64];
    float luma_scale[64];            // natural order: each coefficient's factor
    float chroma_scale[64];
    jpeg::EncodingTable dc[2];       // [0] luma, [1] chroma
    jpeg::EncodingTable ac[2];
};

void build_tables(Tables* t) {
    // stb's mapping of quality 92; 4:4:4 because it is above 90.
    const int quality = 200 - 92 * 2;
    for (int i = 0; i < 64; ++i) {
        const int y = (luma_quant_base[i] * quality + 50) / 100;
        const int uv = (chroma_quant_base[i] * quality + 50) / 100;
        t->luma_quant[zigzag[i]] = static_cast<unsigned char>(y < 1 ? 1 : y > 255 ? 255 : y);
        t->chroma_quant[zigzag[i]] = static_cast<unsigned char>(uv < 1 ? 1 : uv > 255 ? 255 : uv);
    }
    for (int row = 0, k = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col, ++k) {
            // (quant * scale[row]) * scale[col], then its reciprocal, in float.
            t->luma_scale[k] = 1 / (t->luma_quant[zigzag[k]] * aan_scale[row] * aan_scale[col]);
            t->chroma_scale[k] = 1 / (t->chroma_quant[zigzag[k]] * aan_scale[row] * aan_scale[col]);
        }
    }
    jpeg::build_encoding_table(dc_luma_counts, dc_symbols, &t->dc[0]);
    jpeg::build_encoding_table(dc_chroma_counts, dc_symbols, &t->dc[1]);
    jpeg::build_encoding_table(ac_luma_counts, ac_luma_symbols, &t->ac[0]);
    jpeg::build_encoding_table(ac_chroma_counts, ac_chroma_symbols, &t->ac[1]);
}

// ---- The arithmetic of a block ------------------------------------------
//
// Written on a type F that is float or a vector of floats: every operation
// below is one IEEE single-precision operation per lane.

template <class F>
VANTRI_INLINE void rgb_to_yuv(const F& r, const F& g, const F& b, F* y, F* u, F* v) {
    *y = +0.29900f * r + 0.58700f * g + 0.11400f * b - 128.0f;
    *u = -0.16874f * r - 0.33126f * g + 0.50000f * b;
    *v = +0.50000f * r - 0.41869f * g - 0.08131f * b;
}

// stb's one-dimensional DCT of eight values, in place.
template <class F>
VANTRI_INLINE void dct8(F& d0, F& d1, F& d2, F& d3, F& d4, F& d5, F& d6, F& d7) {
    const F tmp0 = d0 + d7;
    const F tmp7 = d0 - d7;
    const F tmp1 = d1 + d6;
    const F tmp6 = d1 - d6;
    const F tmp2 = d2 + d5;
    const F tmp5 = d2 - d5;
    const F tmp3 = d3 + d4;
    const F tmp4 = d3 - d4;

    // Even part.
    F tmp10 = tmp0 + tmp3;
    const F tmp13 = tmp0 - tmp3;
    F tmp11 = tmp1 + tmp2;
    F tmp12 = tmp1 - tmp2;

    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;

    const F z1 = (tmp12 + tmp13) * 0.707106781f;
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    // Odd part.
    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;

    const F z5 = (tmp10 - tmp12) * 0.382683433f;
    const F z2 = tmp10 * 0.541196100f + z5;
    const F z4 = tmp12 * 1.306562965f + z5;
    const F z3 = tmp11 * 0.707106781f;

    const F z11 = tmp7 + z3;
    const F z13 = tmp7 - z3;

    d5 = z13 + z2;
    d3 = z13 - z2;
    d1 = z11 + z4;
    d7 = z11 - z4;
}

// Quantisation of one coefficient: stb's rounding, (int)(v < 0 ? v - 0.5f :
// v + 0.5f), half away from zero by truncation. It is formed as v plus 0.5
// with the sign of v, which is the same single operation in each case
// (v - 0.5f is by definition v + -0.5f) and saves the compare and select;
// only -0.0 takes the other branch, and both give 0.
template <class F, class I, class U>
VANTRI_INLINE I quantise(const F& coefficient, float scale) {
    const F v = coefficient * scale;
    const F half = (F)(((U)v & 0x80000000u) | 0x3F000000u);
    return __builtin_convertvector(v + half, I);
}

// ---- N blocks in lanes ------------------------------------------------------

// The quantised coefficients of N blocks side by side, for each component:
// zigzag position k of block b at coefficient[c][k][b], and a bit mask of the
// positions that are not zero (bit k of low for k < 32, of high for k >= 32).
template <int N>
struct Group {
    alignas(32) int32_t coefficient[3][64][N];
    alignas(32) uint32_t low[3][N];
    alignas(32) uint32_t high[3][N];
};

// Column c of the row of N blocks that starts at `row`: pixel (8b + c) in
// lane b, as packed RGBA. Loaded as eight pixels a block and transposed (the
// shuffles are those of the unpack and permute instructions).
template <int N>
VANTRI_INLINE void load_columns(const unsigned char* row, typename Lanes<N>::U column[8]);

template <>
VANTRI_INLINE void load_columns<4>(const unsigned char* row, Lanes<4>::U column[8]) {
    using L = Lanes<4>;
    for (int half = 0; half < 2; ++half) {
        const unsigned char* at = row + 16 * half;
        const L::U x0 = L::pixels(at), x1 = L::pixels(at + 32), x2 = L::pixels(at + 64), x3 = L::pixels(at + 96);
        const L::U t0 = __builtin_shufflevector(x0, x1, 0, 4, 1, 5);
        const L::U t1 = __builtin_shufflevector(x0, x1, 2, 6, 3, 7);
        const L::U t2 = __builtin_shufflevector(x2, x3, 0, 4, 1, 5);
        const L::U t3 = __builtin_shufflevector(x2, x3, 2, 6, 3, 7);
        column[4 * half + 0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        column[4 * half + 1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        column[4 * half + 2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        column[4 * half + 3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
}

template <>
VANTRI_INLINE void load_columns<8>(const unsigned char* row, Lanes<8>::U column[8]) {
    using L = Lanes<8>;
    L::U a[8], t[8], u[8];
    for (int b = 0; b < 8; ++b) a[b] = L::pixels(row + 32 * b);
    for (int b = 0; b < 8; b += 2) {
        t[b] = __builtin_shufflevector(a[b], a[b + 1], 0, 8, 1, 9, 4, 12, 5, 13);       // columns 0 1 | 4 5
        t[b + 1] = __builtin_shufflevector(a[b], a[b + 1], 2, 10, 3, 11, 6, 14, 7, 15);  // columns 2 3 | 6 7
    }
    for (int b = 0; b < 8; b += 4) {
        u[b] = __builtin_shufflevector(t[b], t[b + 2], 0, 1, 8, 9, 4, 5, 12, 13);           // column 0 | 4
        u[b + 1] = __builtin_shufflevector(t[b], t[b + 2], 2, 3, 10, 11, 6, 7, 14, 15);     // column 1 | 5
        u[b + 2] = __builtin_shufflevector(t[b + 1], t[b + 3], 0, 1, 8, 9, 4, 5, 12, 13);   // column 2 | 6
        u[b + 3] = __builtin_shufflevector(t[b + 1], t[b + 3], 2, 3, 10, 11, 6, 7, 14, 15); // column 3 | 7
    }
    for (int c = 0; c < 4; ++c) {
        column[c] = __builtin_shufflevector(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        column[c + 4] = __builtin_shufflevector(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The two-dimensional DCT and quantisation of one component of N blocks,
// `d` holding element (row, column) of every block at d[8 * row + column].
template <int N>
VANTRI_INLINE void transform_component(typename Lanes<N>::F d[64], const float scale[64],
                                       int32_t (*coefficient)[N], uint32_t* low, uint32_t* high) {
    using L = Lanes<N>;
    using F = typename L::F;
    using I = typename L::I;
    using U = typename L::U;
    U low_bits = {}, high_bits = {};
    for (int c = 0; c < 8; ++c) {
        F e[8];
        for (int r = 0; r < 8; ++r) e[r] = d[8 * r + c];
        dct8(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
        for (int r = 0; r < 8; ++r) {
            const int natural = 8 * r + c;
            const int k = zigzag[natural];
            const I q = quantise<F, I, U>(e[r], scale[natural]);
            __builtin_memcpy(coefficient[k], &q, sizeof q);
            const U nonzero = (U)(q != 0);
            if (k < 32) {
                low_bits |= nonzero & (1u << k);
            } else {
                high_bits |= nonzero & (1u << (k - 32));
            }
        }
    }
    __builtin_memcpy(low, &low_bits, sizeof low_bits);
    __builtin_memcpy(high, &high_bits, sizeof high_bits);
}

// N blocks whose 8 rows start at rows[0..7] (the group's first pixel).
template <int N>
VANTRI_INLINE void transform_group(const unsigned char* const rows[8], const Tables& tables, Group<N>* group) {
    using L = Lanes<N>;
    using F = typename L::F;
    using I = typename L::I;
    using U = typename L::U;
    F y[64], u[64], v[64];
    for (int r = 0; r < 8; ++r) {
        U column[8];
        load_columns<N>(rows[r], column);
        for (int c = 0; c < 8; ++c) {
            const F red = __builtin_convertvector((I)(column[c] & 0xFF), F);
            const F green = __builtin_convertvector((I)((column[c] >> 8) & 0xFF), F);
            const F blue = __builtin_convertvector((I)((column[c] >> 16) & 0xFF), F);
            rgb_to_yuv(red, green, blue, &y[8 * r + c], &u[8 * r + c], &v[8 * r + c]);
        }
        // The row pass of the DCT, while the row is at hand.
        F* const d[3] = {y + 8 * r, u + 8 * r, v + 8 * r};
        for (F* row : d) dct8(row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]);
    }
    transform_component<N>(y, tables.luma_scale, group->coefficient[0], group->low[0], group->high[0]);
    transform_component<N>(u, tables.chroma_scale, group->coefficient[1], group->low[1], group->high[1]);
    transform_component<N>(v, tables.chroma_scale, group->coefficient[2], group->low[2], group->high[2]);
}

// ---- The schedule -----------------------------------------------------------

// The whole file is built in one buffer, grown as the scan fills it, and
// handed to the Output in one write. Before each group of blocks there is
// room for its worst case: a block needs at most a DC term of 22 bits and 63
// AC terms of 27 (a 16-bit code and 11 value bits), about 220 bytes, twice
// that if every byte is 0xFF and takes a stuffed zero. The end of the scan
// needs a few bytes more, as does the bit writer, which stores 8 bytes where
// it may keep fewer; the headers about 600.
constexpr size_t block_bound = 560;
constexpr size_t group_bound = 3 * 8 * block_bound;
constexpr size_t header_bound = 1024;
constexpr size_t finish_bound = 16;

struct Encoder {
    int width;
    int height;
    const unsigned char* rgba;
    const Tables* tables;
    unsigned char* file;  // lib_malloc'd; null once an allocation has failed
    size_t capacity;
    jpeg::BitWriter bits;
    int dc[3] = {0, 0, 0};

    // Makes room for one more group. Photographs at quality 92 take about
    // 1.5 bits a pixel, so the first guess is that; noise takes several
    // times more, and each growth adds half of what there is.
    VANTRI_INLINE bool reserve() {
        const size_t fill = static_cast<size_t>(bits.at - file);
        if (capacity - fill >= group_bound + finish_bound) return true;
        const size_t grown = capacity + capacity / 2;
        auto* larger = static_cast<unsigned char*>(lib_realloc(file, grown));
        if (!larger) {
            free(file);
            file = nullptr;
            return false;
        }
        file = larger;
        capacity = grown;
        bits.at = larger + fill;
        return true;
    }
};

template <int N>
VANTRI_INLINE void encode_group(Encoder* e, const Group<N>& group, int blocks) {
    // The coder's state is copied into locals for the group: left in the
    // Encoder, it would be reloaded after every byte stored, since a byte
    // store may alias anything. The group's bytes get their stuffed zeros
    // once they are all written, while they are still in the cache.
    const Tables& t = *e->tables;
    jpeg::BitWriter bits = e->bits;
    unsigned char* const start = bits.at;
    int dc[3] = {e->dc[0], e->dc[1], e->dc[2]};
    for (int b = 0; b < blocks; ++b) {
        dc[0] = jpeg::encode_block(&bits, &group.coefficient[0][0][b], N,
                                   uint64_t{group.high[0][b]} << 32 | group.low[0][b], dc[0], t.dc[0],
                                   t.ac[0]);
        for (int c = 1; c < 3; ++c) {
            const uint64_t nonzero = uint64_t{group.high[c][b]} << 32 | group.low[c][b];
            dc[c] = jpeg::encode_block(&bits, &group.coefficient[c][0][b], N, nonzero, dc[c], t.dc[1],
                                       t.ac[1]);
        }
    }
    bits.at = jpeg::stuff_zeros(start, bits.at);
    e->bits = bits;
    for (int c = 0; c < 3; ++c) e->dc[c] = dc[c];
}

// False if the file's buffer could not grow.
template <int N>
VANTRI_INLINE bool encode_scan(Encoder* e) {
    constexpr int group_pixels = 8 * N;
    const size_t row_bytes = static_cast<size_t>(e->width) * 4;
    // The last group of a band, whose columns past the edge repeat the last
    // one, is copied here first.
    alignas(32) unsigned char edge[8][group_pixels * 4];
    Group<N> group;
    for (int y0 = 0; y0 < e->height; y0 += 8) {
        const unsigned char* rows[8];
        for (int r = 0; r < 8; ++r) {
            const int y = y0 + r < e->height ? y0 + r : e->height - 1;
            rows[r] = e->rgba + static_cast<size_t>(y) * row_bytes;
        }
        for (int x0 = 0; x0 < e->width; x0 += group_pixels) {
            const unsigned char* at[8];
            int blocks = N;
            if (x0 + group_pixels <= e->width) {
                for (int r = 0; r < 8; ++r) at[r] = rows[r] + static_cast<size_t>(x0) * 4;
            } else {
                const int inside = e->width - x0;
                blocks = (inside + 7) / 8;
                for (int r = 0; r < 8; ++r) {
                    memcpy(edge[r], rows[r] + static_cast<size_t>(x0) * 4, static_cast<size_t>(inside) * 4);
                    for (int x = inside; x < group_pixels; ++x) memcpy(edge[r] + 4 * x, edge[r] + 4 * (inside - 1), 4);
                    at[r] = edge[r];
                }
            }
            transform_group<N>(at, *e->tables, &group);
            if (!e->reserve()) return false;
            encode_group<N>(e, group, blocks);
        }
    }
    return true;
}

bool encode_scan_portable(Encoder* e) { return encode_scan<4>(e); }
// With BMI2's shifts for the entropy coder, which the AVX2 path implies
// (simd/cpu.h).
__attribute__((target("avx2,bmi2"))) bool encode_scan_avx2(Encoder* e) { return encode_scan<8>(e); }

template <size_t Size>
unsigned char* append(unsigned char* at, const unsigned char (&bytes)[Size]) {
    memcpy(at, bytes, Size);
    return at + Size;
}

// stb's headers: JFIF, both quantisation tables, the frame, the four Huffman
// tables in one segment, the start of the scan.
unsigned char* write_headers(unsigned char* at, const Tables& t, int width, int height) {
    static const unsigned char jfif_and_quant[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1,
                                                   0,    0,    1,    0,    1, 0,    0,   0xFF, 0xDB, 0, 0x84, 0};
    static const unsigned char scan[] = {0xFF, 0xDA, 0, 0xC, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
    const unsigned char frame[] = {0xFF, 0xC0, 0, 0x11, 8,
                                   static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                   static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                   3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xC4, 0x01, 0xA2, 0};
    at = append(at, jfif_and_quant);
    at = append(at, t.luma_quant);
    *at++ = 1;
    at = append(at, t.chroma_quant);
    at = append(at, frame);
    at = append(at, dc_luma_counts);
    at = append(at, dc_symbols);
    *at++ = 0x10;
    at = append(at, ac_luma_counts);
    at = append(at, ac_luma_symbols);
    *at++ = 0x01;
    at = append(at, dc_chroma_counts);
    at = append(at, dc_symbols);
    *at++ = 0x11;
    at = append(at, ac_chroma_counts);
    at = append(at, ac_chroma_symbols);
    return append(at, scan);
}

}  // namespace

unsigned char* encode_jpeg(int width, int height, const unsigned char* rgba, size_t* size) {
    if (width < 1 || height < 1 || width > 65535 || height > 65535) return nullptr;
    Tables tables;
    build_tables(&tables);
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t capacity = header_bound + group_bound + finish_bound + pixels / 16 * 3;
    auto* file = static_cast<unsigned char*>(lib_malloc(capacity));
    if (!file) return nullptr;
    Encoder e{width, height, rgba, &tables, file, capacity, {}};
    e.bits.at = write_headers(file, tables, width, height);
    const bool encoded = for_active_isa(encode_scan_portable, encode_scan_avx2)(&e);
    if (!encoded) return nullptr;  // the buffer is already freed
    e.bits.finish();
    *e.bits.at++ = 0xFF;
    *e.bits.at++ = 0xD9;
    *size = static_cast<size_t>(e.bits.at - e.file);
    return e.file;
}

bool write_jpeg(Output* out, int width, int height, const unsigned char* rgba) {
    size_t size = 0;
    unsigned char* file = encode_jpeg(width, height, rgba, &size);
    if (!file) return false;
    out->write(file, size);
    free(file);
    return !out->failed();
}

}  // namespace vantri
