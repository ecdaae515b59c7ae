/*
 * What the tool bounds for a picture from a stranger, beside the library:
 * the size its header declares (read by vantri_io's probe, before anything
 * is decoded), the address space of the process that calls the library,
 * and the time that call may take.
 *
 * A few hundred bytes of JPEG may declare 23000x23000 pixels and decode in
 * seconds and gigabytes. The probe refuses such a file at once; the memory
 * limit makes the library's own allocations fail, so it reports its own
 * out-of-memory message; the time limit kills the process that makes the
 * call. Memory and time can only be bounded around a whole process, so a
 * call under either runs in a worker process: in batch mode the workers
 * that already exist, in single mode one child for the call.
 *
 * A killed worker may have been writing its output. The library writes a
 * hidden temporary file beside the output (".NAME.<random>.tmp") and renames
 * it into place at the end, so the output itself is always whole; the
 * temporary is what a kill leaves behind, and stop_worker removes it. The
 * tool's own rewrite of an output with the input's metadata (call.c) names
 * its new file the same way.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vantri.h>
#include <vantri_io.h>

#include "cli.h"

double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int within_pixel_limit(const struct filter* f, const char* in, unsigned long long max_pixels,
                       char* message, size_t size) {
    int width, height, format;
    if (max_pixels == 0 || !vantri_io_probe_file(in, &width, &height, &format)) return 1;
    /* Both are below 2^31, so the product fits. */
    unsigned long long pixels = (unsigned long long)width * (unsigned long long)height;
    if (pixels <= max_pixels) return 1;
    snprintf(message, size, "%s: '%s' is %dx%d (%llu pixels), more than --max-pixels %llu", f->name,
             in, width, height, pixels, max_pixels);
    return 0;
}

void limit_address_space(unsigned long long bytes) {
    struct rlimit limit;
    if (bytes == 0 || getrlimit(RLIMIT_AS, &limit) != 0) return;
    /* A lower limit set by the caller (ulimit -v) stays. */
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bytes) limit.rlim_cur = bytes;
    setrlimit(RLIMIT_AS, &limit);
}

/* ---- Stopping a worker ------------------------------------------------------ */

/* Waits until `pid` has taken its SIGSTOP (or ended), polling its state in
 * /proc rather than waiting for the stop with waitpid: a stop that was
 * already reported is not reported again. Gives up after about a second. */
static void wait_until_stopped(pid_t pid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/stat", (int)pid);
    for (int tries = 0; tries < 1000; ++tries) {
        int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char line[512];
        ssize_t got = read(fd, line, sizeof line - 1);
        close(fd);
        if (got <= 0) return;
        line[got] = '\0';
        /* "pid (name) S ...": the name may hold anything, ')' included. */
        const char* end = strrchr(line, ')');
        if (!end || end[1] != ' ') return;
        if (strchr("TtZX", end[2])) return;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
}

struct temporary {
    char* path;
    dev_t dev;
    ino_t ino;
};
enum { TEMPORARIES_MAX = 8 };

/* The library's temporary is hidden and ends in ".tmp"; a file unlinked
 * since (or one made with O_TMPFILE, which has no name) reads as
 * "/dir/name (deleted)" and is not one. */
static int is_temporary_name(const char* path) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    size_t length = strlen(base);
    return base[0] == '.' && length > 5 && strcmp(base + length - 4, ".tmp") == 0;
}

/* Whether this process has the file open too: the worker then inherited
 * it (a log the tool's caller redirected stderr to, say) and did not make it. */
static int open_here(dev_t dev, ino_t ino) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 1;
    int found = 0;
    for (struct dirent* e; !found && (e = readdir(d)) != NULL;) {
        struct stat st;
        if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && st.st_dev == dev &&
            st.st_ino == ino)
            found = 1;
    }
    closedir(d);
    return found;
}

/* The regular files `pid` holds open for writing under the library's
 * temporary name that it did not inherit: what it was writing. */
