/*
 * One picture through the tool: what it adds around the library's call,
 * through the companion library vantri_io. The library reads a file and
 * writes a file whose format its name says; the tool also reads standard
 * input, writes standard output, writes a format the name does not say
 * (--format), turns a photograph upright by its EXIF orientation before the
 * filter (--auto-orient), and carries a JPEG or PNG input's EXIF, ICC
 * profile and XMP into a JPEG or PNG output (unless --strip).
 *
 * - Standard input is read into an anonymous file in memory
 *   (memfd_create), which the library reads as /proc/self/fd/N, a regular
 *   file.
 * - What the library writes for standard output goes to a file in a
 *   private folder (mkdtemp in $TMPDIR, else /dev/shm, which is memory,
 *   else /tmp) and is copied out only once the call has succeeded, so that
 *   a failure sends nothing. So does what it writes for an output that is
 *   not a regular file (a FIFO, /dev/stdout) when metadata is to be added,
 *   since such a file cannot be rewritten. The folder goes at the end of
 *   the call, and on SIGINT, SIGTERM or SIGHUP before the tool ends by the
 *   signal; only SIGKILL can leave it.
 * - A format the output's name does not say is asked for by a symbolic link
 *   in that folder, named for the format and pointing at the output: the
 *   library follows it, replaces the file it names as it would have
 *   replaced the output (atomically, its mode kept) and keeps the link.
 * - --auto-orient decodes the input with the library's own decoder
 *   (vantri_io_decode), turns it (vantri_io_orient) and gives the library
 *   the file that carries those pixels unchanged (vantri_io_carrier), in
 *   memory as standard input is; the output gets the format the library
 *   would have chosen for the original input, through the link above where
 *   the name does not say it. A picture whose orientation is 1 gets the
 *   plain call.
 * - The metadata is copied (vantri_io_copy_metadata) from the input's bytes,
 *   read before the call (the output may be the input), once the library
 *   has written its output: into a new file renamed over that output, its
 *   mode kept, or into the bytes copied out. Not one pixel changes.
 *
 * Messages name the files as the user wrote them ('-' for standard input
 * and output): the paths the library was given are replaced in its
 * messages by those names.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <vantri.h>
#include <vantri_io.h>

#include "cli.h"

int read_all(int fd, void* buffer, size_t size) {
    char* p = buffer;
    while (size > 0) {
        ssize_t got = read(fd, p, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        p += got;
        size -= (size_t)got;
    }
    return 0;
}

int write_all(int fd, const void* buffer, size_t size) {
    const char* p = buffer;
    while (size > 0) {
        ssize_t put = write(fd, p, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return -1;
        p += put;
        size -= (size_t)put;
    }
    return 0;
}

/* ---- Containers ------------------------------------------------------------ */

static const char* const container_names[] = {
    [VANTRI_IO_JPEG] = "JPEG", [VANTRI_IO_PNG] = "PNG", [VANTRI_IO_BMP] = "BMP"};
static const char* const container_extensions[] = {
    [VANTRI_IO_JPEG] = "jpg", [VANTRI_IO_PNG] = "png", [VANTRI_IO_BMP] = "bmp"};

int container_of_name(const char* name) {
    if (strcasecmp(name, "jpg") == 0 || strcasecmp(name, "jpeg") == 0) return VANTRI_IO_JPEG;
    if (strcasecmp(name, "png") == 0) return VANTRI_IO_PNG;
    if (strcasecmp(name, "bmp") == 0) return VANTRI_IO_BMP;
    return 0;
}

int container_of_extension(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot ? container_of_name(dot + 1) : 0;
}

const char* container_name(int container) {
    return container >= VANTRI_IO_JPEG && container <= VANTRI_IO_BMP ? container_names[container]
                                                                     : NULL;
}

static int is_jpeg_or_png(int container) {
    return container == VANTRI_IO_JPEG || container == VANTRI_IO_PNG;
}

/* Opens a regular file for reading without blocking on a FIFO, as the
 * library opens its input; -1 for anything else. */
