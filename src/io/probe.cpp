// The header probe: a picture's container and size as the library's decoder
// reads them, from as few of its bytes as the header needs.
#include <vantri_io.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "io_internal.h"

namespace vantri::io {

// Reads up to `size` bytes from `fd` at `offset` into `into`; the count
// read, or -1.
static ssize_t read_at(int fd, unsigned char* into, size_t size, off_t offset) {
    size_t got = 0;
    while (got < size) {
        const ssize_t done = pread(fd, into + got, size - got, offset + static_cast<off_t>(got));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return -1;
        if (done == 0) break;
        got += static_cast<size_t>(done);
    }
    return static_cast<ssize_t>(got);
}

bool probe(const unsigned char* bytes, size_t length, int* width, int* height, int* format) {
    // The decoder takes the length as an int; a header is never that far in.
    const int n = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    Container container = Container::png;
    if (!identify(bytes, n, &container)) {
        set_error("not a JPEG, PNG or BMP picture");
        return false;
    }
    int w = 0, h = 0;
    if (!probe_header(container, bytes, n, &w, &h)) {
        const char* reason = decode_failure_reason();
        set_error("cannot read the picture's size (%s)", reason && reason[0] ? reason : "unknown error");
        return false;
    }
    *width = w;
    *height = h;
    *format = static_cast<int>(container);
    return true;
}

}  // namespace vantri::io

using vantri::io::set_error;

extern "C" {

VANTRI_IO_API int vantri_io_probe(const void* bytes, size_t length, int* width, int* height,
                                  int* format) {
    if (!bytes || !width || !height || !format) {
        set_error("null argument");
        return 0;
    }
    if (!vantri::io::probe(static_cast<const unsigned char*>(bytes), length, width, height, format))
        return 0;
    vantri::io::clear_error();
    return 1;
}

// A JPEG's frame header may follow tens of kilobytes of metadata, so the file
// is read in growing pieces until the header answers, the whole file at most
// (a file whose header never answers fails as the whole file would).
VANTRI_IO_API int vantri_io_probe_file(const char* path, int* width, int* height, int* format) {
    if (!path || !width || !height || !format) {
        set_error("null argument");
        return 0;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        if (fd >= 0) close(fd);
        set_error("cannot read '%s'", path);
        return 0;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    size_t want = size < 65536 ? size : 65536;
    unsigned char* bytes = nullptr;
    size_t have = 0;
    int ok = 0;
    for (;;) {
        auto* grown = static_cast<unsigned char*>(realloc(bytes, want));
        if (!grown) {
            set_error("out of memory");
            break;
        }
        bytes = grown;
        const ssize_t got = vantri::io::read_at(fd, bytes + have, want - have, static_cast<off_t>(have));
        if (got < 0) {
            set_error("cannot read '%s'", path);
            break;
        }
        have += static_cast<size_t>(got);
        const bool whole = have < want || have == size;
        if (vantri::io::probe(bytes, have, width, height, format)) {
            ok = 1;
            break;
        }
        if (whole) break;
        want = size - have < have ? size : 2 * have;
    }
    free(bytes);
    close(fd);
    if (ok) vantri::io::clear_error();
    return ok;
}

}  // extern "C"
