// The output file of a call. An encoder never opens a path itself: it hands
// its bytes to an Output, which checks every write and only at the end puts
// the new file in place.
//
// A regular file (or a path that does not exist yet) is written to a new
// file in the same directory that has no name while it is written
// (O_TMPFILE); `commit` links it under a temporary name and renames that over
// the target at once. So a failure at any point leaves an existing file as it
// was, and a call killed part-way leaves either the old file or the complete
// new one, with a stray temporary file beside it only if killed between the
// link and the rename. Where the file system or the kernel has no unnamed
// files, or /proc is not there to link one through, the new file has its
// temporary name from the start, and a killed call may leave it behind. A
// symbolic link is followed: the file it points to is replaced and the link
// kept. A new file gets the mode fopen would give it (0666 less the umask); a
// replaced one keeps its permission bits. An existing target that is not a
// regular file once every link is followed (a device such as /dev/null, a
// FIFO, the pipe behind /dev/stdout or /proc/self/fd/N) is written directly,
// through the path as given, opened without blocking, so a FIFO with no
// reader fails at once instead of hanging the call.
//
// An Output can also gather the bytes in memory (`open_memory`, then
// `take`), so that a picture is encoded by the same writers, into the same
// bytes, for a caller that holds its files in memory: nothing is opened, and
// the rules above do not apply.
#ifndef VANTRI_CODEC_OUTPUT_H
#define VANTRI_CODEC_OUTPUT_H

#include <cstddef>

namespace vantri {

class Output {
public:
    Output() = default;
    ~Output();  // abandons what was not committed
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Prepares to write `path`; false if it cannot be written.
    bool open(const char* path);

    // Prepares to gather the bytes in memory instead, with room for
    // `expected` bytes reserved at once (a writer that knows its size is then
    // never moved while it grows; 0 when unknown). False if memory cannot be
    // had.
    bool open_memory(size_t expected = 0);

    // In memory, once everything is written: the bytes, in a block of the
    // library's allocator that the caller releases with free(), and their
    // count in *size. Null if any write failed, or the Output does not
    // gather in memory. Either way the Output is closed, as after `abandon`.
    unsigned char* take(size_t* size);

    // Appends bytes. Pieces are gathered in a small buffer inside the Output
    // while they fit; one that does not goes to the file at once, together
    // with what was gathered before it, in one system call. So a writer that
    // hands over its whole file (JPEG) or a few large pieces (PNG, BMP)
    // costs about a write for each, and a thumbnail one write in all. Once
    // any write has failed every later call fails too, so an encoder may
    // check only its last write, or leave it to `commit`.
    bool write(const void* data, size_t size);
    bool put(unsigned char byte) {
        if (fill_ < room_) {
            buffer_[fill_++] = byte;
            return !failed_;
        }
        return write(&byte, 1);
    }
    bool failed() const { return failed_; }

    // Flushes, names, closes and puts the file in place. False if anything
    // failed, in which case the new file is gone and the target untouched.
    // Bytes gathered in memory are handed over by `take` instead.
    bool commit();

    // Closes and removes the new file, if any; the target is untouched.
    void abandon();

private:
    bool flush();
    bool send(const void* head, size_t head_size, const void* tail, size_t tail_size);
    bool name_unnamed();
    bool name_by_copy();
    bool grow(size_t size);

    // The buffer of a file, in the Output itself (on the caller's stack, as
    // write_image keeps it), so that writing a file allocates nothing: a
    // heap block of a few hundred KiB is mapped and unmapped, or the heap
    // grown and trimmed for it, at every call. 16 KiB holds a 64 x 64
    // thumbnail's whole file in any format (a photograph's PNG of that size
    // is about 11 KB), so it goes out in one write, and is little beside the
    // JPEG writer's own 16 KiB of stack.
    static constexpr size_t gather = size_t{16} << 10;

    int fd_ = -1;
    bool failed_ = true;         // until open succeeds
    bool unnamed_ = false;       // fd_ is a file without a name yet, which commit links
    int mode_ = -1;              // the permission bits kept from a replaced file, or -1
    char* target_ = nullptr;     // the file replaced, symbolic links resolved
    char* temporary_ = nullptr;  // the new file's name (while unnamed_, the block its name
                                 // goes into); null when writing to the target directly
    unsigned char* buffer_ = nullptr;  // gathered_ for a file; in memory, a block that grows
    size_t fill_ = 0;
    size_t room_ = 0;  // the buffer's size once open, 0 before
    size_t sent_ = 0;  // the bytes written to the file so far
    bool memory_ = false;  // the bytes stay in buffer_, which grows, and go nowhere else
    unsigned char gathered_[gather];
};

}  // namespace vantri

#endif
