// The image libraries behind one narrow interface. They are compiled into a
// translation unit of their own with static linkage, so none of their symbols
// leaves the shared object or clashes with a caller's own copy.
#ifndef VANTRI_CODEC_H
#define VANTRI_CODEC_H

namespace vantri {

enum class Container { jpeg = 1, png = 2, bmp = 3 };

// The container of a stream, from its first bytes: JPEG (0xFF 0xD8), PNG
// (0x89 'P' 'N' 'G', in at least 8 bytes), BMP ('B' 'M'). False for any
// other stream, with *container set to the container it came closest to.
bool identify(const unsigned char* bytes, int length, Container* container);

// Decodes a JPEG, PNG or BMP stream to 8-bit RGBA (rows top to bottom),
// as the container from identify (the one it came closest to, where
// identify says no). Returns null on failure; decode_failure_reason() then
// tells why. The second form identifies the stream itself.
unsigned char* decode_rgba(Container container, const unsigned char* bytes, int length,
                           int* width, int* height);
unsigned char* decode_rgba(const unsigned char* bytes, int length, int* width,
                           int* height);
// The decoder's reason for this thread's last failure, or null.
const char* decode_failure_reason();
// The dimensions a stream declares, read from its header without decoding
// the pixels; false if the decoder does not recognise the header.
bool declared_size(const unsigned char* bytes, int length, int* width, int* height);
// The dimensions as the decoder reads them from the header alone of a stream
// of `container` (from identify), which may be the first bytes of a longer
// stream: false, with the decoder's reason, where it refuses the header (or
// the header is not all there). Unlike declared_size, nothing after the
// header is looked at, so a stream cut short after it still answers.
bool probe_header(Container container, const unsigned char* bytes, int length, int* width,
                  int* height);

class Output;

// False when the encoder cannot represent an image of this size, or would
// overflow its own int arithmetic on it.
bool encodable(Container container, int width, int height);

// Encodes 4-component pixels into `out`; false if the encoder or any write
// failed. The size must be encodable.
bool encode(Container container, Output* out, int width, int height,
            const unsigned char* pixels);

// The whole write of an output file: checks the size, opens `path` as an
// Output, encodes and commits. False on any failure, with an existing file
// at `path` left as it was.
bool write_image(Container container, const char* path, int width, int height,
                 const unsigned char* pixels);

}  // namespace vantri

#endif
