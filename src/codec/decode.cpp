// Decoding: the dispatch between the fast decoders and stb_image (stb.cpp).
// A stream's container is told once (identify); its format's parser reads
// it once (the JPEG segment walk, the PNG chunk walk, the BMP header), and
// that record goes to the fast decoder and to the guards around stb
// (jpeg/, png/ and bmp/guard.cpp), which refuse what stb would mishandle.
// Baseline and progressive JPEG, and the common PNG and BMP files, have
// fast decoders, which give stb's pixels or hand the stream over to it;
// stb decodes everything else and has the last word on what a stream is.
// A failure's reason is the codec's outcome (outcome.h).
#include "codec.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "bmp/decoder.h"
#include "bmp/guard.h"
#include "bmp/header.h"
#include "jpeg/decoder.h"
#include "jpeg/guard.h"
#include "jpeg/markers.h"
#include "outcome.h"
#include "png/chunks.h"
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
const char* reason_beside_png_probe() {
    const char* reason = stb::reason();
    return reason && strcmp(reason, "bad png sig") == 0 ? nullptr : reason;
}

// A refusal of a guard's, if any: false with the outcome recorded.
bool passes(Outcome refusal) {
    if (refusal == Outcome::decoded) return true;
    set_outcome(refusal);
    return false;
}

// stb's decode, with the guards after it: a picture without pixels has no
// pixel to be wrong (the pipeline refuses it for what it is, ahead of any
// reason about its contents); a refusal frees the picture.
unsigned char* refused_after(unsigned char* pixels, const int* width, const int* height,
                             Outcome refusal) {
    if (!pixels || *width <= 0 || *height <= 0 || passes(refusal)) return pixels;
    free(pixels);
    return nullptr;
}

unsigned char* decode_jpeg(const unsigned char* bytes, int length, int* width, int* height) {
    // The fast decoder goes first, before the walk: it checks for itself
    // everything the walk looks for (table counts, tables a scan uses but
    // the stream never defined, components no scan codes), handing such a
    // stream over, so the walk is needed only for the streams stb decodes.
    Handover why = Handover::taken;
    if (unsigned char* p = fast_decode_jpeg(bytes, length, width, height, &why)) return p;
    const jpeg::Segments walk = jpeg::walk_segments(bytes, length);
    if (!passes(jpeg::refusal_before_stb(walk))) return nullptr;
    unsigned char* pixels = stb::load(bytes, length, width, height);
    if (!pixels) {
        take_stb_reason(walk.jpeg ? reason_beside_png_probe() : stb::reason());
        return nullptr;
    }
    return refused_after(pixels, width, height,
                         walk.jpeg ? jpeg::refusal_after_stb(walk) : Outcome::decoded);
}

unsigned char* decode_png(const unsigned char* bytes, int length, int* width, int* height) {
    const png::Chunks chunks =
        png::walk_chunks(bytes, length > 0 ? static_cast<size_t>(length) : 0);
    Handover why = Handover::taken;
    if (unsigned char* p = fast_png(chunks, bytes, length, width, height, &why)) return p;
    if (why == Handover::out_of_memory) {
        set_outcome(Outcome::out_of_memory);
        return nullptr;
    }
    unsigned char* pixels = png::load_with_stb(chunks, bytes, length, width, height);
    if (!pixels) {
        if (last_outcome() == Outcome::decoded) take_stb_reason(stb::reason());
        return nullptr;
    }
    return refused_after(pixels, width, height, png::refusal_after_stb(chunks, bytes, length));
}

unsigned char* decode_bmp(const unsigned char* bytes, int length, int* width, int* height) {
    const bmp::Header header = bmp::read_header(bytes, length > 0 ? static_cast<size_t>(length) : 0);
    if (!passes(bmp::refusal_before_stb(header))) return nullptr;
    Handover why = Handover::taken;
    if (unsigned char* p = fast_bmp(header, bytes, length, width, height, &why)) return p;
    if (why == Handover::out_of_memory) {
        set_outcome(Outcome::out_of_memory);
        return nullptr;
    }
    unsigned char* pixels = stb::load(bytes, length, width, height);
    if (!pixels) {
        take_stb_reason(header.bm ? reason_beside_png_probe() : stb::reason());
        return nullptr;
    }
    return refused_after(pixels, width, height, bmp::refusal_after_stb(header, bytes));
}

// The guards a stream's header needs before stb reads it.
bool header_passes(Container container, const unsigned char* bytes, int length) {
    switch (container) {
        case Container::jpeg: return passes(jpeg::refusal_before_stb(jpeg::walk_segments(bytes, length)));
        case Container::png: return true;
        case Container::bmp:
            return passes(bmp::refusal_before_stb(
                bmp::read_header(bytes, length > 0 ? static_cast<size_t>(length) : 0)));
    }
    return true;
}

// The container a stream of 0 or 1 bytes is taken as: its parser refuses
// it, and stb's reason stands as it is.
constexpr Container no_container = Container::png;

}  // namespace

// The PNG test compares four bytes but wants at least eight, as a PNG
// signature is eight bytes long.
bool identify(const unsigned char* bytes, int length, Container* container) {
    if (length <= 1) return false;
    if (bytes[0] == 0xFF) {
        *container = Container::jpeg;
        return bytes[1] == 0xD8;
    }
    if (length >= 8 && bytes[0] == 0x89) {
        *container = Container::png;
        return bytes[1] == 0x50 && bytes[2] == 0x4E && bytes[3] == 0x47;
    }
    *container = Container::bmp;
    return bytes[0] == 0x42 && bytes[1] == 0x4D;
}

unsigned char* decode_rgba(Container container, const unsigned char* bytes, int length,
                           int* width, int* height) {
    forget_reason();
    switch (container) {
        case Container::jpeg: return decode_jpeg(bytes, length, width, height);
        case Container::png: return decode_png(bytes, length, width, height);
        case Container::bmp: return decode_bmp(bytes, length, width, height);
    }
    return nullptr;
}

unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width, int* height) {
    Container container = no_container;
    identify(bytes, length, &container);
    return decode_rgba(container, bytes, length, width, height);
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
    Container container = no_container;
    identify(bytes, length, &container);
    if (!header_passes(container, bytes, length)) return false;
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
    if (container == Container::jpeg &&
        !passes(jpeg::refusal_before_stb(jpeg::walk_segments(bytes, length))))
        return false;
    if (!stb::header(container, bytes, length, width, height)) {
        take_stb_reason(stb::reason());
        return false;
    }
    if (*height < 0) *height = *height == INT_MIN ? INT_MAX : -*height;
    return true;
}

}  // namespace vantri
