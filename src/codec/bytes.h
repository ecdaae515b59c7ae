// Small readers shared by the codecs' parsers.
#ifndef VANTRI_CODEC_BYTES_H
#define VANTRI_CODEC_BYTES_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantri {

// Unsigned integers of 2 and 4 bytes, big-endian (JPEG, PNG) and
// little-endian (BMP), from bytes the caller knows to be there.
inline uint32_t be16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
inline uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The first 0xFF in [p, end), or null. The next 16 bytes are looked at
// first, then memchr takes over: a JPEG stream can put a restart marker
// every three bytes, and a library call for each costs more than the decoder
// spends on the interval, while memchr is the faster search over the long
// runs between the stuffed bytes of ordinary data.
inline const unsigned char* find_ff(const unsigned char* p, const unsigned char* end) {
    if (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(-1))));
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
    return static_cast<const unsigned char*>(memchr(p, 0xFF, static_cast<size_t>(end - p)));
}

}  // namespace vantri

#endif
