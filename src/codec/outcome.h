// What a decode comes to. A failure is one of the codec's own outcomes, each
// with its one text (outcome.cpp), or stb_image's reason passed through as
// stb wrote it; the texts are part of the interface (the messages of
// vantri.h quote them), so they are those the decoder has always given. A
// fast decoder that does not take a stream says why it handed the stream to
// stb_image (Handover), so that a test can tell a lost fast path from a
// stream it never took.
#ifndef VANTRI_CODEC_OUTCOME_H
#define VANTRI_CODEC_OUTCOME_H

namespace vantri {

enum class Outcome {
    decoded,                 // no failure (no text)
    unexplained,             // stb_image failed without a reason of its own (no text)
    stb,                     // stb_image's reason, its own text
    out_of_memory,           // "outofmem"
    bad_huffman_table,       // "bad DHT header": code counts past a table's 256 symbols
    bad_quantisation_table,  // "bad DQT table": a scan's table never defined
    bad_huffman_code,        // "bad huffman code": a scan's Huffman table never defined
    no_image_data,           // "no image data": a component no scan codes
    rows_missing,            // "not enough pixels": a BMP shorter than its rows
    too_large,               // "too large": a BMP height stb cannot negate
    bad_palette_index,       // "bad palette index": an index past the palette
};

// The text of a codec outcome; null for decoded, unexplained and stb.
const char* outcome_text(Outcome outcome);

// Records the calling thread's outcome (with stb's text for Outcome::stb),
// replacing the last one. Each decode starts from Outcome::decoded.
void set_outcome(Outcome outcome, const char* stb_text = nullptr);
Outcome last_outcome();
// The text of the calling thread's last outcome, or null.
const char* last_outcome_text();

// Why a fast decoder handed a stream to stb_image instead of decoding it.
// Each is a class of streams the fast path leaves to the general decoder;
// `taken` means it decoded the stream.
enum class Handover {
    taken,
    disabled,       // the tests turned the fast decoder off
    out_of_memory,  // PNG and BMP fail the decode with "outofmem"; JPEG hands over
    signature,      // not this format's signature (SOI, the PNG signature, "BM")
    truncated,      // the stream ends inside what it declares
    size_limit,     // a size stb refuses, or near its int limits
    // JPEG
    marker,             // a marker or stray bytes where stb would read them its own way
    segment,            // a segment's length or fields that stb would fail or misread
    coding,             // arithmetic, 12-bit, lossless or hierarchical coding
    components,         // not one or three components
    sampling,           // sampling factors stb refuses
    huffman_table,      // a Huffman table stb refuses at its segment
    undefined_table,    // a scan's table (Huffman or quantisation) never defined
    scan_header,        // spectral selection or approximation stb refuses
    scan_order,         // a refining or AC scan ahead of its component's first DC scan,
                        // or a scan after the one that was streamed
    corrupt_code,       // a code no table holds, or a block past its interval's data
    interval_end,       // an interval with data left over, cut short, or ended by a
                        // marker stb takes differently
    tiny_intervals,     // thousands of intervals of a few bytes
    uncoded_component,  // a component no scan codes, or its table never defined
    colour_rule,        // RGB or YCbCr decided differently by the segments after the scan
    line_count,         // a DNL segment
    // PNG
    header,            // IHDR (or a BMP header) stb refuses or reads its own way
    chunk_order,       // IHDR not first or twice, tRNS after IDAT, IDAT before PLTE
    palette,           // PLTE or a palette's tRNS of a length stb refuses
    transparency,      // tRNS stb refuses for the colour type
    unknown_critical,  // a critical chunk stb does not know, or CgBI
    no_image_data,     // no IDAT
    interlaced,        // Adam7
    zlib_header,       // the zlib header stb refuses
    deflate,           // deflate data stb fails, or reads its own way
    data_length,       // inflated data longer or shorter than the image
    filter,            // a row filter type above 4
    palette_index,     // an index past every PLTE (stb reads its stack)
    // BMP
    bit_depth,    // not 16, 24 or 32 bits (or not 24 behind an OS/2 header)
    compression,  // RLE and the rest; bitfields on 24 bits
    masks,        // bitfield masks stb refuses or reads its own way
    offset,       // pixels that do not start right after the header
};

// The name of a reason, for test messages.
const char* handover_name(Handover why);

// Whether the fast PNG and BMP decoders are tried at all (on by default;
// Handover::disabled when not).
bool fast_png_bmp_enabled();

namespace testing {
// Turns the fast PNG and BMP decoders off and on, so that tests can compare
// them with stb_image through the same entry point.
void enable_fast_png_bmp(bool on);
}  // namespace testing

}  // namespace vantri

#endif
