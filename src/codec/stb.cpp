// stb_image, compiled with static linkage and with the library's
// allocator, so that allocation failures can be tested and nothing of its is
// exported, and with only its JPEG, PNG and BMP readers: the library takes
// no other format, and none of the others can read a stream that begins as
// one of these three does, so leaving them out changes no result, only what
// an arbitrary stream handed to decode_rgba can reach (stb's PNM reader, for
// one, overflows an int on a long number in its header). Its other options
// stay at their defaults. The guards that keep it from the streams it would
// mishandle are the formats' own (jpeg/guard.cpp, png/guard.cpp,
// bmp/guard.cpp); decode.cpp calls them around it.
#include "stb.h"

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Every block the decoder gets starts zeroed, and so does the part a
// reallocation adds: the JPEG decoder fills component planes only where a
// scan codes them, and several of its tables only where the stream defines
// them, so without this a picture could carry whatever an earlier call left
// in the heap. The refusals after a decode (decode.cpp) keep such pictures from
// being returned at all; the zeroing keeps the decoder's own reads of those
// tables inside its arrays until then.
//
// The zeros come from calloc, not from writing them: the decoder reserves its
// planes for the size a header declares before it reads a single scan, and a
// file of a few hundred bytes can declare 30000 x 30000. Written, those zeros
// cost gigabytes and seconds before the decoder refuses the first code;
// from calloc, fresh pages cost nothing until the decoder writes them.
// A reallocation (the inflater's output doubling) is followed by writes to
// the added part, so clearing it costs no more than the decoder does anyway.
void* zeroed_malloc(size_t size) { return vantri::lib_calloc(size); }

void* zeroed_realloc(void* block, size_t old_size, size_t size) {
    auto* grown = static_cast<unsigned char*>(vantri::lib_realloc(block, size));
    if (grown && size > old_size) memset(grown + old_size, 0, size - old_size);
    return grown;
}

}  // namespace

#define STBI_MALLOC(size) zeroed_malloc(size)
#define STBI_REALLOC_SIZED(block, old_size, size) zeroed_realloc(block, old_size, size)
#define STBI_FREE(block) free(block)
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// Inlined into its one caller here, stb's loader draws GCC's warning that
// the memory context's callback fields may be read uninitialised: they are
// read only for callback input, which the library never uses.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb/stb_image.h>

namespace vantri {
namespace stb {

unsigned char* load(const unsigned char* bytes, int length, int* width, int* height) {
    int channels = 0;
    return stbi_load_from_memory(bytes, length, width, height, &channels, 4);
}

bool info(const unsigned char* bytes, int length, int* width, int* height) {
    int channels = 0;
    return stbi_info_from_memory(bytes, length, width, height, &channels) != 0;
}

bool header(Container container, const unsigned char* bytes, int length, int* width,
            int* height) {
    int channels = 0;
    stbi__context context;
    stbi__start_mem(&context, bytes, length);
    const int known = container == Container::jpeg  ? stbi__jpeg_info(&context, width, height, &channels)
                      : container == Container::png ? stbi__png_info(&context, width, height, &channels)
                                                    : stbi__bmp_info(&context, width, height, &channels);
    return known != 0;
}

const char* reason() { return stbi__g_failure_reason; }

void forget() { stbi__g_failure_reason = nullptr; }

}  // namespace stb
}  // namespace vantri
