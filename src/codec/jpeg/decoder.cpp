// The fast JPEG decoder (see decoder.h): the schedule of its stages. The
// segments are read with the shared segment syntax (markers.h) as the
// general decoder reads them, each judged here, where the decoder hands
// over at the first thing it does not follow; each scan is decoded interval
// by interval (scan.cpp) into component planes, and the planes are
// upsampled and converted into RGBA rows (color.cpp).
//
// The general decoder decodes every scan into whole component planes and
// then upsamples and converts one output row at a time; this one makes the
// same rows from a ring of four rows of MCUs per plane, while a baseline
// frame's only scan is decoded, or after the last scan of a progressive
// frame as its blocks are transformed. Only a baseline frame of several
// scans takes whole planes.
#include "jpeg/decoder.h"

#include <cpuid.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "jpeg/color.h"
#include "jpeg/decoder_state.h"
#include "jpeg/markers.h"
#include "jpeg/progressive.h"
#include "simd/cpu.h"

namespace vantri {
namespace jpeg {

namespace {

std::atomic<bool> s_disabled{false};

// AMD processors before Zen 3 (family 0x19), and Hygon's, which are Zen 1,
// run BMI2's deposit in microcode. Asked once per process: CPUID traps to
// the hypervisor in a virtual machine, some 10 us a time, which is a good
// part of a thumbnail's whole decode.
bool ask_slow_pdep() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;    // AuthenticAMD
    const bool hygon = b == 0x6f677948 && d == 0x6e65476e && c == 0x656e6975;  // HygonGenuine
    if (!(amd || hygon) || !__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned family = ((a >> 8) & 15) + ((a >> 20) & 255);
    return family < 0x19;
}

bool slow_pdep() {
    static const bool slow = ask_slow_pdep();
    return slow;
}

// ---- the segments -------------------------------------------------------------

// Tables, restart interval and the application segments the colour rule
// reads; anything else fails (or would fail) in the general decoder too.
bool read_segment(Decoder& d, int m) {
    Stream& s = d.stream;
    Tables& t = d.tables;
    if (m == 0xDD) {
        if (s.get16() != 4) return d.hand_over(Handover::segment);
        t.restart_interval = s.get16();
        return !s.overrun || d.hand_over(Handover::truncated);
    }
    if (m == 0xDB) {
        int left = s.get16() - 2;
        while (left > 0) {
            QuantisationSpec spec;
            if (!read_quantisation_spec(&s, &spec)) return d.hand_over(Handover::segment);
            const int n = spec.number;
            for (int i = 0; i < 64; ++i) {
                t.dequant[n][dezigzag[i]] = spec.values[i];
                t.dequant_zigzag[n][i] = spec.values[i];
            }
            // Corrupt runs past the end use the last coefficient's.
            for (int i = 64; i < 80; ++i) t.dequant_zigzag[n][i] = t.dequant_zigzag[n][63];
            t.quant_defined[n] = true;
            left -= spec.precision ? 129 : 65;
        }
        if (s.overrun) return d.hand_over(Handover::truncated);
        return left == 0 || d.hand_over(Handover::segment);
    }
    if (m == 0xC4) {
        int left = s.get16() - 2;
        while (left > 0) {
            HuffmanSpec spec;
            read_huffman_spec(&s, &spec);
            if (spec.table_class > 1 || spec.number > 3) return d.hand_over(Handover::segment);
            const int n = spec.symbols;
            if (n > 256) return d.hand_over(Handover::huffman_table);
            if (s.overrun) return d.hand_over(Handover::truncated);
            Huffman* h = spec.table_class == 0 ? &t.dc[spec.number] : &t.ac[spec.number];
            if (!check_huffman(h, spec.counts)) return d.hand_over(Handover::huffman_table);
            memcpy(h->values, spec.values, static_cast<size_t>(n));
            h->defined = true;
            h->built = false;
            left -= 17 + n;
        }
        return left == 0 || d.hand_over(Handover::segment);
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        int left = s.get16();
        if (s.overrun) return d.hand_over(Handover::truncated);
        if (left < 2) return d.hand_over(Handover::segment);
        left -= 2;
        Frame& f = d.frame;
        if (m == 0xE0 && left >= 5) {
            static const uint8_t tag[5] = {'J', 'F', 'I', 'F', 0};
            bool ok = true;
            for (int i = 0; i < 5; ++i) ok &= s.get8() == tag[i];
            left -= 5;
            if (ok) f.jfif = true;
        } else if (m == 0xEE && left >= 12) {
            static const uint8_t tag[6] = {'A', 'd', 'o', 'b', 'e', 0};
            bool ok = true;
            for (int i = 0; i < 6; ++i) ok &= s.get8() == tag[i];
            left -= 6;
            if (ok) {
                s.get8();   // version
                s.get16();  // flags
                s.get16();
                f.app14_transform = s.get8();
                left -= 6;
            }
        }
        return (!s.overrun && s.skip(left)) || d.hand_over(Handover::truncated);
    }
    // Another frame header, arithmetic coding's tables, or a marker the
    // general decoder does not know.
    return d.hand_over(m >= 0xC0 && m <= 0xCF ? Handover::coding : Handover::marker);
}

// A size the general decoder accepts: a * b + add without overflow of int.
bool fits(int64_t a, int64_t b, int64_t add) { return a * b + add <= INT_MAX; }

bool read_frame(Decoder& d) {
    Frame& f = d.frame;
    FrameSpec spec;
    read_frame_spec(&d.stream, &spec);
    if (spec.length < 11) return d.hand_over(Handover::segment);
    if (spec.precision != 8) return d.hand_over(Handover::coding);
    f.height = spec.height;
    f.width = spec.width;
    f.components = spec.count;
    if (d.stream.overrun) return d.hand_over(Handover::truncated);
    if (f.height == 0 || f.width == 0) return d.hand_over(Handover::size_limit);
    // Four components (CMYK, YCCK) are the general decoder's.
    if (f.components != 1 && f.components != 3) return d.hand_over(Handover::components);
    if (spec.length != 8 + 3 * f.components) return d.hand_over(Handover::segment);
    static const int rgb[3] = {'R', 'G', 'B'};
    for (int i = 0; i < f.components; ++i) {
        Component& c = f.comp[i];
        c.id = spec.component[i].id;
        if (f.components == 3 && c.id == rgb[i]) ++f.rgb_ids;
        c.h = spec.component[i].sampling >> 4;
        c.v = spec.component[i].sampling & 15;
        c.tq = spec.component[i].table;
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return d.hand_over(Handover::sampling);
        if (c.tq > 3) return d.hand_over(Handover::segment);
    }
    // The general decoder's size limits: the components, each plane (its
    // MCU-padded size plus alignment), the output and its line buffers.
    if (!fits(static_cast<int64_t>(f.width) * f.height, f.components, 0) ||
        !fits(static_cast<int64_t>(f.width) * f.height, 4, 1))
        return d.hand_over(Handover::size_limit);
    for (int i = 0; i < f.components; ++i) {
        if (f.comp[i].h > f.h_max) f.h_max = f.comp[i].h;
        if (f.comp[i].v > f.v_max) f.v_max = f.comp[i].v;
    }
    for (int i = 0; i < f.components; ++i)
        if (f.h_max % f.comp[i].h != 0 || f.v_max % f.comp[i].v != 0)
            return d.hand_over(Handover::sampling);
    f.mcu_x = (f.width + f.h_max * 8 - 1) / (f.h_max * 8);
    f.mcu_y = (f.height + f.v_max * 8 - 1) / (f.v_max * 8);
    for (int i = 0; i < f.components; ++i) {
        Component& c = f.comp[i];
        c.x = (f.width * c.h + f.h_max - 1) / f.h_max;
        c.y = (f.height * c.v + f.v_max - 1) / f.v_max;
        c.w2 = f.mcu_x * c.h * 8;
        c.h2 = f.mcu_y * c.v * 8;
        if (!fits(c.w2, c.h2, 15)) return d.hand_over(Handover::size_limit);
        if (f.progressive && !fits(static_cast<int64_t>(c.w2) * c.h2, 2, 15))
            return d.hand_over(Handover::size_limit);
    }
    return true;
}

bool read_scan(Decoder& d) {
    const Frame& f = d.frame;
    Scan& scan = d.scan;
    Tables& t = d.tables;
    ScanSpec spec;
    read_scan_spec(&d.stream, &spec);
    scan.count = spec.count;
    if (scan.count < 1 || scan.count > f.components || spec.length != 6 + 2 * scan.count)
        return d.hand_over(Handover::segment);
    for (int i = 0; i < scan.count; ++i) {
        const int id = spec.component[i].id, q = spec.component[i].tables;
        int which = 0;
        while (which < f.components && f.comp[which].id != id) ++which;
        if (which == f.components) return d.hand_over(Handover::segment);
        scan.dc_table[which] = q >> 4;
        scan.ac_table[which] = q & 15;
        if (scan.dc_table[which] > 3 || scan.ac_table[which] > 3) return d.hand_over(Handover::segment);
        scan.order[i] = which;
    }
    scan.spec_start = spec.spectral_start;
    scan.spec_end = spec.spectral_end;
    const int approximation = spec.approximation;
    scan.succ_high = approximation >> 4;
    scan.succ_low = approximation & 15;
    if (d.stream.overrun) return d.hand_over(Handover::truncated);
    if (f.progressive) {
        if (scan.spec_start > 63 || scan.spec_end > 63 || scan.spec_start > scan.spec_end ||
            scan.succ_high > 13 || scan.succ_low > 13)
            return d.hand_over(Handover::scan_header);
        // A scan that codes DC must code nothing else; AC scans take one
        // component at a time.
        if ((scan.spec_start == 0) != (scan.spec_end == 0)) return d.hand_over(Handover::scan_header);
        if (scan.spec_start != 0 && scan.count != 1) return d.hand_over(Handover::scan_header);
        // A component's first scan is its first DC scan, which writes
        // every block; encoders write them in that order. The general
        // decoder takes any order, but an AC scan first can place a few
        // coefficients, an end-of-band run apart, over all of a frame's
        // coefficients, each on a fresh page that costs its clearing, and
        // costs it twice if a later scan fails and the stream is handed
        // over: such a stream goes to the general decoder at once.
        if (scan.spec_start != 0 || scan.succ_high != 0)
            for (int i = 0; i < scan.count; ++i)
                if (!d.planes.plane[scan.order[i]].coded) return d.hand_over(Handover::scan_order);
    } else {
        if (scan.spec_start != 0 || approximation != 0) return d.hand_over(Handover::scan_header);
        scan.spec_end = 63;
    }
    // The general decoder would decode with tables never defined. The
    // tables used are built here, once for each definition.
    const bool uses_dc = !f.progressive || (scan.spec_start == 0 && scan.succ_high == 0);
    const bool uses_ac = !f.progressive || scan.spec_start != 0;
    for (int i = 0; i < scan.count; ++i) {
        const int k = scan.order[i];
        Huffman* dc = &t.dc[scan.dc_table[k]];
        Huffman* ac = &t.ac[scan.ac_table[k]];
        if (!t.quant_defined[f.comp[k].tq]) return d.hand_over(Handover::undefined_table);
        if ((uses_dc && !dc->defined) || (uses_ac && !ac->defined))
            return d.hand_over(Handover::undefined_table);
        if (uses_dc) prepare_huffman(dc, false);
        if (uses_ac) prepare_huffman(ac, true);
    }
    return true;
}

// ---- the planes -------------------------------------------------------------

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
bool allocate_planes(Decoder& d, bool ring) {
    const Frame& f = d.frame;
    const Scan& scan = d.scan;
    Planes& p = d.planes;
    size_t plane_bytes = 0, coefficient_bytes = 0;
    bool written = f.progressive && scan.spec_start == 0 && scan.succ_high == 0;
    for (int i = 0; i < f.components; ++i) {
        const Component& c = f.comp[i];
        const int unit = scan.count == 1 && !f.progressive ? 8 : c.v * 8;
        const bool wrap = ring && 4 * unit < c.h2;
        p.plane[i].row_mask = wrap ? 4 * unit - 1 : -1;
        plane_bytes += static_cast<size_t>(c.w2) * (wrap ? 4 * unit : c.h2);
        if (f.progressive) coefficient_bytes += static_cast<size_t>(c.w2) * c.h2 * 2;
        // A scan of one component codes its blocks, not the MCUs' padding.
        bool in_scan = false;
        for (int k = 0; k < scan.count; ++k) in_scan |= scan.order[k] == i;
        const bool whole =
            scan.count > 1 || (((c.x + 7) >> 3) == c.w2 / 8 && ((c.y + 7) >> 3) == c.h2 / 8);
        written &= in_scan && whole;
    }
    p.scratch = static_cast<uint8_t*>(lib_malloc(plane_bytes));
    if (!p.scratch) return d.hand_over(Handover::out_of_memory);
    if (f.progressive) {
        p.coefficient_block = static_cast<int16_t*>(written ? lib_malloc(coefficient_bytes)
                                                            : lib_calloc(coefficient_bytes));
        if (!p.coefficient_block) return d.hand_over(Handover::out_of_memory);
    }
    int16_t* next_coefficients = p.coefficient_block;
    uint8_t* next = p.scratch;
    for (int i = 0; i < f.components; ++i) {
        const Component& c = f.comp[i];
        Plane& plane = p.plane[i];
        if (f.progressive) {
            plane.coefficients = next_coefficients;
            next_coefficients += static_cast<size_t>(c.w2) * c.h2;
        }
        plane.data = next;
        next += static_cast<size_t>(c.w2) * (plane.row_mask == -1 ? c.h2 : plane.row_mask + 1);
    }
    return true;
}

// After the last scan: dequantise with the tables as they stand at the end
// and transform every block of every component.
bool finish_progressive(Decoder& d) {
    const Frame& f = d.frame;
    if (!start_output(f, &d.output)) return d.hand_over(Handover::out_of_memory);
    IdctQueue queue;
    for (int row = 0; row < f.mcu_y; ++row) {
        for (int n = 0; n < f.components; ++n) {
            const Component& c = f.comp[n];
            const Plane& plane = d.planes.plane[n];
            const uint16_t* dq = d.tables.dequant[c.tq];
            const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
            for (int j = row * c.v; j < (row + 1) * c.v && j < h; ++j) {
                for (int i = 0; i < w; ++i) {
                    const int16_t* in =
                        plane.coefficients + 64 * (i + static_cast<size_t>(j) * (c.w2 / 8));
                    uint8_t* out =
                        plane.data + static_cast<size_t>(c.w2) * ((j * 8) & plane.row_mask) + i * 8;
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
        if (row >= 1) emit_rows(f, d.planes, &d.output, row * f.v_max * 8);
    }
    emit_rows(f, d.planes, &d.output, f.height);
    return true;
}

// ---- the schedule -----------------------------------------------------------

// The marker after the frame header, a segment or a scan: the one a scan
// ended at, or the next in the stream with no stray bytes before it; -1
// where there is none.
int next_marker(Decoder& d) {
    if (d.pending >= 0) {
        const int m = d.pending;
        d.pending = -1;
        return m;
    }
    size_t stray = 0;
    const int m = d.stream.next_marker(&stray);
    return stray ? -1 : m;
}

bool run(Decoder& d) {
    Stream& s = d.stream;
    Frame& f = d.frame;
    // Start of image, then segments up to the frame header; stray bytes
    // between segments are skipped, as the general decoder skips them.
    size_t stray = 0;
    int m = s.next_marker(&stray);
    if (stray || m != 0xD8) return d.hand_over(Handover::signature);
    m = next_marker(d);
    while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        if (m < 0) return d.hand_over(s.at >= s.length ? Handover::truncated : Handover::marker);
        if (!read_segment(d, m)) return false;
        m = s.next_marker(&stray);
        if (m < 0) return d.hand_over(Handover::truncated);
    }
    f.progressive = m == 0xC2;
    if (!read_frame(d)) return false;
    for (m = next_marker(d); m != 0xD9; m = next_marker(d)) {
        if (m < 0) return d.hand_over(s.at >= s.length ? Handover::truncated : Handover::marker);
        if (m == 0xDA) {
            if (!read_scan(d)) return false;
            // A scan after a streamed one would change rows already made.
            if (d.output.streamed) return d.hand_over(Handover::scan_order);
            if (!d.planes.scratch) {
                // A baseline frame whose first scan codes every component
                // once is converted while it is decoded.
                bool distinct = true, power_of_two = true;
                for (int i = 0; i < d.scan.count; ++i) {
                    for (int j = 0; j < i; ++j) distinct &= d.scan.order[i] != d.scan.order[j];
                    power_of_two &= f.comp[d.scan.order[i]].v != 3;
                }
                d.output.streamed =
                    !f.progressive && d.scan.count == f.components && distinct && power_of_two;
                // A progressive frame is transformed and output row by
                // row at the end: its planes are a ring too.
                bool ring = d.output.streamed;
                if (f.progressive) {
                    ring = true;
                    for (int i = 0; i < f.components; ++i) ring &= f.comp[i].v != 3;
                }
                if (!allocate_planes(d, ring)) return false;
                if (d.output.streamed && !start_output(f, &d.output))
                    return d.hand_over(Handover::out_of_memory);
            }
            // An interval's data is never longer than the stream.
            if (!d.scan.plain &&
                !(d.scan.plain = static_cast<uint8_t*>(lib_calloc(s.length + interval_padding))))
                return d.hand_over(Handover::out_of_memory);
            if (!decode_scan(d)) return false;
        } else if (m == 0xDC) {
            const int ld = s.get16(), lines_declared = s.get16();
            if (ld != 4 || lines_declared != f.height) return d.hand_over(Handover::line_count);
        } else if (!read_segment(d, m)) {
            return false;
        }
    }
    if (s.overrun) return d.hand_over(Handover::truncated);
    for (int i = 0; i < f.components; ++i)
        if (!d.planes.plane[i].coded || !d.tables.quant_defined[f.comp[i].tq])
            return d.hand_over(Handover::uncoded_component);
    if (d.output.streamed) {
        // The colour rule reads segments up to the end of the image.
        if (rgb_components(f) != d.output.is_rgb) return d.hand_over(Handover::colour_rule);
    } else if (f.progressive) {
        if (!finish_progressive(d)) return false;
    } else {
        if (!start_output(f, &d.output)) return d.hand_over(Handover::out_of_memory);
        emit_rows(f, d.planes, &d.output, f.height);
    }
    return true;
}

}  // namespace

}  // namespace jpeg

using namespace jpeg;

unsigned char* fast_decode_jpeg(const unsigned char* bytes, int length, int* width, int* height,
                                Handover* why) {
    *why = Handover::disabled;
    if (s_disabled.load(std::memory_order_relaxed)) return nullptr;
    *why = Handover::signature;
    if (!bytes || length < 2) return nullptr;
    *why = Handover::out_of_memory;
    auto* decoder = static_cast<Decoder*>(lib_malloc(sizeof(Decoder)));
    if (!decoder) return nullptr;
    new (decoder) Decoder();
    decoder->stream.bytes = bytes;
    decoder->stream.length = static_cast<size_t>(length);
    choose_scan_functions(*decoder);
    // Only the BMI2 compilation of the refining scans (the AVX2 path) reads
    // this.
    decoder->pdep = active_isa() == Isa::avx2 && !slow_pdep();
    unsigned char* pixels = nullptr;
    if (run(*decoder)) {
        pixels = decoder->output.pixels;
        decoder->output.pixels = nullptr;
        *width = decoder->frame.width;
        *height = decoder->frame.height;
    }
    *why = decoder->why;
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
    else
        for_active_isa(ycbcr_row_portable, ycbcr_row_avx2)(out, y, cb, cr, count);
}

unsigned long long jpeg_set_bit_after(unsigned long long z, int r, bool deposit) {
    return deposit ? set_bit_after_bmi2(z, r) : set_bit_after<false>(z, r, false);
}
}  // namespace testing

}  // namespace vantri
