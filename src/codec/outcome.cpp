// The codec's outcomes: the one table of their texts and the calling
// thread's last one.
#include "outcome.h"

namespace vantri {

namespace {

struct Last {
    // A thread that has recorded nothing yet reads as decoded, so its last text is null.
    Outcome outcome = Outcome::decoded;
    // Only the pointer is kept, not a copy of the text, so the string must outlive every later
    // read through last_outcome_text. It can be non-null only while outcome is stb.
    const char* stb_text = nullptr;
};
// One per thread, as stb_image keeps its own reason.
thread_local Last t_last;

// One flag for the whole process, unlike t_last, and a plain bool: switch it only while no other
// thread may be reading it.
bool s_fast_png_bmp = true;

}  // namespace

const char* outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::decoded:
        case Outcome::unexplained:
        // The table has no text for stb, because that text varies by failure and is held in
        // t_last; last_outcome_text fetches it from there.
        case Outcome::stb: return nullptr;
        case Outcome::out_of_memory: return "outofmem";
        case Outcome::bad_huffman_table: return "bad DHT header";
        case Outcome::bad_quantisation_table: return "bad DQT table";
        case Outcome::bad_huffman_code: return "bad huffman code";
        case Outcome::no_image_data: return "no image data";
        case Outcome::rows_missing: return "not enough pixels";
        case Outcome::too_large: return "too large";
        case Outcome::bad_palette_index: return "bad palette index";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler's
    // switch warning can point out a new outcome that lacks a case.
    return nullptr;
}

void set_outcome(Outcome outcome, const char* stb_text) {
    t_last.outcome = outcome;
    // Text passed with another outcome is dropped: after set_outcome(Outcome::too_large, "x") the
    // last text is "too large", not "x".
    t_last.stb_text = outcome == Outcome::stb ? stb_text : nullptr;
}

Outcome last_outcome() { return t_last.outcome; }

const char* last_outcome_text() {
    return t_last.outcome == Outcome::stb ? t_last.stb_text : outcome_text(t_last.outcome);
}

const char* handover_name(Handover why) {
    switch (why) {
// Label and string come from one token, so they cannot drift apart: taken becomes case
// Handover::taken: return "taken".
#define VANTRI_HANDOVER_NAME(name) \
    case Handover::name: return #name;
        VANTRI_HANDOVER_NAME(taken)
        VANTRI_HANDOVER_NAME(disabled)
        VANTRI_HANDOVER_NAME(out_of_memory)
        VANTRI_HANDOVER_NAME(signature)
        VANTRI_HANDOVER_NAME(truncated)
        VANTRI_HANDOVER_NAME(size_limit)
        VANTRI_HANDOVER_NAME(marker)
        VANTRI_HANDOVER_NAME(segment)
        VANTRI_HANDOVER_NAME(coding)
        VANTRI_HANDOVER_NAME(components)
        VANTRI_HANDOVER_NAME(sampling)
        VANTRI_HANDOVER_NAME(huffman_table)
        VANTRI_HANDOVER_NAME(undefined_table)
        VANTRI_HANDOVER_NAME(scan_header)
        VANTRI_HANDOVER_NAME(scan_order)
        VANTRI_HANDOVER_NAME(corrupt_code)
        VANTRI_HANDOVER_NAME(interval_end)
        VANTRI_HANDOVER_NAME(tiny_intervals)
        VANTRI_HANDOVER_NAME(uncoded_component)
        VANTRI_HANDOVER_NAME(colour_rule)
        VANTRI_HANDOVER_NAME(line_count)
        VANTRI_HANDOVER_NAME(header)
        VANTRI_HANDOVER_NAME(chunk_order)
        VANTRI_HANDOVER_NAME(palette)
        VANTRI_HANDOVER_NAME(transparency)
        VANTRI_HANDOVER_NAME(unknown_critical)
        VANTRI_HANDOVER_NAME(no_image_data)
        VANTRI_HANDOVER_NAME(interlaced)
        VANTRI_HANDOVER_NAME(zlib_header)
        VANTRI_HANDOVER_NAME(deflate)
        VANTRI_HANDOVER_NAME(data_length)
        VANTRI_HANDOVER_NAME(filter)
        VANTRI_HANDOVER_NAME(palette_index)
        VANTRI_HANDOVER_NAME(bit_depth)
        VANTRI_HANDOVER_NAME(compression)
        VANTRI_HANDOVER_NAME(masks)
        VANTRI_HANDOVER_NAME(offset)
#undef VANTRI_HANDOVER_NAME
    }
    // Never null, unlike outcome_text, so the result can be printed unchecked.
    return "?";
}

bool fast_png_bmp_enabled() { return s_fast_png_bmp; }

namespace testing {
// The setting lasts until the next call, so a test that turns it off must turn it on again.
void enable_fast_png_bmp(bool on) { s_fast_png_bmp = on; }
}  // namespace testing

}  // namespace vantri
