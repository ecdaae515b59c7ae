// The fast JPEG decoder (see decoder.h): the schedule of its stages. The
// segments are read as the general decoder reads them (markers.cpp), each
// scan is decoded interval by interval (scan.cpp) into component planes,
// and the planes are upsampled and converted into RGBA rows (color.cpp).
// The general decoder decodes every scan into whole component planes and
// then upsamples and converts one output row at a time; this one makes the
// same rows from a ring of four rows of MCUs per plane, while a baseline
// frame's only scan is decoded, or after the last scan of a progressive
// frame as its blocks are transformed. Only a baseline frame of several
// scans takes whole planes.
#include "jpeg/decoder.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "simd/cpu.h"
#include "internal.h"
#include "jpeg/color.h"
#include "jpeg/decoder_state.h"
#include "jpeg/progressive.h"

namespace vantri {
namespace jpeg {

namespace {

std::atomic<bool> s_disabled{false};


// AMD processors before Zen 3 (family 0x19), and Hygon's, which are Zen 1,
// run BMI2's deposit in microcode.
bool slow_pdep() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;    // AuthenticAMD
    const bool hygon = b == 0x6f677948 && d == 0x6e65476e && c == 0x656e6975;  // HygonGenuine
    if (!(amd || hygon) || !__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned family = ((a >> 8) & 15) + ((a >> 20) & 255);
    return family < 0x19;
}

}  // namespace

// The planes share one block: the same memory as separate ones, but large
// enough for the allocator to back it with huge pages, whose first touch
// costs a fraction of the page faults of small pages. A streamed scan needs
// only three rows of MCUs of each plane; it keeps four (a power of two of
// rows), reused in turn.
//
// A progressive frame's coefficients, most of its memory, are a block of
// their own; the general decoder's start zeroed. A first scan that is a
// first DC scan of every block of every component, as real encoders begin,
// clears each block as it decodes it, so then the block is taken as it
// comes. Otherwise it comes zeroed from lib_calloc rather than by writing
// the zeros: a header of a few hundred bytes can declare a gigabyte of
// coefficients ahead of a first code that is wrong, and fresh pages cost
// nothing until a scan writes them.
bool Decoder::allocate_planes(bool ring) {
    size_t plane_bytes = 0, coefficient_bytes = 0;
    bool written = progressive && spec_start == 0 && succ_high == 0;
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        const int unit = scan_n == 1 && !progressive ? 8 : c.v * 8;
        const bool wrap = ring && 4 * unit < c.h2;
        c.row_mask = wrap ? 4 * unit - 1 : -1;
        plane_bytes += static_cast<size_t>(c.w2) * (wrap ? 4 * unit : c.h2);
        if (progressive) coefficient_bytes += static_cast<size_t>(c.w2) * c.h2 * 2;
        // A scan of one component codes its blocks, not the MCUs' padding.
        bool in_scan = false;
        for (int k = 0; k < scan_n; ++k) in_scan |= order[k] == i;
        const bool whole =
            scan_n > 1 || (((c.x + 7) >> 3) == c.w2 / 8 && ((c.y + 7) >> 3) == c.h2 / 8);
        written &= in_scan && whole;
    }
    scratch = static_cast<uint8_t*>(lib_malloc(plane_bytes));
    if (!scratch) return false;
    if (progressive) {
        coefficient_block = static_cast<int16_t*>(written ? lib_malloc(coefficient_bytes)
                                                          : lib_calloc(coefficient_bytes));
        if (!coefficient_block) return false;
    }
    int16_t* next_coefficients = coefficient_block;
    uint8_t* next = scratch;
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        if (progressive) {
            c.coefficients = next_coefficients;
            next_coefficients += static_cast<size_t>(c.w2) * c.h2;
        }
        c.data = next;
        next += static_cast<size_t>(c.w2) * (c.row_mask == -1 ? c.h2 : c.row_mask + 1);
    }
    return true;
}

// After the last scan: dequantise with the tables as they stand at the end
// and transform every block of every component.
bool Decoder::finish_progressive() {
    if (!start_output()) return false;
    IdctQueue queue;
    queue.avx2 = avx2;
    for (int row = 0; row < mcu_y; ++row) {
        for (int n = 0; n < components; ++n) {
            Component& c = comp[n];
            const uint16_t* dq = dequant[c.tq];
            const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
            for (int j = row * c.v; j < (row + 1) * c.v && j < h; ++j) {
                for (int i = 0; i < w; ++i) {
                    const int16_t* in =
                        c.coefficients + 64 * (i + static_cast<size_t>(j) * (c.w2 / 8));
                    uint8_t* out = c.data + static_cast<size_t>(c.w2) * ((j * 8) & c.row_mask) + i * 8;
                    int16_t* data = queue.next(out, c.w2);
                    // Most coefficients are zero: only the others are put
                    // in place.
                    clear_queue_block(data);
                    const uint64_t nonzero = nonzero_mask(in);
                    for (uint64_t m = nonzero; m; m &= m - 1) {
                        const int k = __builtin_ctzll(m), at = dezigzag[k];
                        data[queue_zigzag.at[k]] = static_cast<int16_t>(
                            static_cast<uint16_t>(static_cast<uint32_t>(in[k]) * dq[at]));
                    }
                    queue.push((nonzero & ~uint64_t{1}) == 0);
                }
            }
        }
        queue.flush();
        // As for a streamed scan: a row of MCUs is output once the next one
        // is in its planes.
        if (row >= 1) emit_rows(row * v_max * 8);
    }
    emit_rows(height);
    return true;
}

