// The version is written once, in the top CMakeLists.txt, and generated into
// the header; the Python package keeps a copy of its own, which must follow.
#include <gtest/gtest.h>
#include <vantri.h>

#include <regex>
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
    std::smatch match;
    ASSERT_TRUE(std::regex_search(init, match, std::regex("\\n__version__ = \"([^\"]*)\"")))
        << "no __version__ in python/vantri/__init__.py";
    EXPECT_EQ(match[1].str(), VANTRI_VERSION_STRING) << "python/vantri/__init__.py";
}

}  // namespace
