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

unsigned char* load_with_stb(const Chunks& chunks, const unsigned char* bytes, int length,
                             int* width, int* height) {
    // stb reserves room for an IDAT chunk's declared length before it reads
    // the chunk, and fails ("outofdata") only then if the file ends first,
    // so a file of a few hundred bytes can make it reserve (and the zeroing
    // allocator fill) gigabytes. Such a file is decoded from a copy in which
    // the first IDAT that runs past the end declares one byte more than the
    // file has left: stb takes every step it would have taken on the file,
    // up to the same failure, but reserves no more than the file's size.
    const size_t at = chunks.idat_past_end;
    if (!at) return stb::load(bytes, length, width, height);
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

Outcome refusal_after_stb(const Chunks& chunks, const unsigned char* bytes, int length) {
    // stb expands a palette image's indices through a palette on its stack,
    // of which only the entries some PLTE wrote are set, and would colour
    // an index past them from whatever the stack held; a stream whose
    // indices cannot be read back is refused alike, since nothing says what
    // its pixels were made of.
    if (chunks.palette_image && png_palette_indices(chunks, bytes, length) != PaletteCheck::fits)
        return Outcome::bad_palette_index;
    return Outcome::decoded;
}

}  // namespace png
}  // namespace vantri
