// The guards around stb_image's PNG reader (see guard.h).
#include "png/guard.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "png/decoder.h"
#include "stb.h"

namespace vantri {
namespace png {

// A PNG whose IHDR (which stb requires to be the first chunk) declares
// colour type 3, a palette image.
static bool is_png_palette_image(const unsigned char* bytes, int length) {
    return length > 25 && memcmp(bytes, "\x89PNG", 4) == 0 && memcmp(bytes + 12, "IHDR", 4) == 0 &&
           bytes[25] == 3;
}

unsigned char* load_cut_short(const unsigned char* bytes, int length, size_t at, int* width,
                                  int* height) {
    auto* copy = static_cast<unsigned char*>(lib_malloc(static_cast<size_t>(length)));
    if (!copy) {
        set_outcome(Outcome::out_of_memory);
        return nullptr;
    }
    memcpy(copy, bytes, static_cast<size_t>(length));
    const uint32_t left = static_cast<uint32_t>(static_cast<size_t>(length) - (at + 8));
    const uint32_t size = left + 1;
    for (int i = 0; i < 4; ++i) copy[at + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    unsigned char* pixels = stb::load(copy, length, width, height);
    free(copy);
    return pixels;
}

Outcome refusal_after_stb(const unsigned char* bytes, int length) {
    // stb would have coloured such pixels from its uninitialised palette; a
    // stream whose indices cannot be read back is refused alike, since
    // nothing says what its pixels were made of.
    if (is_png_palette_image(bytes, length) &&
        png_palette_indices(bytes, length) != PaletteCheck::fits)
        return Outcome::bad_palette_index;
    return Outcome::decoded;
}

}  // namespace png
}  // namespace vantri
