// stb_image, the general decoder, behind the few calls the codec makes of
// it. stb.cpp is the one file of the library that includes stb_image.h.
#ifndef VANTRI_CODEC_STB_H
#define VANTRI_CODEC_STB_H

#include "codec.h"

namespace vantri {
namespace stb {

// The picture as 8-bit RGBA, or null with stb's reason (reason()).
unsigned char* load(const unsigned char* bytes, int length, int* width, int* height);
// The size from the header, as stbi_info reads it (trying each reader in
// turn); a top-down BMP's height comes back negative, as stored.
bool info(const unsigned char* bytes, int length, int* width, int* height);
// The size from the header by the reader of `container` alone, so that a
// failure's reason is that reader's.
bool header(Container container, const unsigned char* bytes, int length, int* width,
            int* height);

// stb's reason for this thread's last failure, or null. stb never clears
// it, so each decode starts with forget().
const char* reason();
void forget();

}  // namespace stb
}  // namespace vantri

#endif
