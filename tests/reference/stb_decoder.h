// stb_image with plain malloc, for the tests that hold
// the library's decoding to what the decoder alone costs.
#ifndef VANTRI_TEST_REFERENCE_STB_DECODER_H
#define VANTRI_TEST_REFERENCE_STB_DECODER_H

namespace ref {

// RGBA pixels from malloc (released with free), or null with the decoder's
// reason in *reason.
unsigned char* stb_decode(const unsigned char* bytes, int length, int* width, int* height,
                          const char** reason);

}  // namespace ref

#endif
