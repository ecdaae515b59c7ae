/*
 * The tool's batch mode: one filter over many pictures, in worker processes.
 *
 * The whole run is planned before anything is written: the inputs are
 * gathered (folders scanned, sorted by name), every output path is formed,
 * and two inputs that would write one output, or an output that is its own
 * input, stop the run as a usage error. Then N worker processes are forked;
 * each calls the library for one picture at a time, because the library's
 * error text is one per process, and the parent hands out the next picture
 * to whichever worker reports back first, so large and small pictures share
 * the workers evenly. Each worker has a pipe for its orders and one for its
 * reports; a worker that dies shows as the end of its report pipe, its
 * picture is counted as failed and a fresh worker takes its place.
 *
 * Each worker makes a picture's whole call as a single call makes it
 * (call.c): turned upright with --auto-orient, the input's metadata carried
 * into the output, whose notes come back with the worker's report. A call
 * that needs a private folder (a picture turned upright under a name that
 * says no format, an output that is no regular file) uses the run's, which
 * this process makes and removes.
 *
 * The limits (limits.c) fit that shape: each worker probes a picture's
 * header against --max-pixels before calling the library, runs under
 * --max-memory's address space from its start, and the parent keeps a
 * deadline for each picture handed out (--timeout): a worker past it is
 * killed as one that died, and replaced.
 *
 * Ctrl-C sends SIGINT to the tool and its workers alike. The workers ignore
 * it; the parent takes the reports already sent, stops the workers still
 * busy as it stops a late one (so that no temporary file stays behind),
 * prints what was done, and then ends by SIGINT itself, so that a shell
 * loop around the tool stops too.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vantri.h>

#include "cli.h"

struct job {
    char* input;
    char* output;
    int skip; /* --no-clobber and the output exists */
};

struct plan {
    struct job* jobs;
    size_t count, cap;
    size_t scan_failures; /* folders that could not be read */
    dev_t out_dev;        /* the output folder, never scanned as an input */
    ino_t out_ino;
    int out_exists;
    char* folder;         /* the run's private folder (call.c), made where a call needs one */
};

/* "a/b"; a folder named with a trailing '/' ("photos/") gets no second one. */
static char* join(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    while (la > 1 && a[la - 1] == '/') --la;
    char* s = malloc(la + 1 + lb + 1);
    if (!s) return NULL;
    memcpy(s, a, la);
    s[la] = '/';
    memcpy(s + la + 1, b, lb + 1);
    return s;
}

/* `name` with its extension (after the last '.' of the name itself, not of
 * a folder above it) replaced by `ext`, or `ext` appended when it has none. */
static char* with_extension(const char* path, const char* ext) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    size_t keep = dot && dot != base ? (size_t)(dot - path) : strlen(path);
    char* s = malloc(keep + 1 + strlen(ext) + 1);
    if (!s) return NULL;
    memcpy(s, path, keep);
    s[keep] = '.';
    strcpy(s + keep + 1, ext);
    return s;
}

static int is_picture_name(const char* name) {
    static const char* const known[] = {"jpg", "jpeg", "png", "bmp"};
    const char* dot = strrchr(name, '.');
    if (!dot) return 0;
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (strcasecmp(dot + 1, known[i]) == 0) return 1;
    }
    return 0;
}

static int add_job(struct plan* p, const char* input, const char* relative,
                   const struct batch_options* o) {
    if (p->count == p->cap) {
        size_t cap = p->cap ? p->cap * 2 : 64;
        struct job* bigger = realloc(p->jobs, cap * sizeof *bigger);
        if (!bigger) return -1;
        p->jobs = bigger;
        p->cap = cap;
    }
    struct job* j = &p->jobs[p->count];
    j->skip = 0;
    j->input = strdup(input);
    char* out = join(o->out_dir, relative);
    if (out && o->ext) {
        char* renamed = with_extension(out, o->ext);
        free(out);
        out = renamed;
    }
    j->output = out;
    if (!j->input || !j->output) {
        free(j->input);
        free(j->output);
        return -1;
    }
    ++p->count;
    return 0;
}

