/*
 * Decodes in-memory images through an stb_image compiled static, so its symbols cannot clash with
 * another copy's.
 */
#include "peer_stb_decoder.h"

#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace peer {

unsigned char* stb_decode(const unsigned char* bytes, int length, int* width, int* height) {
    int channels = 0;
    // The 4 forces RGBA output; channels receives the source's own count, unused.
    return stbi_load_from_memory(bytes, length, width, height, &channels, 4);
}

}  // namespace peer
