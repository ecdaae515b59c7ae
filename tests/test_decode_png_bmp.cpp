// The fast PNG and BMP decoders against stb_image, the authority: on every
// file a fast decoder takes, the library's decode must give stb's width,
// height and bytes, on each instruction set; on the files it must hand over,
// the library's decode must end as stb's does (same pixels or same reason).
// Files are built byte by byte here (every PNG colour type and depth, all
// five filters, tRNS, odd widths, 1x1; BMP header variants, both row orders,
// bitfields), and at test time by pypng and optipng, with BMPs laid out as
// other encoders write them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bmp/decoder.h"
#include "codec.h"
#include "png/decoder.h"
#include "support.h"

namespace {

using Bytes = std::string;

// ---- what each decoder makes of a file ------------------------------------

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    std::string reason;
};

Decoded take(unsigned char* p, int w, int h) {
    Decoded d;
    if (!p) {
        const char* reason = vantri::decode_failure_reason();
        d.reason = reason ? reason : "";
        return d;
    }
    d.ok = true;
    d.width = w;
    d.height = h;
    d.pixels.assign(p, p + static_cast<size_t>(w) * h * 4);
    free(p);
    return d;
}

Decoded library(const Bytes& file) {
    int w = 0, h = 0;
    auto* data = reinterpret_cast<const unsigned char*>(file.data());
    unsigned char* p = vantri::decode_rgba(data, static_cast<int>(file.size()), &w, &h);
    return take(p, w, h);
}

Decoded stb(const Bytes& file) {
    vantri::testing::enable_fast_png_bmp(false);
    Decoded d = library(file);
    vantri::testing::enable_fast_png_bmp(true);
    // Every picture these tests decode holds the header probe to the decoder.
    if (d.ok) {
        EXPECT_TRUE(vt::probe_agrees(file.data(), file.size(), d.width, d.height));
    }
    return d;
}

using vantri::Handover;

// What the fast decoder of the file's format makes of it (it must not fail
// it): Handover::taken, or why it hands the file over.
Handover fast_reason(const Bytes& file) {
    int w = 0, h = 0;
    Handover why = Handover::taken;
    auto* data = reinterpret_cast<const unsigned char*>(file.data());
    const int length = static_cast<int>(file.size());
    const bool png = file.compare(0, 4, "\x89PNG") == 0;
    unsigned char* p = png ? vantri::fast_png(data, length, &w, &h, &why)
                           : vantri::fast_bmp(data, length, &w, &h, &why);
    free(p);
    return why;
}

bool fast_takes(const Bytes& file) { return fast_reason(file) == Handover::taken; }

::testing::AssertionResult same(const Decoded& got, const Decoded& want) {
    if (got.ok != want.ok)
        return ::testing::AssertionFailure() << (got.ok ? "decoded" : "failed: " + got.reason)
                                             << ", stb " << (want.ok ? "decoded" : "failed: " + want.reason);
    if (!got.ok) {
        if (got.reason != want.reason)
            return ::testing::AssertionFailure() << "reason '" << got.reason << "', stb '" << want.reason << "'";
        return ::testing::AssertionSuccess();
    }
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << got.width << "x" << got.height << ", stb " << want.width
                                             << "x" << want.height;
    for (size_t i = 0; i < got.pixels.size(); ++i) {
        if (got.pixels[i] != want.pixels[i])
            return ::testing::AssertionFailure() << "byte " << i << " (pixel " << i / 4 << ") is "
                                                 << int(got.pixels[i]) << ", stb "
                                                 << int(want.pixels[i]);
    }
    return ::testing::AssertionSuccess();
}

// The file is taken by a fast decoder and decodes as stb decodes it, on
// each instruction set.
void expect_fast_and_exact(const Bytes& file, const std::string& name) {
    SCOPED_TRACE(name);
    const Decoded want = stb(file);
    ASSERT_TRUE(want.ok) << "stb refuses the fixture: " << want.reason;
    vt::for_each_isa([&](const char* isa) {
        SCOPED_TRACE(isa);
        EXPECT_TRUE(fast_takes(file));
        EXPECT_TRUE(same(library(file), want));
    });
}

