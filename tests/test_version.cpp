// The version is written once, in the top CMakeLists.txt, and generated into
// the header; the Python package keeps a copy of its own, which must follow.
#include <gtest/gtest.h>
#include <vantri.h>

#include <string>

#include "support.h"

namespace {

TEST(Version, OneVersionEverywhere) {
    const std::string parts = std::to_string(VANTRI_VERSION_MAJOR) + "." +
                              std::to_string(VANTRI_VERSION_MINOR) + "." +
                              std::to_string(VANTRI_VERSION_PATCH);
    EXPECT_EQ(parts, VANTRI_VERSION_STRING);

    const std::string init = vt::read_bytes(std::string(VANTRI_TEST_SOURCE_DIR) +
                                            "/../python/vantri/__init__.py");
    const std::string key = "\n__version__ = \"";
    const size_t at = init.find(key);
    ASSERT_NE(at, std::string::npos) << "no __version__ in python/vantri/__init__.py";
    const size_t start = at + key.size();
    const size_t end = init.find('"', start);
    ASSERT_NE(end, std::string::npos) << "python/vantri/__init__.py";
    EXPECT_EQ(init.substr(start, end - start), VANTRI_VERSION_STRING) << "python/vantri/__init__.py";
}

}  // namespace
