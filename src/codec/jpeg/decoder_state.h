// The fast JPEG decoder's state, shared by its stages (markers.cpp,
// scan.cpp, color.cpp, decoder.cpp).
#ifndef VANTRI_JPEG_DECODER_STATE_H
#define VANTRI_JPEG_DECODER_STATE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jpeg/color.h"
#include "jpeg/huffman.h"
#include "jpeg/idct.h"

namespace vantri {
namespace jpeg {

constexpr int marker_none = 0xFF;

enum class ScanKind { baseline, dc, ac_first, ac_refine };

struct Component {
    int id, h, v, tq;
    int hd = 0, ha = 0;
    uint32_t dc_pred = 0;
    int x, y, w2, h2;
    // Plane row y is at data + w2 * (y & row_mask): all rows, or a ring of
    // a power of two of them.
    int row_mask = -1;
    uint8_t* data = nullptr;
    int16_t* coefficients = nullptr;  // progressive only: every block's
    bool coded = false;
};

struct Decoder {
    const uint8_t* bytes;
    size_t length;
    size_t at = 0;
    bool overrun = false;
    int marker = marker_none;  // found at the end of entropy-coded data

    bool avx2 = false;
    int width = 0, height = 0, components = 0;
    Component comp[3];
    int h_max = 1, v_max = 1, mcu_x = 0, mcu_y = 0;
    int restart_interval = 0;
    bool jfif = false;
    int app14_transform = -1;
    int rgb_ids = 0;

    Huffman dc[4], ac[4];
    bool quant_defined[4] = {false, false, false, false};
    alignas(16) uint16_t dequant[4][64] = {};
    uint16_t dequant_zigzag[4][80] = {};  // the same in zigzag order

    uint8_t* scratch = nullptr;            // every component's plane
    int16_t* coefficient_block = nullptr;  // and a progressive frame's coefficients
    uint8_t* plain = nullptr;              // a scan's interval without its stuffing
    size_t plain_bytes = 0;                // its length; zeros follow
    int64_t intervals_taken = 0;           // in every scan so far,
    uint64_t interval_bytes = 0;           // and the bytes of their data
    int scan_n = 0, order[4] = {0, 0, 0, 0};
    bool progressive = false;
    int spec_start = 0, spec_end = 63, succ_high = 0, succ_low = 0;
    unsigned eob_run = 0;

    ~Decoder() {
        free(scratch);
        free(coefficient_block);
        free(plain);
        free(output);
        free(lines);
        free(chroma_sums);
    }

    int get8() {
        if (at >= length) {
            overrun = true;
            return 0;
        }
        return bytes[at++];
    }
    int get16() {
        const int hi = get8();
        return hi << 8 | get8();
    }
    int get_marker() {
        if (marker != marker_none) {
            const int m = marker;
            marker = marker_none;
            return m;
        }
        int x = get8();
        if (x != 0xFF) return marker_none;
        while (x == 0xFF) x = get8();
        return x;
    }
    bool skip(int n) {
        if (static_cast<size_t>(n) > length - at) return false;
        at += static_cast<size_t>(n);
        return true;
    }

    bool process_marker(int m);
    bool frame_header();
    bool scan_header();
    bool bmi2 = false;
    bool pdep = false;  // BMI2's deposit is fast

    // Upsampling and colour conversion, row by row, into `output`.
    struct Resampler {
        ResampleFn fn;
        int line0, line1;  // plane rows
        int hs, vs, w_lores, ystep, ypos;
        uint8_t* linebuf;
    } res[3];
    uint8_t* output = nullptr;
    uint8_t* lines = nullptr;
    int16_t* chroma_sums = nullptr;  // 4:2:0's vertical sums of a row
    int next_row = 0;
    // 4:2:0 (2) or 4:2:2 (1) YCbCr on AVX2, upsampled as it is converted;
    // else 0.
    int fused_vs = 0;
    bool is_rgb = false;
    bool streamed = false;

    bool allocate_planes(bool ring);
    bool start_output();
    bool rgb_components() const;
    void emit_rows(int upto);
    template <class Mcus, class RowDone>
    bool scan_intervals(Mcus mcus, RowDone row_done);
    template <class Block>
    bool each_block(BitReader& br, int mx, int my, int n, Block block);
    template <bool with_bmi2, ScanKind kind>
    bool scan_mcus(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    // The entropy decoding compiled twice: for any x86-64, and with BMI2's
    // shifts by a register (one instruction where the baseline needs three),
    // which is most of the time of a Huffman decoder. Both decode the same.
    bool baseline_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool baseline_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool dc_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool dc_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_first_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_first_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_refine_mcus_portable(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool ac_refine_mcus_bmi2(BitReader& br, IdctQueue& queue, int mx, int my, int n);
    bool decode_scan();
    bool finish_progressive();
    unsigned char* run();
};

}  // namespace jpeg
}  // namespace vantri

#endif
