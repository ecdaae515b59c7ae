// The companion library's message and notes: one of each per thread, so that
// callers on several threads need no lock (the Python package calls it from
// any).
#include <vantri_io.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "io_internal.h"

namespace vantri::io {

namespace {
thread_local char t_message[512];
// A copy leaves out at most a few blocks, each noted once: 2 KiB holds them
// with room to spare.
thread_local char t_notes[2048];
}  // namespace

void set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(t_message, sizeof t_message, format, args);
    va_end(args);
}

void clear_error() { t_message[0] = '\0'; }

void add_note(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const size_t used = strlen(t_notes);
    const size_t separator = used > 0 ? 1 : 0;
    const size_t length = strlen(line);
    if (used + separator + length >= sizeof t_notes) return;
    if (separator) t_notes[used] = '\n';
    memcpy(t_notes + used + separator, line, length + 1);
}

void clear_notes() { t_notes[0] = '\0'; }

bool Block::assign(const unsigned char* bytes, size_t size) {
    clear();
    // A block of no bytes is still a block: one byte is asked for.
    data_ = static_cast<unsigned char*>(lib_malloc(size > 0 ? size : 1));
    if (!data_) return false;
    if (size > 0) memcpy(data_, bytes, size);
    size_ = size;
    return true;
}

void Block::adopt(unsigned char* data, size_t size) {
    clear();
    data_ = data;
    size_ = size;
}

void Block::clear() {
    free(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vantri::io

extern "C" {

VANTRI_IO_API const char* vantri_io_last_error(void) { return vantri::io::t_message; }

VANTRI_IO_API const char* vantri_io_notes(void) { return vantri::io::t_notes; }

VANTRI_IO_API void vantri_io_free(void* block) { free(block); }

}  // extern "C"
