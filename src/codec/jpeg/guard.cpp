// The guards around stb_image's JPEG reader (see guard.h). Where the walk
// and stb could part, stb fails on the stream anyway, so no stream it
// would decode correctly is refused.
#include "jpeg/guard.h"

namespace vantri {
namespace jpeg {

Outcome refusal_before_stb(const Segments& walk) {
    // stb builds each Huffman table in arrays of 256 symbols but does not
    // check that a table's 16 code counts add up to at most 256: a larger
    // sum writes past those arrays into the rest of its state, so such a
    // stream is refused before stb reads it.
    if (!walk.tables_fit) return Outcome::bad_huffman_table;
    return Outcome::decoded;
}

Outcome refusal_after_stb(const Segments& walk) {
    // stb decodes a scan with whatever quantisation and Huffman tables it
    // holds, defined or not, and leaves a component that no scan codes as
    // it was allocated: a frame header followed by the end marker gives a
    // picture made up from nothing. Such a stream is refused after stb has
    // accepted it, so wherever stb fails first its own reason stands.
    switch (walk.fault) {
        case Fault::none: break;
        case Fault::quantisation: return Outcome::bad_quantisation_table;
        case Fault::huffman: return Outcome::bad_huffman_code;
        case Fault::no_data: return Outcome::no_image_data;
    }
    return Outcome::decoded;
}

}  // namespace jpeg
}  // namespace vantri
