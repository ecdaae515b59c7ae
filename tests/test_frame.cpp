// The error text and the lifecycle functions.
#include <gtest/gtest.h>
#include <vantri.h>

#include <string>

#include "support.h"

namespace {

TEST(Frame, ErrorTextKeepsItsAddressAndEmptiesOnSuccess) {
    // Fetched before any call fails, so the later pointer comparisons show that a failure and a
    // cleanup both leave the text at the same address.
    const char* text = vantri_last_error();
    ASSERT_NE(text, nullptr);

    EXPECT_EQ(vantri_pixelate(nullptr, "x.png", 2), 0);
    EXPECT_STREQ(vantri_last_error(), "pixelate: input and output paths must not be NULL");
    EXPECT_EQ(vantri_last_error(), text);

    // The failed call above left a message, so the empty text after this shows that a successful
    // init clears it; a repeated init also returns 1.
    EXPECT_EQ(vantri_init(), 1);
    EXPECT_STREQ(vantri_last_error(), "");
    EXPECT_EQ(vantri_init(), 1);

    // Init emptied the text, so a new failure has to fill it again before cleanup can be seen to
    // empty it.
    EXPECT_EQ(vantri_pixelate("x.png", nullptr, 2), 0);
    vantri_cleanup();
    EXPECT_STREQ(vantri_last_error(), "");
    EXPECT_EQ(vantri_last_error(), text);
}

TEST(Frame, NullPathsGiveOneMessageUnderTheFiltersName) {
    const char* cases[][2] = {{nullptr, "out.png"}, {"in.png", nullptr}, {nullptr, nullptr}};
    for (const auto& paths : cases) {
        EXPECT_EQ(vantri_pixelate(paths[0], paths[1], 4), 0);
        EXPECT_STREQ(vantri_last_error(), "pixelate: input and output paths must not be NULL");
        EXPECT_EQ(vantri_blur(paths[0], paths[1], 1.0f), 0);
        EXPECT_STREQ(vantri_last_error(), "blur: input and output paths must not be NULL");
    }
}

TEST(Frame, LongMessagesAreCutAt511Bytes) {
    // The path has 13 + 2000 + 4 = 2017 characters. The 34 characters before it in the message
    // leave room for 477, so the cut falls inside the run of a's.
    const std::string path = "/nonexistent/" + std::string(2000, 'a') + ".png";
    EXPECT_EQ(vantri_pixelate(path.c_str(), "out.png", 2), 0);
    const std::string message = vantri_last_error();
    ASSERT_EQ(message.size(), 511u);
    EXPECT_EQ(message, ("pixelate: cannot read input file '" + path).substr(0, 511));
}

TEST(Frame, FilterSucceedsWithoutInitAndClearsAnEarlierMessage) {
    vt::TempDir dir;
    vt::write_png(dir.path("in.png"), vt::Picture(3, 3, 10, 20, 30));
    // Fails on purpose to leave a message for the successful call to clear.
    EXPECT_EQ(vantri_pixelate(nullptr, nullptr, 1), 0);
    EXPECT_EQ(vantri_pixelate(dir.path("in.png").c_str(), dir.path("out.png").c_str(), 1), 1);
    EXPECT_STREQ(vantri_last_error(), "");
}

}  // namespace