static int open_regular(const char* path, struct stat* info) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int container_of_file(const char* path) {
    struct stat info;
    int fd = open_regular(path, &info);
    if (fd < 0) return 0;
    unsigned char b[8];
    ssize_t n = pread(fd, b, sizeof b, 0);
    close(fd);
    if (n <= 1) return 0;
    /* The library's own test of the first bytes, never of the name. */
    if (b[0] == 0xFF) return b[1] == 0xD8 ? VANTRI_IO_JPEG : 0;
    if (n >= 8 && b[0] == 0x89)
        return b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? VANTRI_IO_PNG : 0;
    return b[0] == 'B' && b[1] == 'M' ? VANTRI_IO_BMP : 0;
}

/* The whole regular file at `path` (below 2 GiB, as the library reads),
 * with its permission bits in *mode; NULL with errno set otherwise. */
static unsigned char* read_file(const char* path, size_t* length, mode_t* mode) {
    struct stat info;
    int fd = open_regular(path, &info);
    if (fd < 0) return NULL;
    if (info.st_size <= 0 || info.st_size > INT_MAX) {
        close(fd);
        errno = EFBIG;
        return NULL;
    }
    size_t size = (size_t)info.st_size;
    unsigned char* bytes = malloc(size);
    if (!bytes || read_all(fd, bytes, size) != 0) {
        if (bytes) errno = EIO; /* the file shrank while it was read */
        free(bytes);
        close(fd);
        return NULL;
    }
    close(fd);
    *length = size;
    if (mode) *mode = info.st_mode & 07777;
    return bytes;
}

/* ---- Standard input ----------------------------------------------------------- */

int read_standard_input(void) {
    int fd = memfd_create("vantri-stdin", MFD_CLOEXEC);
    if (fd < 0) return -1;
    enum { PIECE = 1 << 20 };
    char* piece = malloc(PIECE);
    if (!piece) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    unsigned long long total = 0;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, piece, PIECE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            free(piece);
            close(fd);
            errno = error;
            return -1;
        }
        if (got == 0) break;
        total += (unsigned long long)got;
        if (total > INT_MAX) {
            /* The library reads no file of 2 GiB or more: emptied, the file
             * gets the same refusal without holding 2 GiB of memory, and the
             * rest of the stream is left unread. */
            if (ftruncate(fd, 0) != 0) break;
            break;
        }
        if (write_all(fd, piece, (size_t)got) != 0) {
            int error = errno;
            free(piece);
            close(fd);
            errno = error;
            return -1;
        }
    }
    free(piece);
    return fd;
}

/* ---- The private folder ----------------------------------------------------------- */

/* One folder per process at a time, known to the signal handler: its path,
 * and the process that made it (a forked worker inherits both, and leaves
 * the folder to its maker). */
static char folder_path[PATH_MAX];
static volatile sig_atomic_t folder_owner;

/* Removes the folder and whatever is in it (the library's temporary file
 * among it, if a signal came between its naming and its rename), with
 * system calls alone, so that a signal handler may call it. */
static void remove_folder(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char entries[4096] __attribute__((aligned(8)));
        /* Entries removed while the folder is read may hide others from
         * that reading, so it is read again until it is empty. */
        for (int pass = 0, removed = 1; removed && pass < 16; ++pass) {
            removed = 0;
            lseek(fd, 0, SEEK_SET);
            for (ssize_t n; (n = getdents64(fd, entries, sizeof entries)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    struct dirent64* e = (struct dirent64*)(entries + at);
                    at += e->d_reclen;
                    const char* name = e->d_name;
                    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                        continue;
                    if (unlinkat(fd, name, 0) == 0) removed = 1;
                }
            }
        }
        close(fd);
    }
    rmdir(path);
}

static void on_ending_signal(int signal_number) {
    int saved = errno;
    if (folder_owner == (sig_atomic_t)getpid()) remove_folder(folder_path);
    errno = saved;
    /* Installed with SA_RESETHAND: the signal raised again takes its
     * default action once this handler returns, and the tool ends by it. */
    raise(signal_number);
}

static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void block_ending_signals(sigset_t* previous) {
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i)
        sigaddset(&set, ending_signals[i]);
    sigprocmask(SIG_BLOCK, &set, previous);
}

