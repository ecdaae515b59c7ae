// The tool's batch mode: folders in, a tree of outputs out, one library call
// per picture in worker processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <vantri.h>

#include "cli_run.h"
#include "support.h"

namespace {

using vt::CliRun;
using vt::run_cli;

// in/a.png, in/sub/b.bmp, in/sub/deep/c.jpg, in/sub/broken.png (not a
// picture), and files a folder scan must pass over.
struct Tree {
    vt::TempDir dir;
    Tree() {
        for (const char* folder : {"in", "in/sub", "in/sub/deep"}) mkdir(path(folder).c_str(), 0777);
        vt::write_png(path("in/a.png"), vt::random_picture(13, 9, 1));
        vt::write_bmp(path("in/sub/b.bmp"), vt::random_picture(7, 11, 2));
        vt::write_jpg(path("in/sub/deep/c.jpg"), vt::random_picture(16, 16, 3));
        vt::write_bytes(path("in/sub/broken.png"), "not a picture");
        vt::write_bytes(path("in/notes.txt"), "not a picture either");
        vt::write_png(path("in/.hidden.png"), vt::random_picture(2, 2, 4));
    }
    std::string path(const std::string& name) const { return dir.path(name); }
};

// What a single library call writes for `input` at `output_name`.
std::string single_call(const Tree& t, const std::string& input, const std::string& output_name) {
    const std::string out = t.path("single-" + output_name);
    EXPECT_EQ(vantri_blur(t.path(input).c_str(), out.c_str(), 1.5f), 1) << vantri_last_error();
    return vt::read_bytes(out);
}

TEST(Batch, FolderTreeKeepsItsPathsAndGoesOnPastABrokenPicture) {
    Tree t;
    // The folder named with a trailing '/', as shells complete it.
    const CliRun run = run_cli(t.dir, "blur --radius 1.5 --jobs 3 --recursive --out-dir " +
                                          t.path("out") + " " + t.path("in") + "/");
    EXPECT_EQ(run.status, 1);
    const std::string broken = t.path("in/sub/broken.png");
    EXPECT_NE(run.err.find(broken + ": blur: unsupported image format for '" + broken + "'\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("3 written, 1 failed, 0 skipped in "), std::string::npos) << run.err;
    for (const char* name : {"a.png", "sub/b.bmp", "sub/deep/c.jpg"}) {
        std::string flat = name;
        for (char& c : flat) c = c == '/' ? '-' : c;
        EXPECT_EQ(vt::read_bytes(t.path("out/") + name),
                  single_call(t, std::string("in/") + name, flat))
            << name;
    }
    for (const char* absent : {"out/sub/broken.png", "out/notes.txt", "out/.hidden.png"}) {
        EXPECT_FALSE(vt::file_exists(t.path(absent))) << absent;
    }

    // Without --recursive only the folder's own pictures; all of them work.
    const CliRun flat = run_cli(t.dir, "blur --radius 1.5 --out-dir " + t.path("flat") + " " +
                                           t.path("in"));
    EXPECT_EQ(flat.status, 0);
    EXPECT_EQ(flat.err.rfind("1 written, 0 failed, 0 skipped in ", 0), 0u) << flat.err;
    EXPECT_TRUE(vt::file_exists(t.path("flat/a.png")));
    EXPECT_FALSE(vt::file_exists(t.path("flat/sub")));
}

TEST(Batch, NoClobberSkipsExistingOutputs) {
    Tree t;
    mkdir(t.path("out").c_str(), 0777);
    vt::write_bytes(t.path("out/a.png"), "keep me");
    const std::string inputs = t.path("in/a.png") + " " + t.path("in/sub/b.bmp");
    const CliRun run = run_cli(t.dir, "blur --radius 1.5 --no-clobber --out-dir " + t.path("out") +
                                          " " + inputs);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("1 written, 0 failed, 1 skipped in ", 0), 0u) << run.err;
    EXPECT_EQ(vt::read_bytes(t.path("out/a.png")), "keep me");
    EXPECT_EQ(vt::read_bytes(t.path("out/b.bmp")), single_call(t, "in/sub/b.bmp", "b.bmp"));

    // Without it the existing output is replaced.
    ASSERT_EQ(run_cli(t.dir, "blur --radius 1.5 --out-dir " + t.path("out") + " " + inputs).status, 0);
    EXPECT_EQ(vt::read_bytes(t.path("out/a.png")), single_call(t, "in/a.png", "a.png"));
}

TEST(Batch, ExtChangesEveryOutputsExtensionAndSoItsFormat) {
    Tree t;
    const CliRun run = run_cli(t.dir, "blur --radius 1.5 --ext jpg --recursive --out-dir " +
                                          t.path("out") + " " + t.path("in/sub/deep") + " " +
                                          t.path("in/a.png") + " " + t.path("in/sub/b.bmp"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(vt::read_bytes(t.path("out/a.jpg")), single_call(t, "in/a.png", "a.jpg"));
    EXPECT_EQ(vt::read_bytes(t.path("out/b.jpg")), single_call(t, "in/sub/b.bmp", "b.jpg"));
    EXPECT_EQ(vt::read_bytes(t.path("out/c.jpg")), single_call(t, "in/sub/deep/c.jpg", "c.jpg"));
    EXPECT_FALSE(vt::file_exists(t.path("out/a.png")));
}

// A picture named on the command line keeps its name, even one whose
// extension the library does not know: it is written in the input's format,
// and a note says so.
TEST(Batch, UnknownOutputExtensionGetsANote) {
    Tree t;
    vt::write_png(t.path("in/d.img"), vt::random_picture(5, 4, 7));
    const CliRun run = run_cli(t.dir, "emboss --out-dir " + t.path("out") + " " +
                                          t.path("in/d.img") + " " + t.path("in/a.png"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("note: '" + t.path("out/d.img") + "' does not end in"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("a.png'"), std::string::npos) << run.err;
    EXPECT_EQ(vt::read_bytes(t.path("out/d.img")).substr(1, 3), "PNG");
}

// Each case is refused with status 2 before anything is written.
TEST(Batch, UsageErrorsStopTheRunBeforeAnythingIsWritten) {
    Tree t;
    mkdir(t.path("in/other").c_str(), 0777);
    vt::write_png(t.path("in/other/a.png"), vt::random_picture(3, 3, 5));
    vt::write_png(t.path("in/sub/b.png"), vt::random_picture(3, 3, 6));
    const std::string out = " --out-dir " + t.path("out") + " ";
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {out + t.path("in/a.png") + " " + t.path("in/other/a.png"), "would both write"},
        {out + "--ext png " + t.path("in/sub/b.bmp") + " " + t.path("in/sub/b.png"),
         "would both write"},
        {out + "--recursive " + t.path("in") + " " + t.path("in/a.png"), "would both write"},
        {" --out-dir " + t.path("in") + " " + t.path("in/a.png"), "over its own input"},
        {out + "--jobs 0 " + t.path("in"), "--jobs"},
        {out + "--jobs 2x " + t.path("in"), "--jobs"},
        {out + "--jobs 2 --jobs 3 " + t.path("in"), "given twice"},
        {out + "--ext gif " + t.path("in"), "--ext"},
        {out + "--no-clobber=yes " + t.path("in"), "takes no value"},
        {out, "needs at least one INPUT"},
        {out + t.path("in/missing.png"), "missing.png"},
        {" --out-dir " + t.path("in/a.png") + " " + t.path("in/sub"), "is not a folder"},
        {" --recursive " + t.path("in") + " " + t.path("out"), "needs --out-dir"},
        {out + "--radius 0x2 " + t.path("in"), "--radius"},
    };
    for (const Case& c : cases) {
        const CliRun run = run_cli(t.dir, "blur" + c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find("Try 'vantri blur --help'"), std::string::npos) << run.err;
        EXPECT_FALSE(vt::file_exists(t.path("out"))) << c.args;
    }
}

// Names with a newline, an escape, a backslash or bytes that are not UTF-8:
// the notes, each failure's record and the library's message in it show
// them escaped, so every record is one line whatever the order the workers
// finish in, and no byte reaches the terminal raw.
TEST(Batch, NamesAreShownEscapedAndEachRecordIsOneLine) {
    vt::TempDir dir;
    mkdir(dir.path("in").c_str(), 0777);
    struct Name {
        std::string raw, shown;
    };
    const Name names[] = {
        {"bro\nken", "bro\\nken"},
        {"red\x1b[31m", "red\\x1b[31m"},
        {"back\\slash", "back\\\\slash"},
        {"bad\xff", "bad\\xff"},  // not UTF-8
        {"tab\tcr\r\x7f" "\xc3\xa9", "tab\\tcr\\r\\x7f\\xc3\\xa9"},
    };
    // From the folder, a file that is no picture under each name; on the
    // command line, a picture under each name with an extension that gets a note.
    std::string args = "emboss --jobs 3 --out-dir " + dir.path("out") + " " + dir.path("in");
    std::vector<std::string> notes, failures;
    for (const Name& n : names) {
        vt::write_bytes(dir.path("in/" + n.raw + ".png"), "not a picture");
        vt::write_png(dir.path(n.raw + ".img"), vt::random_picture(3, 2, 8));
        args += " " + vt::shell_quote(dir.path(n.raw + ".img"));
        notes.push_back("vantri: note: '" + dir.path("out/" + n.shown + ".img") +
                        "' does not end in .jpg, .jpeg, .png or .bmp; it gets the input's format");
        const std::string input = dir.path("in/" + n.shown + ".png");
        failures.push_back(input + ": emboss: unsupported image format for '" + input + "'");
    }
    const CliRun run = run_cli(dir, args);
    EXPECT_EQ(run.status, 1);

    std::vector<std::string> lines;
    for (size_t start = 0, end; start < run.err.size(); start = end + 1) {
        end = run.err.find('\n', start);
        ASSERT_NE(end, std::string::npos) << run.err;
        lines.push_back(run.err.substr(start, end - start));
    }
    const size_t count = std::size(names);
    ASSERT_EQ(lines.size(), 2 * count + 1) << run.err;
    // The notes come in the order of the plan, the failures as workers finish.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + count), notes);
    std::vector<std::string> reported(lines.begin() + count, lines.end() - 1);
    std::sort(reported.begin(), reported.end());
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(reported, failures);
    const std::string summary = std::to_string(count) + " written, " + std::to_string(count) +
                                " failed, 0 skipped in ";
    EXPECT_EQ(lines.back().rfind(summary, 0), 0u) << lines.back();
    for (const Name& n : names) {
        EXPECT_TRUE(vt::file_exists(dir.path("out/" + n.raw + ".img"))) << n.shown;
    }
}

// An output folder inside the input tree is not taken as input on the next
// run, so runs do not feed on their own outputs.
TEST(Batch, OutputFolderInsideTheInputsIsNotScanned) {
    Tree t;
    const std::string args = "emboss --recursive --out-dir " + t.path("in/out") + " " + t.path("in");
    const CliRun first = run_cli(t.dir, args);
    const CliRun second = run_cli(t.dir, args);
    EXPECT_NE(first.err.find("3 written, 1 failed, 0 skipped"), std::string::npos) << first.err;
    EXPECT_NE(second.err.find("3 written, 1 failed, 0 skipped"), std::string::npos) << second.err;
    EXPECT_FALSE(vt::file_exists(t.path("in/out/out")));
}

}  // namespace
