// Decoding: the dispatch between the fast decoders and stb_image (stb.cpp),
// with the formats' guards (jpeg/, png/ and bmp/guard.cpp) around stb, and
// the failure's reason (outcome.h). Baseline and progressive JPEG, and the
// common PNG and BMP files, have fast decoders, which give stb's pixels or
// hand the stream over to it; stb decodes everything else and has the last
// word on what a stream is.
#include "codec.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "bmp/decoder.h"
#include "bmp/guard.h"
#include "jpeg/decoder.h"
#include "jpeg/guard.h"
#include "outcome.h"
#include "png/decoder.h"
#include "png/guard.h"
#include "stb.h"

namespace vantri {

namespace {

// Each decode starts by forgetting the last one's reason, stb's included:
// stb never clears its own.
void forget_reason() {
    set_outcome(Outcome::decoded);
    stb::forget();
}

// The reason of a failure of stb's, as stb gives it.
void take_stb_reason(const char* reason) {
    set_outcome(reason ? Outcome::stb : Outcome::unexplained, reason);
}

// After a JPEG or BMP fails to decode, stb's probe for a PNG signature (made
// while it tells the formats apart) may have left "bad png sig", which says
// nothing about the file: it reads as no reason.
const char* decode_reason(const unsigned char* bytes, int length) {
    const char* reason = stb::reason();
    if (reason && strcmp(reason, "bad png sig") == 0 &&
        (jpeg::starts_jpeg(bytes, length) || bmp::is_bmp(bytes, length)))
        return nullptr;
    return reason;
}

// Refuses, with stb's own kind of reason, the streams stb would mishandle.
bool decodable(const unsigned char* bytes, int length, const jpeg::Segments& walk) {
    Outcome refusal = jpeg::refusal_before_stb(walk);
    if (refusal == Outcome::decoded) refusal = bmp::refusal_before_stb(bytes, length);
    if (refusal == Outcome::decoded) return true;
    set_outcome(refusal);
    return false;
}

}  // namespace

unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width,
                           int* height) {
    forget_reason();
    const bool jpeg = jpeg::starts_jpeg(bytes, length);
    // The JPEG decoder goes first, before the walk: it checks for itself
    // everything the walk looks for (table counts, tables a scan uses but
    // the stream never defined, components no scan codes), handing such a
    // stream over, so the walk is needed only for the streams stb decodes.
    if (jpeg) {
        Handover why = Handover::taken;
        if (unsigned char* p = fast_decode_jpeg(bytes, length, width, height, &why)) return p;
    }
    const jpeg::Segments walk = jpeg ? jpeg::walk_segments(bytes, length) : jpeg::Segments{};
    if (!decodable(bytes, length, walk)) return nullptr;
    bool out_of_memory = false;
    if (unsigned char* p = fast_png(bytes, length, width, height, &out_of_memory)) return p;
    if (!out_of_memory) {
        if (unsigned char* p = fast_bmp(bytes, length, width, height, &out_of_memory)) return p;
    }
    if (out_of_memory) {
        set_outcome(Outcome::out_of_memory);
        return nullptr;
    }
    const size_t idat_past_end = png_idat_past_end(bytes, length);
    unsigned char* pixels =
        idat_past_end ? png::load_cut_short(bytes, length, idat_past_end, width, height)
                      : stb::load(bytes, length, width, height);
    if (!pixels) {
        if (last_outcome() == Outcome::decoded) take_stb_reason(decode_reason(bytes, length));
        return nullptr;
    }
    // A picture without pixels has no pixel to be wrong: the pipeline
    // refuses it for what it is, ahead of any reason about its contents.
    if (*width <= 0 || *height <= 0) return pixels;
    Outcome refusal = Outcome::decoded;
    if (jpeg) {
        refusal = jpeg::refusal_after_stb(walk);
    } else {
        refusal = bmp::refusal_after_stb(bytes, length);
        if (refusal == Outcome::decoded) refusal = png::refusal_after_stb(bytes, length);
    }
    if (refusal != Outcome::decoded) {
        free(pixels);
        set_outcome(refusal);
        return nullptr;
    }
    return pixels;
}

// The reason as one line of printable ASCII: the PNG decoder quotes an
// unknown chunk's type, which may hold any bytes, newlines included.
const char* decode_failure_reason() {
    thread_local char line[64];
    const char* reason = last_outcome_text();
    if (!reason) return nullptr;
    size_t n = 0;
    for (; reason[n] != '\0' && n + 1 < sizeof line; ++n) {
        const unsigned char c = static_cast<unsigned char>(reason[n]);
        line[n] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
    line[n] = '\0';
    return line;
}

bool declared_size(const unsigned char* bytes, int length, int* width, int* height) {
    forget_reason();
    const jpeg::Segments walk = jpeg::walk_segments(bytes, length);
    if (!decodable(bytes, length, walk)) return false;
    if (!stb::info(bytes, length, width, height)) {
        take_stb_reason(stb::reason());
        return false;
    }
    // A top-down BMP reports its height negative, as stored.
    if (*height < 0) *height = *height == INT_MIN ? INT_MAX : -*height;
    return true;
}

bool probe_header(Container container, const unsigned char* bytes, int length, int* width,
                  int* height) {
    forget_reason();
    // The only guard the header needs: the Huffman tables before the frame
    // would otherwise be built past their arrays.
    if (container == Container::jpeg) {
        const Outcome refusal = jpeg::refusal_before_stb(jpeg::walk_segments(bytes, length));
        if (refusal != Outcome::decoded) {
            set_outcome(refusal);
            return false;
        }
    }
    if (!stb::header(container, bytes, length, width, height)) {
        take_stb_reason(stb::reason());
        return false;
    }
    if (*height < 0) *height = *height == INT_MIN ? INT_MAX : -*height;
    return true;
}

}  // namespace vantri