char* make_private_folder(char* message, size_t size) {
    const char* base = getenv("TMPDIR");
    if (!base || !base[0]) base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    sigset_t previous;
    block_ending_signals(&previous);
    int length = snprintf(folder_path, sizeof folder_path, "%s/vantri-XXXXXX", base);
    char* made = NULL;
    if (length > 0 && (size_t)length < sizeof folder_path && mkdtemp(folder_path)) {
        made = strdup(folder_path);
        if (made) {
            folder_owner = (sig_atomic_t)getpid();
        } else {
            rmdir(folder_path);
            errno = ENOMEM;
        }
    }
    int error = errno;
    if (made) {
        /* Each signal keeps a handler of its own (batch mode's for SIGINT),
         * and one that is ignored stays ignored. */
        for (size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i) {
            struct sigaction now;
            if (sigaction(ending_signals[i], NULL, &now) != 0 || now.sa_handler != SIG_DFL)
                continue;
            struct sigaction handler;
            memset(&handler, 0, sizeof handler);
            handler.sa_handler = on_ending_signal;
            handler.sa_flags = SA_RESETHAND;
            sigemptyset(&handler.sa_mask);
            sigaction(ending_signals[i], &handler, NULL);
        }
    }
    sigprocmask(SIG_SETMASK, &previous, NULL);
    if (!made) {
        snprintf(message, size, "vantri: cannot make a temporary folder in '%s' (%s)", base,
                 strerror(error));
    }
    return made;
}

void remove_private_folder(void) {
    sigset_t previous;
    block_ending_signals(&previous);
    if (folder_owner == (sig_atomic_t)getpid()) {
        folder_owner = 0;
        remove_folder(folder_path);
    }
    sigprocmask(SIG_SETMASK, &previous, NULL);
}

/* ---- Messages ------------------------------------------------------------------ */

/* `text` with each path the tool gave the library in place of the user's
 * ('/proc/self/fd/3') replaced by the user's name for it ('-'), wherever it
 * stands quoted, as the library's messages quote paths. `input` is the
 * path the library was given to read. */
static void show_paths(const struct call* c, const char* input, const char* text, char* message,
                       size_t size) {
    const char* from[] = {input, c->in, c->library_out};
    const char* to[] = {c->shown_in, c->shown_in, c->shown_out};
    size_t used = 0;
    while (*text && used + 1 < size) {
        int replaced = 0;
        for (size_t k = 0; *text == '\'' && !replaced && k < sizeof from / sizeof from[0]; ++k) {
            size_t length = from[k] ? strlen(from[k]) : 0;
            if (length == 0 || strcmp(from[k], to[k]) == 0 ||
                strncmp(text + 1, from[k], length) != 0 || text[1 + length] != '\'')
                continue;
            int put = snprintf(message + used, size - used, "'%s'", to[k]);
            used = put < 0 ? used : (size_t)put >= size - used ? size - 1 : used + (size_t)put;
            text += length + 2;
            replaced = 1;
        }
        if (!replaced) message[used++] = *text++;
    }
    message[used] = '\0';
}

void show_call_paths(const struct call* c, const char* text, char* message, size_t size) {
    show_paths(c, c->in, text, message, size);
}

/* ---- The call ---------------------------------------------------------------------- */

static int out_of_memory(char* message, size_t size) {
    snprintf(message, size, "vantri: out of memory");
    return 0;
}

/* `path` from the root, for a link made elsewhere to point at. */
static char* absolute_path(const char* path) {
    if (path[0] == '/') return strdup(path);
    char* here = getcwd(NULL, 0);
    if (!here) return NULL;
    char* whole = malloc(strlen(here) + 1 + strlen(path) + 1);
    if (whole) sprintf(whole, "%s/%s", here, path);
    free(here);
    return whole;
}

