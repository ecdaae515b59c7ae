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

namespace vantri {
namespace jpeg {


// Copies the data of the interval at `at` into `plain` without its stuffed
// zeros, followed by interval_padding zero bytes, and finds its end: the first 0xFF not
// followed by a stuffed zero. Fill bytes (0xFF 0xFF) and a stream without a
// marker are handed over. `plain` is zero past the *plain_bytes bytes of the
// interval before (it starts zeroed, and only intervals write it), so only
// what that one wrote past this one's data is cleared: a stream of restart
// intervals of a byte or none pays for its bytes, not for the padding of
// each.
bool take_interval(const uint8_t* bytes, size_t length, size_t at, size_t* end, uint8_t* plain,
                   size_t* plain_bytes) {
    size_t i = at, n = 0;
    for (;;) {
        const uint8_t* ff = find_ff(bytes + i, bytes + length);
        if (!ff) return false;
        const size_t j = static_cast<size_t>(ff - bytes);
        memcpy(plain + n, bytes + i, j - i);
        n += j - i;
        if (j + 1 >= length) return false;
        if (bytes[j + 1] == 0x00) {
            plain[n++] = 0xFF;
            i = j + 2;
            continue;
        }
        if (bytes[j + 1] == 0xFF) return false;
        if (*plain_bytes > n) memset(plain + n, 0, *plain_bytes - n);
        *end = j;
        *plain_bytes = n;
        return true;
    }
}

bool is_restart(int m) { return m >= 0xD0 && m <= 0xD7; }

// One scan, interval by interval: `mcus(br, mx, my, n)` decodes the n MCUs
// from column mx of MCU row my (all in one row and one interval) and checks
// br.past_end() after each block; `row_done(n)` follows the n-th row of MCUs.
// Leaves `at` past the marker that ends the scan, with the marker pending.
template <class Mcus, class RowDone>
__attribute__((always_inline)) inline bool Decoder::scan_intervals(Mcus mcus, RowDone row_done) {
    for (int i = 0; i < 3; ++i) comp[i].dc_pred = 0;
    eob_run = 0;
    const bool single = scan_n == 1;
    const Component& only = comp[order[0]];
    const int blocks_x = single ? (only.x + 7) >> 3 : mcu_x;
    const int blocks_y = single ? (only.y + 7) >> 3 : mcu_y;
    const int64_t total = static_cast<int64_t>(blocks_x) * blocks_y;
    const int64_t interval = restart_interval ? restart_interval : INT64_MAX;
    int64_t done = 0;
    int mx = 0, my = 0;  // the MCU's column and row
    while (done < total) {
        size_t end = 0;
        if (!take_interval(bytes, length, at, &end, plain, &plain_bytes)) return false;
        const size_t data_bytes = plain_bytes;
        // Each interval costs this decoder a fixed setup that the general
        // decoder, reading markers as they come, does not pay: thousands of
        // intervals of a few bytes each (no encoder writes them; a stream
        // built to be costly does) are handed over early, before that setup
        // adds up to more than the general decoder's whole decode.
        interval_bytes += data_bytes;
        if (++intervals_taken >= 4096 && interval_bytes < 4 * static_cast<uint64_t>(intervals_taken))
            return false;
        BitReader br{plain, plain, 0, 0, 8 * uint64_t{data_bytes}};
        const int64_t stop = total - done < interval ? total : done + interval;
        while (done < stop) {
            const int64_t left = stop - done;
            const int n = left < blocks_x - mx ? static_cast<int>(left) : blocks_x - mx;
            if (!mcus(br, mx, my, n)) return false;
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
        if (consumed > 8 * data_bytes || 8 * data_bytes - consumed >= 8) return false;
        const int m = bytes[end + 1];
        at = end + 2;
        if (done < total) {
            if (!is_restart(m)) return false;  // the general decoder ends the scan early
            for (int i = 0; i < 3; ++i) comp[i].dc_pred = 0;
            eob_run = 0;
        } else {
            // A restart marker after the last interval, or one where no
            // interval ends, is taken differently by the general decoder.
            if (is_restart(m)) return false;
            marker = m;
        }
    }
    return true;
}

// Each block of n MCUs of a scan: `block(br, c, bx, by)` decodes the block at
// column bx, row by of component c. The bit reader must not get past the
// interval's padding.
template <class Block>
__attribute__((always_inline)) inline bool Decoder::each_block(BitReader& br, int mx, int my, int n,
                                                               Block block) {
    const bool single = scan_n == 1;
    for (int i = 0; i < n; ++i, ++mx) {
        for (int k = 0; k < scan_n; ++k) {
            Component& c = comp[order[k]];
            const int bh = single ? 1 : c.h, bv = single ? 1 : c.v;
            for (int y = 0; y < bv; ++y)
                for (int x = 0; x < bh; ++x)
                    if (!block(br, c, mx * bh + x, my * bv + y) || br.past_end()) return false;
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
__attribute__((always_inline)) inline bool Decoder::scan_mcus(BitReader& in, IdctQueue& queue, int mx,
                                                              int my, int n) {
    BitReader br = in;
    // Baseline blocks take their first index before they refill.
    if (kind == ScanKind::baseline) refill(br);
    unsigned run = eob_run;
    auto coefficients = [&](const Component& c, int bx, int by) __attribute__((always_inline)) {
        return c.coefficients + 64 * (bx + static_cast<size_t>(by) * (c.w2 / 8));
    };
    bool ok;
    if (kind == ScanKind::baseline) {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) __attribute__((always_inline)) {
            uint8_t* out = c.data + static_cast<size_t>(c.w2) * ((by * 8) & c.row_mask) + bx * 8;
            int16_t* data = queue.next(out, c.w2);
            bool dc_only;
            if (!decode_block(r, dc[c.hd], ac[c.ha], dequant_zigzag[c.tq], &c.dc_pred, data, &dc_only))
                return false;
            queue.push(dc_only);
            return true;
        });
    } else if (kind == ScanKind::dc) {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) __attribute__((always_inline)) {
            return decode_dc_progressive(r, dc[c.hd], succ_high, succ_low, &c.dc_pred,
                                         coefficients(c, bx, by));
        });
    } else if (kind == ScanKind::ac_first) {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) __attribute__((always_inline)) {
            return decode_ac_first(r, ac[c.ha], spec_start, spec_end, succ_low, &run,
                                   coefficients(c, bx, by));
        });
    } else {
        ok = each_block(br, mx, my, n, [&](BitReader& r, Component& c, int bx, int by) __attribute__((always_inline)) {
            return decode_ac_refine<with_bmi2>(r, ac[c.ha], spec_start, spec_end, succ_low, pdep,
                                               &run, coefficients(c, bx, by));
        });
    }
    in = br;
    eob_run = run;
    return ok;
}

