// The JPEG segment syntax, read once for everyone: the stream as the
// general decoder (stb_image) reads it, the markers between segments, and
// the bodies of the segments that matter (tables, frame header, scan
// header, restart interval, the application segments the colour rule
// reads). Two readers drive it: the walk below, which records what the
// general decoder will make of a stream for the guards (guard.cpp), the
// size check and the header probe, and the fast decoder (decoder.cpp),
// which reads each segment as it comes, between its scans, so that a stream
// is read once. Each body reader reads what the general decoder reads, in
// its order, and leaves the judging to its caller: the walk mirrors the
// general decoder's tolerance, the fast decoder hands over at the first
// thing it does not follow.
#ifndef VANTRI_JPEG_MARKERS_H
#define VANTRI_JPEG_MARKERS_H

#include <cstddef>
#include <cstdint>

namespace vantri {
namespace jpeg {

// The bytes of a stream with a position: bytes past the end read as zeros,
// as the general decoder reads them, and set `overrun`.
struct Stream {
    const uint8_t* bytes;
    size_t length;
    size_t at = 0;
    bool overrun = false;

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
    // n bytes on, if the stream has them.
    bool skip(int n) {
        if (static_cast<size_t>(n) > length - at) return false;
        at += static_cast<size_t>(n);
        return true;
    }
    // The next marker as the general decoder finds it between segments:
    // any bytes up to an 0xFF skipped (*stray counts them), then fill bytes
    // (more 0xFF), then the marker's code, with the position past it; -1 at
    // the end of the stream.
    int next_marker(size_t* stray);
};

// Skips entropy-coded data from s->at: stuffed zeros (0xFF 0x00), restart
// markers and fill bytes belong to it, and the first other marker ends it.
// Returns that marker's code with s->at past it, or -1 with s->at at the end.
int skip_entropy_coded(Stream* s);

// Whether a stream starts as the general decoder wants: 0xFF, any number of
// fill bytes, then 0xD8 (start of image).
bool starts_jpeg(const unsigned char* bytes, int length);

// One table of a DHT segment: its class and number, its 16 code counts and,
// where they add up to at most 256, its symbols.
struct HuffmanSpec {
    int table_class, number;
    int counts[16];
    int symbols;  // the counts' sum
    uint8_t values[256];
};
void read_huffman_spec(Stream* s, HuffmanSpec* spec);

// One table of a DQT segment: precision and number, then (where those are
// in range, which the function returns) its 64 values in zigzag order.
struct QuantisationSpec {
    int precision, number;
    uint16_t values[64];
};
bool read_quantisation_spec(Stream* s, QuantisationSpec* spec);

// A frame header (SOF0-SOF2) from its length field on: the declared
// fields, and the first four components' id, sampling byte and table.
struct FrameSpec {
    int length, precision, height, width, count;
    struct {
        int id, sampling, table;
    } component[4];
};
void read_frame_spec(Stream* s, FrameSpec* spec);

// A scan header (SOS) from its length field on: the components (the first
// four kept, every one read), spectral selection and approximation.
struct ScanSpec {
    int length, count;
    struct {
        int id, tables;  // DC table << 4 | AC table
    } component[4];
    int spectral_start, spectral_end, approximation;
};
void read_scan_spec(Stream* s, ScanSpec* spec);

// What the general decoder will make of a stream, from a walk of its
// segments as it reads them (between segments it skips to the next 0xFF;
// entropy-coded data runs to the first 0xFF followed by neither 0x00 nor a
// restart marker; bytes past the end read as zeros). The guards refuse
// what it would mishandle (guard.cpp says which behaviour each works
// around); the fuzz targets keep huge frames out by it.
enum class Fault { none, quantisation, huffman, no_data };

struct Segments {
    bool jpeg = false;  // starts with SOI; nothing else is walked
    // Every Huffman table's code counts add up to at most 256; the walk
    // stops at the first that does not.
    bool tables_fit = true;
    // The first scan that uses a table never defined before it, or a frame
    // with a component no scan codes (or no frame at all).
    Fault fault = Fault::none;
    // The first frame header (the one both decoders read), if the walk got
    // to one.
    bool frame = false;
    int width = 0, height = 0;
};

Segments walk_segments(const unsigned char* bytes, int length);

}  // namespace jpeg
}  // namespace vantri

#endif
