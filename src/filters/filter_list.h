/*
 * The filters, listed once. Plain C, so that C and C++ can include it: the
 * library (the workers' declarations in filters.h, each filter's adapter and
 * exported function through entry.h), the tool, the fuzzers, the tests and
 * the benchmarks expand VANTRI_FILTERS into whatever they need for each
 * filter (a declaration, a table, a list of calls, a list of names).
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
 * generator, the exported-symbols test, the Makefile's gallery, the demo)
 * read the names from the lines that begin with "X(": keep one entry to a
 * line.
 *
 * Adding a filter:
 *   - src/filters/<name>.cpp with apply_<name>, ended by this list's line
 *     again, VANTRI_FILTER_ENTRY(<name>, <kind>, <parameter>); (entry.h),
 *     which writes the adapter and vantri_<name> and does not compile unless
 *     the line is here too;
 *   - include/vantri.h: vantri_<name> with its comment (the public header
 *     stays written out: it is the interface's documentation);
 *   - a line here, at the end: the fuzzers choose a filter by its position,
 *     and the inputs kept in fuzz/regressions/ reach theirs that way;
 *   - tools/vantri.c: HELP_<name>, the help and the option (the tool does
 *     not compile without it; the call is made from the kind);
 *   - tests/test_alloc_failure.cpp: PARAMETER_<name>, a valid parameter
 *     (unless the kind is NONE; the test does not compile without it);
 *   - bench/bench_filters.cpp: ARGUMENTS_<name>, the arguments its
 *     benchmark runs with (unless the kind is NONE; the benchmarks do not
 *     compile without it);
 *   - scripts/demo.sh: the parameters the README gallery quotes (the demo
 *     fails without them);
 *   - python/vantri: the function, __all__, FILTERS, PARAMETERS and the ctypes
 *     signature in _library.py (python/tests/test_filter_list.py fails until
 *     they match this list);
 *   - tests/reference/<name>.{h,cpp}, tests/test_<name>.cpp and a row of
 *     tests/test_golden.cpp;
 *   - README.md: the filter table and the gallery (make gallery).
 * The workers' declarations (filters.h), the filter-stage benchmarks, the
 * fuzzers, the C interface test, the tool's help test, the exported symbols
 * test and the gallery's list of pictures follow this list by themselves.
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
