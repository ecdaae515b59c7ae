// Shared by the companion library's sources: its per-thread message and
// notes, and the owned blocks of bytes its readers and writers pass around.
#ifndef VANTRI_IO_INTERNAL_H
#define VANTRI_IO_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vantri::io {

// Formats the calling thread's message (cut at 511 bytes).
void set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// The calling thread's notes on what a copy of metadata left out: one short
// line each, added in the order found (whatever does not fit in 2 KiB is
// dropped).
void add_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_notes();

// The probe of vantri_io_probe, without touching the message on success.
bool probe(const unsigned char* bytes, size_t length, int* width, int* height, int* format);

// Bytes in a block of the library's allocator, released with the object.
class Block {
public:
    Block() = default;
    ~Block() { free(data_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Replaces the contents with a copy of `size` bytes; false, with the
    // block left empty, if memory cannot be had.
    bool assign(const unsigned char* bytes, size_t size);
    // Takes over `data`, a block of the library's allocator holding `size`
    // bytes.
    void adopt(unsigned char* data, size_t size);
    // Hands the bytes over to the caller, who frees them; the block is
    // left empty.
    unsigned char* release() {
        unsigned char* data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }
    void clear();
    // Shortens the contents to `size` bytes (no more than they hold).
    void truncate(size_t size) { size_ = size < size_ ? size : size_; }

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

inline uint32_t be16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put_be32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace vantri::io

#endif
