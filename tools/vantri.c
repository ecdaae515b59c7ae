/*
 * vantri: the command-line face of the library.
 *
 *   vantri FILTER INPUT OUTPUT [--PARAMETER VALUE]
 *
 * One table lists the filters and their parameters. Numbers are parsed
 * strictly (a value with trailing characters, or an empty one, is a usage
 * error) but otherwise handed to the library unchanged, so a value out of
 * range is reported by the library's own message.
 *
 * Exit status: 0 on success (nothing printed), 1 when the library fails (its
 * message on stderr), 2 on a usage error.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vantri.h>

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
    const char* summary;
    enum param_kind kind;
    const char* flag;          /* "--radius", or NULL */
    const char* param_help;
    const char* default_value; /* used when the flag is not given; NULL if required */
    int (*run)(const char* in, const char* out, const struct args* a);
};

static int run_pixelate(const char* in, const char* out, const struct args* a) {
    return vantri_pixelate(in, out, a->integer);
}
static int run_blur(const char* in, const char* out, const struct args* a) {
    return vantri_blur(in, out, a->real);
}
static int run_sharpen(const char* in, const char* out, const struct args* a) {
    return vantri_sharpen(in, out, a->real);
}
static int run_emboss(const char* in, const char* out, const struct args* a) {
    (void)a;
    return vantri_emboss(in, out);
}
static int run_edge_detect(const char* in, const char* out, const struct args* a) {
    (void)a;
    return vantri_edge_detect(in, out);
}
static int run_kernel(const char* in, const char* out, const struct args* a) {
    return vantri_kernel(in, out, a->weights, a->size);
}
static int run_vignette(const char* in, const char* out, const struct args* a) {
    return vantri_vignette(in, out, a->real);
}
static int run_denoise(const char* in, const char* out, const struct args* a) {
    return vantri_denoise(in, out, a->integer);
}
static int run_oil_paint(const char* in, const char* out, const struct args* a) {
    return vantri_oil_paint(in, out, a->integer);
}

static const struct filter filters[] = {
    {"pixelate", "paint square blocks with their mean colour", PARAM_INT,
     "--block-size", "side of a block in pixels, >= 1", "8", run_pixelate},
    {"blur", "Gaussian blur", PARAM_FLOAT, "--radius",
     "standard deviation in pixels, > 0", "2", run_blur},
    {"sharpen", "crisper edges from the four direct neighbours", PARAM_FLOAT,
     "--amount", "strength 0.0 to 5.0", "1", run_sharpen},
    {"emboss", "grey relief around mid-grey", PARAM_NONE, NULL, NULL, NULL,
     run_emboss},
    {"edge_detect", "Sobel edge magnitude as grey", PARAM_NONE, NULL, NULL,
     NULL, run_edge_detect},
    {"kernel", "apply your own 3x3 or 5x5 weights", PARAM_WEIGHTS, "--weights",
     "9 or 25 numbers, comma-separated, or @FILE of whitespace-separated "
     "numbers; row-major, top row first, not normalised",
     NULL, run_kernel},
    {"vignette", "darken towards the corners", PARAM_FLOAT, "--strength",
     "0 to 1 as a fraction, above 1 up to 100 as a percentage", "0.5",
     run_vignette},
    {"denoise", "edge-preserving smoothing", PARAM_INT, "--strength",
     "1 to 10", "3", run_denoise},
    {"oil_paint", "oil-paint effect", PARAM_INT, "--radius",
     "radius of the brush disc in pixels, >= 1 (above 30 acts as 30)", "3",
     run_oil_paint},
};
enum { FILTER_COUNT = sizeof filters / sizeof filters[0] };

static void print_usage(FILE* to) {
    fprintf(to,
            "usage: vantri FILTER INPUT OUTPUT [--PARAMETER VALUE]\n"
            "       vantri FILTER --help\n"
            "       vantri --help | --version\n\n"
            "INPUT is a JPEG, PNG or BMP file. OUTPUT's extension (.jpg, .jpeg,\n"
            ".png, .bmp) picks the format; any other keeps the input's.\n\n"
            "filters:\n");
    for (int i = 0; i < FILTER_COUNT; ++i) {
        fprintf(to, "  %-12s %s\n", filters[i].name, filters[i].summary);
    }
}

