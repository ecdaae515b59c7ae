// The library frame and the image pipeline: the error text, the lifecycle
// functions, the allocator every buffer comes from, and process_image, the
// one path from input file through decoder, filter and encoder to output file.
#include <vantri.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec.h"
#include "internal.h"

namespace vantri {

namespace {

// The one error text of the process: empty at load, replaced by set_err,
// emptied on every success.
char s_last_error[512];

// Allocation-failure injection for the tests: 0 means never fail.
long s_fail_at = 0;
long s_allocations = 0;
// Filling of fresh blocks for the tests: -1 means leave them as malloc gives.
int s_fill = -1;

bool allocation_may_proceed() {
    ++s_allocations;
    return s_fail_at == 0 || s_allocations != s_fail_at;
}

// The first write to each 4 KiB page of a fresh buffer is a page fault: about
// 30 ms for a 12-megapixel RGBA buffer, more than many filters' arithmetic.
// Asking for transparent huge pages cuts that to 4-6 ms. From 32 MiB on,
// glibc always maps a block of its own for the request, so the advice covers
// only this buffer and goes away with it when free() unmaps it. The advice is
// a hint: where the kernel refuses it, nothing changes but the speed.
constexpr size_t huge_page_threshold = size_t{32} << 20;

void advise_huge_pages(void* block, size_t size) {
    if (!block || size < huge_page_threshold) return;
    const uintptr_t page = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

void set_err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(s_last_error, sizeof s_last_error, format, args);
    va_end(args);
}

void clear_err() { s_last_error[0] = '\0'; }

void* lib_malloc(size_t size) {
    if (!allocation_may_proceed()) return nullptr;
    void* block = malloc(size);
    advise_huge_pages(block, size);
    if (block && s_fill >= 0) memset(block, s_fill, size);
    return block;
}

// No huge pages here: these are the blocks a decoder reserves for a declared
// size and may write sparsely (a progressive scan can put one coefficient in
// every 2 MB of a gigabyte plane), and a huge page would make each such write
// cost 2 MB of memory.
void* lib_calloc(size_t size) {
    if (!allocation_may_proceed()) return nullptr;
    return calloc(1, size);
}

void* lib_realloc(void* block, size_t size) {
    if (!allocation_may_proceed()) return nullptr;
    void* grown = realloc(block, size);
    advise_huge_pages(grown, size);
    return grown;
}

unsigned char* alloc_pixels(int width, int height) {
    if (width < 0 || height < 0) return nullptr;
    const uint64_t bytes =
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
    if (bytes > SIZE_MAX) return nullptr;
    return static_cast<unsigned char*>(lib_malloc(static_cast<size_t>(bytes)));
}

namespace testing {
void fail_allocation(long nth) {
    s_fail_at = nth;
    s_allocations = 0;
}
long allocation_count() { return s_allocations; }
void fill_allocations(int byte) { s_fill = byte; }
}  // namespace testing

namespace {

// Reads the whole file into one buffer of its exact size. Only a regular
// file is read: the file is opened without blocking, so that a FIFO with no
// writer (or a device) is refused at once instead of holding the call
// forever. Files of 2 GiB and more are refused: the decoder takes the length
// as an int.
unsigned char* read_file(const char* path, int* length) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        info.st_size > INT_MAX) {
        close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    auto* bytes = static_cast<unsigned char*>(lib_malloc(size));
    if (!bytes) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t done = read(fd, bytes + got, size - got);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;  // an error, or the file shrank while being read
        got += static_cast<size_t>(done);
    }
    close(fd);
    if (got != size) {
        free(bytes);
        return nullptr;
    }
    *length = static_cast<int>(size);
    return bytes;
}

// Compares an extension with an all-lower-case name; setting bit 0x20 on both
// sides makes the letters' comparison ignore ASCII case.
bool extension_is(const char* extension, const char* name) {
    if (strlen(extension) != strlen(name)) return false;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if ((extension[i] | 0x20) != (name[i] | 0x20)) return false;
    }
    return true;
}

// The encoder named by the output path's last extension, else the input's.
Container choose_encoder(const char* output_path, Container input) {
    const char* dot = strrchr(output_path, '.');
    if (!dot || dot[1] == '\0') return input;
    const char* extension = dot + 1;
    if (extension_is(extension, "jpg") || extension_is(extension, "jpeg"))
        return Container::jpeg;
    if (extension_is(extension, "png")) return Container::png;
    if (extension_is(extension, "bmp")) return Container::bmp;
    return input;
}

void release(Image* image) {
    free(image->pixels);
    image->pixels = nullptr;
    image->width = 0;
    image->height = 0;
}

}  // namespace

int process_image(const char* input_path, const char* output_path,
                  const char* filter_name, FilterFn filter,
                  const void* params) {
    if (!input_path || !output_path) {
        set_err("%s: input and output paths must not be NULL", filter_name);
        return 0;
    }

    int length = 0;
    unsigned char* bytes = read_file(input_path, &length);
    if (!bytes) {
        set_err("%s: cannot read input file '%s'", filter_name, input_path);
        return 0;
    }

    Container input = Container::png;
    if (!identify(bytes, length, &input)) {
        free(bytes);
        set_err("%s: unsupported image format for '%s'", filter_name, input_path);
        return 0;
    }

    Image image = {0, 0, nullptr};
    image.pixels = decode_rgba(input, bytes, length, &image.width, &image.height);
    free(bytes);
    if (!image.pixels) {
        // The PNG decoder names an unknown chunk by its type, which is empty
        // when the file ends inside the chunk header.
        const char* reason = decode_failure_reason();
        set_err("%s: cannot decode '%s' (%s)", filter_name, input_path,
                reason && reason[0] ? reason : "unknown error");
        return 0;
    }
    // A decoder may accept a 0-pixel image, which no encoder can write back
    // as a readable file; refuse it before the output path is touched.
    if (image.width <= 0 || image.height <= 0) {
        release(&image);
        set_err("%s: cannot decode '%s' (0-pixel image)", filter_name, input_path);
        return 0;
    }

    if (!filter(&image, params)) {
        release(&image);
        return 0;
    }

    const Container output = choose_encoder(output_path, input);
    const bool written = image.pixels && write_image(output, output_path, image.width,
                                                     image.height, image.pixels);
    release(&image);
    if (!written) {
        set_err("%s: cannot write output file '%s'", filter_name, output_path);
        return 0;
    }
    clear_err();
    return 1;
}

}  // namespace vantri

extern "C" {

VANTRI_API const char* vantri_last_error(void) { return vantri::s_last_error; }

VANTRI_API int vantri_init(void) {
    vantri::clear_err();
    return 1;
}

VANTRI_API void vantri_cleanup(void) { vantri::clear_err(); }

}  // extern "C"
