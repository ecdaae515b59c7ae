/*
 * What the parts of the command-line tool share: the filter table's record,
 * a call's parsed parameter, and the functions each file offers the ones
 * above it. The files call each other in one direction only: vantri.c (the
 * command line) calls batch.c (batch mode), limits.c (one call under
 * limits), call.c (one picture's call: standard input and output, the
 * metadata, the turn upright) and report.c (printing); batch.c calls
 * limits.c, call.c and report.c; limits.c calls call.c and report.c;
 * call.c calls report.c, which calls none of them.
 */
#ifndef VANTRI_TOOLS_CLI_H
#define VANTRI_TOOLS_CLI_H

#include <stdarg.h>
#include <stddef.h>
#include <limits.h>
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
    int strip;         /* --strip: the library's bytes, no metadata carried over */
    int auto_orient;   /* --auto-orient */
    struct limits limits;
};

/* One picture's call as the tool makes it (call.c). The caller fills the
 * first part and zeroes the rest, which begin_call fills and end_call
 * releases. */
struct call {
    const struct filter* f;
    const struct args* a;
    const char* in;        /* the file the library reads (/proc/self/fd/N for standard input) */
    const char* out;       /* the output file, or NULL for standard output */
    const char* shown_in;  /* how messages name them: as the user wrote them, '-' included */
    const char* shown_out;
    int format;            /* --format's VANTRI_IO_JPEG, _PNG or _BMP, or 0 */
    int strip;             /* --strip */
    int auto_orient;       /* --auto-orient */
    const char* folder;    /* a private folder to use (batch mode's), or NULL for one of its own */
    unsigned long id;      /* the call's name in that folder */

    int in_format, out_format; /* the containers, VANTRI_IO_*, 0 where unknown */
    int orientation;       /* the EXIF orientation the input is turned by, 1 for none */
    int carry;             /* the input's metadata goes into the output */
    int stream;            /* the output is copied out of the folder after the call */
    unsigned char* source; /* the input's bytes, read before the call */
    size_t source_length;
    char* library_out;     /* the path the library writes */
    int in_folder;         /* library_out is a name in the folder, the call's to remove */
    char* own_folder;      /* the folder made for this call, or NULL */
    char* notes;           /* what the metadata's copy left out, one line each, or NULL */
};

/* Room for a message that quotes two paths. */
enum { MESSAGE_SIZE = 2 * PATH_MAX + 512 };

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

/* ---- call.c ---- */

/* The container a name's extension says ("jpg", "jpeg", "png", "bmp", any
 * case, as the library reads it), or 0; and its name ("JPEG"), or NULL. */
int container_of_name(const char* name);
int container_of_extension(const char* path); /* the text after the last '.' */
const char* container_name(int container);
/* A regular file's container, from its first bytes as the library
 * recognises it; 0 for none (or a file that is not regular). */
int container_of_file(const char* path);

/* Reads all of standard input into an anonymous file in memory and returns
 * its descriptor, or -1 with errno set. A stream of 2 GiB or more leaves the
 * file empty, which the library refuses as it refuses such a file. */
int read_standard_input(void);

/* Makes this process's private folder (mkdtemp in $TMPDIR, else /dev/shm,
 * else /tmp), removed with everything in it by SIGINT, SIGTERM or SIGHUP
 * (where no other handler is set) before the process ends by the signal.
 * Returns its path (the caller's to free), or NULL with "vantri: ..." in
 * `message`. */
char* make_private_folder(char* message, size_t size);
/* Removes it and what it holds. */
void remove_private_folder(void);

/* The order of a call: begin_call (containers, the input's bytes, where the
 * library writes), make_call (the input turned upright if need be, and the
 * library's call; in a worker process under limits, or in this one),
 * finish_call (the metadata, and the copy to standard output), end_call.
 * Each of the first three returns 1, or 0 with the message, paths named as
 * the user named them, in `message`. */
int begin_call(struct call* c, char* message, size_t size);
int make_call(const struct call* c, char* message, size_t size);
int finish_call(struct call* c, char* message, size_t size);
void end_call(struct call* c);

/* `text` with the paths of the call's input named as the user named them. */
void show_call_paths(const struct call* c, const char* text, char* message, size_t size);

/* Prints "vantri: note: INPUT: NOTE" for each line of `notes` (may be NULL). */
void print_notes(const char* input, const char* notes);

int read_all(int fd, void* buffer, size_t size);        /* 0, or -1 at an error or the end */
int write_all(int fd, const void* buffer, size_t size); /* 0, or -1 */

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

/* Makes the call (make_call) in one child process under l's memory and
 * time limits, printing what fails. Returns the exit status. */
int run_in_worker(const struct call* c, const struct limits* l);

double now_seconds(void); /* monotonic */

#endif /* VANTRI_TOOLS_CLI_H */
