/*
 * What the parts of the command-line tool share: the filter table's record,
 * a call's parsed parameter, and the functions each file offers the ones
 * above it. The files call each other in one direction only: vantri.c (the
 * command line) calls batch.c (batch mode), limits.c (one call under
 * limits) and report.c (printing); batch.c calls limits.c and report.c;
 * limits.c calls report.c, which calls none of them.
 */
#ifndef VANTRI_TOOLS_CLI_H
#define VANTRI_TOOLS_CLI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

enum param_kind { PARAM_NONE, PARAM_FLOAT, PARAM_INT, PARAM_WEIGHTS };

/* The parsed parameter of one call; which field counts depends on the kind. */
struct args {
    float real;
    int integer;
    float weights[25];
    int size;
};

struct filter {
    const char* name;
    enum param_kind kind;
    const char* summary;
    const char* flag;          /* "--radius", or NULL */
    const char* metavar;       /* "R" in "--radius R" */
    const char* param_help;
    const char* default_value; /* used when the flag is not given; NULL if required */
    const char* example;       /* the arguments after "vantri NAME " */
    const char* notes;         /* more for "vantri NAME --help", or NULL */
    int (*run)(const char* in, const char* out, const struct args* a);
};

/* What one picture may cost; 0 in a field bounds nothing. */
struct limits {
    unsigned long long max_pixels; /* as its header declares them */
    unsigned long long max_memory; /* bytes of address space of the call's process */
    double timeout;                /* seconds */
};

struct batch_options {
    const char* out_dir;
    int jobs;          /* worker processes, >= 1 */
    const char* ext;   /* "png", "jpg", "jpeg", "bmp", or NULL to keep each name */
    int recursive;
    int no_clobber;
    struct limits limits;
};

/* The failure of a call stopped by --timeout: the input, the limit. */
#define STOPPED_FORMAT "%s: stopped after %g s (--timeout)"

/* ---- report.c ---- */

/* Prints the formatted text and a newline on stderr with every byte outside
 * printable ASCII, and the backslash, escaped (\n, \t, \r, \\, \xHH), so
 * that a path, the library's message or any other outside text in it stays
 * on one line and sends nothing a terminal would act on. The tool's own
 * formats are printable ASCII without a backslash and come out as written. */
void print_escaped(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The same on `to`, from a va_list. */
void vprint_escaped(FILE* to, const char* format, va_list ap);

/* Prints "vantri: <message>", escaped as print_escaped does, and where to
 * find help on stderr; returns EXIT_USAGE. `f` may be NULL when no filter is
 * known yet. */
int usage_error(const struct filter* f, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* The number of processors this process may run on, at least 1. */
int available_processors(void);

/* ---- batch.c ---- */

/* Runs `f` with `a` on every picture that `inputs` name (files, or folders
 * of pictures), writing under o->out_dir. Returns the exit status. */
int run_batch(const struct filter* f, const struct args* a, const struct batch_options* o,
              char* const* inputs, int input_count);

/* ---- limits.c ---- */

/* 1 if the header of `in` declares at most `max_pixels` pixels (or cannot be
 * read: the library then reports the file in its own words, or if
 * `max_pixels` is 0); otherwise 0 with "FILTER: 'IN' is WxH (N pixels), more
 * than --max-pixels MAX" in `message`. */
int within_pixel_limit(const struct filter* f, const char* in, unsigned long long max_pixels,
                       char* message, size_t size);

/* Caps this process's address space at `bytes` (0: no cap), for a worker
 * just forked: the library's allocations beyond it fail. */
void limit_address_space(unsigned long long bytes);

/* Kills worker `pid`, reaps it and removes the temporary output file it was
 * writing; returns its wait status. */
int stop_worker(pid_t pid);

/* Prints "IN: FILTER: worker process killed by signal N" (or "ended
 * unexpectedly") for a worker whose wait status is `raw`. */
void print_worker_end(const struct filter* f, const char* in, int raw);

/* Calls f->run in one child process under l's memory and time limits,
 * printing what fails. Returns the exit status. */
int run_in_worker(const struct filter* f, const char* in, const char* out, const struct args* a,
                  const struct limits* l);

double now_seconds(void);                               /* monotonic */
int read_all(int fd, void* buffer, size_t size);        /* 0, or -1 at an error or the end */
int write_all(int fd, const void* buffer, size_t size); /* 0, or -1 */

#endif /* VANTRI_TOOLS_CLI_H */
