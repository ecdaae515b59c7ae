// stb_image_write as the reference the library's own writers are held to:
// the bytes it writes for a 4-component picture, JPEG at quality 92, BMP,
// and PNG (its filters and chunks, the deflate stream from libdeflate level
// 1, as the library wrote PNG before it had a writer of its own).
#ifndef VANTRI_TEST_REFERENCE_STB_WRITER_H
#define VANTRI_TEST_REFERENCE_STB_WRITER_H

#include <string>

namespace ref {

std::string stb_jpg(int width, int height, const unsigned char* rgba);
std::string stb_bmp(int width, int height, const unsigned char* rgba);
std::string stb_png(int width, int height, const unsigned char* rgba);

}  // namespace ref

#endif
