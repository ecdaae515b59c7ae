/* Writes a small JPEG copy of a picture for the README gallery:
 *   thumbnail INPUT OUTPUT.jpg WIDTH
 * The height follows the aspect ratio. Used by `make gallery` only; not
 * part of the library or of the vantri tool. */
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: thumbnail INPUT OUTPUT.jpg WIDTH\n");
        return 2;
    }
    const int width = atoi(argv[3]);
    int w, h, channels;
    unsigned char* in = stbi_load(argv[1], &w, &h, &channels, 3);
    if (!in || width < 1 || width > w) {
        fprintf(stderr, "thumbnail: cannot read '%s' or bad width\n", argv[1]);
        return 1;
    }
    const int height = (int)((long)h * width / w);
    unsigned char* out = malloc((size_t)width * height * 3);
    int ok = out && stbir_resize_uint8(in, w, h, 0, out, width, height, 0, 3) &&
             stbi_write_jpg(argv[2], width, height, 3, out, 85);
    if (!ok) fprintf(stderr, "thumbnail: cannot write '%s'\n", argv[2]);
    free(out);
    stbi_image_free(in);
    return ok ? 0 : 1;
}