static int name_order(const struct dirent** a, const struct dirent** b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

/* Adds the pictures of folder `dir` (whose path below the folder named on
 * the command line is `relative`, "" at the top). Returns -1 only when out
 * of memory; an unreadable folder is reported and counted. */
static int scan_folder(struct plan* p, const char* dir, const char* relative,
                       const struct batch_options* o) {
    struct dirent** entries = NULL;
    int n = scandir(dir, &entries, NULL, name_order);
    if (n < 0) {
        print_escaped("%s: cannot read folder (%s)", dir, strerror(errno));
        ++p->scan_failures;
        return 0;
    }
    int result = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = entries[i]->d_name;
        if (result == 0 && name[0] != '.') {
            char* path = join(dir, name);
            char* rel = relative[0] ? join(relative, name) : strdup(name);
            struct stat link, st;
            if (!path || !rel) {
                result = -1;
            } else if (lstat(path, &link) == 0 && S_ISDIR(link.st_mode)) {
                /* Symbolic links to folders are not followed: no loops. */
                int is_output = p->out_exists && link.st_dev == p->out_dev &&
                                link.st_ino == p->out_ino;
                if (o->recursive && !is_output) result = scan_folder(p, path, rel, o);
            } else if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && is_picture_name(name)) {
                result = add_job(p, path, rel, o);
            }
            free(path);
            free(rel);
        }
        free(entries[i]);
    }
    free(entries);
    return result;
}

static int output_order(const void* a, const void* b) {
    const struct job* const* x = a;
    const struct job* const* y = b;
    return strcmp((*x)->output, (*y)->output);
}

/* Creates the output folder and those above it, as mkdir -p does. */
static int make_folders(const char* path, size_t length) {
    char* copy = strndup(path, length);
    if (!copy) return ENOMEM;
    int error = 0;
    for (char* s = copy + 1;; ++s) {
        if (*s == '/' || *s == '\0') {
            char saved = *s;
            *s = '\0';
            if (mkdir(copy, 0777) != 0 && errno != EEXIST) error = errno;
            *s = saved;
            if (error || saved == '\0') break;
        }
    }
    free(copy);
    return error;
}

/* ---- Workers ------------------------------------------------------------ */

/* Set by SIGINT. The signal is blocked but while the parent waits in
 * ppoll, so that it cannot fall between the check and the wait. */
static volatile sig_atomic_t interrupted;
static sigset_t original_mask; /* the tool's, which the workers get back */
static sigset_t waiting_mask;  /* the same with SIGINT unblocked, for ppoll */

static void on_interrupt(int signal_number) {
    (void)signal_number;
    interrupted = 1;
}

/* A worker's report: the picture's index, whether it worked, its message
 * (the library's, or the worker's own, if the folder could not be made),
 * and the notes of the metadata's copy, which a picture written may have. */
struct report {
    uint32_t index;
    uint32_t ok;
    uint32_t length;
    uint32_t notes_length;
};
enum { MESSAGE_MAX = 2048, NOTES_MAX = 2048 };

/* What the worker does with the picture of job `index`: returns whether it
 * was written, its message in `message` and its notes in `notes`. */
static int process_job(const struct plan* p, uint32_t index, const struct filter* f,
                       const struct args* a, const struct batch_options* o, char* message,
                       char* notes) {
    const struct job* j = &p->jobs[index];
    notes[0] = '\0';
    const char* slash = strrchr(j->output, '/');
    int error = slash ? make_folders(j->output, (size_t)(slash - j->output)) : 0;
    if (error) {
        snprintf(message, MESSAGE_MAX, "cannot create the folder for '%s' (%s)", j->output,
                 strerror(error));
        return 0;
    }
    if (!within_pixel_limit(f, j->input, o->limits.max_pixels, message, MESSAGE_MAX)) return 0;
    struct call c;
    memset(&c, 0, sizeof c);
    c.f = f;
    c.a = a;
    c.in = c.shown_in = j->input;
    c.out = c.shown_out = j->output;
    c.strip = o->strip;
    c.auto_orient = o->auto_orient;
    c.folder = p->folder;
    c.id = index;
    char text[MESSAGE_SIZE];
    int ok = begin_call(&c, text, sizeof text) && make_call(&c, text, sizeof text) &&
             finish_call(&c, text, sizeof text);
    /* Cut to what a report holds. */
    size_t length = ok ? 0 : strnlen(text, MESSAGE_MAX - 1);
    memcpy(message, text, length);
    message[length] = '\0';
    snprintf(notes, NOTES_MAX, "%s", c.notes ? c.notes : "");
    end_call(&c);
    return ok;
}

