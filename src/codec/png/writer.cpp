// The PNG writer. The file is laid out as stb_image_write lays it out: the
// signature, an IHDR chunk, no interlace, then one IDAT chunk holding the
// whole zlib stream, then IEND.
//
// A picture whose every alpha is 255 is written as 8-bit RGB (colour type 2),
// three bytes a pixel, and any other as 8-bit RGBA (colour type 6): a reader
// gives the same RGBA pixels back (alpha 255 where the file has none), and
// the opaque photograph's file is 7 % smaller and quicker to compress, as
// libdeflate then has a quarter fewer bytes to read. Finding out costs one
// pass over the alpha bytes, which stops at the first that is not 255.
//
// Each row is filtered with "sub" (the byte a pixel to the left) or "up" (the
// byte above), whichever leaves the smaller sum of residuals read as signed
// bytes; the first row has no row above, so its "up" is the row itself. Of
// the choices measured on photographs and a logo (stb's trial of all five
// filters, each filter alone, and several subsets), sub-or-up gave the
// smallest files with libdeflate, 0.2-4 % smaller than stb's choice, and it
// costs two cheap passes per row. The residual arithmetic is plain modulo-256
// subtraction, so the SSE2 and AVX2 loops (one body, compiled for each)
// give the same bytes as the scalar tail.
//
// The filtered rows are compressed in one piece by libdeflate at level 1,
// which is most of the writer's time. ISA-L's igzip compresses the same rows
// in half the time but into files 5-8 % larger, at every one of its levels;
// zlib's level 1 is slower and larger; libdeflate's level 2 costs 60 % more
// time for 2 % smaller files. The filtered copy is freed once compressed, and
// the stream goes to the output without being copied into a file image.
//
// libdeflate is linked statically and hidden inside the shared object, so
// its allocator can be pointed at the library's own (which makes its
// compressor's allocation countable and failable like every other) without
// touching a copy that the host program may use.
#include "png/writer.h"

#include <immintrin.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simd/simd.h"
#include "simd/cpu.h"
#include "internal.h"
#include "output.h"

namespace vantri {

namespace {

constexpr int deflate_level = 1;
constexpr unsigned char filter_sub = 1;
constexpr unsigned char filter_up = 2;
// A chunk's length field holds at most 2^31 - 1.
constexpr size_t max_chunk_data = 0x7FFFFFFF;

// ---- The arithmetic -------------------------------------------------------

// A residual's cost: its magnitude as a signed byte (0..128).
inline uint32_t cost(unsigned char residual) {
    return residual < 128 ? residual : 256u - residual;
}

// Residual i of a row of n bytes under "sub": the byte minus the same
// channel of the pixel to its left, B bytes back (zero left of the first
// pixel). B is the pixel's size, 4 for RGBA and 3 for RGB.
template <int B>
inline unsigned char sub_residual(const unsigned char* row, size_t i) {
    return static_cast<unsigned char>(i < B ? row[i] : row[i] - row[i - B]);
}

// Residual i under "up": the byte minus the one above it (zero above the
// first row, passed as a null `above`).
inline unsigned char up_residual(const unsigned char* row, const unsigned char* above, size_t i) {
    return static_cast<unsigned char>(above ? row[i] - above[i] : row[i]);
}

// ---- The schedule: costs of both filters, then the chosen residuals -------

struct Costs {
    uint64_t sub = 0;
    uint64_t up = 0;
};

// Bytes [from, n) of a row, one at a time: the tail of the vector loops, and
// the first pixel, which has no left neighbour.
template <int B>
void costs_scalar(const unsigned char* row, const unsigned char* above, size_t from, size_t n,
                  Costs* costs) {
    for (size_t i = from; i < n; ++i) {
        costs->sub += cost(sub_residual<B>(row, i));
        costs->up += cost(up_residual(row, above, i));
    }
}

template <int B>
void residuals_scalar(const unsigned char* row, const unsigned char* above, unsigned char filter,
                      size_t from, size_t n, unsigned char* to) {
    for (size_t i = from; i < n; ++i)
        to[i] = filter == filter_sub ? sub_residual<B>(row, i) : up_residual(row, above, i);
}

// The costs of N residuals (16 or 32 bytes) added into 64-bit lanes:
// min(r, -r) read unsigned is the magnitude of r read signed, and SAD
// against zero adds it. Neither has a vector operator, so each width has
// its form; `total` adds the lanes up.
using Bytes16 = ByteLanes<16>::V;
using Bytes32 = ByteLanes<32>::V;

VANTRI_INLINE void add_cost(__m128i* sum, const Bytes16& residual) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i r = (__m128i)residual;
    const __m128i magnitude = _mm_min_epu8(r, _mm_sub_epi8(zero, r));
    *sum = _mm_add_epi64(*sum, _mm_sad_epu8(magnitude, zero));
}

VANTRI_TARGET_AVX2 inline void add_cost(__m256i* sum, const Bytes32& residual) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i r = (__m256i)residual;
    const __m256i magnitude = _mm256_min_epu8(r, _mm256_sub_epi8(zero, r));
    *sum = _mm256_add_epi64(*sum, _mm256_sad_epu8(magnitude, zero));
}