static void print_filter_help(const struct filter* f) {
    printf("usage: vantri %s INPUT OUTPUT", f->name);
    if (f->flag) printf(f->default_value ? " [%s VALUE]" : " %s VALUE", f->flag);
    printf("\n\n%s.\n", f->summary);
    if (f->flag) {
        printf("\n  %s VALUE  %s", f->flag, f->param_help);
        if (f->default_value) printf(" (default %s)", f->default_value);
        printf("\n");
    }
}

static int usage_error(const char* format, const char* detail) {
    fprintf(stderr, "vantri: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\nTry 'vantri --help'.\n");
    return EXIT_USAGE;
}

/* Whole-string parses: no empty value, nothing left over. */
static int parse_float(const char* text, float* out) {
    char* end = NULL;
    if (*text == '\0') return 0;
    errno = 0;
    *out = strtof(text, &end);
    return *end == '\0';
}

static int parse_int(const char* text, int* out) {
    char* end = NULL;
    if (*text == '\0') return 0;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    *out = (int)value;
    return 1;
}

/* Splits `text` at any of `separators` into floats; returns the count, or -1
 * if a piece is not a number or there are more than 25. read_weights adds -2
 * (the @FILE cannot be read) and -3 (out of memory). */
static int parse_weight_list(char* text, const char* separators, float* weights) {
    int count = 0;
    int any = 0;
    for (char* piece = text;; ) {
        size_t len = strcspn(piece, separators);
        char saved = piece[len];
        piece[len] = '\0';
        if (len > 0 || !strchr(separators, ' ')) {
            /* Comma lists allow no empty piece; whitespace lists skip runs. */
            if (count == 25 || !parse_float(piece, &weights[count])) return -1;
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
            return -2;
        }
        for (;;) {
            size_t got = fread(text + used, 1, cap - 1 - used, file);
            used += got;
            if (got == 0) break;
            if (used == cap - 1) {
                if (cap > (1u << 20)) break; /* far beyond 25 numbers */
                char* bigger = realloc(text, cap * 2);
                if (!bigger) break;
                text = bigger;
                cap *= 2;
            }
        }
        fclose(file);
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

    const struct filter* f = NULL;
    for (int i = 0; i < FILTER_COUNT; ++i) {
        if (strcmp(argv[1], filters[i].name) == 0) f = &filters[i];
    }
    if (!f) return usage_error("unknown filter '%s'", argv[1]);

    const char* paths[2] = {NULL, NULL};
    int path_count = 0;
    const char* value = f->default_value;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_filter_help(f);
            return 0;
        }
        if (strncmp(arg, "--", 2) == 0 && arg[2] != '\0') {
            size_t name_len = strcspn(arg, "=");
            if (!f->flag || strncmp(arg, f->flag, name_len) != 0 || f->flag[name_len] != '\0')
                return usage_error("unknown option '%s'", arg);
            if (arg[name_len] == '=') {
                value = arg + name_len + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usage_error("option '%s' needs a value", arg);
            }
            continue;
        }
        if (path_count == 2) return usage_error("unexpected argument '%s'", arg);
        paths[path_count++] = arg;
    }
    if (path_count != 2) return usage_error("%s needs INPUT and OUTPUT", f->name);

    struct args a;
    memset(&a, 0, sizeof a);
    switch (f->kind) {
        case PARAM_NONE:
            break;
        case PARAM_FLOAT:
            if (!parse_float(value, &a.real)) return usage_error("'%s' is not a number", value);
            break;
        case PARAM_INT:
            if (!parse_int(value, &a.integer)) return usage_error("'%s' is not a whole number", value);
            break;
        case PARAM_WEIGHTS: {
            if (!value) return usage_error("%s needs --weights", f->name);
            int count = read_weights(value, &a);
            if (count == -2) return usage_error("cannot read weights from '%s'", value + 1);
            if (count == -3) return usage_error("out of memory reading '%s'", value);
            if (count == 9) {
                a.size = 3;
            } else if (count == 25) {
                a.size = 5;
            } else {
                return usage_error("--weights needs 9 or 25 numbers, got '%s'", value);
            }
            break;
        }
    }

    if (!f->run(paths[0], paths[1], &a)) {
        fprintf(stderr, "%s\n", vantri_last_error());
        return EXIT_FAILED;
    }
    return 0;
}
