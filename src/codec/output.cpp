// Writing the output file so that no failure loses or half-writes one: see
// output.h for the rules. Everything here is plain POSIX on file descriptors,
// so every write, the close and the rename report their own failure.
#include "output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// The 16 hex digits a temporary file's name ends with. A name only has to
// differ from those other calls have in place at the same moment, and a clash
// is caught anyway (O_EXCL, or linkat refusing a name that exists). A named
// temporary file stands for the whole write and takes getrandom's bytes
// (`random`); the unnamed file's name stands for an instant, and the clock,
// an address of this call and a count do without a system call.
uint64_t name_suffix(const void* salt, bool random) {
    static std::atomic<uint64_t> calls{0};
    uint64_t suffix = 0;
    if (!random || getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        suffix = static_cast<uint64_t>(now.tv_sec) << 30 ^ static_cast<uint64_t>(now.tv_nsec) ^
                 reinterpret_cast<uintptr_t>(salt) ^
                 calls.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15u;
        // SplitMix64's finaliser, so that neighbouring inputs give unrelated names.
        suffix = (suffix ^ suffix >> 30) * 0xBF58476D1CE4E5B9u;
        suffix = (suffix ^ suffix >> 27) * 0x94D049BB133111EBu;
        suffix ^= suffix >> 31;
    }
    return suffix;
}

// The length of the name of a temporary file beside `target`,
// ".<name>.<16 hex digits>.tmp": hidden, and recognisably ours.
size_t name_length(const char* target) {
    const size_t directory = directory_length(target);
    return directory + 1 + strlen(target + directory) + 1 + 16 + 4;
}

// Writes that name, with `suffix` for its digits, into `name`, a block of
// name_length(target) + 1 bytes.
void write_name(char* name, const char* target, uint64_t suffix) {
    const size_t directory = directory_length(target);
    snprintf(name, name_length(target) + 1, "%.*s.%s.%016llx.tmp", static_cast<int>(directory),
             target, target + directory, static_cast<unsigned long long>(suffix));
}

