// For the fuzz targets: whether any bytes of an input read as a JPEG frame
// header (SOF0-SOF15) declaring more than `limit` pixels. A stream whose
// header the header reader gives up on may still carry a frame header that a
// decoder acts on, and a frame of gigabytes only measures the machine; such
// inputs are skipped. Bytes that merely look like one skip too, which costs
// nothing.
#ifndef VANTRI_FUZZ_LARGE_FRAME_H
#define VANTRI_FUZZ_LARGE_FRAME_H

#include <cstddef>
#include <cstdint>

inline bool declares_large_jpeg_frame(const uint8_t* data, size_t size, int64_t limit) {
    for (size_t i = 0; i + 8 < size; ++i) {
        const int marker = data[i + 1];
        if (data[i] != 0xFF || marker < 0xC0 || marker > 0xCF || marker == 0xC4 ||
            marker == 0xC8 || marker == 0xCC)
            continue;
        const int64_t height = data[i + 5] << 8 | data[i + 6];
        const int64_t width = data[i + 7] << 8 | data[i + 8];
        if (width * height > limit) return true;
    }
    return false;
}

#endif
