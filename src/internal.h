// Internal interface shared by the frame, the pipeline and the filters.
// Everything here has hidden visibility: only the public functions of
// vantri.h leave the shared object.
#ifndef VANTRI_INTERNAL_H
#define VANTRI_INTERNAL_H

#include <cstddef>

namespace vantri {

// The decoded picture a filter works on: width * height pixels of 4 bytes
// (R, G, B, A), rows top to bottom without gaps. `pixels` is owned by the
// record and released with free().
struct Image {
    int width;
    int height;
    unsigned char* pixels;
};

// A filter's adapter. On failure it sets one message and returns 0 with
// `pixels` untouched; on success it has rewritten the pixels in place or
// swapped in a new buffer of the same size, emptied the error text and
// returns 1.
using FilterFn = int (*)(Image* image, const void* params);

// Formats one message into the process-wide error text, replacing what was
// there; longer than 511 bytes is cut.
void set_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_err();

int process_image(const char* input_path, const char* output_path,
                  const char* filter_name, FilterFn filter,
                  const void* params);

// Every allocation the library makes goes through these two, so that tests
// can make the n-th one fail. Memory they return is released with free().
// Blocks of 32 MiB and more are backed by huge pages where the kernel allows,
// which makes their first touch several times cheaper.
void* lib_malloc(size_t size);
void* lib_realloc(void* block, size_t size);
// A block of `size` zero bytes, zeroed lazily: calloc() hands out fresh pages
// as they are (the kernel's zeros) and clears only reused heap memory, so a
// block that a decoder reserves for a declared size but never reaches costs
// nothing. The test fill (below) does not apply: these blocks are zero by
// contract. Nor do huge pages: a block reserved for a declared size may be
// written sparsely.
void* lib_calloc(size_t size);

// A buffer of width * height * 4 bytes (the product formed in 64 bits), or
// null if it cannot be had.
unsigned char* alloc_pixels(int width, int height);

namespace testing {
// From the next allocation on, the n-th one (counting from 1) fails; 0 turns
// failing off. Returns nothing; allocation_count() tells how many were made
// since the last call.
void fail_allocation(long nth);
long allocation_count();
// From now on every block lib_malloc returns is filled with `byte` (0-255)
// before it is handed out; -1 turns filling off. Decoding a stream once with
// each of two fills and comparing shows whether a picture depends on memory
// it never set.
void fill_allocations(int byte);
}  // namespace testing

}  // namespace vantri

#endif
