/*
 * vantri: the command-line face of the library.
 *
 *   vantri FILTER [--PARAMETER VALUE] INPUT OUTPUT
 *   vantri FILTER [--PARAMETER VALUE] --out-dir DIR [batch options] INPUT...
 *   vantri info FILE...
 *
 * The filters are those of src/filters/filter_list.h; one table made from
 * that list adds their help and options, and the help, the option parser
 * and the calls are all driven from it. Numbers are parsed strictly:
 * decimal only, no surrounding blanks, and within the range of the C type
 * the library takes (a float overflowing to infinity is refused, while
 * "inf" and "nan" written out are passed on). Beyond that a value reaches
 * the library unchanged, so a value out of a filter's range is reported by
 * the library's own message. The batch mode lives in batch.c, the limits
 * on one call (--max-pixels, --max-memory, --timeout) in limits.c, and what
 * a call adds around the library (standard input and output as '-',
 * --format, the metadata carried over, --strip, --auto-orient) in call.c.
 *
 * Exit status: 0 on success, 1 when the library fails (its message on
 * stderr), 2 on a usage error.
 *
 * Whatever the tool prints that comes from outside it (a path, an argument,
 * the library's message, which embeds paths) goes through print_escaped, so
 * that a file name cannot split a message in two or reach the terminal as a
 * control sequence.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <vantri.h>
#include <vantri_io.h>

#include "../src/filters/filter_list.h"
#include "cli.h"

/* The call of each filter, made from its kind in the filter list. */
#define CALL_NONE(fn) fn(in, out)
#define CALL_INT(fn) fn(in, out, a->integer)
#define CALL_FLOAT(fn) fn(in, out, a->real)
#define CALL_WEIGHTS(fn) fn(in, out, a->weights, a->size)
#define RUN_FUNCTION(name, kind, parameter)                                        \
    static int run_##name(const char* in, const char* out, const struct args* a) { \
        (void)a;                                                                   \
        return CALL_##kind(vantri_##name);                                         \
    }
VANTRI_FILTERS(RUN_FUNCTION)

/* What the help says of each filter: summary, the parameter's option,
 * its metavariable, its help, its default (NULL: required), an example's
 * arguments and further notes. The table below takes HELP_<name> for every
 * filter of the list, so a filter added there and not here does not compile. */
#define HELP_pixelate "paint square blocks with their mean colour", "--block-size", "N", \
    "side of a block in pixels, >= 1", "8", "photo.jpg blocks.png --block-size 12", NULL
#define HELP_blur "Gaussian blur", "--radius", "R", "standard deviation in pixels, > 0", "2", \
    "photo.jpg soft.jpg --radius 2.5", NULL
#define HELP_sharpen "crisper edges from the four direct neighbours", "--amount", "A", \
    "strength 0.0 to 5.0", "1", "photo.jpg crisp.png --amount 1.5", NULL
#define HELP_emboss "grey relief around mid-grey", NULL, NULL, NULL, NULL, \
    "photo.jpg relief.png", NULL
#define HELP_edge_detect "Sobel edge magnitude as grey", NULL, NULL, NULL, NULL, \
    "photo.jpg edges.png", NULL
#define HELP_kernel "apply your own 3x3 or 5x5 weights", "--weights", "LIST", \
    "9 or 25 numbers, a,b,c,... or @FILE", NULL,                                \
    "photo.jpg sharp.png --weights 0,-1,0,-1,5,-1,0,-1,0",                      \
    "9 numbers make a 3x3 kernel, 25 a 5x5 one, given row by row, top row\n"    \
    "first, applied without mirroring and without normalising. @FILE reads\n"   \
    "them from a file, separated by blanks or newlines.\n"
#define HELP_vignette "darken towards the corners", "--strength", "S", \
    "0 to 1, or above 1 up to 100 as per cent", "0.5", "photo.jpg framed.jpg --strength 0.8", NULL