VANTRI_INLINE uint64_t total(const __m128i& sum) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}

VANTRI_TARGET_AVX2 inline uint64_t total(const __m256i& sum) {
    return total(_mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
}

// The two filters' costs of a row of B-byte pixels, N bytes at a time. The
// vector loop starts at byte B, where every byte has a left neighbour; an
// absent row above reads as zeros.
template <int B, int N, class Sum>
VANTRI_INLINE Costs costs_body(const unsigned char* row, const unsigned char* above, size_t n) {
    using L = ByteLanes<N>;
    Costs costs;
    costs_scalar<B>(row, above, 0, n < B ? n : B, &costs);
    Sum sub{}, up{};
    size_t i = B;
    for (; i + N <= n; i += N) {
        const typename L::V here = L::load(row + i);
        const typename L::V over = above ? L::load(above + i) : typename L::V{};
        add_cost(&sub, here - L::load(row + i - B));
        add_cost(&up, here - over);
    }
    costs.sub += total(sub);
    costs.up += total(up);
    if (i < n) costs_scalar<B>(row, above, i, n, &costs);
    return costs;
}

// The chosen filter's residuals of a row, N bytes at a time.
template <int B, int N>
VANTRI_INLINE void residuals_body(const unsigned char* row, const unsigned char* above,
                                  unsigned char filter, size_t n, unsigned char* to) {
    using L = ByteLanes<N>;
    residuals_scalar<B>(row, above, filter, 0, n < B ? n : B, to);
    size_t i = B;
    if (filter == filter_up && !above) {
        if (n > i) memcpy(to + i, row + i, n - i);
        return;
    }
    // The byte each residual is taken from: a pixel back in this row, or above.
    const unsigned char* base = filter == filter_sub ? row : above;
    const size_t back = filter == filter_sub ? B : 0;
    for (; i + N <= n; i += N) L::store(to + i, L::load(row + i) - L::load(base + i - back));
    if (i < n) residuals_scalar<B>(row, above, filter, i, n, to);
}

template <int B>
Costs costs_portable(const unsigned char* row, const unsigned char* above, size_t n) {
    return costs_body<B, 16, __m128i>(row, above, n);
}

template <int B>
VANTRI_TARGET_AVX2 Costs costs_avx2(const unsigned char* row, const unsigned char* above,
                                    size_t n) {
    return costs_body<B, 32, __m256i>(row, above, n);
}

template <int B>
void residuals_portable(const unsigned char* row, const unsigned char* above,
                        unsigned char filter, size_t n, unsigned char* to) {
    residuals_body<B, 16>(row, above, filter, n, to);
}

template <int B>
VANTRI_TARGET_AVX2 void residuals_avx2(const unsigned char* row, const unsigned char* above,
                                       unsigned char filter, size_t n, unsigned char* to) {
    residuals_body<B, 32>(row, above, filter, n, to);
}

// ---- Opaque pictures ------------------------------------------------------

// Whether every alpha byte of `pixels` RGBA pixels is 255: N pixels at a
// time, each with its colour bytes set, ANDed together and looked at every
// few thousand pixels, so that a picture with transparency is known early.
template <int N>
VANTRI_INLINE bool opaque_body(const unsigned char* rgba, size_t pixels) {
    using L = Lanes<N>;
    using U = typename L::U;
    constexpr size_t stretch = 4096;
    const U colour = U{} + 0x00FFFFFFu;
    size_t i = 0;
    while (i + N <= pixels) {
        const size_t end = pixels - i < stretch ? pixels - (pixels - i) % N : i + stretch;
        U all = ~U{};
        for (; i < end; i += N) all &= L::pixels(rgba + i * 4) | colour;
        for (int k = 0; k < N; ++k)
            if (all[k] != 0xFFFFFFFFu) return false;
    }
    for (; i < pixels; ++i)
        if (rgba[i * 4 + 3] != 255) return false;
    return true;
}

bool opaque_portable(const unsigned char* rgba, size_t pixels) {
    return opaque_body<4>(rgba, pixels);
}

VANTRI_TARGET_AVX2 bool opaque_avx2(const unsigned char* rgba, size_t pixels) {
    return opaque_body<8>(rgba, pixels);
}

// A row of RGBA pixels as RGB, into `to`, which has room for 4 bytes past
// the row's end (the AVX2 form stores 16 bytes for every 12 it makes).
void pack_rgb_portable(const unsigned char* rgba, size_t width, unsigned char* to) {
    for (size_t x = 0; x < width; ++x) {
        to[x * 3] = rgba[x * 4];
        to[x * 3 + 1] = rgba[x * 4 + 1];
        to[x * 3 + 2] = rgba[x * 4 + 2];
    }
}

VANTRI_TARGET_AVX2 void pack_rgb_avx2(const unsigned char* rgba, size_t width, unsigned char* to) {
    const __m128i rgb = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + x * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * 3), _mm_shuffle_epi8(four, rgb));
    }
    pack_rgb_portable(rgba + x * 4, width - x, to + x * 3);
}

