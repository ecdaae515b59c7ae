// The scans of the fast JPEG decoder: each restart interval located and
// copied without its stuffing, then its MCUs decoded by the functions of
// the scan's kind (baseline.h, progressive.h), compiled once for any x86-64
// and once with BMI2.
//
// Entropy-coded data is located before it is decoded: each restart interval
// is the run of bytes up to the next marker, copied without its stuffed
// zeros so that the bit reader never looks at a byte's value. The general
// decoder reads such data through a 32-bit buffer that fills with zeros once
// it meets a marker; as long as a decode never consumes a bit past the real
// data, what it decodes is what any correct reader decodes, so this decoder
// reads through a 64-bit buffer and checks, at the end of every interval,
// that the bits it consumed are the interval's own, up to fewer than 8 bits
// of padding. Any other ending (data cut short, left over, a marker inside an
// interval) is handed over.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "jpeg/baseline.h"
#include "jpeg/decoder_state.h"
#include "jpeg/progressive.h"
#include "outcome.h"
#include "simd/cpu.h"

namespace vantri {
namespace jpeg {


namespace {

// Copies the data of the interval at `at` into `plain` without its stuffed
// zeros, followed by interval_padding zero bytes, and finds its end: the first 0xFF not
// followed by a stuffed zero. Fill bytes (0xFF 0xFF) and a stream without a
// marker are handed over (the reason is returned). `plain` is zero past the *plain_bytes bytes of the
// interval before (it starts zeroed, and only intervals write it), so only
// what that one wrote past this one's data is cleared: a stream of restart
// intervals of a byte or none pays for its bytes, not for the padding of
// each.
Handover take_interval(const uint8_t* bytes, size_t length, size_t at, size_t* end, uint8_t* plain,
                       size_t* plain_bytes) {
    size_t i = at, n = 0;
    for (;;) {
        const uint8_t* ff = find_ff(bytes + i, bytes + length);
        if (!ff) return Handover::truncated;
        const size_t j = static_cast<size_t>(ff - bytes);
        memcpy(plain + n, bytes + i, j - i);
        n += j - i;
        if (j + 1 >= length) return Handover::truncated;
        if (bytes[j + 1] == 0x00) {
            plain[n++] = 0xFF;
            i = j + 2;
            continue;
        }
        if (bytes[j + 1] == 0xFF) return Handover::interval_end;  // a fill byte
        if (*plain_bytes > n) memset(plain + n, 0, *plain_bytes - n);
        *end = j;
        *plain_bytes = n;
        return Handover::taken;
    }
}

bool is_restart(int m) { return m >= 0xD0 && m <= 0xD7; }

// One scan, interval by interval: `mcus(br, mx, my, n)` decodes the n MCUs
// from column mx of MCU row my (all in one row and one interval) and checks
// br.past_end() after each block; `row_done(n)` follows the n-th row of MCUs.
// Leaves the stream past the marker that ends the scan, with the marker
// pending.
template <class Mcus, class RowDone>
__attribute__((always_inline)) inline bool scan_intervals(Decoder& d, Mcus mcus, RowDone row_done) {
    const Frame& frame = d.frame;
    Scan& scan = d.scan;
    Stream& stream = d.stream;
    for (int i = 0; i < 3; ++i) scan.dc_pred[i] = 0;
    scan.eob_run = 0;
    const bool single = scan.count == 1;
    const Component& only = frame.comp[scan.order[0]];
    const int blocks_x = single ? (only.x + 7) >> 3 : frame.mcu_x;
    const int blocks_y = single ? (only.y + 7) >> 3 : frame.mcu_y;
    const int64_t total = static_cast<int64_t>(blocks_x) * blocks_y;
    const int64_t interval = d.tables.restart_interval ? d.tables.restart_interval : INT64_MAX;
    int64_t done = 0;
    int mx = 0, my = 0;  // the MCU's column and row
    while (done < total) {
        size_t end = 0;
        const Handover taken = take_interval(stream.bytes, stream.length, stream.at, &end, scan.plain,
                                             &scan.plain_bytes);
        if (taken != Handover::taken) return d.hand_over(taken);
        const size_t data_bytes = scan.plain_bytes;
        // Each interval costs this decoder a fixed setup that the general
        // decoder, reading markers as they come, does not pay: thousands of
        // intervals of a few bytes each (no encoder writes them; a stream
        // built to be costly does) are handed over early, before that setup
        // adds up to more than the general decoder's whole decode.
        scan.interval_bytes += data_bytes;
        if (++scan.intervals_taken >= 4096 &&
            scan.interval_bytes < 4 * static_cast<uint64_t>(scan.intervals_taken))
            return d.hand_over(Handover::tiny_intervals);
        BitReader br{scan.plain, scan.plain, 0, 0, 8 * uint64_t{data_bytes}};
        const int64_t stop = total - done < interval ? total : done + interval;
        while (done < stop) {
            const int64_t left = stop - done;
            const int n = left < blocks_x - mx ? static_cast<int>(left) : blocks_x - mx;
            if (!mcus(br, mx, my, n)) return d.hand_over(Handover::corrupt_code);
            done += n;
            mx += n;
            if (mx == blocks_x) {
                mx = 0;
                row_done(++my);
            }
        }
        // The interval must end where its data does, up to the padding of
        // its last byte.
        const uint64_t consumed = br.consumed();
        if (consumed > 8 * data_bytes || 8 * data_bytes - consumed >= 8)
            return d.hand_over(Handover::interval_end);
        const int m = stream.bytes[end + 1];
        stream.at = end + 2;
        if (done < total) {
            // The general decoder ends the scan early.
            if (!is_restart(m)) return d.hand_over(Handover::interval_end);
            for (int i = 0; i < 3; ++i) scan.dc_pred[i] = 0;
            scan.eob_run = 0;
        } else {
            // A restart marker after the last interval, or one where no
            // interval ends, is taken differently by the general decoder.
            if (is_restart(m)) return d.hand_over(Handover::interval_end);
            d.pending = m;
        }
    }
    return true;
}

// Each block of n MCUs of a scan: `block(br, u, bx, by)` decodes the block at
// column bx, row by of the component of unit u. The bit reader must not get
// past the interval's padding.
template <class Block>
__attribute__((always_inline)) inline bool each_block(const Decoder& d, BitReader& br, int mx, int my,
                                                      int n, Block block) {
    const Scan& scan = d.scan;
    const bool single = scan.count == 1;
    for (int i = 0; i < n; ++i, ++mx) {
        for (int s = 0; s < scan.count; ++s) {
            const ScanUnit& u = scan.unit[s];
            const int bh = single ? 1 : u.h, bv = single ? 1 : u.v;
            for (int y = 0; y < bv; ++y)
                for (int x = 0; x < bh; ++x)
                    if (!block(br, u, mx * bh + x, my * bv + y) || br.past_end()) return false;
        }
    }
    return true;
}

// The MCUs of a scan of one kind: a baseline scan's into the queue of blocks
// to transform, a progressive scan's into the coefficients. Each kind is a
// function of its own (per instruction set, below), with the bit reader and
// the end-of-band run copied into locals, so that the buffer, the block and
// the tables stay in registers across the blocks.
template <bool with_bmi2, ScanKind kind>
__attribute__((always_inline)) inline bool scan_mcus(Decoder& d, BitReader& in, IdctQueue& queue,
                                                     int mx, int my, int n) {
    Scan& scan = d.scan;
    BitReader br = in;
    // Baseline blocks take their first index before they refill.
    if (kind == ScanKind::baseline) refill(br);
    unsigned run = scan.eob_run;
    auto coefficients = [](const ScanUnit& u, int bx, int by) __attribute__((always_inline)) {
        return u.coefficients + 64 * (bx + static_cast<size_t>(by) * (u.w2 / 8));
    };
    bool ok;
    if (kind == ScanKind::baseline) {
        ok = each_block(d, br, mx, my, n, [&](BitReader& r, const ScanUnit& u, int bx, int by) __attribute__((always_inline)) {
            uint8_t* out = u.data + static_cast<size_t>(u.w2) * ((by * 8) & u.row_mask) + bx * 8;
            int16_t* data = queue.next(out, u.w2);
            bool dc_only;
            if (!decode_block(r, *u.dc, *u.ac, u.dequant_zigzag, u.dc_pred, data, &dc_only)) return false;
            queue.push(dc_only);
            return true;
        });
    } else if (kind == ScanKind::dc) {
        ok = each_block(d, br, mx, my, n, [&](BitReader& r, const ScanUnit& u, int bx, int by) __attribute__((always_inline)) {
            return decode_dc_progressive(r, *u.dc, scan.succ_high, scan.succ_low, u.dc_pred,
                                         coefficients(u, bx, by));
        });
    } else if (kind == ScanKind::ac_first) {
        ok = each_block(d, br, mx, my, n, [&](BitReader& r, const ScanUnit& u, int bx, int by) __attribute__((always_inline)) {
            return decode_ac_first(r, *u.ac, scan.spec_start, scan.spec_end, scan.succ_low, &run,
                                   coefficients(u, bx, by));
        });
    } else {
        const bool pdep = d.pdep;
        ok = each_block(d, br, mx, my, n, [&](BitReader& r, const ScanUnit& u, int bx, int by) __attribute__((always_inline)) {
            return decode_ac_refine<with_bmi2>(r, *u.ac, scan.spec_start, scan.spec_end,
                                               scan.succ_low, pdep, &run, coefficients(u, bx, by));
        });
    }
    in = br;
    scan.eob_run = run;
    return ok;
}

// The instances: `name_portable` for any x86-64, `name_avx2` with AVX2 and
// BMI2 (which the AVX2 path implies, simd/cpu.h).
#define VANTRI_SCAN_MCUS(kind)                                                                  \
    __attribute__((noinline)) bool kind##_mcus_portable(Decoder& d, BitReader& br,              \
                                                        IdctQueue& queue, int mx, int my, int n) { \
        return scan_mcus<false, ScanKind::kind>(d, br, queue, mx, my, n);                       \
    }                                                                                           \
    __attribute__((noinline, target("avx2,bmi2"))) bool kind##_mcus_avx2(                       \
        Decoder& d, BitReader& br, IdctQueue& queue, int mx, int my, int n) {                   \
        return scan_mcus<true, ScanKind::kind>(d, br, queue, mx, my, n);                        \
    }
VANTRI_SCAN_MCUS(baseline)
VANTRI_SCAN_MCUS(dc)
VANTRI_SCAN_MCUS(ac_first)
VANTRI_SCAN_MCUS(ac_refine)
#undef VANTRI_SCAN_MCUS

}  // namespace