static int find_temporaries(pid_t pid, struct temporary* found) {
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/%d/fd", (int)pid);
    DIR* d = opendir(folder);
    if (!d) return 0;
    int count = 0;
    for (struct dirent* e; count < TEMPORARIES_MAX && (e = readdir(d)) != NULL;) {
        if (e->d_name[0] == '.') continue;
        struct stat link, file;
        /* The link's own mode tells how the file is open: S_IWUSR for writing. */
        if (fstatat(dirfd(d), e->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(link.st_mode & S_IWUSR) || fstatat(dirfd(d), e->d_name, &file, 0) != 0 ||
            !S_ISREG(file.st_mode))
            continue;
        char path[PATH_MAX];
        ssize_t length = readlinkat(dirfd(d), e->d_name, path, sizeof path - 1);
        if (length <= 0) continue;
        path[length] = '\0';
        if (!is_temporary_name(path) || open_here(file.st_dev, file.st_ino)) continue;
        found[count].path = strdup(path);
        found[count].dev = file.st_dev;
        found[count].ino = file.st_ino;
        if (found[count].path) ++count;
    }
    closedir(d);
    return count;
}

/* The worker is stopped before its files are looked at, so that it cannot
 * make a temporary between the look and the kill; after the kill a file is
 * removed only if its name still leads to the same file. Not the output's
 * folder but the worker's own descriptors say what it was writing: another
 * process may be writing the same output, with a temporary of its own. The
 * one moment this misses is between the library's close of the temporary
 * and its rename, a few microseconds at the end of a call. */
int stop_worker(pid_t pid) {
    struct temporary found[TEMPORARIES_MAX];
    int count = 0;
    if (kill(pid, SIGSTOP) == 0) {
        wait_until_stopped(pid);
        count = find_temporaries(pid, found);
    }
    kill(pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (lstat(found[i].path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == found[i].dev &&
            st.st_ino == found[i].ino)
            unlink(found[i].path);
        free(found[i].path);
    }
    return raw;
}

void print_worker_end(const struct filter* f, const char* in, int raw) {
    if (WIFSIGNALED(raw)) {
        print_escaped("%s: %s: worker process killed by signal %d", in, f->name, WTERMSIG(raw));
    } else {
        print_escaped("%s: %s: worker process ended unexpectedly", in, f->name);
    }
}

/* ---- One call in a worker process -------------------------------------------- */

/* The child sends one byte, 1 if the call worked, then its message; the
 * end of the pipe ends the record. What the call needs beside the library
 * (the input's bytes, a file in memory for standard input) the child has
 * from the fork. */
int run_in_worker(const struct call* c, const struct limits* l) {
    const struct filter* f = c->f;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        print_escaped("vantri: cannot start a worker process (%s)", strerror(errno));
        return EXIT_FAILED;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        print_escaped("vantri: cannot start a worker process (%s)", strerror(errno));
        close(ends[0]);
        close(ends[1]);
        return EXIT_FAILED;
    }
    if (pid == 0) {
        close(ends[0]);
        limit_address_space(l->max_memory);
        char message[MESSAGE_SIZE] = "";
        char ok = make_call(c, message, sizeof message) ? 1 : 0;
        if (write_all(ends[1], &ok, 1) != 0 || write_all(ends[1], message, strlen(message)) != 0)
            _exit(EXIT_FAILED);
        _exit(0);
    }
    close(ends[1]);

    double deadline = l->timeout > 0 ? now_seconds() + l->timeout : 0;
    char* record = NULL;
    size_t length = 0, cap = 0;
    int ended = 0, timed_out = 0, broken = 0;
    while (!ended && !timed_out && !broken) {
        int wait_ms = -1;
        if (deadline > 0) {
            double left = deadline - now_seconds();
            wait_ms = left <= 0 ? 0 : left >= INT_MAX / 1000.0 ? INT_MAX : (int)(left * 1000) + 1;
        }
        struct pollfd pfd = {ends[0], POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno != EINTR) broken = 1;
        if (ready > 0) {
            if (length == cap) {
                size_t bigger_cap = cap ? cap * 2 : 256;
                char* bigger = realloc(record, bigger_cap);
                if (!bigger) break;
                record = bigger;
                cap = bigger_cap;
            }
            ssize_t got = read(ends[0], record + length, cap - length);
            if (got < 0 && errno != EINTR) broken = 1;
            if (got == 0) ended = 1;
            if (got > 0) length += (size_t)got;
        }
        if (!ended && deadline > 0 && now_seconds() >= deadline) timed_out = 1;
    }
    close(ends[0]);

    int status = EXIT_FAILED;
    if (!ended) {
        stop_worker(pid);
        if (timed_out) {
            print_escaped(STOPPED_FORMAT, c->shown_in, l->timeout);
        } else {
            print_escaped("vantri: lost the worker process's answer (%s)", strerror(errno));
        }
    } else {
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
        if (length == 0 || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
            print_worker_end(f, c->shown_in, raw);
        } else if (record[0]) {
            status = 0;
        } else {
            print_escaped("%.*s", (int)(length - 1), record + 1);
        }
    }
    free(record);
    return status;
}
