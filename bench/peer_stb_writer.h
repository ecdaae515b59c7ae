// The peers the library's writers are timed beside: stb_image_write as the
// library used it before it had writers of its own (JPEG at quality 92, PNG
// deflated by libdeflate level 1), and stb's PNG with zlib's level 1.
// Each writes through an Output, as the library's writers do.
#ifndef VANTRI_BENCH_PEER_STB_WRITER_H
#define VANTRI_BENCH_PEER_STB_WRITER_H

namespace vantri {
class Output;
}

namespace peer {

enum class Deflate { libdeflate_1, zlib_1 };

bool stb_jpg(vantri::Output* out, int width, int height, const unsigned char* rgba);
bool stb_bmp(vantri::Output* out, int width, int height, const unsigned char* rgba);
bool stb_png(vantri::Output* out, int width, int height, const unsigned char* rgba,
             Deflate deflate);

}  // namespace peer

#endif
