// The segments of a JPEG stream as the fast decoder reads them: tables,
// restart interval, the application segments the colour rule reads, the
// frame header and each scan's header. It follows the general decoder's
// reading of the stream step by step and hands over wherever it could part
// from it.
#include <climits>
#include <cstdint>

#include "jpeg/decoder_state.h"

namespace vantri {
namespace jpeg {


// Tables, restart interval and the application segments the colour rule
// reads; anything else fails (or would fail) in the general decoder too.
bool Decoder::process_marker(int m) {
    if (m == 0xDD) {
        if (get16() != 4) return false;
        restart_interval = get16();
        return !overrun;
    }
    if (m == 0xDB) {
        int left = get16() - 2;
        while (left > 0) {
            const int q = get8();
            const int precision = q >> 4, t = q & 15;
            if (precision > 1 || t > 3) return false;
            for (int i = 0; i < 64; ++i) {
                const uint16_t q = static_cast<uint16_t>(precision ? get16() : get8());
                dequant[t][dezigzag[i]] = q;
                dequant_zigzag[t][i] = q;
            }
            // Corrupt runs past the end use the last coefficient's.
            for (int i = 64; i < 80; ++i) dequant_zigzag[t][i] = dequant_zigzag[t][63];
            quant_defined[t] = true;
            left -= precision ? 129 : 65;
        }
        return left == 0 && !overrun;
    }
    if (m == 0xC4) {
        int left = get16() - 2;
        while (left > 0) {
            const int q = get8();
            const int tc = q >> 4, th = q & 15;
            if (tc > 1 || th > 3) return false;
            int counts[16], n = 0;
            for (int i = 0; i < 16; ++i) {
                counts[i] = get8();
                n += counts[i];
            }
            if (n > 256 || overrun) return false;
            Huffman* h = tc == 0 ? &dc[th] : &ac[th];
            if (!check_huffman(h, counts)) return false;
            for (int i = 0; i < n; ++i) h->values[i] = static_cast<uint8_t>(get8());
            if (overrun) return false;
            h->defined = true;
            h->built = false;
            left -= 17 + n;
        }
        return left == 0;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        int left = get16();
        if (left < 2 || overrun) return false;
        left -= 2;
        if (m == 0xE0 && left >= 5) {
            static const uint8_t tag[5] = {'J', 'F', 'I', 'F', 0};
            bool ok = true;
            for (int i = 0; i < 5; ++i) ok &= get8() == tag[i];
            left -= 5;
            if (ok) jfif = true;
        } else if (m == 0xEE && left >= 12) {
            static const uint8_t tag[6] = {'A', 'd', 'o', 'b', 'e', 0};
            bool ok = true;
            for (int i = 0; i < 6; ++i) ok &= get8() == tag[i];
            left -= 6;
            if (ok) {
                get8();   // version
                get16();  // flags
                get16();
                app14_transform = get8();
                left -= 6;
            }
        }
        return !overrun && skip(left);
    }
    return false;
}

// A size the general decoder accepts: a * b + add without overflow of int.
bool fits(int64_t a, int64_t b, int64_t add) { return a * b + add <= INT_MAX; }

bool Decoder::frame_header() {
    const int lf = get16();
    if (lf < 11 || get8() != 8) return false;
    height = get16();
    width = get16();
    components = get8();
    if (overrun || height == 0 || width == 0) return false;
    // Four components (CMYK, YCCK) are the general decoder's.
    if (components != 1 && components != 3) return false;
    if (lf != 8 + 3 * components) return false;
    static const int rgb[3] = {'R', 'G', 'B'};
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        c.id = get8();
        if (components == 3 && c.id == rgb[i]) ++rgb_ids;
        const int q = get8();
        c.h = q >> 4;
        c.v = q & 15;
        c.tq = get8();
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return false;
    }
    if (overrun) return false;
    // The general decoder's size limits: the components, each plane (its
    // MCU-padded size plus alignment), the output and its line buffers.
    if (!fits(static_cast<int64_t>(width) * height, components, 0)) return false;
    if (!fits(static_cast<int64_t>(width) * height, 4, 1)) return false;
    for (int i = 0; i < components; ++i) {
        if (comp[i].h > h_max) h_max = comp[i].h;
        if (comp[i].v > v_max) v_max = comp[i].v;
    }
    for (int i = 0; i < components; ++i)
        if (h_max % comp[i].h != 0 || v_max % comp[i].v != 0) return false;
    mcu_x = (width + h_max * 8 - 1) / (h_max * 8);
    mcu_y = (height + v_max * 8 - 1) / (v_max * 8);
    for (int i = 0; i < components; ++i) {
        Component& c = comp[i];
        c.x = (width * c.h + h_max - 1) / h_max;
        c.y = (height * c.v + v_max - 1) / v_max;
        c.w2 = mcu_x * c.h * 8;
        c.h2 = mcu_y * c.v * 8;
        if (!fits(c.w2, c.h2, 15)) return false;
        if (progressive && !fits(static_cast<int64_t>(c.w2) * c.h2, 2, 15)) return false;
    }
    return true;
}

bool Decoder::scan_header() {
    const int ls = get16();
    scan_n = get8();
    if (scan_n < 1 || scan_n > components || ls != 6 + 2 * scan_n) return false;
    for (int i = 0; i < scan_n; ++i) {
        const int id = get8(), q = get8();
        int which = 0;
        while (which < components && comp[which].id != id) ++which;
        if (which == components) return false;
        Component& c = comp[which];
        c.hd = q >> 4;
        c.ha = q & 15;
        if (c.hd > 3 || c.ha > 3) return false;
        order[i] = which;
    }
    spec_start = get8();
    spec_end = get8();
    const int approximation = get8();
    succ_high = approximation >> 4;
    succ_low = approximation & 15;
    if (overrun) return false;
    if (progressive) {
        if (spec_start > 63 || spec_end > 63 || spec_start > spec_end || succ_high > 13 ||
            succ_low > 13)
            return false;
        // A scan that codes DC must code nothing else; AC scans take one
        // component at a time.
        if ((spec_start == 0) != (spec_end == 0)) return false;
        if (spec_start != 0 && scan_n != 1) return false;
        // A component's first scan is its first DC scan, which writes
        // every block; encoders write them in that order. The general
        // decoder takes any order, but an AC scan first can place a few
        // coefficients, an end-of-band run apart, over all of a frame's
        // coefficients, each on a fresh page that costs its clearing, and
        // costs it twice if a later scan fails and the stream is handed
        // over: such a stream goes to the general decoder at once.
        if (spec_start != 0 || succ_high != 0)
            for (int i = 0; i < scan_n; ++i)
                if (!comp[order[i]].coded) return false;
    } else {
        if (spec_start != 0 || approximation != 0) return false;
        spec_end = 63;
    }
    // The general decoder would decode with tables never defined. The
    // tables used are built here, once for each definition.
    const bool uses_dc = !progressive || (spec_start == 0 && succ_high == 0);
    const bool uses_ac = !progressive || spec_start != 0;
    for (int i = 0; i < scan_n; ++i) {
        const Component& c = comp[order[i]];
        if (!quant_defined[c.tq]) return false;
        if ((uses_dc && !dc[c.hd].defined) || (uses_ac && !ac[c.ha].defined)) return false;
        if (uses_dc) prepare_huffman(&dc[c.hd], false);
        if (uses_ac) prepare_huffman(&ac[c.ha], true);
    }
    return true;
}

}  // namespace jpeg
}  // namespace vantri
