/*
 * What the two halves of the command-line tool share: the filter table's
 * record, a call's parsed parameter, and the batch mode's entry point.
 */
#ifndef VANTRI_TOOLS_CLI_H
#define VANTRI_TOOLS_CLI_H

#include <stddef.h>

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

struct batch_options {
    const char* out_dir;
    int jobs;          /* worker processes, >= 1 */
    const char* ext;   /* "png", "jpg", "jpeg", "bmp", or NULL to keep each name */
    int recursive;
    int no_clobber;
};

/* Prints the formatted text and a newline on stderr with every byte outside
 * printable ASCII, and the backslash, escaped (\n, \t, \r, \\, \xHH), so
 * that a path, the library's message or any other outside text in it stays
 * on one line and sends nothing a terminal would act on. The tool's own
 * formats are printable ASCII without a backslash and come out as written. */
void print_escaped(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Prints "vantri: <message>", escaped as print_escaped does, and where to
 * find help on stderr; returns EXIT_USAGE. `f` may be NULL when no filter is
 * known yet. */
int usage_error(const struct filter* f, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* Runs `f` with `a` on every picture that `inputs` name (files, or folders
 * of pictures), writing under o->out_dir. Returns the exit status. */
int run_batch(const struct filter* f, const struct args* a, const struct batch_options* o,
              char* const* inputs, int input_count);

/* The number of processors this process may run on, at least 1. */
int available_processors(void);

#endif /* VANTRI_TOOLS_CLI_H */