#define VANTRI_SCAN_MCUS(kind)                                                                    \
    __attribute__((noinline)) bool Decoder::kind##_mcus_portable(BitReader& br, IdctQueue& queue, \
                                                                 int mx, int my, int n) {         \
        return scan_mcus<false, ScanKind::kind>(br, queue, mx, my, n);                            \
    }                                                                                             \
    __attribute__((noinline, target("avx2,bmi2"))) bool Decoder::kind##_mcus_bmi2(                \
        BitReader& br, IdctQueue& queue, int mx, int my, int n) {                                 \
        return scan_mcus<true, ScanKind::kind>(br, queue, mx, my, n);                             \
    }
VANTRI_SCAN_MCUS(baseline)
VANTRI_SCAN_MCUS(dc)
VANTRI_SCAN_MCUS(ac_first)
VANTRI_SCAN_MCUS(ac_refine)
#undef VANTRI_SCAN_MCUS

bool Decoder::decode_scan() {
    using McusFn = bool (Decoder::*)(BitReader&, IdctQueue&, int, int, int);
    static constexpr McusFn portable[4] = {&Decoder::baseline_mcus_portable, &Decoder::dc_mcus_portable,
                                           &Decoder::ac_first_mcus_portable,
                                           &Decoder::ac_refine_mcus_portable};
    static constexpr McusFn fast[4] = {&Decoder::baseline_mcus_bmi2, &Decoder::dc_mcus_bmi2,
                                       &Decoder::ac_first_mcus_bmi2, &Decoder::ac_refine_mcus_bmi2};
    const ScanKind kind = !progressive    ? ScanKind::baseline
                          : spec_start == 0 ? ScanKind::dc
                          : succ_high == 0  ? ScanKind::ac_first
                                            : ScanKind::ac_refine;
    const McusFn fn = (bmi2 ? fast : portable)[static_cast<int>(kind)];
    IdctQueue queue;
    queue.avx2 = avx2;
    auto mcus = [&](BitReader& br, int mx, int my, int n) { return (this->*fn)(br, queue, mx, my, n); };
    auto nothing = [](int) {};
    if (!progressive) {
        // Streamed: the output rows of a row of MCUs are made once the next
        // row is decoded (their upsampling reaches one row into it).
        const int unit = scan_n == 1 ? 8 : v_max * 8;
        auto emit = [&](int done_rows) {
            queue.flush();
            if (done_rows >= 2) emit_rows((done_rows - 1) * unit);
        };
        const bool ok = streamed ? scan_intervals(mcus, emit) : scan_intervals(mcus, nothing);
        if (!ok) return false;
        queue.flush();
        if (streamed) emit_rows(height);
        for (int k = 0; k < scan_n; ++k) comp[order[k]].coded = true;
        return true;
    }
    if (!scan_intervals(mcus, nothing)) return false;
    if (kind == ScanKind::dc && succ_high == 0)
        for (int k = 0; k < scan_n; ++k) comp[order[k]].coded = true;
    return true;
}


__attribute__((target("bmi2"))) uint64_t set_bit_after_bmi2(uint64_t z, int r) {
    return set_bit_after<true>(z, r, true);
}

}  // namespace jpeg
}  // namespace vantri
