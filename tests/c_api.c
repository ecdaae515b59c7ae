/* The public header used from plain C, linked against the shared object. */
#include <stdio.h>
#include <string.h>

#include <vantri.h>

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
    check(vantri_last_error() == before, "error text keeps its address");

    char missing[4096];
    snprintf(missing, sizeof missing, "%s/definitely-missing.png", argc > 1 ? argv[1] : ".");
    check(vantri_blur(missing, "out.png", 1.0f) == 0, "missing input fails");
    check(strncmp(vantri_last_error(), "blur: cannot read input file '", 30) == 0,
          "read message");

    vantri_cleanup();
    check(vantri_last_error()[0] == '\0', "vantri_cleanup empties the error text");

    /* Every filter function is reachable through the header. */
    const float weights[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    int (*const two_path[])(const char*, const char*) = {vantri_emboss, vantri_edge_detect};
    for (int i = 0; i < 2; ++i) check(two_path[i](NULL, NULL) == 0, "two-path filters refuse NULL");
    check(vantri_sharpen(NULL, NULL, 1.0f) == 0, "sharpen refuses NULL");
    check(vantri_kernel(NULL, NULL, weights, 3) == 0, "kernel refuses NULL");
    check(vantri_vignette(NULL, NULL, 0.5f) == 0, "vignette refuses NULL");
    check(vantri_denoise(NULL, NULL, 3) == 0, "denoise refuses NULL");
    check(vantri_oil_paint(NULL, NULL, 3) == 0, "oil_paint refuses NULL");
    check(strcmp(vantri_last_error(), "oil_paint: input and output paths must not be NULL") == 0,
          "message carries the last filter's name");

    if (failures == 0) printf("C interface: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