// The fast decoders hand the file over, and the library ends as stb does.
// A fast decoder that stops taking one of these files fails here, with the
// reason it gives instead.
void expect_handed_over(const Bytes& file, const std::string& name, Handover why) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(vantri::handover_name(fast_reason(file)), vantri::handover_name(why));
    EXPECT_TRUE(same(library(file), stb(file)));
}

// ---- PNG files byte by byte -----------------------------------------------

void put32(Bytes* out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>(v >> 8 * i));
}

Bytes chunk(const char* type, const Bytes& body) {
    Bytes c;
    put32(&c, static_cast<uint32_t>(body.size()));
    c += type;
    c += body;
    put32(&c, libdeflate_crc32(libdeflate_crc32(0, type, 4), body.data(), body.size()));
    return c;
}

Bytes zlib(const Bytes& data) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    Bytes out(libdeflate_zlib_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), &out[0], out.size()));
    libdeflate_free_compressor(c);
    return out;
}

int channels_of(int color) { return color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1; }

// Raw scanlines filtered with filter (row + first) % 5 as an encoder does,
// or all with Paeth (first -1), the filter photographs mostly get.
Bytes filtered(const std::vector<Bytes>& rows, int stride, int first) {
    Bytes out;
    Bytes above(rows.empty() ? 0 : rows[0].size(), '\0');
    for (size_t y = 0; y < rows.size(); ++y) {
        const int filter = first < 0 ? 4 : static_cast<int>((y + first) % 5);
        const Bytes& row = rows[y];
        out.push_back(static_cast<char>(filter));
        for (size_t i = 0; i < row.size(); ++i) {
            const int x = static_cast<unsigned char>(row[i]);
            const int a = i >= static_cast<size_t>(stride) ? static_cast<unsigned char>(row[i - stride]) : 0;
            const int b = static_cast<unsigned char>(above[i]);
            const int c = i >= static_cast<size_t>(stride) ? static_cast<unsigned char>(above[i - stride]) : 0;
            int predicted = 0;
            switch (filter) {
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
            }
            out.push_back(static_cast<char>(x - predicted));
        }
        above = row;
    }
    return out;
}

struct PngFixture {
    int width, height, depth, color;
    bool trns = false;
    int first_filter = 0;
    std::vector<Bytes> rows;  // raw scanlines
    Bytes palette;            // PLTE body
    Bytes trns_body;
};

// Random samples (palette indices kept inside the palette); with tRNS, the
// transparent colour is the first pixel's, so that some pixels match it.
PngFixture png_fixture(int width, int height, int depth, int color, bool trns, uint32_t seed) {
    PngFixture f{width, height, depth, color, trns, static_cast<int>(seed % 5), {}, {}, {}};
    std::mt19937 rng(seed);
    const size_t row_bytes = (static_cast<size_t>(width) * channels_of(color) * depth + 7) / 8;
    const int entries = color == 3 ? (1 << depth) - (depth > 1 ? 1 : 0) : 0;
    for (int y = 0; y < height; ++y) {
        Bytes row(row_bytes, '\0');
        for (auto& byte : row) byte = static_cast<char>(rng() >> 24);
        if (color == 3) {  // indices below `entries`
            for (int x = 0; x < width; ++x) {
                const size_t bit = static_cast<size_t>(x) * depth;
                const int shift = 8 - depth - static_cast<int>(bit % 8);
                unsigned char& byte = reinterpret_cast<unsigned char&>(row[bit / 8]);
                const int v = (byte >> shift & ((1 << depth) - 1)) % entries;
                byte = static_cast<unsigned char>((byte & ~(((1 << depth) - 1) << shift)) | v << shift);
            }
        }
        // Repeat the first pixel now and then, for tRNS to match.
        const size_t pixel = static_cast<size_t>(channels_of(color) * depth / 8);
        if (depth >= 8 && y % 2 == 1) memcpy(&row[row_bytes - pixel], f.rows.empty() ? &row[0] : &f.rows[0][0], pixel);
        f.rows.push_back(row);
    }
    if (color == 3) {
        for (int i = 0; i < entries * 3; ++i) f.palette.push_back(static_cast<char>(rng() >> 24));
        if (trns) {
            for (int i = 0; i < entries - 1; ++i) f.trns_body.push_back(static_cast<char>(rng() >> 24));
        }
    } else if (trns) {
        const unsigned char* first = reinterpret_cast<const unsigned char*>(f.rows[0].data());
        for (int k = 0; k < channels_of(color); ++k) {
            uint32_t v;
            if (depth == 16) v = first[2 * k] << 8 | first[2 * k + 1];
            else if (depth == 8) v = first[k];
            else v = first[0] >> (8 - depth);
            f.trns_body.push_back(static_cast<char>(v >> 8));
            f.trns_body.push_back(static_cast<char>(v));
        }
    }
    return f;
}