#define HELP_denoise "edge-preserving smoothing", "--strength", "N", "1 to 10", "3", \
    "photo.jpg clean.png --strength 5", NULL
#define HELP_oil_paint "oil-paint effect", "--radius", "N", \
    "brush radius in pixels, >= 1 (above 30: 30)", "3", "photo.jpg painted.png --radius 4", NULL

#define FILTER_ENTRY(name, kind, parameter) {#name, PARAM_##kind, HELP_##name, run_##name},
static const struct filter filters[] = {VANTRI_FILTERS(FILTER_ENTRY)};
enum { FILTER_COUNT = sizeof filters / sizeof filters[0] };

static const char batch_help[] =
    "batch mode (with --out-dir every positional argument is an input):\n"
    "  --out-dir DIR   write each output under DIR: a folder's pictures keep their\n"
    "                  paths relative to that folder, a file named on the command\n"
    "                  line goes directly under DIR; folders are created\n"
    "  --jobs N        worker processes, each calling the library one picture at\n"
    "                  a time (default: the processors this process may use)\n"
    "  --ext EXT       png, jpg or bmp: give every output that extension\n"
    "  --recursive     also take the pictures in subfolders of a folder\n"
    "  --no-clobber    skip outputs that already exist\n"
    "  A folder contributes its files ending in .jpg, .jpeg, .png or .bmp (any\n"
    "  case), hidden ones excepted. Two inputs that would write one output are a\n"
    "  usage error before anything runs. Each failure prints 'INPUT: message';\n"
    "  the run goes on, and a summary ends it. On a terminal one progress line\n"
    "  is kept on stderr.\n";

static const char output_help[] =
    "input, output and metadata:\n"
    "  -                     as INPUT standard input, as OUTPUT standard output (a\n"
    "                        single call; one that fails writes nothing there)\n"
    "  --format jpg|png|bmp  write that format whatever OUTPUT's extension says\n"
    "                        (a single call; for '-' the default is the input's)\n"
    "  --strip               write the library's bytes exactly, without metadata\n"
    "  --auto-orient         turn a photograph upright by its EXIF orientation\n"
    "                        before the filter (its EXIF then says 1)\n"
    "  A JPEG or PNG input's EXIF (without its thumbnail), ICC profile and XMP go\n"
    "  into a JPEG or PNG output; a BMP output carries none. A block that cannot\n"
    "  be trusted is left out, with a note on stderr.\n";

static const char limits_help[] =
    "limits, for pictures from strangers (single and batch mode):\n"
    "  --max-pixels N     refuse a picture whose header declares more than N\n"
    "                     pixels, before it is decoded\n"
    "  --max-memory SIZE  call the library in a process whose address space is\n"
    "                     at most SIZE bytes (K, M, G: 1024, 1024^2, 1024^3;\n"
    "                     512M, 2G), so that it fails with its out-of-memory\n"
    "                     message instead of taking more\n"
    "  --timeout SECONDS  stop a call that takes longer, 0.5 or 30 say (its\n"
    "                     process is killed; an existing output is left as it was)\n"
    "  With --max-memory or --timeout a single call runs in a child process.\n";

static const char info_help[] =
    "usage: vantri info FILE...\n\n"
    "Prints 'FILE: FORMAT WIDTHxHEIGHT' for each picture (JPEG, PNG or BMP) as\n"
    "its header declares it, without decoding it; a file that cannot be read or\n"
    "is not a picture gets a message on stderr, and the exit status is then 1.\n";

static const char exit_help[] =
    "exit status:\n"
    "  0  success (single mode prints nothing)\n"
    "  1  the library failed: its message on stderr (batch: any picture failed)\n"
    "  2  usage error\n";

static void print_param(FILE* to, const struct filter* f) {
    char left[32];
    if (!f->flag) {
        fprintf(to, "(no parameters)\n");
        return;
    }
    snprintf(left, sizeof left, "%s %s", f->flag, f->metavar);
    fprintf(to, "%-17s %s", left, f->param_help);
    if (f->default_value) {
        fprintf(to, " (default %s)\n", f->default_value);
    } else {
        fprintf(to, " (required)\n");
    }
}

