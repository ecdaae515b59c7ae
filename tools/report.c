/*
 * What every part of the command-line tool prints through: outside text
 * escaped, usage errors, and the processors a run may use. The other files
 * of the tool call into this one and it calls none of them, so the tool's
 * files depend on each other in one direction: vantri.c (the command line)
 * on batch.c (batch mode) on limits.c (one call under limits) on this.
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cli.h"

/* The whole line is escaped and written at once rather than byte by byte
 * to the unbuffered stderr: one write per line, as fprintf gives. */
void vprint_escaped(FILE* to, const char* format, va_list ap) {
    char* text;
    int length = vasprintf(&text, format, ap);
    if (length < 0) {
        fputs("vantri: out of memory\n", stderr);
        return;
    }
    char* line = malloc((size_t)length * 4 + 2); /* "\xHH" at most for each byte */
    if (!line) {
        free(text);
        fputs("vantri: out of memory\n", stderr);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    char* put = line;
    for (const unsigned char* s = (const unsigned char*)text; *s; ++s) {
        char named = *s == '\n' ? 'n' : *s == '\t' ? 't' : *s == '\r' ? 'r' : *s == '\\' ? '\\' : 0;
        if (named) {
            *put++ = '\\';
            *put++ = named;
        } else if (*s >= 0x20 && *s <= 0x7e) {
            *put++ = (char)*s;
        } else {
            /* Any other control byte, and every byte from 0x80: a path need
             * not be UTF-8, so none is taken for a character. */
            *put++ = '\\';
            *put++ = 'x';
            *put++ = hex[*s >> 4];
            *put++ = hex[*s & 15];
        }
    }
    *put++ = '\n';
    fwrite(line, 1, (size_t)(put - line), to);
    free(line);
    free(text);
}

void print_escaped(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint_escaped(stderr, format, ap);
    va_end(ap);
}

int usage_error(const struct filter* f, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "vantri: ");
    vprint_escaped(stderr, format, ap);
    va_end(ap);
    if (f) {
        fprintf(stderr, "Try 'vantri %s --help'.\n", f->name);
    } else {
        fprintf(stderr, "Try 'vantri --help'.\n");
    }
    return EXIT_USAGE;
}

int available_processors(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}