Bytes ihdr(const PngFixture& f, int interlace = 0) {
    Bytes body;
    put32(&body, static_cast<uint32_t>(f.width));
    put32(&body, static_cast<uint32_t>(f.height));
    body += {static_cast<char>(f.depth), static_cast<char>(f.color), 0, 0, static_cast<char>(interlace)};
    return chunk("IHDR", body);
}

Bytes idat_data(const PngFixture& f) {
    const int stride = f.depth < 8 ? 1 : channels_of(f.color) * f.depth / 8;
    return zlib(filtered(f.rows, stride, f.first_filter));
}

Bytes signature() { return Bytes("\x89PNG\r\n\x1a\n", 8); }

Bytes png_file(const PngFixture& f) {
    Bytes file = signature() + ihdr(f);
    if (!f.palette.empty()) file += chunk("PLTE", f.palette);
    if (!f.trns_body.empty()) file += chunk("tRNS", f.trns_body);
    return file + chunk("IDAT", idat_data(f)) + chunk("IEND", "");
}

TEST(FastPng, EveryColourTypeAndDepthAsStbDecodesIt) {
    struct Format {
        int color, depth;
    };
    const Format formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // Odd widths pad the last byte of sub-byte rows; 1x1 meets only the
    // first-row forms of the filters; 9 rows use each filter at least once.
    // Rows all filtered with Paeth come in pairs and an odd one out.
    const int sizes[][2] = {{1, 1}, {1, 5}, {13, 9}, {3, 10}, {40, 6}};
    uint32_t seed = 1;
    for (const Format& format : formats) {
        const bool can_trns = format.color != 4 && format.color != 6;
        for (const auto& size : sizes) {
            for (int trns = 0; trns <= (can_trns ? 1 : 0); ++trns) {
                for (bool paeth : {false, true}) {
                    PngFixture f = png_fixture(size[0], size[1], format.depth, format.color, trns, seed++);
                    if (paeth) f.first_filter = -1;
                    expect_fast_and_exact(png_file(f), "colour type " + std::to_string(format.color) + ", " +
                                                           std::to_string(format.depth) + " bits, " +
                                                           std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                                           (trns ? ", tRNS" : "") + (paeth ? ", Paeth" : ""));
                }
            }
        }
    }
}

