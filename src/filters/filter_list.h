/*
 * The filters, listed once. Plain C, so that C and C++ can include it: the
 * tool, the fuzzers, the tests and the benchmarks expand VANTRI_FILTERS into
 * whatever they need for each filter (a table, a switch, a list of calls).
 *
 * VANTRI_FILTERS(X) calls X(name, kind, parameter) once per filter, in the
 * order the tool's help lists them:
 *   name       the exported function is vantri_<name>, the worker
 *              vantri::apply_<name>, the tool's command is <name> and every
 *              message of the filter begins "<name>: ".
 *   kind       what vantri_<name> takes after the two paths, and
 *              apply_<name> after the Image:
 *                NONE     nothing
 *                INT      one int
 *                FLOAT    one float
 *                WEIGHTS  const float* weights, int size (3 or 5)
 *              Users paste it onto a prefix (CALL_##kind), so a new kind
 *              fails to compile until each user handles it.
 *   parameter  the parameter's name as the messages and the Python keywords
 *              spell it; empty for NONE.
 *
 * Scripts that cannot include this (the Python tests, the fuzz corpus
 * generator, the exported-symbols test, the Makefile's gallery) read the
 * names from the lines that begin with "X(": keep one entry to a line.
 *
 * Adding a filter:
 *   - src/filters/<name>.cpp with vantri_<name> and apply_<name>, declared
 *     in include/vantri.h and src/filters/filters.h;
 *   - a line here, at the end;
 *   - tools/vantri.c: the help entry filter_<name> (the tool does not
 *     compile without it; its call is made from the kind);
 *   - python/vantri: the function, __all__, PARAMETERS and the ctypes
 *     signature in _library.py (python/tests/test_filter_list.py fails until
 *     they match this list);
 *   - tests/reference/<name>.{h,cpp}, tests/test_<name>.cpp and
 *     bench/bench_<name>.cpp;
 *   - README.md (the filter table, the gallery) and its line in
 *     scripts/demo.sh, with the parameters the gallery quotes.
 * The fuzzers, the allocation-failure and C interface tests, the exported
 * symbols test and the gallery's list of pictures follow this list by
 * themselves.
 */
#ifndef VANTRI_FILTER_LIST_H
#define VANTRI_FILTER_LIST_H

#define VANTRI_FILTERS(X)           \
    X(pixelate, INT, block_size)    \
    X(blur, FLOAT, radius)          \
    X(sharpen, FLOAT, amount)       \
    X(emboss, NONE, )               \
    X(edge_detect, NONE, )          \
    X(kernel, WEIGHTS, weights)     \
    X(vignette, FLOAT, strength)    \
    X(denoise, INT, strength)       \
    X(oil_paint, INT, radius)

/* The number of filters, as an integer constant expression. */
#define VANTRI_FILTER_COUNT_ONE_(name, kind, parameter) +1
#define VANTRI_FILTER_COUNT (0 VANTRI_FILTERS(VANTRI_FILTER_COUNT_ONE_))

#endif
