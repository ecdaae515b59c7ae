// Writing the output file so that no failure loses or half-writes one: see
// output.h for the rules. Everything here is plain POSIX on file descriptors,
// so every write, the close and the rename report their own failure.
#include "output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace vantri {

namespace {

// A copy of `length` bytes of `text` in a block of the library's allocator.
char* copy_of(const char* text, size_t length) {
    auto* copy = static_cast<char*>(lib_malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The length of the directory part of `path`, its final '/' included; 0 when
// the path names a file in the current directory.
size_t directory_length(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Follows `path` through symbolic links to the file that is to be written,
// which need not exist yet (a dangling link names the file it will create).
// A relative link is read against the directory of the link itself. Null on
// a loop, a link that cannot be read, or no memory.
char* resolve_links(const char* path) {
    char* current = copy_of(path, strlen(path));
    for (int hops = 0; current && hops < 40; ++hops) {
        struct stat info;
        if (lstat(current, &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        char link[PATH_MAX];
        const ssize_t got = readlink(current, link, sizeof link);
        if (got <= 0 || static_cast<size_t>(got) >= sizeof link) break;
        const size_t keep = link[0] == '/' ? 0 : directory_length(current);
        char* next = static_cast<char*>(lib_malloc(keep + static_cast<size_t>(got) + 1));
        if (!next) break;
        memcpy(next, current, keep);
        memcpy(next + keep, link, static_cast<size_t>(got));
        next[keep + static_cast<size_t>(got)] = '\0';
        free(current);
        current = next;
    }
    free(current);
    return nullptr;
}

// Creates a new, empty file beside `target`, named after it with a random
// suffix. Created with mode 0666 so that the umask (and a default ACL of the
// directory) applies as it would to a file fopen creates.
int create_temporary(const char* target, char** name) {
    const size_t directory = directory_length(target);
    const char* base = target + directory;
    const size_t base_length = strlen(base);
    // ".<name>.<16 hex digits>.tmp": hidden, and recognisably ours.
    const size_t length = directory + 1 + base_length + 1 + 16 + 4;
    char* path = static_cast<char*>(lib_malloc(length + 1));
    if (!path) return -1;
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint64_t suffix = 0;
        if (getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix) {
            suffix = static_cast<uint64_t>(getpid()) << 32 ^
                     reinterpret_cast<uintptr_t>(path) ^ static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15u;
        }
        snprintf(path, length + 1, "%.*s.%s.%016llx.tmp", static_cast<int>(directory), target,
                 base, static_cast<unsigned long long>(suffix));
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            *name = path;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    free(path);
    return -1;
}

}  // namespace

Output::~Output() { abandon(); }

bool Output::open(const char* path) {
    abandon();
    failed_ = true;
    if (!path || !path[0]) return false;
    buffer_ = static_cast<unsigned char*>(lib_malloc(capacity));
    if (!buffer_) return false;

    // What the path names, decided by the kernel: lstat, and for a link stat,
    // which follows every kind of link as an open would. /dev/stdout and
    // /proc/self/fd/N are links whose text is no path when they stand for a
    // pipe or a socket ("pipe:[N]"), so only a regular file or a name not yet
    // taken is looked up through the links' text, to be replaced beside it.
    struct stat info;
    bool exists = lstat(path, &info) == 0;
    const bool link = exists && S_ISLNK(info.st_mode);
    if (link) exists = stat(path, &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        abandon();
        return false;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        // A device or a FIFO is written in place, through the path as given:
        // there is nothing to rename over it. O_NONBLOCK makes a FIFO without
        // a reader fail at once (ENXIO); once open, writes block as usual so
        // that a slow reader gets every byte.
        fd_ = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) {
            const int flags = fcntl(fd_, F_GETFL);
            if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                abandon();
                return false;
            }
        }
    } else {
        target_ = link ? resolve_links(path) : copy_of(path, strlen(path));
        if (!target_) {
            abandon();
            return false;
        }
        fd_ = create_temporary(target_, &temporary_);
        // A replaced file keeps its permission bits.
        if (fd_ >= 0 && exists && fchmod(fd_, info.st_mode & 07777) != 0) {
            abandon();
            return false;
        }
    }
    if (fd_ < 0) {
        abandon();
        return false;
    }
    failed_ = false;
    fill_ = 0;
    room_ = capacity;
    return true;
}

bool Output::write_all(const void* data, size_t size) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd_, at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

bool Output::flush() {
    if (failed_) return false;
    if (fill_ > 0 && !write_all(buffer_, fill_)) failed_ = true;
    fill_ = 0;
    return !failed_;
}

bool Output::write(const void* data, size_t size) {
    if (failed_) return false;
    if (size <= room_ - fill_) {
        memcpy(buffer_ + fill_, data, size);
        fill_ += size;
        return true;
    }
    if (!flush()) return false;
    if (size < room_) {
        memcpy(buffer_, data, size);
        fill_ = size;
        return true;
    }
    if (!write_all(data, size)) failed_ = true;
    return !failed_;
}

bool Output::commit() {
    if (fd_ < 0) return false;
    bool ok = flush();
    // close() reports what a file system defers until then (NFS, quotas).
    if (close(fd_) != 0) ok = false;
    fd_ = -1;
    if (ok && temporary_ && rename(temporary_, target_) != 0) ok = false;
    if (ok) {
        free(temporary_);
        temporary_ = nullptr;
    }
    abandon();
    return ok;
}

void Output::abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (temporary_) unlink(temporary_);
    free(temporary_);
    free(target_);
    free(buffer_);
    temporary_ = nullptr;
    target_ = nullptr;
    buffer_ = nullptr;
    fill_ = 0;
    room_ = 0;
    failed_ = true;
}

}  // namespace vantri