// Chunk layouts stb accepts that the fast decoder must read as stb does.
TEST(FastPng, ChunkLayoutsStbAccepts) {
    const PngFixture rgb = png_fixture(17, 9, 8, 2, false, 7);
    const Bytes data = idat_data(rgb);
    const Bytes head = signature() + ihdr(rgb);
    const Bytes end = chunk("IEND", "");
    // The stream split over IDATs, with empty ones and an ancillary chunk
    // between them.
    Bytes split = head;
    for (size_t at = 0; at < data.size(); at += 5) {
        split += chunk("IDAT", data.substr(at, 5));
        if (at == 10) split += chunk("tEXt", Bytes("Comment\0x", 9)) + chunk("IDAT", "");
    }
    expect_fast_and_exact(split + end, "split IDAT");
    // Bytes after IEND are never read; IEND may lack its CRC.
    expect_fast_and_exact(head + chunk("IDAT", data) + end + "trailing junk", "data after IEND");
    expect_fast_and_exact(head + chunk("IDAT", data) + end.substr(0, 8), "IEND without CRC");
    // Neither CRCs nor the Adler-32 are checked, nor the window size.
    Bytes bad_crc = head + chunk("IDAT", data) + end;
    bad_crc[8 + 8 + 13] ^= 0x55;
    expect_fast_and_exact(bad_crc, "wrong IHDR CRC");
    Bytes adler = data;
    adler.back() ^= 1;
    expect_fast_and_exact(head + chunk("IDAT", adler) + end, "wrong Adler-32");
    Bytes window = data;
    window[0] = static_cast<char>(0xF8);  // CINFO 15
    window[1] = static_cast<char>(31 - (0xF8 * 256) % 31);
    expect_fast_and_exact(head + chunk("IDAT", window) + end, "window larger than zlib allows");
    // An 8-bit tRNS colour is compared by its low byte alone.
    PngFixture grey = png_fixture(9, 4, 8, 0, true, 8);
    grey.trns_body[0] = 1;
    expect_fast_and_exact(png_file(grey), "tRNS colour above 255");
    // A second PLTE rewrites its entries (alpha 255 again) and keeps the
    // rest of the first; a PLTE after the image data still counts.
    PngFixture pal = png_fixture(11, 5, 8, 3, true, 9);
    const Bytes pal_data = idat_data(pal);
    const Bytes small = pal.palette.substr(0, 3 * 40);
    expect_fast_and_exact(signature() + ihdr(pal) + chunk("PLTE", pal.palette) + chunk("tRNS", pal.trns_body) +
                              chunk("PLTE", small) + chunk("IDAT", pal_data) + end,
                          "second, shorter PLTE");
    expect_fast_and_exact(signature() + ihdr(pal) + chunk("PLTE", small) + chunk("IDAT", pal_data) +
                              chunk("PLTE", pal.palette) + end,
                          "PLTE after IDAT");
}

// Files stb fails, or decodes in ways the fast decoder leaves to it.
TEST(FastPng, HandsOverWhatItDoesNotFollow) {
    const PngFixture rgb = png_fixture(17, 9, 8, 2, false, 11);
    const Bytes data = idat_data(rgb);
    const Bytes head = signature() + ihdr(rgb);
    const Bytes end = chunk("IEND", "");
    const Bytes good = head + chunk("IDAT", data) + end;
    expect_fast_and_exact(good, "the file the others change");

    Bytes longer = rgb.rows.empty() ? "" : filtered(rgb.rows, 3, rgb.first_filter);
    longer += Bytes(40, '\0');
    Bytes invalid_filter = filtered(rgb.rows, 3, 0);
    invalid_filter[0] = 5;
    PngFixture pal = png_fixture(11, 5, 8, 3, false, 13);
    const Bytes pal_head = signature() + ihdr(pal);
    const Bytes pal_data = idat_data(pal);
    PngFixture interlaced_fixture = png_fixture(1, 1, 8, 2, false, 15);

    const struct {
        const char* name;
        Bytes file;
        Handover why;
    } cases[] = {
        {"inflated data longer than the image", head + chunk("IDAT", zlib(longer)) + end, Handover::data_length},
        {"inflated data shorter than the image", head + chunk("IDAT", zlib(filtered(rgb.rows, 3, 0).substr(0, 30))) + end, Handover::data_length},
        {"invalid filter type", head + chunk("IDAT", zlib(invalid_filter)) + end, Handover::filter},
        {"no IEND", head + chunk("IDAT", data), Handover::truncated},
        {"IDAT cut short", (head + chunk("IDAT", data)).substr(0, head.size() + 20), Handover::truncated},
        {"no IDAT", head + end, Handover::no_image_data},
        {"IDAT before IHDR", signature() + chunk("IDAT", data) + ihdr(rgb) + end, Handover::chunk_order},
        {"two IHDR", head + ihdr(rgb) + chunk("IDAT", data) + end, Handover::chunk_order},
        {"unknown critical chunk", head + chunk("ABCD", "x") + chunk("IDAT", data) + end, Handover::unknown_critical},
        {"CgBI", signature() + chunk("CgBI", Bytes(4, '\0')) + ihdr(rgb) + chunk("IDAT", data) + end, Handover::unknown_critical},
        {"tRNS after IDAT", head + chunk("IDAT", data) + chunk("tRNS", Bytes(6, '\0')) + end, Handover::chunk_order},
        {"tRNS of the wrong length", head + chunk("tRNS", Bytes(2, '\0')) + chunk("IDAT", data) + end, Handover::transparency},
        {"palette without PLTE", pal_head + chunk("IDAT", pal_data) + end, Handover::chunk_order},
        {"palette tRNS before PLTE", pal_head + chunk("tRNS", "\x01") + chunk("PLTE", pal.palette) + chunk("IDAT", pal_data) + end, Handover::palette},
        {"interlaced", signature() + ihdr(interlaced_fixture, 1) + chunk("IDAT", zlib(Bytes("\0\1\2\3", 4))) + end, Handover::interlaced},
    };
    for (const auto& c : cases) expect_handed_over(c.file, c.name, c.why);

    // A palette index past every PLTE: stb reads it from uninitialised
    // memory, so only the hand-over is checked.
    const Bytes short_palette = pal_head + chunk("PLTE", pal.palette.substr(0, 6)) + chunk("IDAT", pal_data) + end;
    EXPECT_STREQ(vantri::handover_name(fast_reason(short_palette)),
                 vantri::handover_name(Handover::palette_index));
}

