/* The public header used from plain C, linked against the shared object. */
#include <stdio.h>
#include <string.h>

#include <vantri.h>

#include "filters/filter_list.h"

/* A failed check is counted and the run goes on, so one run reports every failure and only main's
   return value turns the count into an exit status. */
static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(int argc, char** argv) {
    const char* before = vantri_last_error();
    check(before != NULL && before[0] == '\0', "error text empty before any call");
    check(vantri_init() == 1, "vantri_init returns 1");

    check(vantri_pixelate(NULL, "out.png", 4) == 0, "null input path fails");
    check(strcmp(vantri_last_error(), "pixelate: input and output paths must not be NULL") == 0,
          "null path message");
    /* Callers may keep the pointer: the text is rewritten in place, so the one fetched before the
       first call must still be the current one. */
    check(vantri_last_error() == before, "error text keeps its address");

    char missing[4096];
    snprintf(missing, sizeof missing, "%s/definitely-missing.png", argc > 1 ? argv[1] : ".");
    check(vantri_blur(missing, "out.png", 1.0f) == 0, "missing input fails");
    /* The 30 characters end with the opening quote, which leaves the path, different on each
       machine, out of the comparison. */
    check(strncmp(vantri_last_error(), "blur: cannot read input file '", 30) == 0,
          "read message");

    vantri_cleanup();
    check(vantri_last_error()[0] == '\0', "vantri_cleanup empties the error text");

    /* Every filter of the list is reachable through the header and refuses
     * NULL paths under its own name. */
    const float weights[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
#define ARGUMENTS_NONE
/* The comma belongs to the macro, so a filter without a parameter expands to a call with just the
   two paths. */
#define ARGUMENTS_INT , 3
#define ARGUMENTS_FLOAT , 1.0f
#define ARGUMENTS_WEIGHTS , weights, 3
/* `kind` picks the argument macro by pasting, and `#name` builds the expected prefix from the same
   token as the call. */
#define REFUSES_NULL(name, kind, parameter)                                           \
    check(vantri_##name(NULL, NULL ARGUMENTS_##kind) == 0, #name " refuses NULL");    \
    check(strcmp(vantri_last_error(), #name ": input and output paths must not be NULL") == 0, \
          #name "'s message carries its name");
    VANTRI_FILTERS(REFUSES_NULL)

    if (failures == 0) printf("C interface: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
