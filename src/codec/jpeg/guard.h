// The guards around stb_image's JPEG reader: what it will make of a stream,
// found by walking the stream's segments as it does, and the refusals that
// follow from it.
#ifndef VANTRI_JPEG_GUARD_H
#define VANTRI_JPEG_GUARD_H

#include "outcome.h"

namespace vantri {
namespace jpeg {

// What the JPEG decoder will make of a stream, found by walking its segments
// as the decoder does (between segments it skips to the next 0xFF;
// entropy-coded data runs to the first 0xFF followed by neither 0x00 nor a
// restart marker; bytes past the end read as zeros).
//
// - The decoder builds each Huffman table in arrays of 256 symbols but does
//   not check that a table's 16 code counts add up to at most 256; a larger
//   sum writes past those arrays into the rest of its state. Such a stream is
//   refused before decoding.
// - The decoder decodes a scan with whatever quantisation and Huffman tables
//   it holds, defined or not, and leaves a component that no scan codes as it
//   was allocated: a frame header followed by the end marker gives a picture
//   made up from nothing. So the walk records, for each scan, whether every
//   table the scan uses was defined before it, and whether every component of
//   the frame was coded; a stream that fails either is refused after the
//   decoder has accepted it, so wherever the decoder fails first its own
//   reason stands.
// Where the walk and the decoder could part, the decoder fails on the stream
// anyway, so no stream it would decode correctly is refused.
enum class Fault { none, quantisation, huffman, no_data };

struct Walk {
    bool tables_fit = true;
    Fault fault = Fault::none;  // the first one in the stream
};

Walk walk(const unsigned char* bytes, int length);

// As the decoder sees it: 0xFF, any number of fill bytes, then 0xD8.
bool is_jpeg(const unsigned char* bytes, int length);

// Before stb decodes: the tables that would be built past their arrays
// (Outcome::bad_huffman_table), else Outcome::decoded.
Outcome refusal_before_stb(const Walk& walk);
// After stb has decoded a picture of at least one pixel: a scan's table
// never defined, or a component no scan codes; else Outcome::decoded.
Outcome refusal_after_stb(const Walk& walk);

}  // namespace jpeg
}  // namespace vantri

#endif