// A palette image's rows of indices, packed at `depth` bits; for an
// interlaced file, the seven Adam7 passes' rows one after the other.
Bytes palette_scanlines(int width, int height, int depth, const std::vector<int>& index,
                        bool interlaced, int first_filter) {
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    Bytes all;
    for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
        const int ox = interlaced ? x0[p] : 0, oy = interlaced ? y0[p] : 0;
        const int sx = interlaced ? dx[p] : 1, sy = interlaced ? dy[p] : 1;
        std::vector<Bytes> rows;
        for (int y = oy; y < height; y += sy) {
            Bytes row;
            int bits = 0, acc = 0;
            for (int x = ox; x < width; x += sx) {
                acc = acc << depth | index[static_cast<size_t>(y) * width + x];
                bits += depth;
                if (bits == 8) {
                    row.push_back(static_cast<char>(acc));
                    bits = acc = 0;
                }
            }
            if (bits) row.push_back(static_cast<char>(acc << (8 - bits)));
            if (!row.empty()) rows.push_back(row);
        }
        if (!rows.empty()) all += filtered(rows, 1, first_filter);
    }
    return all;
}

// stb colours a palette index past every PLTE from uninitialised stack
// memory, so such a file is refused on every path, interlaced or not, at
// every depth; indices inside the palette (any PLTE's entries count) decode,
// and the same with the fast decoders on or off.
TEST(FastPng, PaletteIndicesPastThePaletteAreRefused) {
    const int width = 13, height = 11;
    for (int depth : {1, 2, 4, 8}) {
        for (bool interlaced : {false, true}) {
            const int entries = depth == 1 ? 1 : 3;
            std::vector<int> inside(width * height), outside;
            for (size_t i = 0; i < inside.size(); ++i) inside[i] = static_cast<int>(i * 7 % entries);
            outside = inside;
            outside[width * height - 2] = entries;  // one index, in the last pass
            Bytes palette;
            for (int i = 0; i < entries * 3; ++i) palette.push_back(static_cast<char>(40 + i * 9));
            PngFixture shape{width, height, depth, 3, false, 0, {}, {}, {}};
            const Bytes head = signature() + ihdr(shape, interlaced ? 1 : 0);
            const Bytes end = chunk("IEND", "");
            auto file = [&](const std::vector<int>& index, const Bytes& plte) {
                return head + plte + chunk("IDAT", zlib(palette_scanlines(width, height, depth, index,
                                                                         interlaced, depth))) + end;
            };
            // A longer PLTE first defines the entry a shorter later one leaves out.
            const Bytes two_palettes = chunk("PLTE", palette + Bytes("\x01\x02\x03", 3)) +
                                       chunk("PLTE", palette);
            const struct {
                const char* name;
                Bytes file;
                bool decodes;
            } cases[] = {
                {"inside", file(inside, chunk("PLTE", palette)), true},
                {"past the palette", file(outside, chunk("PLTE", palette)), false},
                {"inside an earlier, longer PLTE", file(outside, two_palettes), true},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", depth " + std::to_string(depth) +
                             (interlaced ? ", interlaced" : ""));
                const Decoded fast = library(c.file), slow = stb(c.file);
                EXPECT_EQ(fast.ok, c.decodes) << fast.reason;
                EXPECT_EQ(slow.ok, c.decodes) << slow.reason;
                EXPECT_EQ(fast.pixels, slow.pixels);
                if (!c.decodes) {
                    EXPECT_EQ(fast.reason, "bad palette index");
                    EXPECT_EQ(slow.reason, "bad palette index");
                }
            }
        }
    }
}

