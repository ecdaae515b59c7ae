// Helpers shared by the tests: images in memory, fixtures on disk, and a
// scratch directory that removes itself.
#ifndef VANTRI_TEST_SUPPORT_H
#define VANTRI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec.h"
#include "internal.h"

namespace vt {

// An RGBA picture owned by the test, convertible to a library Image whose
// buffer comes from malloc (as the filters expect to free and replace it).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    Picture() = default;
    Picture(int w, int h, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, uint8_t a = 255);
    uint8_t* at(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* at(int x, int y) const {
        return &rgba[(static_cast<size_t>(y) * width + x) * 4];
    }
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
    bool operator==(const Picture& other) const {
        return width == other.width && height == other.height && rgba == other.rgba;
    }
};

// Random content with a fixed seed, alpha included.
Picture random_picture(int width, int height, uint32_t seed);

// Runs a worker on a copy of `in` as the pipeline would: the Image owns a
// malloc'd buffer. Returns the worker's result; `out` receives the pixels.
template <typename Fn>
int run_filter(const Picture& in, Picture* out, Fn&& worker);

// Copies the picture into a malloc'd Image and back.
vantri::Image to_image(const Picture& picture);
Picture from_image(const vantri::Image& image);

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Lossless fixtures and read-back through the library's own codecs.
void write_png(const std::string& path, const Picture& picture);
void write_bmp(const std::string& path, const Picture& picture);
void write_jpg(const std::string& path, const Picture& picture);
bool read_picture(const std::string& path, Picture* picture);

// The 54-byte header of a 24-bit bottom-up BMP without palette declaring
// width x height (negative height: top-down), for hand-made hostile files.
std::string bmp24_header(int32_t width, int32_t height);

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

std::string last_error();

// The companion library's header probe reads the size the decoder gave for
// `bytes` (which it decoded to width x height): a failure if it does not.
::testing::AssertionResult probe_agrees(const void* bytes, size_t length, int width, int height);

// Runs a worker that must refuse: with the nth library allocation made to
// fail (0: none), it returns 0, leaves exactly `message`, and changes no
// pixel.
template <typename Fn>
::testing::AssertionResult refuses(const Picture& in, long failing_allocation,
                                   const std::string& message, Fn&& worker);

// Runs `body` once on each instruction set this processor offers, forcing
// the dispatcher's choice and naming it ("portable", "avx2"); the choice is
// released afterwards. When VANTRI_FORCE_ISA names a path, only that one.
void for_each_isa(const std::function<void(const char* isa)>& body);

// The same on every path this processor offers whatever VANTRI_FORCE_ISA
// says, for tests that compare the paths' outputs with each other.
void for_every_isa(const std::function<void(const char* isa)>& body);

template <typename Fn>
int run_filter(const Picture& in, Picture* out, Fn&& worker) {
    vantri::Image image = to_image(in);
    int result = worker(&image);
    *out = from_image(image);
    free(image.pixels);
    return result;
}

template <typename Fn>
::testing::AssertionResult refuses(const Picture& in, long failing_allocation,
                                   const std::string& message, Fn&& worker) {
    Picture out;
    vantri::testing::fail_allocation(failing_allocation);
    const int result = run_filter(in, &out, worker);
    vantri::testing::fail_allocation(0);
    if (result != 0) return ::testing::AssertionFailure() << "succeeded, expected: " << message;
    if (last_error() != message) {
        return ::testing::AssertionFailure() << "message: " << last_error() << "\nexpected: " << message;
    }
    if (!(out == in)) return ::testing::AssertionFailure() << "pixels changed: " << message;
    return ::testing::AssertionSuccess();
}

}  // namespace vt

#endif
