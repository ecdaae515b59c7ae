// stb_image compiled privately for the tests: static linkage, so that it
// cannot meet the library's own copy, its own allocator, and only the three
// readers the library takes (as the library compiles it), so that what it
// costs is what the decoder costs on its own.
#include "stb_decoder.h"

#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace ref {

unsigned char* stb_decode(const unsigned char* bytes, int length, int* width, int* height,
                          const char** reason) {
    int channels = 0;
    unsigned char* pixels = stbi_load_from_memory(bytes, length, width, height, &channels, 4);
    *reason = pixels ? nullptr : stbi_failure_reason();
    return pixels;
}

}  // namespace ref