// ---- BMP files byte by byte -----------------------------------------------

void put_le(Bytes* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> 8 * i));
}

struct BmpFixture {
    int header = 40;  // 12, 40, 56, 108, 124
    int bits = 24;
    int width = 13, height = 5;  // negative: top-down
    uint32_t compression = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // written where the header has room, or after it
    bool zero_alpha = false;           // every fourth byte of 32-bit pixels 0
    int gap = 0;                       // bytes between the header and the pixels
};

Bytes bmp_file(const BmpFixture& f, uint32_t seed) {
    std::mt19937 rng(seed);
    const int rows = f.height < 0 ? -f.height : f.height;
    const size_t stride = (static_cast<size_t>(f.width) * f.bits / 8 + 3) & ~size_t{3};
    const bool mask_block = f.compression == 3 && (f.header == 40 || f.header == 56);
    const uint32_t offset = 14 + f.header + (mask_block ? 12 : 0) + f.gap;
    Bytes h;
    put_le(&h, static_cast<uint32_t>(f.header), 4);
    if (f.header == 12) {
        put_le(&h, static_cast<uint32_t>(f.width), 2);
        put_le(&h, static_cast<uint32_t>(f.height), 2);
        put_le(&h, 1, 2);
        put_le(&h, static_cast<uint32_t>(f.bits), 2);
    } else {
        put_le(&h, static_cast<uint32_t>(f.width), 4);
        put_le(&h, static_cast<uint32_t>(f.height), 4);
        put_le(&h, 1, 2);
        put_le(&h, static_cast<uint32_t>(f.bits), 2);
        put_le(&h, f.compression, 4);
        put_le(&h, static_cast<uint32_t>(stride * rows), 4);
        put_le(&h, 2835, 4);
        put_le(&h, 2835, 4);
        put_le(&h, 0, 4);
        put_le(&h, 0, 4);
        if (f.header >= 56) {
            for (uint32_t mask : f.masks) put_le(&h, mask, 4);
        }
        while (h.size() < static_cast<size_t>(f.header)) h.push_back('\0');
        if (mask_block) {
            for (int i = 0; i < 3; ++i) put_le(&h, f.masks[i], 4);
        }
    }
    Bytes file = "BM";
    put_le(&file, static_cast<uint32_t>(offset + stride * rows), 4);
    put_le(&file, 0, 4);
    put_le(&file, offset, 4);
    file += h + Bytes(static_cast<size_t>(f.gap), '\0');
    for (int y = 0; y < rows; ++y) {
        Bytes row(stride, '\0');
        for (size_t i = 0; i < static_cast<size_t>(f.width) * f.bits / 8; ++i) {
            row[i] = static_cast<char>(rng() >> 24);
            if (f.zero_alpha && f.bits == 32 && i % 4 == 3) row[i] = 0;
        }
        file += row;
    }
    return file;
}

