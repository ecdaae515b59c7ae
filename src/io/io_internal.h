// Shared by the companion library's sources: its per-thread message.
#ifndef VANTRI_IO_INTERNAL_H
#define VANTRI_IO_INTERNAL_H

#include <cstddef>

namespace vantri::io {

// Formats the calling thread's message (cut at 511 bytes).
void set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// The probe of vantri_io_probe, without touching the message on success.
bool probe(const unsigned char* bytes, size_t length, int* width, int* height, int* format);

}  // namespace vantri::io

#endif