int begin_call(struct call* c, char* message, size_t size) {
    c->in_format = container_of_file(c->in);
    const int named = c->out ? container_of_extension(c->out) : 0;
    c->out_format = c->format ? c->format : named ? named : c->in_format;
    c->carry = !c->strip && is_jpeg_or_png(c->in_format) && is_jpeg_or_png(c->out_format);
    c->orientation = 1;
    if ((c->carry || c->auto_orient) && c->in_format) {
        /* A file that cannot be read is left to the library, which says so. */
        c->source = read_file(c->in, &c->source_length, NULL);
        if (!c->source) c->carry = 0;
        if (c->source && c->auto_orient)
            c->orientation = vantri_io_orientation(c->source, c->source_length);
    }
    struct stat info;
    const int special = c->out && stat(c->out, &info) == 0 && !S_ISREG(info.st_mode) &&
                        !S_ISDIR(info.st_mode);
    c->stream = !c->out || (special && c->carry);
    /* What the library would write by itself: the format the name says,
     * else that of what it reads (a BMP, when that is the carrier). */
    const int picked = named ? named : c->orientation != 1 ? VANTRI_IO_BMP : c->in_format;
    if (!c->stream && (c->out_format == picked || c->out_format == 0)) {
        c->library_out = strdup(c->out);
        return c->library_out ? 1 : out_of_memory(message, size);
    }

    const char* folder = c->folder;
    if (!folder) {
        c->own_folder = make_private_folder(message, size);
        if (!c->own_folder) return 0;
        folder = c->own_folder;
    }
    const char* extension = c->out_format ? container_extensions[c->out_format] : NULL;
    size_t length = strlen(folder) + 32;
    c->library_out = malloc(length);
    if (!c->library_out) return out_of_memory(message, size);
    snprintf(c->library_out, length, "%s/%lu%s%s", folder, c->id, extension ? "." : "",
             extension ? extension : "");
    if (!c->stream) {
        char* target = absolute_path(c->out);
        int linked = target && symlink(target, c->library_out) == 0;
        int error = errno;
        free(target);
        if (!linked) {
            snprintf(message, size, "vantri: cannot make a link to '%s' in '%s' (%s)",
                     c->shown_out, folder, strerror(error));
            return 0;
        }
    }
    c->in_folder = 1;
    return 1;
}

/* The input turned upright in a file in memory that the library reads as
 * it is; its descriptor, or -1 with the message set. */
static int turned_upright(const struct call* c, char* message, size_t size) {
    unsigned char *rgba = NULL, *upright = NULL, *file = NULL;
    int width, height, upright_width, upright_height;
    size_t length = 0;
    if (!vantri_io_decode(c->source, c->source_length, &rgba, &width, &height)) {
        /* The library's decoder refuses it too, and its message says why in
         * its words. The output is not its to touch: were that call to
         * succeed, it would not write the picture turned. */
        if (!c->f->run(c->in, "/dev/null", c->a)) {
            show_paths(c, c->in, vantri_last_error(), message, size);
        } else {
            snprintf(message, size, "%s: cannot turn '%s' upright (%s)", c->f->name, c->shown_in,
                     vantri_io_last_error());
        }
        return -1;
    }
    int ok = vantri_io_orient(rgba, width, height, c->orientation, &upright, &upright_width,
                              &upright_height);
    vantri_io_free(rgba);
    if (ok) {
        ok = vantri_io_carrier(upright, upright_width, upright_height, &file, &length);
        vantri_io_free(upright);
    }
    if (!ok) {
        snprintf(message, size, "%s: cannot turn '%s' upright (%s)", c->f->name, c->shown_in,
                 vantri_io_last_error());
        return -1;
    }
    int fd = memfd_create("vantri-upright", MFD_CLOEXEC);
    if (fd < 0 || write_all(fd, file, length) != 0) {
        snprintf(message, size, "%s: cannot turn '%s' upright (%s)", c->f->name, c->shown_in,
                 strerror(errno));
        if (fd >= 0) close(fd);
        fd = -1;
    }
    vantri_io_free(file);
    return fd;
}

int make_call(const struct call* c, char* message, size_t size) {
    const char* input = c->in;
    char carrier[32];
    int carrier_fd = -1;
    if (c->orientation != 1) {
        carrier_fd = turned_upright(c, message, size);
        if (carrier_fd < 0) return 0;
        snprintf(carrier, sizeof carrier, "/proc/self/fd/%d", carrier_fd);
        input = carrier;
    }
    int ok = c->f->run(input, c->library_out, c->a);
    if (!ok) show_paths(c, input, vantri_last_error(), message, size);
    if (carrier_fd >= 0) close(carrier_fd);
    return ok;
}