static void print_usage(FILE* to) {
    fprintf(to,
            "usage: vantri FILTER [--PARAMETER VALUE] INPUT OUTPUT\n"
            "       vantri FILTER [--PARAMETER VALUE] --out-dir DIR [--jobs N]\n"
            "              [--ext png|jpg|bmp] [--recursive] [--no-clobber] INPUT...\n"
            "       vantri info FILE...\n"
            "       vantri FILTER --help\n"
            "       vantri --help | --version\n\n"
            "INPUT is a JPEG, PNG or BMP file, recognised by its content. OUTPUT's\n"
            "extension (.jpg, .jpeg, .png, .bmp, any case) picks the format; with any\n"
            "other the input's format is written, and a note says so. '-' is standard\n"
            "input or output (messages name it '-'). Filter names may be written with\n"
            "'-' for '_' (edge-detect). Messages show the bytes of a name outside\n"
            "printable ASCII, and '\\', escaped (\\n, \\\\, \\x1b, \\xff). vantri info\n"
            "prints each FILE's format and size from its header alone\n"
            "('photo.jpg: JPEG 4272x2848').\n\n"
            "filters and their parameters:\n");
    for (int i = 0; i < FILTER_COUNT; ++i) {
        fprintf(to, "  %-12s %s\n", filters[i].name, filters[i].summary);
        fprintf(to, "    ");
        print_param(to, &filters[i]);
    }
    fprintf(to, "\nexamples:\n");
    for (int i = 0; i < FILTER_COUNT; ++i) {
        fprintf(to, "  vantri %s %s\n", filters[i].name, filters[i].example);
    }
    fprintf(to, "  curl -s https://example.org/a.jpg | vantri blur - - --format png >a.png\n");
    fprintf(to, "  vantri pixelate --auto-orient portrait.jpg blocks.jpg\n");
    fprintf(to, "  vantri blur --radius 3 --out-dir soft --ext png --recursive photos/\n\n");
    fputs(output_help, to);
    fputc('\n', to);
    fputs(batch_help, to);
    fputc('\n', to);
    fputs(limits_help, to);
    fputc('\n', to);
    fputs(exit_help, to);
}

static void print_filter_help(const struct filter* f) {
    char param[48] = "";
    if (f->flag) {
        snprintf(param, sizeof param, f->default_value ? " [%s %s]" : " %s %s", f->flag,
                 f->metavar);
    }
    printf("usage: vantri %s%s INPUT OUTPUT\n", f->name, param);
    printf("       vantri %s%s --out-dir DIR [--jobs N] [--ext png|jpg|bmp]\n", f->name, param);
    printf("              [--recursive] [--no-clobber] INPUT...\n\n");
    printf("%c%s.\n\n  ", toupper((unsigned char)f->summary[0]), f->summary + 1);
    print_param(stdout, f);
    if (f->notes) printf("\n%s", f->notes);
    printf("\nexample:\n  vantri %s %s\n\n", f->name, f->example);
    fputs(output_help, stdout);
    fputc('\n', stdout);
    fputs(batch_help, stdout);
    fputc('\n', stdout);
    fputs(limits_help, stdout);
    fputc('\n', stdout);
    fputs(exit_help, stdout);
}

/* The same on stdout, for what vantri info answers. */
static void __attribute__((format(printf, 1, 2))) print_escaped_out(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint_escaped(stdout, format, ap);
    va_end(ap);
}

/* ---- Numbers -------------------------------------------------------------- */

enum parse_result { PARSED, NOT_A_NUMBER, OUT_OF_RANGE };

static int is_digit(char c) { return c >= '0' && c <= '9'; }

/* The only forms taken: an optional sign, then inf, infinity or nan in any
 * case, or decimal digits with at most one point and an optional exponent.
 * strtof alone would also take blanks in front, hexadecimal and nan(...). */
