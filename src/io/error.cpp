// The companion library's message: one per thread, so that callers on
// several threads need no lock (the Python package calls it from any).
#include <vantri_io.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "io_internal.h"

namespace vantri::io {

namespace {
thread_local char t_message[512];
}  // namespace

void set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(t_message, sizeof t_message, format, args);
    va_end(args);
}

void clear_error() { t_message[0] = '\0'; }

}  // namespace vantri::io

extern "C" {

VANTRI_IO_API const char* vantri_io_last_error(void) { return vantri::io::t_message; }

VANTRI_IO_API void vantri_io_free(void* block) { free(block); }

}  // extern "C"
