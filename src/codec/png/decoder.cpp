// The fast PNG decoder (see decoder.h): the chunks read (chunks.cpp), the
// zlib stream inflated (inflate.cpp), the rows reconstructed
// (unfilter.cpp).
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
#include "png/decoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simd/cpu.h"
#include "internal.h"
#include "png/chunks.h"
#include "png/inflate.h"
#include "png/unfilter.h"

namespace vantri {

using namespace png;


unsigned char* fast_png(const Chunks& chunks, const unsigned char* bytes, int length, int* width,
                        int* height, Handover* why) {
    *why = Handover::disabled;
    if (!fast_png_bmp_enabled()) return nullptr;
    *why = chunks.why;
    if (length <= 0 || chunks.why != Handover::taken) return nullptr;
    const Png& png = chunks.png;
    const Stream& stream = chunks.stream;
    *why = Handover::interlaced;
    if (png.interlaced) return nullptr;

    *why = Handover::out_of_memory;
    const unsigned char* data = stream.first;
    unsigned char* gathered = nullptr;
    if (stream.pieces > 1) {
        gathered = gather(bytes, static_cast<size_t>(length), stream);
        if (!gathered) return nullptr;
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
        return nullptr;
    }
    *why = inflate(data, stream.total, raw, image_bytes);
    free(gathered);
    if (*why != Handover::taken) {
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
        *why = Handover::out_of_memory;
        return nullptr;
    }
    *why = for_active_isa(reconstruct_portable, reconstruct_avx2)(png, raw, zeros, out);
    free(raw);
    free(zeros);
    if (*why != Handover::taken) {
        free(out);
        return nullptr;
    }
    *width = static_cast<int>(png.width);
    *height = static_cast<int>(png.height);
    return out;
}

unsigned char* fast_png(const unsigned char* bytes, int length, int* width, int* height,
                        Handover* why) {
    const Chunks chunks = walk_chunks(bytes, length > 0 ? static_cast<size_t>(length) : 0);
    return fast_png(chunks, bytes, length, width, height, why);
}

// stb expands a palette image's indices through a palette on its stack, of
// which only the entries some PLTE wrote are set: an index past them would
// give a pixel of whatever the stack held. So, for a palette image stb has
// decoded, the indices are read here again, as stb reads them (every Adam7
// pass of an interlaced image, each reconstructed with its own rows).
PaletteCheck png_palette_indices(const Chunks& chunks, const unsigned char* bytes, int length) {
    if (length <= 0 || chunks.why != Handover::taken) return PaletteCheck::unknown;
    const Png& png = chunks.png;
    const Stream& stream = chunks.stream;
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
    if (raw && zeros && inflate(data, stream.total, raw, total, true) == Handover::taken) {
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