TEST(FastBmp, HeaderVariantsAndBitfieldsAsStbDecodesThem) {
    auto with = [](int header, int bits, int width, int height, uint32_t compression = 0,
                   std::initializer_list<uint32_t> masks = {}, bool zero_alpha = false) {
        BmpFixture f;
        f.header = header;
        f.bits = bits;
        f.width = width;
        f.height = height;
        f.compression = compression;
        int i = 0;
        for (uint32_t m : masks) f.masks[i++] = m;
        f.zero_alpha = zero_alpha;
        return f;
    };
    const struct {
        const char* name;
        BmpFixture fixture;
    } cases[] = {
        // 24-bit, odd widths need row padding; both row orders.
        {"24-bit bottom-up", with(40, 24, 13, 5)},
        {"24-bit top-down", with(40, 24, 13, -5)},
        {"24-bit 1x1", with(40, 24, 1, 1)},
        {"24-bit wide rows", with(40, 24, 37, 3)},
        {"24-bit OS/2 header", with(12, 24, 7, 4)},
        {"24-bit V5 header", with(124, 24, 9, -3)},
        // 32-bit BI_RGB: alpha as stored, or opaque when it is all zero.
        {"32-bit bottom-up", with(40, 32, 11, 4)},
        {"32-bit top-down", with(40, 32, 11, -4)},
        {"32-bit all alpha zero", with(40, 32, 11, 4, 0, {}, true)},
        {"32-bit V4 header, masks ignored", with(108, 32, 5, 3, 0, {0xFF, 0xFF00, 0xFF0000, 0})},
        {"32-bit V5 header, all alpha zero", with(124, 32, 5, 3, 0, {}, true)},
        // Bitfields: the default order, others, wider and narrower masks.
        {"32-bit bitfields, B G R A", with(108, 32, 9, 3, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000})},
        {"32-bit bitfields, all alpha zero kept", with(108, 32, 9, 3, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, true)},
        {"32-bit bitfields, no alpha", with(40, 32, 9, 3, 3, {0xFF0000, 0xFF00, 0xFF})},
        {"32-bit bitfields, R G B A", with(124, 32, 9, -3, 3, {0xFF, 0xFF00, 0xFF0000, 0xFF000000})},
        {"32-bit bitfields, 10-bit masks cut", with(56, 32, 9, 3, 3, {0xFF << 22, 0xFF << 12, 0xFF << 2})},
        {"32-bit bitfields, odd masks", with(108, 32, 9, 3, 3, {0x7C00, 0x3E0, 0x1F, 0x81000000})},
        {"16-bit 5-5-5", with(40, 16, 7, 3)},
        {"16-bit 5-6-5", with(40, 16, 7, -3, 3, {0xF800, 0x7E0, 0x1F})},
        {"16-bit 4-4-4-4", with(108, 16, 7, 3, 3, {0xF00, 0xF0, 0xF, 0xF000})},
        {"16-bit V4 BI_RGB keeps its alpha mask", with(108, 16, 6, 2, 0, {0, 0, 0, 0x8000})},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) expect_fast_and_exact(bmp_file(c.fixture, seed++), c.name);
}

TEST(FastBmp, HandsOverWhatItDoesNotFollow) {
    BmpFixture gap;
    gap.gap = 4;
    BmpFixture rle;
    rle.bits = 8;
    rle.compression = 1;
    BmpFixture palette;
    palette.bits = 8;
    BmpFixture equal_masks;
    equal_masks.bits = 32;
    equal_masks.compression = 3;
    equal_masks.masks[0] = equal_masks.masks[1] = equal_masks.masks[2] = 0xFF;
    BmpFixture wide_mask;
    wide_mask.header = 108;
    wide_mask.bits = 32;
    wide_mask.compression = 3;
    wide_mask.masks[0] = 0x3FF00000;
    wide_mask.masks[1] = 0xFF00;
    wide_mask.masks[2] = 0xFF;
    BmpFixture bitfields24;
    bitfields24.compression = 3;
    BmpFixture os2_32;
    os2_32.header = 12;
    os2_32.bits = 32;
    const struct {
        const char* name;
        Bytes file;
        Handover why;
    } cases[] = {
        {"gap before the pixels", bmp_file(gap, 1), Handover::offset},
        {"RLE", bmp_file(rle, 2), Handover::bit_depth},
        {"palette", bmp_file(palette, 3), Handover::bit_depth},
        {"equal bitfield masks", bmp_file(equal_masks, 4), Handover::masks},
        {"mask of more than 8 bits", bmp_file(wide_mask, 5), Handover::masks},
        {"24-bit bitfields", bmp_file(bitfields24, 6), Handover::compression},
        {"32-bit OS/2 header", bmp_file(os2_32, 7), Handover::bit_depth},
        {"rows cut short", bmp_file(BmpFixture(), 8).substr(0, 54 + 40 * 3), Handover::truncated},
    };
    for (const auto& c : cases) expect_handed_over(c.file, c.name, c.why);
}