static void worker_main(int orders, int reports, const struct plan* p, const struct filter* f,
                        const struct args* a, const struct batch_options* o) {
    char record[sizeof(struct report) + MESSAGE_MAX + NOTES_MAX];
    char message[MESSAGE_MAX], notes[NOTES_MAX];
    uint32_t index;
    while (read_all(orders, &index, sizeof index) == 0) {
        struct report r = {index, 0, 0, 0};
        r.ok = (uint32_t)process_job(p, index, f, a, o, message, notes);
        r.length = (uint32_t)strlen(message);
        r.notes_length = (uint32_t)strlen(notes);
        memcpy(record, &r, sizeof r);
        memcpy(record + sizeof r, message, r.length);
        memcpy(record + sizeof r + r.length, notes, r.notes_length);
        if (write_all(reports, record, sizeof r + r.length + r.notes_length) != 0) break;
    }
    _exit(0);
}

struct worker {
    pid_t pid;
    int orders;      /* parent's end: picture indices */
    int reports;     /* parent's end: reports, or -1 once closed */
    long busy;       /* the index in hand, or -1 */
    double deadline; /* for the picture in hand, under --timeout */
};

/* Forks worker `w`; the child closes every other worker's pipes so that
 * each pipe's end is seen when its own holders are gone. */
static int start_worker(struct worker* workers, int count, int w, const struct plan* p,
                        const struct filter* f, const struct args* a,
                        const struct batch_options* o) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return -1;
    if (pipe(from_child) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        return -1;
    }
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_IGN);
        sigprocmask(SIG_SETMASK, &original_mask, NULL);
        close(to_child[1]);
        close(from_child[0]);
        for (int k = 0; k < count; ++k) {
            if (k == w) continue;
            if (workers[k].orders >= 0) close(workers[k].orders);
            if (workers[k].reports >= 0) close(workers[k].reports);
        }
        limit_address_space(o->limits.max_memory);
        worker_main(to_child[0], from_child[1], p, f, a, o);
    }
    close(to_child[0]);
    close(from_child[1]);
    workers[w].pid = pid;
    workers[w].orders = to_child[1];
    workers[w].reports = from_child[0];
    workers[w].busy = -1;
    return 0;
}

/* ---- Progress ------------------------------------------------------------ */

struct progress {
    int on_terminal;
    int shown;
    double start, last_drawn;
    size_t total, done, processed, to_process;
};

static void progress_clear(struct progress* g) {
    if (g->shown) fputs("\r\033[K", stderr);
    g->shown = 0;
}

static void progress_draw(struct progress* g, int force) {
    if (!g->on_terminal) return;
    double t = now_seconds();
    if (!force && t - g->last_drawn < 0.1) return;
    g->last_drawn = t;
    double elapsed = t - g->start;
    double rate = elapsed > 0 ? (double)g->processed / elapsed : 0;
    fprintf(stderr, "\r%zu/%zu  %.1f pictures/s", g->done, g->total, rate);
    if (rate > 0) {
        double left = (double)(g->to_process - g->processed) / rate;
        fprintf(stderr, "  %.0f s left", left);
    }
    fputs("\033[K", stderr);
    fflush(stderr);
    g->shown = 1;
}

/* ---- The run --------------------------------------------------------------- */

static void free_plan(struct plan* p) {
    for (size_t i = 0; i < p->count; ++i) {
        free(p->jobs[i].input);
        free(p->jobs[i].output);
    }
    free(p->jobs);
    if (p->folder) remove_private_folder();
    free(p->folder);
}

/* Whether a call of the run needs a private folder (call.c): for the link
 * that gives a picture turned upright the input's format where its name
 * says none, or for the output that is not a regular file, which gets the
 * metadata on its way out. Made once for the run, by this process, so that
 * a worker killed part-way leaves nothing in it that this one does not
 * remove. */
