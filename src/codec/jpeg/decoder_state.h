// The fast JPEG decoder's state, a record per stage: the frame (frame
// header and the segments the colour rule reads), the tables, the scan
// being decoded, the component planes, and the output rows. The decoder
// (decoder.cpp) holds one of each; each stage's functions take the records
// they read and write.
#ifndef VANTRI_JPEG_DECODER_STATE_H
#define VANTRI_JPEG_DECODER_STATE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jpeg/color.h"
#include "jpeg/huffman.h"
#include "jpeg/idct.h"
#include "jpeg/markers.h"
#include "outcome.h"

namespace vantri {
namespace jpeg {

// ---- the frame --------------------------------------------------------------

struct Component {
    int id, h, v, tq;
    int x, y, w2, h2;  // samples, and the MCU-padded plane
};

struct Frame {
    int width = 0, height = 0, components = 0;
    Component comp[3];
    int h_max = 1, v_max = 1, mcu_x = 0, mcu_y = 0;
    bool progressive = false;
    // The colour rule's segments, which may come anywhere up to the end.
    bool jfif = false;
    int app14_transform = -1;
    int rgb_ids = 0;
};

// Three components are R, G, B (not Y, Cb, Cr) if their ids say so, or if
// an Adobe segment says "no transform" and there is no JFIF segment.
inline bool rgb_components(const Frame& frame) {
    return frame.components == 3 &&
           (frame.rgb_ids == 3 || (frame.app14_transform == 0 && !frame.jfif));
}

// ---- the tables -------------------------------------------------------------

struct Tables {
    Huffman dc[4], ac[4];
    bool quant_defined[4] = {false, false, false, false};
    alignas(16) uint16_t dequant[4][64] = {};
    uint16_t dequant_zigzag[4][80] = {};  // the same in zigzag order
    int restart_interval = 0;
};

// ---- the scan ---------------------------------------------------------------

enum class ScanKind { baseline, dc, ac_first, ac_refine };

// What the blocks of one of a scan's components need, gathered when the
// scan starts (decode_scan), so that each block takes it from one place
// instead of looking through the frame, the tables and the planes.
struct ScanUnit {
    const Huffman* dc;
    const Huffman* ac;
    const uint16_t* dequant_zigzag;
    uint32_t* dc_pred;
    uint8_t* data;           // its plane
    int16_t* coefficients;   // progressive only
    int w2, row_mask, h, v;  // as in Component and Plane
};

struct Scan {
    int count = 0, order[4] = {0, 0, 0, 0};  // the components it codes
    int dc_table[3] = {0, 0, 0}, ac_table[3] = {0, 0, 0};  // by component
    int spec_start = 0, spec_end = 63, succ_high = 0, succ_low = 0;
    // The entropy decoder's state across blocks.
    uint32_t dc_pred[3] = {0, 0, 0};
    unsigned eob_run = 0;
    ScanUnit unit[4];  // by position in the scan
    uint8_t* plain = nullptr;      // an interval without its stuffing
    size_t plain_bytes = 0;        // its length; zeros follow
    int64_t intervals_taken = 0;   // in every scan so far,
    uint64_t interval_bytes = 0;   // and the bytes of their data
};

inline ScanKind kind_of(const Frame& frame, const Scan& scan) {
    return !frame.progressive     ? ScanKind::baseline
           : scan.spec_start == 0 ? ScanKind::dc
           : scan.succ_high == 0  ? ScanKind::ac_first
                                  : ScanKind::ac_refine;
}

// ---- the planes -------------------------------------------------------------

struct Plane {
    // Plane row y is at data + w2 * (y & row_mask): all rows, or a ring of
    // a power of two of them.
    int row_mask = -1;
    uint8_t* data = nullptr;
    int16_t* coefficients = nullptr;  // progressive only: every block's
    bool coded = false;               // by a scan (a first DC scan if progressive)
};

struct Planes {
    uint8_t* scratch = nullptr;            // every component's plane
    int16_t* coefficient_block = nullptr;  // and a progressive frame's coefficients
    Plane plane[3];
};

// ---- the output -------------------------------------------------------------

// Upsampling and colour conversion, row by row, into `pixels`.
struct Resampler {
    ResampleFn fn;
    int line0, line1;  // plane rows
    int hs, vs, w_lores, ystep, ypos;
    uint8_t* linebuf;
};

struct Output {
    Resampler res[3];
    uint8_t* pixels = nullptr;
    uint8_t* lines = nullptr;
    int16_t* chroma_sums = nullptr;  // 4:2:0's vertical sums of a row
    int next_row = 0;
    YcbcrRowFn ycbcr_row = nullptr;
    // 4:2:0 or 4:2:2 YCbCr upsampled as it is converted, where the
    // instruction set has it; else null.
    YcbcrFusedRowFn fused_row = nullptr;
    bool is_rgb = false;
    bool streamed = false;  // made while the frame's one scan is decoded
};

// ---- the decoder ------------------------------------------------------------

struct Decoder;

// The MCUs of one scan kind, n of them from column mx of MCU row my. The
// entropy decoding compiled twice: for any x86-64, and with BMI2's shifts
// by a register (one instruction where the baseline needs three), which is
// most of the time of a Huffman decoder. Both decode the same.
using McusFn = bool (*)(Decoder& d, BitReader& br, IdctQueue& queue, int mx, int my, int n);

struct Decoder {
    Stream stream;
    int pending = -1;  // the marker found at the end of entropy-coded data
    Frame frame;
    Tables tables;
    Scan scan;
    Planes planes;
    Output output;
    McusFn mcus[4];     // by ScanKind, for the instruction set in use
    bool pdep = false;  // BMI2's deposit is fast
    Handover why = Handover::taken;

    ~Decoder() {
        free(planes.scratch);
        free(planes.coefficient_block);
        free(scan.plain);
        free(output.pixels);
        free(output.lines);
        free(output.chroma_sums);
    }

    // Records the first reason for handing the stream over; false.
    bool hand_over(Handover reason) {
        if (why == Handover::taken) why = reason;
        return false;
    }
};

// The stages' entry points.
// scan.cpp: the scan functions of the instruction set in use, and one scan.
void choose_scan_functions(Decoder& d);
bool decode_scan(Decoder& d);
// color.cpp: the output buffers and resamplers; rows next_row..upto - 1.
bool start_output(const Frame& frame, Output* out);
void emit_rows(const Frame& frame, const Planes& planes, Output* out, int upto);

}  // namespace jpeg
}  // namespace vantri

#endif
