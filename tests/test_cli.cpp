// The command-line tool, run as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

CliRun run_cli(const vt::TempDir& dir, const std::string& args) {
    const std::string out = dir.path("stdout.txt"), err = dir.path("stderr.txt");
    const std::string command =
        std::string(VANTRI_CLI_PATH) + " " + args + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, vt::read_bytes(out), vt::read_bytes(err)};
}

TEST(Cli, PixelatesAFileAndPrintsNothing) {
    vt::TempDir dir;
    vt::write_png(dir.path("in.png"), vt::random_picture(8, 8, 5));
    const CliRun run = run_cli(dir, "pixelate " + dir.path("in.png") + " " + dir.path("out.png") +
                                     " --block-size 8");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    vt::Picture back;
    ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
    for (int i = 4; i < 256; i += 4) EXPECT_EQ(back.rgba[i], back.rgba[0]);
}

// A comma list of 9 weights is 3x3, a file of 25 whitespace-separated ones
// 5x5; both reach the library in row-major order.
TEST(Cli, KernelTakesItsWeightsFromAListOrAFile) {
    vt::TempDir dir;
    vt::Picture in(3, 3);
    for (int i = 0; i < 9; ++i) in.set(i % 3, i / 3, static_cast<uint8_t>(1 + 10 * i), 0, 0);
    vt::write_png(dir.path("in.png"), in);
    const std::string file = "0 0 0 0 0\n0 0 0 0 0\n0 0 0 0 0\n0 0 0 0 0\n0 0 0 0 1\n";
    vt::write_bytes(dir.path("w.txt"), file);
    struct Case {
        std::string weights;
        std::vector<int> red;
    };
    const Case cases[] = {
        {"1,0,0,0,0,0,0,0,0", {1, 1, 11, 1, 1, 11, 31, 31, 41}},
        {"@" + dir.path("w.txt"), {81, 81, 81, 81, 81, 81, 81, 81, 81}},
    };
    for (const Case& c : cases) {
        const CliRun run = run_cli(dir, "kernel " + dir.path("in.png") + " " + dir.path("out.png") +
                                         " --weights " + c.weights);
        EXPECT_EQ(run.status, 0) << run.err;
        vt::Picture back;
        ASSERT_TRUE(vt::read_picture(dir.path("out.png"), &back));
        std::vector<int> red;
        for (int i = 0; i < 9; ++i) red.push_back(back.at(i % 3, i / 3)[0]);
        EXPECT_EQ(red, c.red) << c.weights;
    }
}

TEST(Cli, LibraryFailureExitsOneWithTheLibrarysMessage) {
    vt::TempDir dir;
    vt::write_png(dir.path("in.png"), vt::Picture(2, 2));
    const CliRun run = run_cli(dir, "pixelate " + dir.path("in.png") + " " + dir.path("out.png") +
                                     " --block-size=-3");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixelate: block_size must be >= 1, got -3\n");
    EXPECT_FALSE(vt::file_exists(dir.path("out.png")));
}

TEST(Cli, UsageErrorsExitTwo) {
    vt::TempDir dir;
    const std::string files = " " + dir.path("in.png") + " " + dir.path("out.png");
    const char* cases[] = {
        "",                                      // nothing at all
        "sepia a b",                             // unknown filter
        "pixelate only-input",                   // missing output
        "pixelate a b c",                        // extra argument
        "pixelate a b --block-size 3abc",        // trailing characters
        "pixelate a b --block-size ''",          // empty value
        "pixelate a b --block-size 99999999999", // beyond int
        "blur a b --radius x1",                  // not a number
        "blur a b --amount 1",                   // another filter's option
        "blur a b --radius",                     // no value
        "kernel a b",                            // weights are required
        "kernel a b --weights 1,2,3",            // neither 9 nor 25 numbers
        "kernel a b --weights 1,2,3,4,,6,7,8,9", // empty piece
        "kernel a b --weights @/nonexistent/w",  // unreadable weights file
    };
    for (const char* args : cases) {
        const CliRun run = run_cli(dir, args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_NE(run.err, "") << args;
    }
}

TEST(Cli, HelpListsEveryFilterAndEachFiltersParameter) {
    vt::TempDir dir;
    const CliRun run = run_cli(dir, "--help");
    EXPECT_EQ(run.status, 0);
    for (const char* name : {"pixelate", "blur", "sharpen", "emboss", "edge_detect", "kernel",
                             "vignette", "denoise", "oil_paint"}) {
        EXPECT_NE(run.out.find(name), std::string::npos) << name;
    }
    const CliRun blur = run_cli(dir, "blur --help");
    EXPECT_EQ(blur.status, 0);
    EXPECT_NE(blur.out.find("--radius"), std::string::npos);
}

}  // namespace
