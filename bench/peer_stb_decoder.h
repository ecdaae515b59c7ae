// stb_image on its own, as the peer the library's decoding is timed beside
// where it guards it: a private copy with plain malloc, only its JPEG, PNG
// and BMP readers (as the library compiles it).
#ifndef VANTRI_BENCH_PEER_STB_DECODER_H
#define VANTRI_BENCH_PEER_STB_DECODER_H

namespace peer {

// RGBA pixels from malloc, or null.
unsigned char* stb_decode(const unsigned char* bytes, int length, int* width, int* height);

}  // namespace peer

#endif