void choose_scan_functions(Decoder& d) {
    d.mcus[static_cast<int>(ScanKind::baseline)] = for_active_isa(baseline_mcus_portable, baseline_mcus_avx2);
    d.mcus[static_cast<int>(ScanKind::dc)] = for_active_isa(dc_mcus_portable, dc_mcus_avx2);
    d.mcus[static_cast<int>(ScanKind::ac_first)] = for_active_isa(ac_first_mcus_portable, ac_first_mcus_avx2);
    d.mcus[static_cast<int>(ScanKind::ac_refine)] =
        for_active_isa(ac_refine_mcus_portable, ac_refine_mcus_avx2);
}

bool decode_scan(Decoder& d) {
    const Frame& frame = d.frame;
    Scan& scan = d.scan;
    for (int s = 0; s < scan.count; ++s) {
        const int k = scan.order[s];
        const Component& c = frame.comp[k];
        const Plane& plane = d.planes.plane[k];
        scan.unit[s] = {&d.tables.dc[scan.dc_table[k]], &d.tables.ac[scan.ac_table[k]],
                        d.tables.dequant_zigzag[c.tq], &scan.dc_pred[k], plane.data,
                        plane.coefficients, c.w2, plane.row_mask, c.h, c.v};
    }
    const ScanKind kind = kind_of(frame, scan);
    const McusFn fn = d.mcus[static_cast<int>(kind)];
    IdctQueue queue;
    auto mcus = [&](BitReader& br, int mx, int my, int n) { return fn(d, br, queue, mx, my, n); };
    auto nothing = [](int) {};
    if (!frame.progressive) {
        // Streamed: the output rows of a row of MCUs are made once the next
        // row is decoded (their upsampling reaches one row into it).
        const int unit = scan.count == 1 ? 8 : frame.v_max * 8;
        auto emit = [&](int done_rows) {
            queue.flush();
            if (done_rows >= 2) emit_rows(frame, d.planes, &d.output, (done_rows - 1) * unit);
        };
        const bool ok = d.output.streamed ? scan_intervals(d, mcus, emit) : scan_intervals(d, mcus, nothing);
        if (!ok) return false;
        queue.flush();
        if (d.output.streamed) emit_rows(frame, d.planes, &d.output, frame.height);
        for (int k = 0; k < scan.count; ++k) d.planes.plane[scan.order[k]].coded = true;
        return true;
    }
    if (!scan_intervals(d, mcus, nothing)) return false;
    if (kind == ScanKind::dc && scan.succ_high == 0)
        for (int k = 0; k < scan.count; ++k) d.planes.plane[scan.order[k]].coded = true;
    return true;
}

__attribute__((target("bmi2"))) uint64_t set_bit_after_bmi2(uint64_t z, int r) {
    return set_bit_after<true>(z, r, true);
}

}  // namespace jpeg
}  // namespace vantri