static int needs_folder(const struct plan* p, const struct batch_options* o) {
    for (size_t i = 0; i < p->count; ++i) {
        const struct job* j = &p->jobs[i];
        struct stat st;
        if (j->skip) continue;
        if (o->auto_orient && !is_picture_name(j->output)) return 1;
        if (!o->strip && stat(j->output, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return 1;
    }
    return 0;
}

/* Gathers the jobs; returns 0, or an exit status to stop with. */
static int make_plan(struct plan* p, const struct filter* f, const struct batch_options* o,
                     char* const* inputs, int input_count) {
    struct stat st;
    if (stat(o->out_dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return usage_error(f, "--out-dir: '%s' is not a folder", o->out_dir);
        p->out_exists = 1;
        p->out_dev = st.st_dev;
        p->out_ino = st.st_ino;
    }
    for (int i = 0; i < input_count; ++i) {
        const char* input = inputs[i];
        if (strcmp(input, "-") == 0)
            return usage_error(f, "'-' (standard input) is for one call, not a batch");
        if (stat(input, &st) != 0)
            return usage_error(f, "cannot read '%s' (%s)", input, strerror(errno));
        int result;
        if (S_ISDIR(st.st_mode)) {
            result = scan_folder(p, input, "", o);
        } else {
            const char* base = strrchr(input, '/');
            base = base ? base + 1 : input;
            if (*base == '\0') return usage_error(f, "'%s' is not a file", input);
            result = add_job(p, input, base, o);
        }
        if (result != 0) {
            fprintf(stderr, "vantri: out of memory\n");
            return EXIT_FAILED;
        }
    }

    /* Two inputs, one output: refused before anything is written. */
    struct job** sorted = malloc((p->count ? p->count : 1) * sizeof *sorted);
    if (!sorted) {
        fprintf(stderr, "vantri: out of memory\n");
        return EXIT_FAILED;
    }
    for (size_t i = 0; i < p->count; ++i) sorted[i] = &p->jobs[i];
    qsort(sorted, p->count, sizeof *sorted, output_order);
    for (size_t i = 1; i < p->count; ++i) {
        if (strcmp(sorted[i - 1]->output, sorted[i]->output) == 0) {
            int status = usage_error(f, "'%s' and '%s' would both write '%s'", sorted[i - 1]->input,
                                     sorted[i]->input, sorted[i]->output);
            free(sorted);
            return status;
        }
    }
    free(sorted);

    for (size_t i = 0; i < p->count; ++i) {
        struct job* j = &p->jobs[i];
        struct stat in, out;
        if (stat(j->output, &out) != 0) continue;
        if (stat(j->input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return usage_error(f, "'%s' would be written over its own input", j->output);
        if (o->no_clobber) j->skip = 1;
    }
    return 0;
}

int run_batch(const struct filter* f, const struct args* a, const struct batch_options* o,
              char* const* inputs, int input_count) {
    /* A trailing '/' on the folder would double in every output path. */
    char* out_dir = strdup(o->out_dir);
    if (!out_dir) return EXIT_FAILED;
    for (size_t n = strlen(out_dir); n > 1 && out_dir[n - 1] == '/'; --n) out_dir[n - 1] = '\0';
    struct batch_options options = *o;
    options.out_dir = out_dir;

    struct plan p;
    memset(&p, 0, sizeof p);
    int status = make_plan(&p, f, &options, inputs, input_count);
    if (status != 0) {
        free_plan(&p);
        free(out_dir);
        return status;
    }

    /* Only a picture named on the command line can have such a name: the
     * library then writes the input's own format, as in single mode. */
    for (size_t i = 0; i < p.count; ++i) {
        if (!p.jobs[i].skip && !is_picture_name(p.jobs[i].output)) {
            print_escaped("vantri: note: '%s' does not end in .jpg, .jpeg, .png or .bmp; "
                          "it gets the input's format",
                          p.jobs[i].output);
        }
    }

    struct progress g;
    memset(&g, 0, sizeof g);
    g.on_terminal = isatty(STDERR_FILENO);
    g.start = now_seconds();
    g.total = p.count;
    size_t written = 0, failed = p.scan_failures, skipped = 0;
    for (size_t i = 0; i < p.count; ++i) {
        if (p.jobs[i].skip) ++skipped;
    }
    g.done = skipped;
    g.to_process = p.count - skipped;

    int error = g.to_process > 0 ? make_folders(out_dir, strlen(out_dir)) : 0;
    if (error) {
        print_escaped("vantri: cannot create '%s' (%s)", out_dir, strerror(error));
        free_plan(&p);
        free(out_dir);
        return EXIT_FAILED;
    }
    char text[MESSAGE_SIZE];
    if (needs_folder(&p, &options) && !(p.folder = make_private_folder(text, sizeof text))) {
        print_escaped("%s", text);
        free_plan(&p);
        free(out_dir);
        return EXIT_FAILED;
    }

    int count = (size_t)options.jobs < g.to_process ? options.jobs : (int)g.to_process;
    struct worker* workers = calloc(count > 0 ? (size_t)count : 1, sizeof *workers);
    struct pollfd* fds = calloc(count > 0 ? (size_t)count : 1, sizeof *fds);
    if (!workers || !fds) {
        fprintf(stderr, "vantri: out of memory\n");
        free(workers);
        free(fds);
        free_plan(&p);
        free(out_dir);
        return EXIT_FAILED;
    }
    for (int w = 0; w < count; ++w) workers[w].orders = workers[w].reports = -1;
    signal(SIGPIPE, SIG_IGN);
    sigset_t interrupt_only;
    sigemptyset(&interrupt_only);
    sigaddset(&interrupt_only, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt_only, &original_mask);
    waiting_mask = original_mask;
    sigdelset(&waiting_mask, SIGINT);
    struct sigaction previous, handler;
    memset(&handler, 0, sizeof handler);
    handler.sa_handler = on_interrupt;
    sigemptyset(&handler.sa_mask);
    /* A tool started with SIGINT ignored (in the background of a script)
     * keeps ignoring it. */
    sigaction(SIGINT, NULL, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(SIGINT, &handler, NULL);

    const struct limits* l = &options.limits;
    size_t next = 0; /* the next job to hand out */
    int alive = 0;
    for (int w = 0; w < count; ++w) {
        if (start_worker(workers, count, w, &p, f, a, &options) == 0) {
            ++alive;
        } else {
            print_escaped("vantri: cannot start a worker process (%s)", strerror(errno));
        }
    }

    char message[MESSAGE_MAX + 1], notes[NOTES_MAX + 1];
    int draining = 0; /* after Ctrl-C, one last look at the reports already sent */
    while (g.done < g.total && alive > 0) {
        if (interrupted) {
            if (draining) break;
            draining = 1;
        }
        /* Orders first: every idle worker gets the next picture, or its
         * order pipe is closed when none is left, which ends it. */
        for (int w = 0; w < count && !interrupted; ++w) {
            struct worker* k = &workers[w];
            if (k->reports < 0 || k->busy >= 0 || k->orders < 0) continue;
            while (next < p.count && p.jobs[next].skip) ++next;
            if (next == p.count) {
                close(k->orders);
                k->orders = -1;
                continue;
            }
            uint32_t index = (uint32_t)next;
            k->busy = (long)next++;
            k->deadline = now_seconds() + l->timeout;
            if (write_all(k->orders, &index, sizeof index) != 0) {
                close(k->orders); /* the worker is gone; its reports pipe will tell */
                k->orders = -1;
            }
        }
        /* The wait ends at the first deadline of a picture in hand. */
        int wait_ms = -1;
        double now = now_seconds();
        for (int w = 0; w < count; ++w) {
            fds[w].fd = workers[w].reports;
            fds[w].events = POLLIN;
            fds[w].revents = 0;
            if (l->timeout > 0 && workers[w].reports >= 0 && workers[w].busy >= 0) {
                double left = workers[w].deadline - now;
                int ms = left <= 0                  ? 0
                         : left >= INT_MAX / 1000.0 ? INT_MAX
                                                    : (int)(left * 1000) + 1;
                if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
            }
        }
        if (interrupted) wait_ms = 0;
        struct timespec wait = {wait_ms / 1000, (long)(wait_ms % 1000) * 1000000};
        if (ppoll(fds, (nfds_t)count, wait_ms < 0 ? NULL : &wait, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            print_escaped("vantri: poll failed (%s)", strerror(errno));
            break;
        }
        now = now_seconds();
        for (int w = 0; w < count; ++w) {
            struct worker* k = &workers[w];
            if (k->reports < 0) continue;
            int readable = fds[w].revents & (POLLIN | POLLHUP | POLLERR);
            int late = !readable && l->timeout > 0 && k->busy >= 0 && now >= k->deadline;
            if (late) {
                /* A report that came in since the poll is taken on the next turn. */
                struct pollfd again = {k->reports, POLLIN, 0};
                if (poll(&again, 1, 0) > 0) continue;
            }
            if (!readable && !late) continue;
            struct report r;
            if (readable && read_all(k->reports, &r, sizeof r) == 0 && r.index < p.count &&
                r.length <= MESSAGE_MAX && r.notes_length <= NOTES_MAX &&
                read_all(k->reports, message, r.length) == 0 &&
                read_all(k->reports, notes, r.notes_length) == 0) {
                message[r.length] = '\0';
                notes[r.notes_length] = '\0';
                k->busy = -1;
                ++g.done;
                ++g.processed;
                if (notes[0]) {
                    progress_clear(&g);
                    print_notes(p.jobs[r.index].input, notes);
                }
                if (r.ok) {
                    ++written;
                } else {
                    ++failed;
                    progress_clear(&g);
                    print_escaped("%s: %s", p.jobs[r.index].input, message);
                }
                progress_draw(&g, 0);
                continue;
            }
            /* The worker ended, or is killed past its deadline: with the
             * picture in hand, that picture failed. */
            int raw = late ? stop_worker(k->pid) : 0;
            close(k->reports);
            k->reports = -1;
            if (k->orders >= 0) close(k->orders);
            k->orders = -1;
            if (!late) waitpid(k->pid, &raw, 0);
            --alive;
            if (k->busy >= 0) {
                ++g.done;
                ++g.processed;
                ++failed;
                progress_clear(&g);
                if (late) {
                    print_escaped(STOPPED_FORMAT, p.jobs[k->busy].input, l->timeout);
                } else {
                    print_worker_end(f, p.jobs[k->busy].input, raw);
                }
                k->busy = -1;
                if (next < p.count && !interrupted &&
                    start_worker(workers, count, w, &p, f, a, &options) == 0)
                    ++alive;
            }
        }
    }
    if (interrupted) {
        for (int w = 0; w < count; ++w) {
            struct worker* k = &workers[w];
            if (k->reports < 0 || k->busy < 0) continue;
            stop_worker(k->pid);
            close(k->reports);
            k->reports = -1;
        }
        progress_clear(&g);
        print_escaped("vantri: interrupted, not processed: %zu", g.to_process - g.processed);
    }
    /* Whatever no worker could take (none could be started) failed too. */
    for (; next < p.count && !interrupted; ++next) {
        if (p.jobs[next].skip) continue;
        if (alive == 0) {
            ++failed;
            progress_clear(&g);
            print_escaped("%s: %s: not processed, no worker process left", p.jobs[next].input,
                          f->name);
        }
    }
    for (int w = 0; w < count; ++w) {
        if (workers[w].orders >= 0) close(workers[w].orders);
        if (workers[w].reports >= 0) {
            close(workers[w].reports);
            waitpid(workers[w].pid, NULL, 0);
        }
    }
    progress_clear(&g);
    fprintf(stderr, "%zu written, %zu failed, %zu skipped in %.1f s\n", written, failed, skipped,
            now_seconds() - g.start);
    free(workers);
    free(fds);
    free_plan(&p);
    free(out_dir);
    if (interrupted) {
        signal(SIGINT, SIG_DFL);
        sigprocmask(SIG_SETMASK, &waiting_mask, NULL);
        raise(SIGINT);
    }
    sigaction(SIGINT, &previous, NULL);
    sigprocmask(SIG_SETMASK, &original_mask, NULL);
    return failed > 0 ? EXIT_FAILED : 0;
}