/* A hidden temporary name beside `target` (whose folder is its first
 * `folder` bytes), ".<name>.<16 hex digits>.tmp": the library's kind of
 * name, which stop_worker knows. */
static void temporary_name(char* name, const char* target, size_t folder, int attempt) {
    uint64_t suffix = 0;
    if (getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix)
        suffix = (uint64_t)getpid() << 32 ^ (uint64_t)attempt ^ (uint64_t)(uintptr_t)name;
    sprintf(name, "%.*s.%s.%016llx.tmp", (int)folder, target, target + folder,
            (unsigned long long)suffix);
}

/* Puts `bytes` in place of the regular file `target` as the library puts
 * its output: written to a file without a name in the same folder
 * (O_TMPFILE; one with a temporary name where the file system has none),
 * given `mode`, then named and renamed over the target at once, so that the
 * target is whole at every moment. 0 with errno set on failure, the target
 * untouched. */
static int replace_file(const char* target, const unsigned char* bytes, size_t length,
                        mode_t mode) {
    const char* slash = strrchr(target, '/');
    size_t folder = slash ? (size_t)(slash - target) + 1 : 0;
    char* dir = folder ? strndup(target, folder) : strdup(".");
    char* temporary = malloc(strlen(target) + 2 + 16 + 4 + 1);
    if (!dir || !temporary) {
        free(dir);
        free(temporary);
        errno = ENOMEM;
        return 0;
    }
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const int unnamed = fd >= 0;
    for (int attempt = 0; fd < 0 && attempt < 32; ++attempt) {
        temporary_name(temporary, target, folder, attempt);
        fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    int named = !unnamed && fd >= 0;
    int ok = fd >= 0 && write_all(fd, bytes, length) == 0 && fchmod(fd, mode) == 0;
    if (ok && unnamed) {
        /* As the library does: the write-out started while the file has no
         * name, so that the rename over a file has nothing to wait for. */
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        char self[32];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        ok = 0;
        for (int attempt = 0; attempt < 32 && !ok; ++attempt) {
            temporary_name(temporary, target, folder, attempt);
            ok = linkat(AT_FDCWD, self, AT_FDCWD, temporary, AT_SYMLINK_FOLLOW) == 0;
            if (!ok && errno != EEXIST) break;
        }
        named = ok;
    }
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    if (ok && rename(temporary, target) != 0) {
        ok = 0;
        error = errno;
    }
    if (!ok && named) unlink(temporary);
    free(dir);
    free(temporary);
    errno = error;
    return ok;
}

/* Opens the call's stream: standard output, or the special file that is
 * the output, opened as the library opens one (without blocking, so that a
 * FIFO without a reader fails at once). -1 on failure. */
static int open_stream(const struct call* c) {
    if (!c->out) return STDOUT_FILENO;
    int fd = open(c->out, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* Sends `length` bytes: from memory, or (`bytes` NULL) from the file
 * `from` by the kernel, without a copy through this process where it can. */
static int send_out(const struct call* c, const unsigned char* bytes, int from, size_t length) {
    int fd = open_stream(c);
    if (fd < 0) return 0;
    int ok = 1;
    if (bytes) {
        ok = write_all(fd, bytes, length) == 0;
    } else {
        size_t sent = 0;
        while (ok && sent < length) {
            ssize_t n = sendfile(fd, from, NULL, length - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && sent == 0 && (errno == EINVAL || errno == ENOSYS)) break;
            ok = n > 0;
            if (ok) sent += (size_t)n;
        }
        /* Some destinations take no sendfile (one opened to append, say). */
        char piece[1 << 16];
        for (ssize_t n; ok && sent < length; sent += (size_t)n) {
            n = pread(from, piece, sizeof piece, (off_t)sent);
            if (n < 0 && errno == EINTR) {
                n = 0;
                continue;
            }
            ok = n > 0 && write_all(fd, piece, (size_t)n) == 0;
        }
    }
    if (fd != STDOUT_FILENO && close(fd) != 0) ok = 0;
    return ok;
}

/* Whether the input has metadata to carry (or some to leave out, with a
 * note): copied into the smallest file of the output's container, does it
 * change it? Most pictures have none, and their output need not be read
 * back. */
static int has_metadata(const struct call* c) {
    static const unsigned char pixel[4] = {0, 0, 0, 255};
    unsigned char *small = NULL, *copied = NULL;
    size_t length = 0, copied_length = 0;
    if (!vantri_io_encode(c->out_format, pixel, 1, 1, &small, &length)) return 1;
    int flags = c->orientation != 1 ? VANTRI_IO_UPRIGHT : 0;
    int some = !vantri_io_copy_metadata(c->source, c->source_length, small, length, flags, &copied,
                                        &copied_length) ||
               copied_length != length || memcmp(copied, small, length) != 0 ||
               vantri_io_notes()[0] != '\0';
    vantri_io_free(small);
    vantri_io_free(copied);
    return some;
}

int finish_call(struct call* c, char* message, size_t size) {
    const int carry = c->carry && has_metadata(c);
    if (!c->stream && !carry) return 1;
    size_t length = 0;
    mode_t mode = 0;
    char* target = NULL;
    unsigned char* output = NULL;
    int from = -1;
    if (c->stream) {
        struct stat info;
        from = open_regular(c->library_out, &info);
        length = from >= 0 ? (size_t)info.st_size : 0;
        int error = errno;
        unlink(c->library_out);
        /* Gone before anything is sent, so that a reader that goes away
         * (SIGPIPE) leaves no folder behind. */
        if (c->own_folder) remove_private_folder();
        if (from >= 0 && carry) {
            output = malloc(length ? length : 1);
            if (!output || pread(from, output, length, 0) != (ssize_t)length) {
                error = output ? EIO : ENOMEM;
                free(output);
                output = NULL;
            }
        }
        errno = error;
    } else {
        target = realpath(c->out, NULL);
        output = target ? read_file(target, &length, &mode) : NULL;
    }
    if (carry ? !output : from < 0) {
        snprintf(message, size, "%s: cannot read back the output '%s' (%s)", c->f->name,
                 c->shown_out, strerror(errno));
        if (from >= 0) close(from);
        free(target);
        return 0;
    }
    unsigned char* result = output;
    size_t result_length = length;
    int ok = 1;
    if (carry) {
        unsigned char* copied = NULL;
        size_t copied_length = 0;
        int flags = c->orientation != 1 ? VANTRI_IO_UPRIGHT : 0;
        ok = vantri_io_copy_metadata(c->source, c->source_length, output, length, flags, &copied,
                                     &copied_length);
        if (!ok) {
            snprintf(message, size, "%s: cannot carry the metadata of '%s' into '%s' (%s)",
                     c->f->name, c->shown_in, c->shown_out, vantri_io_last_error());
        } else {
            const char* notes = vantri_io_notes();
            if (notes[0]) c->notes = strdup(notes);
            if (copied_length == length && memcmp(copied, output, length) == 0) {
                vantri_io_free(copied); /* nothing was carried: the library's file stands */
            } else {
                result = copied;
                result_length = copied_length;
            }
        }
    }
    if (ok && c->stream) {
        ok = send_out(c, carry ? result : NULL, from, result_length);
        if (!ok)
            snprintf(message, size, "%s: cannot write output file '%s'", c->f->name, c->shown_out);
    } else if (ok && result != output) {
        ok = replace_file(target, result, result_length, mode);
        if (!ok) {
            snprintf(message, size, "%s: wrote '%s' but cannot add the metadata of '%s' (%s)",
                     c->f->name, c->shown_out, c->shown_in, strerror(errno));
        }
    }
    if (result != output) vantri_io_free(result);
    if (from >= 0) close(from);
    free(output);
    free(target);
    return ok;
}

void end_call(struct call* c) {
    if (c->in_folder && c->library_out) unlink(c->library_out);
    if (c->own_folder) remove_private_folder();
    free(c->own_folder);
    free(c->library_out);
    free(c->source);
    free(c->notes);
    c->own_folder = c->library_out = c->notes = NULL;
    c->source = NULL;
}

void print_notes(const char* input, const char* notes) {
    for (const char* line = notes; line && *line;) {
        size_t length = strcspn(line, "\n");
        print_escaped("vantri: note: %s: %.*s", input, (int)length, line);
        line += length;
        if (*line == '\n') ++line;
    }
}