unsigned char* Decoder::run() {
    // Start of image, then segments up to the frame header; stray bytes
    // between segments are skipped, as the general decoder skips them.
    if (get_marker() != 0xD8) return nullptr;
    int m = get_marker();
    while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        if (m == marker_none || !process_marker(m)) return nullptr;
        m = get_marker();
        while (m == marker_none) {
            if (at >= length) return nullptr;
            m = get_marker();
        }
        if (overrun) return nullptr;
    }
    progressive = m == 0xC2;
    if (!frame_header()) return nullptr;
    for (m = get_marker(); m != 0xD9; m = get_marker()) {
        if (overrun) return nullptr;
        if (m == 0xDA) {
            if (!scan_header()) return nullptr;
            // A scan after a streamed one would change rows already made.
            if (streamed) return nullptr;
            if (!scratch) {
                // A baseline frame whose first scan codes every component
                // once is converted while it is decoded.
                bool distinct = true, power_of_two = true;
                for (int i = 0; i < scan_n; ++i) {
                    for (int j = 0; j < i; ++j) distinct &= order[i] != order[j];
                    power_of_two &= comp[order[i]].v != 3;
                }
                streamed = !progressive && scan_n == components && distinct && power_of_two;
                // A progressive frame is transformed and output row by
                // row at the end: its planes are a ring too.
                bool ring = streamed;
                if (progressive) {
                    ring = true;
                    for (int i = 0; i < components; ++i) ring &= comp[i].v != 3;
                }
                if (!allocate_planes(ring)) return nullptr;
                if (streamed && !start_output()) return nullptr;
            }
            // An interval's data is never longer than the stream.
            if (!plain && !(plain = static_cast<uint8_t*>(lib_calloc(length + interval_padding)))) return nullptr;
            if (!decode_scan()) return nullptr;
        } else if (m == 0xDC) {
            const int ld = get16(), lines_declared = get16();
            if (ld != 4 || lines_declared != height) return nullptr;
        } else if (m == marker_none || !process_marker(m)) {
            return nullptr;
        }
    }
    if (overrun) return nullptr;
    for (int i = 0; i < components; ++i)
        if (!comp[i].coded || !quant_defined[comp[i].tq]) return nullptr;
    if (streamed) {
        // The colour rule reads segments up to the end of the image.
        if (rgb_components() != is_rgb) return nullptr;
    } else if (progressive) {
        if (!finish_progressive()) return nullptr;
    } else {
        if (!start_output()) return nullptr;
        emit_rows(height);
    }
    uint8_t* pixels = output;
    output = nullptr;
    return pixels;
}


}  // namespace jpeg

using namespace jpeg;

unsigned char* fast_decode_jpeg(const unsigned char* bytes, int length, int* width,
                                int* height) {
    if (s_disabled.load(std::memory_order_relaxed) || !bytes || length < 2) return nullptr;
    auto* decoder = static_cast<Decoder*>(lib_malloc(sizeof(Decoder)));
    if (!decoder) return nullptr;
    new (decoder) Decoder();
    decoder->bytes = bytes;
    decoder->length = static_cast<size_t>(length);
    decoder->avx2 = active_isa() == Isa::avx2;
    __builtin_cpu_init();
    decoder->bmi2 = decoder->avx2 && __builtin_cpu_supports("bmi2");
    decoder->pdep = decoder->bmi2 && !slow_pdep();
    unsigned char* pixels = decoder->run();
    if (pixels) {
        *width = decoder->width;
        *height = decoder->height;
    }
    decoder->~Decoder();
    free(decoder);
    return pixels;
}

namespace testing {
void disable_fast_jpeg(bool disable) { s_disabled.store(disable, std::memory_order_relaxed); }

void jpeg_ycbcr_to_rgba(unsigned char* out, const unsigned char* y, const unsigned char* cb,
                        const unsigned char* cr, int count, bool simd) {
    if (!simd)
        ycbcr_row_scalar(out, y, cb, cr, 0, count);
    else if (active_isa() == Isa::avx2)
        ycbcr_row_avx2(out, y, cb, cr, count);
    else
        ycbcr_row_sse2(out, y, cb, cr, count);
}

unsigned long long jpeg_set_bit_after(unsigned long long z, int r, bool deposit) {
    return deposit ? set_bit_after_bmi2(z, r) : set_bit_after<false>(z, r, false);
}
}  // namespace testing

}  // namespace vantri