// ---- The rows --------------------------------------------------------------

// Every row as PNG stores it: its filter type byte, then its residuals. An
// RGB row is packed first into one of two row buffers (`rows`, each
// row_bytes + 4 bytes), the other holding the row above.
template <int B>
void filter_rows(const unsigned char* rgba, int width, int height, unsigned char* rows,
                 unsigned char* to) {
    const auto costs_of = for_active_isa(costs_portable<B>, costs_avx2<B>);
    const auto residuals = for_active_isa(residuals_portable<B>, residuals_avx2<B>);
    const auto pack = for_active_isa(pack_rgb_portable, pack_rgb_avx2);
    const size_t row_bytes = static_cast<size_t>(width) * B;
    const unsigned char* above = nullptr;
    for (int y = 0; y < height; ++y, to += row_bytes + 1) {
        const unsigned char* row = rgba + static_cast<size_t>(y) * width * 4;
        if (B == 3) {
            unsigned char* packed = rows + (y & 1) * (row_bytes + 4);
            pack(row, static_cast<size_t>(width), packed);
            row = packed;
        }
        const Costs costs = costs_of(row, above, row_bytes);
        const unsigned char filter = costs.sub <= costs.up ? filter_sub : filter_up;
        to[0] = filter;
        residuals(row, above, filter, row_bytes, to + 1);
        above = row;
    }
}

// ---- The file -------------------------------------------------------------

void put32(unsigned char* at, uint32_t v) {
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
}

// The zlib stream of `size` bytes, in a block of `*length` bytes that the
// caller frees; null if memory is short or the stream would not fit a chunk.
unsigned char* compress(const unsigned char* data, size_t size, size_t* length) {
    libdeflate_set_memory_allocator(lib_malloc, free);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(deflate_level);
    if (!compressor) return nullptr;
    size_t capacity = libdeflate_zlib_compress_bound(compressor, size);
    if (capacity > max_chunk_data) capacity = max_chunk_data;
    auto* stream = static_cast<unsigned char*>(lib_malloc(capacity));
    *length = stream ? libdeflate_zlib_compress(compressor, data, size, stream, capacity) : 0;
    libdeflate_free_compressor(compressor);
    if (*length == 0) {
        free(stream);
        return nullptr;
    }
    return stream;
}

}  // namespace

bool write_png(Output* out, int width, int height, const unsigned char* rgba) {
    const bool opaque = for_active_isa(opaque_portable, opaque_avx2)(
        rgba, static_cast<size_t>(width) * static_cast<size_t>(height));
    const size_t row_bytes = static_cast<size_t>(width) * (opaque ? 3 : 4);
    const size_t filtered_size = (row_bytes + 1) * static_cast<size_t>(height);
    auto* filtered = static_cast<unsigned char*>(lib_malloc(filtered_size));
    if (!filtered) return false;
    if (opaque) {
        auto* rows = static_cast<unsigned char*>(lib_malloc(2 * (row_bytes + 4)));
        if (!rows) {
            free(filtered);
            return false;
        }
        filter_rows<3>(rgba, width, height, rows, filtered);
        free(rows);
    } else {
        filter_rows<4>(rgba, width, height, nullptr, filtered);
    }
    size_t length = 0;
    unsigned char* stream = compress(filtered, filtered_size, &length);
    free(filtered);
    if (!stream) return false;

    // Signature, IHDR (length, type, width, height, bit depth 8, colour type
    // 2 or 6, compression, filter and interlace methods 0, CRC), then the
    // head of IDAT. A chunk's CRC covers its type and data.
    unsigned char head[8 + 25 + 8] = {137, 80, 78, 71, 13, 10, 26, 10};
    put32(head + 8, 13);
    memcpy(head + 12, "IHDR", 4);
    put32(head + 16, static_cast<uint32_t>(width));
    put32(head + 20, static_cast<uint32_t>(height));
    head[24] = 8;
    head[25] = opaque ? 2 : 6;
    put32(head + 29, static_cast<uint32_t>(libdeflate_crc32(0, head + 12, 17)));
    put32(head + 33, static_cast<uint32_t>(length));
    memcpy(head + 37, "IDAT", 4);
    const uint32_t idat_crc =
        static_cast<uint32_t>(libdeflate_crc32(libdeflate_crc32(0, head + 37, 4), stream, length));

    // The IDAT CRC, then IEND: no data, and the CRC of its type alone.
    unsigned char tail[4 + 12];
    put32(tail, idat_crc);
    put32(tail + 4, 0);
    memcpy(tail + 8, "IEND", 4);
    put32(tail + 12, static_cast<uint32_t>(libdeflate_crc32(0, tail + 8, 4)));

    out->write(head, sizeof head);
    out->write(stream, length);
    free(stream);
    return out->write(tail, sizeof tail);
}

}  // namespace vantri