static int is_decimal_float(const char* s) {
    if (*s == '+' || *s == '-') ++s;
    if (strcasecmp(s, "inf") == 0 || strcasecmp(s, "infinity") == 0 || strcasecmp(s, "nan") == 0)
        return 1;
    int digits = 0;
    while (is_digit(*s)) ++s, ++digits;
    if (*s == '.') {
        ++s;
        while (is_digit(*s)) ++s, ++digits;
    }
    if (digits == 0) return 0;
    if (*s == 'e' || *s == 'E') {
        ++s;
        if (*s == '+' || *s == '-') ++s;
        if (!is_digit(*s)) return 0;
        while (is_digit(*s)) ++s;
    }
    return *s == '\0';
}

/* A finite number too large for a float, or a non-zero one so small that
 * it would become zero, is out of range; subnormal results are kept. */
static enum parse_result parse_float(const char* text, float* out) {
    if (!is_decimal_float(text)) return NOT_A_NUMBER;
    errno = 0;
    float value = strtof(text, NULL);
    if (errno == ERANGE && (isinf(value) || value == 0.0f)) return OUT_OF_RANGE;
    *out = value;
    return PARSED;
}

static enum parse_result parse_int(const char* text, int* out) {
    const char* s = text;
    if (*s == '+' || *s == '-') ++s;
    if (!is_digit(*s)) return NOT_A_NUMBER;
    while (is_digit(*s)) ++s;
    if (*s != '\0') return NOT_A_NUMBER;
    errno = 0;
    long value = strtol(text, NULL, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return OUT_OF_RANGE;
    *out = (int)value;
    return PARSED;
}

/* A count of at least 1, in decimal digits only. */
static enum parse_result parse_count(const char* text, unsigned long long* out) {
    if (*text == '\0' || text[strspn(text, "0123456789")] != '\0') return NOT_A_NUMBER;
    errno = 0;
    unsigned long long value = strtoull(text, NULL, 10);
    if (errno == ERANGE || value == 0) return OUT_OF_RANGE;
    *out = value;
    return PARSED;
}

/* A number of bytes of at least 1: decimal digits, then optionally K, M or
 * G (either case) for a power of 1024, as sort -S reads them. */
static enum parse_result parse_size(const char* text, unsigned long long* out) {
    size_t digits = strspn(text, "0123456789");
    if (digits == 0) return NOT_A_NUMBER;
    const char* unit = text + digits;
    unsigned shift = 0;
    if (*unit != '\0') {
        if (unit[1] != '\0') return NOT_A_NUMBER;
        switch (*unit) {
            case 'K':
            case 'k': shift = 10; break;
            case 'M':
            case 'm': shift = 20; break;
            case 'G':
            case 'g': shift = 30; break;
            default: return NOT_A_NUMBER;
        }
    }
    errno = 0;
    unsigned long long value = strtoull(text, NULL, 10);
    if (errno == ERANGE || value == 0 || value > ULLONG_MAX >> shift) return OUT_OF_RANGE;
    *out = value << shift;
    return PARSED;
}

/* Seconds above 0, finite, written as parse_float takes them (0.5, 2, 1e1). */
static enum parse_result parse_seconds(const char* text, double* out) {
    if (!is_decimal_float(text)) return NOT_A_NUMBER;
    double value = strtod(text, NULL);
    if (!(value > 0) || isinf(value)) return OUT_OF_RANGE; /* NaN fails the first test */
    *out = value;
    return PARSED;
}

/* Splits `text` at any of `separators` into floats; returns the count, or -1
 * if a piece is not a number or there are more than 25, -4 if one is out of
 * a float's range. read_weights adds -2 (the @FILE cannot be read) and -3
 * (out of memory). */
static int parse_weight_list(char* text, const char* separators, float* weights) {
    int count = 0;
    int any = 0;
    for (char* piece = text;;) {
        size_t len = strcspn(piece, separators);
        char saved = piece[len];
        piece[len] = '\0';
        if (len > 0 || !strchr(separators, ' ')) {
            /* Comma lists allow no empty piece; whitespace lists skip runs. */
            if (count == 25) return -1;
            enum parse_result r = parse_float(piece, &weights[count]);
            if (r == OUT_OF_RANGE) return -4;
            if (r != PARSED) return -1;
            ++count;
            any = 1;
        }
        if (saved == '\0') break;
        piece += len + 1;
    }
    return any ? count : -1;
}

static int read_weights(const char* value, struct args* a) {
    char* text = NULL;
    int count;
    if (value[0] == '@') {
        FILE* file = fopen(value + 1, "rb");
        if (!file) return -2;
        size_t cap = 4096, used = 0;
        text = malloc(cap);
        if (!text) {
            fclose(file);
            return -3;
        }
        for (;;) {
            size_t got = fread(text + used, 1, cap - 1 - used, file);
            used += got;
            if (got == 0) break;
            if (used == cap - 1) {
                /* Far beyond 25 numbers: refused, never cut short. */
                char* bigger = cap > (1u << 20) ? NULL : realloc(text, cap * 2);
                if (!bigger) {
                    int status = cap > (1u << 20) ? -1 : -3;
                    free(text);
                    fclose(file);
                    return status;
                }
                text = bigger;
                cap *= 2;
            }
        }
        int unreadable = ferror(file);
        fclose(file);
        if (unreadable) {
            free(text);
            return -2;
        }
        text[used] = '\0';
        /* Trim surrounding whitespace so a trailing newline makes no piece. */
        char* start = text + strspn(text, " \t\r\n");
        char* end = start + strlen(start);
        while (end > start && strchr(" \t\r\n", end[-1])) *--end = '\0';
        count = parse_weight_list(start, " \t\r\n", a->weights);
    } else {
        text = strdup(value);
        if (!text) return -3;
        count = parse_weight_list(text, ",", a->weights);
    }
    free(text);
    return count;
}

/* Fills `a` from the option's text (or the default); returns 0 or the usage
 * error's exit status. */
static int parse_param(const struct filter* f, const char* value, struct args* a) {
    memset(a, 0, sizeof *a);
    enum parse_result r = PARSED;
    switch (f->kind) {
        case PARAM_NONE:
            return 0;
        case PARAM_FLOAT:
            r = parse_float(value, &a->real);
            if (r == NOT_A_NUMBER) return usage_error(f, "%s: '%s' is not a number", f->flag, value);
            break;
        case PARAM_INT:
            r = parse_int(value, &a->integer);
            if (r == NOT_A_NUMBER)
                return usage_error(f, "%s: '%s' is not a whole number", f->flag, value);
            break;
        case PARAM_WEIGHTS: {
            if (!value) return usage_error(f, "%s needs --weights", f->name);
            int count = read_weights(value, a);
            if (count == -2) return usage_error(f, "cannot read weights from '%s'", value + 1);
            if (count == -3) return usage_error(f, "out of memory reading '%s'", value);
            if (count == -4) return usage_error(f, "--weights: a number in '%s' is out of range for a float", value);
            if (count == 9) {
                a->size = 3;
            } else if (count == 25) {
                a->size = 5;
            } else {
                return usage_error(f, "--weights needs 9 or 25 numbers, got '%s'", value);
            }
            return 0;
        }
    }
    if (r == OUT_OF_RANGE) {
        return usage_error(f, "%s: '%s' is out of range for %s", f->flag, value,
                           f->kind == PARAM_INT ? "an int" : "a float");
    }
    return 0;
}

/* ---- A single call ----------------------------------------------------------------- */

/* One call: '-' for standard input or output, the input's size checked,
 * the call made here or in a worker process under the limits, then the
 * metadata and the copy out (call.c); notes and failures printed. Returns
 * the exit status. */
static int run_single(const struct filter* f, const struct args* a, const struct limits* limits,
                      const char* in, const char* out, int format, int strip, int auto_orient) {
    struct call c;
    memset(&c, 0, sizeof c);
    c.f = f;
    c.a = a;
    c.in = in;
    c.out = strcmp(out, "-") == 0 ? NULL : out;
    c.shown_in = in;
    c.shown_out = out;
    c.format = format;
    c.strip = strip;
    c.auto_orient = auto_orient;
    char standard_input[32];
    if (strcmp(in, "-") == 0) {
        int fd = read_standard_input();
        if (fd < 0) {
            print_escaped("vantri: cannot read standard input (%s)", strerror(errno));
            return EXIT_FAILED;
        }
        snprintf(standard_input, sizeof standard_input, "/proc/self/fd/%d", fd);
        c.in = standard_input;
    }
    /* Looked at before the call: the output may be the input itself. */
    const char* fallback =
        c.out && !format && !container_of_extension(out) ? container_name(container_of_file(c.in))
                                                         : NULL;
    char message[MESSAGE_SIZE];
    if (!within_pixel_limit(f, c.in, limits->max_pixels, message, sizeof message)) {
        char shown[MESSAGE_SIZE];
        show_call_paths(&c, message, shown, sizeof shown);
        print_escaped("%s", shown);
        return EXIT_FAILED;
    }
    int status = 0;
    if (!begin_call(&c, message, sizeof message)) {
        print_escaped("%s", message);
        status = EXIT_FAILED;
    } else if (limits->max_memory > 0 || limits->timeout > 0) {
        status = run_in_worker(&c, limits);
    } else if (!make_call(&c, message, sizeof message)) {
        print_escaped("%s", message);
        status = EXIT_FAILED;
    }
    if (status == 0) {
        int finished = finish_call(&c, message, sizeof message);
        print_notes(c.shown_in, c.notes);
        if (!finished) {
            print_escaped("%s", message);
            status = EXIT_FAILED;
        }
    }
    end_call(&c);
    if (status == 0 && fallback) {
        print_escaped("vantri: note: '%s' does not end in .jpg, .jpeg, .png or .bmp; "
                      "wrote %s, the input's format",
                      out, fallback);
    }
    return status;
}

/* ---- Main ---------------------------------------------------------------------- */

static const struct filter* find_filter(const char* name) {
    char wanted[32];
    size_t len = strlen(name);
    if (len >= sizeof wanted) return NULL;
    for (size_t i = 0; i <= len; ++i) wanted[i] = name[i] == '-' ? '_' : name[i];
    for (int i = 0; i < FILTER_COUNT; ++i) {
        if (strcmp(wanted, filters[i].name) == 0) return &filters[i];
    }
    return NULL;
}

/* The options from OPT_JOBS on belong to the batch mode alone, OPT_FORMAT
 * to single calls. */
enum option_id {
    OPT_PARAM,
    OPT_MAX_PIXELS,
    OPT_MAX_MEMORY,
    OPT_TIMEOUT,
    OPT_STRIP,
    OPT_AUTO_ORIENT,
    OPT_FORMAT,
    OPT_OUT_DIR,
    OPT_JOBS,
    OPT_EXT,
    OPT_RECURSIVE,
    OPT_NO_CLOBBER,
    OPT_COUNT
};

struct option {
    const char* name;
    int takes_value;
};

/* Fills `l` from the limit options given; returns 0 or the usage error's
 * exit status. */
static int parse_limits(const struct filter* f, const char* const* values, const int* seen,
                        struct limits* l) {
    memset(l, 0, sizeof *l);
    if (seen[OPT_MAX_PIXELS] && parse_count(values[OPT_MAX_PIXELS], &l->max_pixels) != PARSED)
        return usage_error(f, "--max-pixels: '%s' is not a whole number above 0",
                           values[OPT_MAX_PIXELS]);
    if (seen[OPT_MAX_MEMORY] && parse_size(values[OPT_MAX_MEMORY], &l->max_memory) != PARSED)
        return usage_error(f, "--max-memory: '%s' is not a size such as 512M, 2G or 1048576",
                           values[OPT_MAX_MEMORY]);
    if (seen[OPT_TIMEOUT] && parse_seconds(values[OPT_TIMEOUT], &l->timeout) != PARSED)
        return usage_error(f, "--timeout: '%s' is not a number of seconds above 0",
                           values[OPT_TIMEOUT]);
    return 0;
}

/* ---- vantri info ---------------------------------------------------------------- */

/* Every FILE is checked for options first, so that a usage error prints
 * nothing else; then one line per picture, in the order given. */
static int run_info(int argc, char** argv) {
    int files = 0, options_done = 0;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
            fputs(info_help, stdout);
            return 0;
        }
        if (!options_done && strcmp(arg, "--") == 0) {
            options_done = 1;
        } else if (!options_done && strncmp(arg, "--", 2) == 0) {
            return usage_error(NULL, "unknown option '%s' for info", arg);
        } else {
            ++files;
        }
    }
    if (files == 0) return usage_error(NULL, "info needs at least one FILE");

    static const char* const names[] = {
        [VANTRI_IO_JPEG] = "JPEG", [VANTRI_IO_PNG] = "PNG", [VANTRI_IO_BMP] = "BMP"};
    int status = 0;
    options_done = 0;
    for (int i = 2; i < argc; ++i) {
        const char* path = argv[i];
        if (!options_done && strcmp(path, "--") == 0) {
            options_done = 1;
            continue;
        }
        int width, height, format;
        if (vantri_io_probe_file(path, &width, &height, &format)) {
            const char* name = format >= 1 && format <= 3 ? names[format] : "?";
            print_escaped_out("%s: %s %dx%d", path, name, width, height);
        } else {
            fflush(stdout); /* the lines in order where both go to one place */
            print_escaped("vantri: %s: %s", path, vantri_io_last_error());
            status = EXIT_FAILED;
        }
    }
    return status;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        print_usage(stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("vantri %s\n", VANTRI_VERSION_STRING);
        return 0;
    }
    if (strcmp(argv[1], "info") == 0) return run_info(argc, argv);

    const struct filter* f = find_filter(argv[1]);
    if (!f) return usage_error(NULL, "unknown filter '%s'", argv[1]);

    const struct option options[OPT_COUNT] = {
        [OPT_PARAM] = {f->flag, 1},
        [OPT_OUT_DIR] = {"--out-dir", 1},
        [OPT_JOBS] = {"--jobs", 1},
        [OPT_EXT] = {"--ext", 1},
        [OPT_RECURSIVE] = {"--recursive", 0},
        [OPT_NO_CLOBBER] = {"--no-clobber", 0},
        [OPT_MAX_PIXELS] = {"--max-pixels", 1},
        [OPT_MAX_MEMORY] = {"--max-memory", 1},
        [OPT_TIMEOUT] = {"--timeout", 1},
        [OPT_STRIP] = {"--strip", 0},
        [OPT_AUTO_ORIENT] = {"--auto-orient", 0},
        [OPT_FORMAT] = {"--format", 1},
    };
    const char* values[OPT_COUNT] = {NULL};
    int seen[OPT_COUNT] = {0};

    /* Positional arguments are gathered in place at the front of argv + 2. */
    char** positional = argv + 2;
    int positional_count = 0;
    int options_done = 0;
    for (int i = 2; i < argc; ++i) {
        char* arg = argv[i];
        if (options_done || strncmp(arg, "--", 2) != 0) {
            if (!options_done && strcmp(arg, "-h") == 0) {
                print_filter_help(f);
                return 0;
            }
            positional[positional_count++] = arg;
            continue;
        }
        if (arg[2] == '\0') {
            options_done = 1; /* "--": everything after it is a path */
            continue;
        }
        if (strcmp(arg, "--help") == 0) {
            print_filter_help(f);
            return 0;
        }
        size_t name_len = strcspn(arg, "=");
        int id = -1;
        for (int k = 0; k < OPT_COUNT; ++k) {
            if (options[k].name && strncmp(arg, options[k].name, name_len) == 0 &&
                options[k].name[name_len] == '\0') {
                id = k;
            }
        }
        if (id < 0) return usage_error(f, "unknown option '%.*s'", (int)name_len, arg);
        const char* name = options[id].name;
        if (seen[id]) return usage_error(f, "option '%s' given twice", name);
        seen[id] = 1;
        if (!options[id].takes_value) {
            if (arg[name_len] == '=') return usage_error(f, "option '%s' takes no value", name);
            continue;
        }
        if (arg[name_len] == '=') {
            values[id] = arg + name_len + 1;
        } else if (i + 1 < argc) {
            values[id] = argv[++i];
        } else {
            return usage_error(f, "option '%s' needs a value", name);
        }
    }

    struct args a;
    struct limits limits;
    const char* param_text = seen[OPT_PARAM] ? values[OPT_PARAM] : f->default_value;

    if (!seen[OPT_OUT_DIR]) {
        for (int k = OPT_JOBS; k < OPT_COUNT; ++k) {
            if (seen[k]) return usage_error(f, "option '%s' needs --out-dir", options[k].name);
        }
        if (positional_count < 2) return usage_error(f, "%s needs INPUT and OUTPUT", f->name);
        if (positional_count > 2) {
            return usage_error(f, "unexpected argument '%s' (for several inputs use --out-dir)",
                               positional[2]);
        }
        int format = 0;
        if (seen[OPT_FORMAT]) {
            const char* name = values[OPT_FORMAT];
            if (strcmp(name, "jpg") == 0 || strcmp(name, "jpeg") == 0 ||
                strcmp(name, "png") == 0 || strcmp(name, "bmp") == 0)
                format = container_of_name(name);
            if (!format) return usage_error(f, "--format: '%s' is not jpg, png or bmp", name);
        }
        int status = parse_param(f, param_text, &a);
        if (status == 0) status = parse_limits(f, values, seen, &limits);
        if (status != 0) return status;
        return run_single(f, &a, &limits, positional[0], positional[1], format, seen[OPT_STRIP],
                          seen[OPT_AUTO_ORIENT]);
    }

    struct batch_options batch = {values[OPT_OUT_DIR], available_processors(), NULL,
                                  seen[OPT_RECURSIVE], seen[OPT_NO_CLOBBER],   seen[OPT_STRIP],
                                  seen[OPT_AUTO_ORIENT], {0, 0, 0}};
    if (batch.out_dir[0] == '\0') return usage_error(f, "--out-dir needs a folder");
    if (strcmp(batch.out_dir, "-") == 0)
        return usage_error(f, "--out-dir: '-' (standard output) is for one call, not a batch");
    if (seen[OPT_FORMAT])
        return usage_error(f, "--format is for one call; batch mode has --ext");
    if (seen[OPT_JOBS]) {
        enum parse_result r = parse_int(values[OPT_JOBS], &batch.jobs);
        if (r != PARSED || batch.jobs < 1 || batch.jobs > 1024)
            return usage_error(f, "--jobs: '%s' is not a whole number from 1 to 1024",
                               values[OPT_JOBS]);
    }
    if (seen[OPT_EXT]) {
        const char* e = values[OPT_EXT];
        if (strcmp(e, "png") != 0 && strcmp(e, "jpg") != 0 && strcmp(e, "jpeg") != 0 &&
            strcmp(e, "bmp") != 0)
            return usage_error(f, "--ext: '%s' is not png, jpg or bmp", e);
        batch.ext = e;
    }
    if (positional_count == 0) return usage_error(f, "%s --out-dir needs at least one INPUT", f->name);
    int status = parse_param(f, param_text, &a);
    if (status == 0) status = parse_limits(f, values, seen, &batch.limits);
    if (status != 0) return status;
    return run_batch(f, &a, &batch, positional, positional_count);
}
