// Shared by the companion library's sources: its per-thread message, and the
// writing of little-endian fields.
#ifndef VANTRI_IO_INTERNAL_H
#define VANTRI_IO_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace vantri::io {

// Formats the calling thread's message (cut at 511 bytes).
void set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// The probe of vantri_io_probe, without touching the message on success.
bool probe(const unsigned char* bytes, size_t length, int* width, int* height, int* format);

inline void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace vantri::io

#endif
