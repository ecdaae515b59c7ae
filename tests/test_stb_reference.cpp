// The reference writer and the library's JPEG and BMP writers write the same
// bytes; the PNG writer has filters of its own and is held to the reference
// by its pixels and its size instead (test_write_bmp_png.cpp).
#include <gtest/gtest.h>

#include "reference/stb_writer.h"
#include "support.h"

namespace {

TEST(StbReference, LibraryWritesTheReferenceBytes) {
    vt::TempDir dir;
    const vt::Picture picture = vt::random_picture(37, 19, 5);
    const struct {
        vantri::Container container;
        const char* name;
        std::string (*reference)(int, int, const unsigned char*);
    } cases[] = {{vantri::Container::jpeg, "out.jpg", ref::stb_jpg},
                 {vantri::Container::bmp, "out.bmp", ref::stb_bmp}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        ASSERT_TRUE(vantri::write_image(c.container, path.c_str(), picture.width, picture.height,
                                        picture.rgba.data()));
        const std::string expected = c.reference(picture.width, picture.height, picture.rgba.data());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(vt::read_bytes(path), expected);
    }
}

}  // namespace