// Creates a new, empty file beside `target` under a name of its own, with
// the permission bits `mode`: 0666 for a new output, so that the umask (and a
// default ACL of the directory) applies as it would to a file fopen creates;
// a replaced file's own bits otherwise (see keep_mode).
int create_temporary(const char* target, mode_t mode, char** name) {
    auto* path = static_cast<char*>(lib_malloc(name_length(target) + 1));
    if (!path) return -1;
    for (int attempt = 0; attempt < 32; ++attempt) {
        write_name(path, target, name_suffix(path, true));
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *name = path;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    free(path);
    return -1;
}

// Opens a file without a name in the directory of `target` (O_TMPFILE): it
// is written while nothing in the directory shows it, and a call killed
// before `commit` names it leaves nothing behind. -1 where the file system
// or the kernel has no such files (EOPNOTSUPP, EISDIR, EINVAL, ...).
// Readable as well as writable, so that its bytes can still be copied into a
// named file if the link that would name it is refused. The mode `mode` is
// applied with the umask at creation, as for any new file.
int open_unnamed(char* target, mode_t mode) {
    const size_t directory = directory_length(target);
    if (directory == 0) return ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // The directory's name is the start of the target's, trailing slash kept.
    const char kept = target[directory];
    target[directory] = '\0';
    const int fd = ::open(target, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    target[directory] = kept;
    return fd;
}

// Gives the new file `fd` the permission bits `mode` of the file it
// replaces. It was created with them, so it has them already unless the
// umask took some away, the directory's default ACL gave others, or the
// kernel dropped a set-group-ID bit; fstat tells (the umask cannot be read
// without being changed, for every thread of the process), and fchmod, which
// writes the inode, is needed only then.
bool keep_mode(int fd, mode_t mode) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    return (info.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

// Writes `head`, then `tail`, in one system call unless the kernel takes
// less than all of it. Either may be empty.
bool write_fully(int fd, const void* head, size_t head_size, const void* tail, size_t tail_size) {
    iovec pieces[2];
    int count = 0;
    if (head_size > 0) pieces[count++] = {const_cast<void*>(head), head_size};
    if (tail_size > 0) pieces[count++] = {const_cast<void*>(tail), tail_size};
    iovec* at = pieces;
    while (count > 0) {
        const ssize_t done = ::writev(fd, at, count);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        for (size_t left = static_cast<size_t>(done); left > 0 && count > 0;) {
            const size_t taken = left < at->iov_len ? left : at->iov_len;
            at->iov_base = static_cast<unsigned char*>(at->iov_base) + taken;
            at->iov_len -= taken;
            left -= taken;
            if (at->iov_len == 0) {
                ++at;
                --count;
            }
        }
    }
    return true;
}

// From this size on, a replaced file's write-out is started before the file
// is named (see name_unnamed). A smaller file is written out by the rename in
// one small request, which costs there what sync_file_range costs before it
// (30 to 40 us for 4 to 256 KiB on the ext4 disk of a virtual machine): the
// call would make a system call more to shorten a window that stays within
// tens of microseconds, as the link and the rename leave it anyway. From here
// the rename's write-out grows with the file: the rename takes 75 us for
// 1 MiB, 0.24 ms for 4 MiB and 4 ms for 48 MB, 25 to 55 us after
// sync_file_range.
constexpr size_t early_write_out = size_t{256} << 10;

// Pieces of a file copied into a named one by name_by_copy.
constexpr size_t copy_piece = size_t{256} << 10;

// Set once a link that would name an unnamed file was refused but a named
// file could be made beside it: /proc is not mounted (a chroot, some
// containers) or the file system refuses the link. The process's later
// outputs then start as named temporary files instead of being written twice.
std::atomic<bool> link_refused{false};

}  // namespace

Output::~Output() { abandon(); }

bool Output::open(const char* path) {
    abandon();
    failed_ = true;
    if (!path || !path[0]) return false;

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
        // A replaced file keeps its permission bits.
        mode_ = exists ? static_cast<int>(info.st_mode & 07777) : -1;
        const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : 0666;
        if (!link_refused.load(std::memory_order_relaxed)) {
            // The name it will take, allocated before anything is written.
            temporary_ = static_cast<char*>(lib_malloc(name_length(target_) + 1));
            if (!temporary_) {
                abandon();
                return false;
            }
            fd_ = open_unnamed(target_, mode);
            unnamed_ = fd_ >= 0;
            if (!unnamed_) {
                free(temporary_);
                temporary_ = nullptr;
            }
        }
        if (fd_ < 0) fd_ = create_temporary(target_, mode, &temporary_);
        if (fd_ >= 0 && mode_ >= 0 && !keep_mode(fd_, mode)) {
            abandon();
            return false;
        }
    }
    if (fd_ < 0) {
        abandon();
        return false;
    }
    failed_ = false;
    buffer_ = gathered_;
    fill_ = 0;
    room_ = gather;
    sent_ = 0;
    return true;
}

bool Output::open_memory(size_t expected) {
    abandon();
    // A first block of a page when the size is not known: most files a
    // caller keeps in memory are small, and a large one doubles its way up.
    const size_t room = expected > 0 ? expected : 4096;
    buffer_ = static_cast<unsigned char*>(lib_malloc(room));
    if (!buffer_) return false;
    memory_ = true;
    failed_ = false;
    fill_ = 0;
    room_ = room;
    return true;
}

// Makes room in memory for `size` more bytes: at least double the block, so
// that a writer of many small pieces is copied a bounded number of times.
bool Output::grow(size_t size) {
    if (fill_ > SIZE_MAX / 2 || size > SIZE_MAX / 2 - fill_) {
        failed_ = true;
        return false;
    }
    const size_t need = fill_ + size;
    const size_t doubled = room_ <= SIZE_MAX / 2 ? 2 * room_ : need;
    const size_t room = need > doubled ? need : doubled;
    auto* grown = static_cast<unsigned char*>(lib_realloc(buffer_, room));
    if (!grown) {
        failed_ = true;
        return false;
    }
    buffer_ = grown;
    room_ = room;
    return true;
}

unsigned char* Output::take(size_t* size) {
    unsigned char* bytes = nullptr;
    if (memory_ && !failed_) {
        bytes = buffer_;
        *size = fill_;
        buffer_ = nullptr;
        // A block that doubled past its bytes gives the rest back; where
        // that cannot be had the larger block serves as well.
        if (fill_ > 0 && fill_ < room_ / 2) {
            if (auto* fitted = static_cast<unsigned char*>(lib_realloc(bytes, fill_))) bytes = fitted;
        }
    }
    abandon();
    return bytes;
}

bool Output::send(const void* head, size_t head_size, const void* tail, size_t tail_size) {
    if (!write_fully(fd_, head, head_size, tail, tail_size)) return false;
    sent_ += head_size + tail_size;
    return true;
}

// Gives the unnamed file a temporary name beside the target. linkat through
// /proc/self/fd/N with AT_SYMLINK_FOLLOW is allowed to any user wherever /proc
// is mounted; the direct form, linkat(fd, "", ..., AT_EMPTY_PATH), needs
// CAP_DAC_READ_SEARCH, which an ordinary process lacks. The file cannot be
// linked over the target itself (linkat never replaces a name), hence the
// temporary name and the rename right after it: only a call killed between
// the two leaves a stray file.
//
// Renaming over an existing file makes ext4 and btrfs first write out the
// new file's delayed blocks, and on ext4 a call killed during that write-out
// is stopped before the rename, with the temporary name in place: for
// milliseconds, on a large file. Starting the write-out while the file still
// has no name (sync_file_range returns once it is started, without waiting
// for it) leaves the rename nothing to wait for. A small file's write-out is
// one request, as quick in the rename as in sync_file_range, so only a file
// of early_write_out bytes or more is given it. Its result does not matter:
// the data reaches the disk when the file system decides, as without it.
bool Output::name_unnamed() {
    const bool replacing = mode_ >= 0;
    if (replacing && sent_ >= early_write_out) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    for (int attempt = 0; attempt < 32; ++attempt) {
        write_name(temporary_, target_, name_suffix(temporary_, false));
        if (linkat(AT_FDCWD, self, AT_FDCWD, temporary_, AT_SYMLINK_FOLLOW) == 0) {
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) break;
    }
    return name_by_copy();
}

// The link is refused: the bytes are copied into a named temporary file, the
// way the file is written where O_TMPFILE itself is refused.
bool Output::name_by_copy() {
    const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : 0666;
    char* name = nullptr;
    const int named = create_temporary(target_, mode, &name);
    if (named < 0) return false;
    free(temporary_);
    temporary_ = name;
    const int unnamed = fd_;
    fd_ = named;
    unnamed_ = false;
    auto* piece = static_cast<unsigned char*>(lib_malloc(copy_piece));
    if (!piece || (mode_ >= 0 && !keep_mode(fd_, mode))) {
        free(piece);
        close(unnamed);
        return false;
    }
    // The directory takes a named file, so it is the link that is refused.
    link_refused.store(true, std::memory_order_relaxed);
    bool ok = true;
    for (off_t at = 0; ok;) {
        const ssize_t got = pread(unnamed, piece, copy_piece, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = write_fully(fd_, piece, static_cast<size_t>(got), nullptr, 0);
        at += got;
    }
    free(piece);
    close(unnamed);
    return ok;
}

bool Output::flush() {
    if (failed_) return false;
    if (fill_ > 0 && !send(buffer_, fill_, nullptr, 0)) failed_ = true;
    fill_ = 0;
    return !failed_;
}

bool Output::write(const void* data, size_t size) {
    if (failed_) return false;
    if (memory_) {
        if (size == 0) return true;
        if (size > room_ - fill_ && !grow(size)) return false;
        memcpy(buffer_ + fill_, data, size);
        fill_ += size;
        return true;
    }
    if (size <= room_ - fill_) {
        memcpy(buffer_ + fill_, data, size);
        fill_ += size;
        return true;
    }
    if (!send(buffer_, fill_, data, size)) failed_ = true;
    fill_ = 0;
    return !failed_;
}

bool Output::commit() {
    if (fd_ < 0) return false;
    bool ok = flush();
    if (ok && unnamed_) ok = name_unnamed();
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
    // An unnamed file goes with its descriptor; the name prepared for it may
    // by now be another call's.
    if (temporary_ && !unnamed_) unlink(temporary_);
    free(temporary_);
    free(target_);
    if (memory_) free(buffer_);
    temporary_ = nullptr;
    target_ = nullptr;
    buffer_ = nullptr;
    unnamed_ = false;
    memory_ = false;
    mode_ = -1;
    fill_ = 0;
    room_ = 0;
    sent_ = 0;
    failed_ = true;
}

}  // namespace vantri