// Each of the fast decoders' allocations fails the decode as stb's would,
// with its reason, and nothing is left allocated (the sanitizer build
// checks).
TEST(FastPngBmp, RunningOutOfMemoryFailsTheDecode) {
    BmpFixture bmp;
    const struct {
        const char* name;
        Bytes file;
        long allocations;
    } cases[] = {
        {"PNG", png_file(png_fixture(33, 20, 8, 6, false, 17)), 3},
        {"PNG in pieces", signature() + ihdr(png_fixture(33, 20, 8, 6, false, 17)) +
                              chunk("IDAT", idat_data(png_fixture(33, 20, 8, 6, false, 17)).substr(0, 9)) +
                              chunk("IDAT", idat_data(png_fixture(33, 20, 8, 6, false, 17)).substr(9)) +
                              chunk("IEND", ""),
         4},
        {"BMP", bmp_file(bmp, 3), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fast_takes(c.file));
        for (long n = 1; n <= c.allocations + 1; ++n) {
            vantri::testing::fail_allocation(n);
            const Decoded d = library(c.file);
            vantri::testing::fail_allocation(0);
            if (n > c.allocations) {
                EXPECT_TRUE(d.ok) << "allocation " << n << ": " << d.reason;
            } else {
                EXPECT_FALSE(d.ok) << "allocation " << n;
                EXPECT_EQ(d.reason, "outofmem") << "allocation " << n;
            }
        }
    }
}

// ---- files from other encoders, and the photographs -----------------------

// Runs tests/generate/png_bmp_files.py for one tool; false (with the reason)
// when the tool, or an encoder it needs, is missing.
bool generate(const char* tool, const vt::TempDir& dir, std::string* why, bool* missing) {
    const std::string script = std::string(VANTRI_TEST_SOURCE_DIR) + "/generate/png_bmp_files.py";
    // Debian's python3, which has python3-png, before any other on the PATH.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string command = std::string(python) + " " + script + " " + tool + " " + dir.dir();
    // The script says on its standard output what is missing.
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
        *why = "cannot run " + command;
        return false;
    }
    std::string said;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) said.append(buffer, n);
    const int status = pclose(out);
    *missing = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    if (*missing) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        *why = said.empty() ? std::string(tool) + ": an encoder is not installed" : said;
        return false;
    }
    if (status != 0) *why = "the generator failed: " + command + "\n" + said;
    return status == 0;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

void check_generated(const char* tool) {
    vt::TempDir dir;
    std::string why;
    bool missing = false;
    if (!generate(tool, dir, &why, &missing)) {
        if (missing) GTEST_SKIP() << why;
        FAIL() << why;
    }
    const std::vector<std::string> names = files_in(dir.dir());
    ASSERT_GT(names.size(), 10u);
    for (const std::string& name : names) {
        const Bytes file = vt::read_bytes(dir.path(name));
        if (name.find("interlaced") != std::string::npos) {
            expect_handed_over(file, name, Handover::interlaced);
        } else {
            expect_fast_and_exact(file, name);
        }
    }
}

TEST(FastPngBmp, FilesWrittenByPypng) { check_generated("pypng"); }
TEST(FastPngBmp, FilesRewrittenByOptipng) { check_generated("optipng"); }
TEST(FastPngBmp, BmpFilesWithTheHeadersEncodersWrite) { check_generated("bmp"); }

TEST(FastPngBmp, Photographs) {
    expect_fast_and_exact(vt::read_bytes(std::string(VANTRI_TEST_IMAGES) + "/logo_alpha_500x500.png"), "logo");
    // The photograph through the library's own writers.
    vt::Picture photo;
    ASSERT_TRUE(vt::read_picture(std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg", &photo));
    vt::TempDir dir;
    vt::write_png(dir.path("coffee.png"), photo);
    vt::write_bmp(dir.path("coffee.bmp"), photo);
    expect_fast_and_exact(vt::read_bytes(dir.path("coffee.png")), "coffee.png");
    expect_fast_and_exact(vt::read_bytes(dir.path("coffee.bmp")), "coffee.bmp");
}

}  // namespace
