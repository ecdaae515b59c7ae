// Fuzz target: arbitrary bytes as the source file of a copy of metadata
// (vantri_io_copy_metadata) into a small JPEG and a small PNG that the
// library wrote, as they are and upright, and as the file whose orientation
// is read (vantri_io_orientation) and applied (vantri_io_orient); then as the
// output that a photograph's metadata is copied into. Each copy into the
// library's files must succeed whatever the source holds, leave every pixel
// of the output as it was, and give a file whose metadata reads back as
// written: copied again from it, nothing changes and nothing is noted, and
// its orientation is the source's (1 when upright, or when EXIF was left
// out). Into the bytes themselves, a copy succeeds or fails with one of its
// messages.
//
// Built with -fsanitize=fuzzer this is a libFuzzer target; linked with
// replay_main.cpp instead it replays files of inputs, so the regression
// corpus runs in the ordinary test suite.
#include <vantri_io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const char* output, int flags) {
    fprintf(stderr, "fuzz_metadata: into the %s output%s: %s (message: '%s', notes: '%s')\n",
            output, flags ? ", upright" : "", what, vantri_io_last_error(), vantri_io_notes());
    abort();
}

std::string taken(unsigned char* bytes, size_t length) {
    std::string s(reinterpret_cast<const char*>(bytes), length);
    vantri_io_free(bytes);
    return s;
}

// A small picture that every orientation changes, and the library's files
// of it.
struct Outputs {
    unsigned char rgba[5 * 3 * 4];
    std::string jpeg, png;
    std::string jpeg_pixels, png_pixels;
};

std::string pixels_of(const std::string& file) {
    unsigned char* rgba = nullptr;
    int w = 0, h = 0;
    if (!vantri_io_decode(file.data(), file.size(), &rgba, &w, &h)) return {};
    return taken(rgba, static_cast<size_t>(w) * h * 4);
}

const Outputs& outputs() {
    static const Outputs o = [] {
        Outputs made;
        for (size_t i = 0; i < sizeof made.rgba; ++i) made.rgba[i] = static_cast<unsigned char>(i * 37 + 11);
        for (const int format : {VANTRI_IO_JPEG, VANTRI_IO_PNG}) {
            unsigned char* bytes = nullptr;
            size_t length = 0;
            if (!vantri_io_encode(format, made.rgba, 5, 3, &bytes, &length)) abort();
            (format == VANTRI_IO_JPEG ? made.jpeg : made.png) = taken(bytes, length);
        }
        made.jpeg_pixels = pixels_of(made.jpeg);
        made.png_pixels = pixels_of(made.png);
        if (made.jpeg_pixels.empty() || made.png_pixels.empty()) abort();
        return made;
    }();
    return o;
}

bool copy(const std::string& source, const std::string& output, int flags, std::string* result) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (!vantri_io_copy_metadata(source.data(), source.size(), output.data(), output.size(), flags,
                                 &bytes, &length))
        return false;
    *result = taken(bytes, length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Outputs& o = outputs();
    const std::string source(reinterpret_cast<const char*>(data), size);

    const int orientation = vantri_io_orientation(data, size);
    if (orientation < 1 || orientation > 8) fail("orientation out of range", "no", 0);
    unsigned char* turned = nullptr;
    int w = 0, h = 0;
    if (!vantri_io_orient(o.rgba, 5, 3, orientation, &turned, &w, &h) ||
        w != (orientation >= 5 ? 3 : 5) || h != (orientation >= 5 ? 5 : 3))
        fail("the picture not turned", "no", 0);
    vantri_io_free(turned);

    const struct {
        const char* name;
        const std::string& file;
        const std::string& pixels;
    } files[] = {{"JPEG", o.jpeg, o.jpeg_pixels}, {"PNG", o.png, o.png_pixels}};
    for (const auto& f : files) {
        for (const int flags : {0, VANTRI_IO_UPRIGHT}) {
            std::string result;
            if (!copy(source, f.file, flags, &result)) fail("the copy failed", f.name, flags);
            const bool exif_left_out = strstr(vantri_io_notes(), "EXIF left out") != nullptr;
            if (pixels_of(result) != f.pixels) fail("the pixels changed", f.name, flags);
            const int expected = flags || exif_left_out ? 1 : orientation;
            if (vantri_io_orientation(result.data(), result.size()) != expected)
                fail("the orientation did not come through", f.name, flags);
            std::string again;
            if (!copy(result, f.file, flags, &again)) fail("the copy from the result failed", f.name, flags);
            if (vantri_io_notes()[0] != '\0') fail("the result's metadata is noted", f.name, flags);
            if (again != result) fail("copied from the result, the metadata changed", f.name, flags);
            if (!copy(source, result, flags, &again) || again != result)
                fail("copied into the result, the metadata did not replace its own", f.name, flags);
        }
    }

    // The bytes as an output: a copy of a photograph's metadata into them
    // succeeds or fails with one of its messages.
    static const std::string photograph = [&o] {
        // EXIF with orientation 6, a profile of a bare header, and XMP, after
        // the JPEG's SOI and APP0.
        static const char exif[] = "\xFF\xE1\x00\x22" "Exif\0\0" "II*\0\x08\0\0\0"
                                   "\x01\0" "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0" "\0\0\0\0";
        std::string icc(132, '\0');
        icc[3] = static_cast<char>(132);
        icc.replace(36, 4, "acsp");
        const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
        std::string file = o.jpeg;
        const size_t icc_length = 2 + 14 + icc.size(), xmp_length = 2 + 29 + xmp.size();
        file.insert(20, std::string(exif, sizeof exif - 1) + "\xFF\xE2" +
                            static_cast<char>(icc_length >> 8) + static_cast<char>(icc_length) +
                            std::string("ICC_PROFILE\0\x01\x01", 14) + icc + "\xFF\xE1" +
                            static_cast<char>(xmp_length >> 8) + static_cast<char>(xmp_length) +
                            std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
        if (vantri_io_orientation(file.data(), file.size()) != 6) abort();
        return file;
    }();
    std::string result;
    if (!copy(photograph, source, 0, &result)) {
        const std::string message = vantri_io_last_error();
        if (message != "the output is not a whole JPEG file" &&
            message != "the output is not a whole PNG file")
            fail("an unexpected message", "fuzzed", 0);
    } else {
        // Into a JPEG or PNG file the photograph's EXIF goes first, so it is
        // what a reader finds; any other file comes back as it was.
        const bool container = (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) ||
                               (size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0);
        if (container && vantri_io_orientation(result.data(), result.size()) != 6)
            fail("the photograph's orientation did not come through", "fuzzed", 0);
        if (!container && result != source) fail("the file changed", "fuzzed", 0);
    }
    return 0;
}
