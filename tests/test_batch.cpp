// The tool's batch mode: folders in, a tree of outputs out, one library call
// per picture in worker processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <vantri.h>

#include "cli_run.h"
#include "metadata_fixtures.h"
#include "support.h"

namespace {

using vt::CliRun;
using vt::run_cli;

const std::string images = VANTRI_TEST_IMAGES;
const std::string bomb_name = "jpeg-bomb-23000x23000";
const std::string bomb = std::string(VANTRI_TEST_HOSTILE) + "/" + bomb_name + ".jpg";
const std::string coffee = images + "/coffee_600x400.jpg";
const std::string logo = images + "/logo_alpha_500x500.png";
const std::string sunset = images + "/sunset_4272x2848_q90.jpg";

// What a single edge_detect call in this process writes for `input` at
// `output` (whose extension picks the format).
std::string edge_detect(const std::string& input, const std::string& output) {
    EXPECT_EQ(vantri_edge_detect(input.c_str(), output.c_str()), 1) << vantri_last_error();
    return vt::read_bytes(output);
}

// stderr's lines, the last (the summary) apart; the records sorted, since
// the workers finish in any order.
struct Lines {
    std::vector<std::string> records;
    std::string summary;
};
Lines lines_of(const std::string& err) {
    Lines lines;
    for (size_t start = 0, end; start < err.size(); start = end + 1) {
        end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        lines.records.push_back(err.substr(start, end - start));
    }
    if (!lines.records.empty()) {
        lines.summary = lines.records.back();
        lines.records.pop_back();
    }
    std::sort(lines.records.begin(), lines.records.end());
    return lines;
}

// in/a.png, in/sub/b.bmp, in/sub/deep/c.jpg, in/sub/broken.png (not a
// picture), and files a folder scan must pass over.
struct Tree {
    vt::TempDir dir;
    Tree() {
        // mkdir makes one level at a time, so parents come before their children.
        for (const char* folder : {"in", "in/sub", "in/sub/deep"}) mkdir(path(folder).c_str(), 0777);
        vt::write_png(path("in/a.png"), vt::random_picture(13, 9, 1));
        vt::write_bmp(path("in/sub/b.bmp"), vt::random_picture(7, 11, 2));
        vt::write_jpg(path("in/sub/deep/c.jpg"), vt::random_picture(16, 16, 3));
        // The extension gets this file past the folder scan and its content then fails to decode,
        // which gives the one failure the recursive runs count.
        vt::write_bytes(path("in/sub/broken.png"), "not a picture");
        vt::write_bytes(path("in/notes.txt"), "not a picture either");
        // A valid picture, so only the leading dot can keep it out; if it were scanned, the counts
        // of written files would be one higher.
        vt::write_png(path("in/.hidden.png"), vt::random_picture(2, 2, 4));
    }
    std::string path(const std::string& name) const { return dir.path(name); }
};

// What a single library call writes for `input` at `output_name`.
std::string single_call(const Tree& t, const std::string& input, const std::string& output_name) {
    // The name must hold no '/', since no folder is made for it. Its extension has to match that
    // of the batch output it is compared with, because the extension selects the format.
    const std::string out = t.path("single-" + output_name);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(vantri_blur(t.path(input).c_str(), out.c_str(), 1.5f), 1) << vantri_last_error();
    return vt::read_bytes(out);
}

TEST(Batch, FolderTreeKeepsItsPathsAndGoesOnPastABrokenPicture) {
    Tree t;
    // The folder named with a trailing '/', as shells complete it.
    const CliRun run = run_cli(t.dir, "blur --radius 1.5 --jobs 3 --recursive --out-dir " +
                                          t.path("out") + " " + t.path("in") + "/");
    // A run that finishes with a failed picture ends with 1; a clean run gives 0 and a usage error
    // 2.
    EXPECT_EQ(run.status, 1);
    const std::string broken = t.path("in/sub/broken.png");
    // The path is expected twice, once in front of the library's message and once inside it.
    EXPECT_NE(run.err.find(broken + ": blur: unsupported image format for '" + broken + "'\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("3 written, 1 failed, 0 skipped in "), std::string::npos) << run.err;
    for (const char* name : {"a.png", "sub/b.bmp", "sub/deep/c.jpg"}) {
        // "sub/b.bmp" becomes "sub-b.bmp", so the single call writes "single-sub-b.bmp" beside the
        // folders and not into one that does not exist.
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
    // rfind from position 0 can match only at the very start, so this also checks that nothing was
    // printed before the summary. The run above could not use it, as its error message may come
    // first.
    EXPECT_EQ(flat.err.rfind("1 written, 0 failed, 0 skipped in ", 0), 0u) << flat.err;
    EXPECT_TRUE(vt::file_exists(t.path("flat/a.png")));
    EXPECT_FALSE(vt::file_exists(t.path("flat/sub")));
}

TEST(Batch, NoClobberSkipsExistingOutputs) {
    Tree t;
    mkdir(t.path("out").c_str(), 0777);
    // This text is no picture, so any write by the tool would change it.
    vt::write_bytes(t.path("out/a.png"), "keep me");
    const std::string inputs = t.path("in/a.png") + " " + t.path("in/sub/b.bmp");
    const CliRun run = run_cli(t.dir, "blur --radius 1.5 --no-clobber --out-dir " + t.path("out") +
                                          " " + inputs);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("1 written, 0 failed, 1 skipped in ", 0), 0u) << run.err;
    EXPECT_EQ(vt::read_bytes(t.path("out/a.png")), "keep me");
    // A file named directly lands under its last name alone: in/sub/b.bmp goes to out/b.bmp,
    // without the "sub" that a recursive scan of "in" would keep.
    EXPECT_EQ(vt::read_bytes(t.path("out/b.bmp")), single_call(t, "in/sub/b.bmp", "b.bmp"));

    // Without it the existing output is replaced.
    ASSERT_EQ(run_cli(t.dir, "blur --radius 1.5 --out-dir " + t.path("out") + " " + inputs).status, 0);
    EXPECT_EQ(vt::read_bytes(t.path("out/a.png")), single_call(t, "in/a.png", "a.png"));
}

TEST(Batch, ExtChangesEveryOutputsExtensionAndSoItsFormat) {
    Tree t;
    // The inputs mix a folder with two files. Paths are kept relative to the folder that was
    // named, so in/sub/deep/c.jpg goes to out/c.jpg.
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
    // The note is not a failure and leaves the status at 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("note: '" + t.path("out/d.img") + "' does not end in"),
              std::string::npos)
        << run.err;
    // The known extension must draw no note; the closing quote makes the search match the way a
    // note quotes a path.
    EXPECT_EQ(run.err.find("a.png'"), std::string::npos) << run.err;
    // A PNG file starts with the byte 0x89 followed by these three letters, so the check skips one
    // byte.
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
        {out + "- " + t.path("in"), "'-' (standard input)"},
        {" --out-dir - " + t.path("in"), "'-' (standard output)"},
        {out + "--format png " + t.path("in"), "--ext"},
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
    // From the folder, a file that is no picture under each name; on the
    // command line, a picture under each name with an extension that gets a note.
    std::string args = "emboss --jobs 3 --out-dir " + dir.path("out") + " " + dir.path("in");
    std::vector<std::string> notes, failures;
    for (const vt::EscapedName& n : vt::escaped_names) {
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
    const size_t count = std::size(vt::escaped_names);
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
    for (const vt::EscapedName& n : vt::escaped_names) {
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
    // The failure is in/sub/broken.png in both runs. By the second run in/out holds three
    // pictures, so scanning it would raise the count above 3.
    EXPECT_NE(first.err.find("3 written, 1 failed, 0 skipped"), std::string::npos) << first.err;
    EXPECT_NE(second.err.find("3 written, 1 failed, 0 skipped"), std::string::npos) << second.err;
    // Had the output folder been scanned, in/out/a.png would have been written to
    // in/out/out/a.png.
    EXPECT_FALSE(vt::file_exists(t.path("in/out/out")));
}

// --max-pixels and --max-memory fail the bomb alone, each in its words: the
// limit's, before the bomb is decoded, and the library's own out-of-memory
// message in a worker whose address space cannot hold the bomb's gigabytes.
// The other pictures are written as single calls write them.
TEST(Batch, MaxPixelsAndMaxMemoryFailOnlyThePictureBeyondThem) {
    struct Case {
        std::string option, message;
        bool needs_address_space;
    };
    const Case cases[] = {
        {"--max-pixels 100000000",
         "edge_detect: '" + bomb +
             "' is 23000x23000 (529000000 pixels), more than --max-pixels 100000000",
         false},
        {"--max-memory 512M", "edge_detect: cannot decode '" + bomb + "' (outofmem)", true},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        if (c.needs_address_space) continue;  // ASan reserves more address space than the limit
#endif
        vt::TempDir dir;
        const CliRun run = run_cli(dir, "edge_detect --jobs 2 " + c.option + " --out-dir " +
                                            dir.path("out") + " " + bomb + " " + coffee + " " +
                                            logo);
        EXPECT_EQ(run.status, 1) << c.option;
        const Lines lines = lines_of(run.err);
        EXPECT_EQ(lines.records, std::vector<std::string>{bomb + ": " + c.message}) << run.err;
        EXPECT_EQ(lines.summary.rfind("2 written, 1 failed, 0 skipped in ", 0), 0u) << run.err;
        EXPECT_EQ(vt::files_in(dir.path("out")),
                  (std::vector<std::string>{"coffee_600x400.jpg", "logo_alpha_500x500.png"}));
        EXPECT_EQ(vt::read_bytes(dir.path("out/coffee_600x400.jpg")),
                  edge_detect(coffee, dir.path("coffee.jpg")));
        EXPECT_EQ(vt::read_bytes(dir.path("out/logo_alpha_500x500.png")),
                  edge_detect(logo, dir.path("logo.png")));
    }
}

// --timeout is a deadline for each picture: the workers of the bomb (still
// decoding) and of the photograph (frozen here while it writes, once its new
// output file is open) are killed at theirs, fresh workers take the
// other pictures, and those are written. The two outputs that existed are as
// they were, and no temporary file is left.
TEST(Batch, TimeoutStopsOnlyThePicturesPastTheirDeadline) {
    vt::TempDir dir;
    const std::string out = dir.path("out");
    mkdir(out.c_str(), 0777);
    const std::string kept_bomb = out + "/" + bomb_name + ".png";
    const std::string kept_sunset = out + "/sunset_4272x2848_q90.png";
    CliRun run;
    std::string frozen;
    // The photograph's write lasts a tenth of a second; should this process
    // not see it in time, the run is made again.
    for (int attempt = 0; attempt < 3 && frozen.empty(); ++attempt) {
        vt::write_bytes(kept_bomb, "keep me");
        vt::write_bytes(kept_sunset, "keep me too");
        const pid_t tool = vt::start_cli(
            dir, "edge_detect --jobs 2 --timeout 1 --ext png --out-dir " + out + " " + bomb + " " +
                     sunset + " " + coffee + " " + logo);
        frozen = vt::stop_the_writer(tool, out);
        run = vt::finish_cli(dir, tool);
    }
    ASSERT_NE(frozen, "") << "never caught writing: " << run.err;
    EXPECT_EQ(run.status, 1);
    const Lines lines = lines_of(run.err);
    std::vector<std::string> stopped = {bomb + ": stopped after 1 s (--timeout)",
                                        sunset + ": stopped after 1 s (--timeout)"};
    std::sort(stopped.begin(), stopped.end());
    EXPECT_EQ(lines.records, stopped) << run.err;
    EXPECT_EQ(lines.summary.rfind("2 written, 2 failed, 0 skipped in ", 0), 0u) << run.err;
    EXPECT_EQ(vt::read_bytes(kept_bomb), "keep me");
    EXPECT_EQ(vt::read_bytes(kept_sunset), "keep me too");
    EXPECT_EQ(vt::read_bytes(out + "/coffee_600x400.png"),
              edge_detect(coffee, dir.path("coffee.png")));
    EXPECT_EQ(vt::read_bytes(out + "/logo_alpha_500x500.png"),
              edge_detect(logo, dir.path("logo.png")));
    EXPECT_EQ(vt::files_in(out),
              (std::vector<std::string>{"coffee_600x400.png", bomb_name + ".png",
                                        "logo_alpha_500x500.png", "sunset_4272x2848_q90.png"}));
}

// A worker that dies (killed here while it decodes the bomb) fails its
// picture alone, with the signal named, and a fresh worker takes the rest:
// with the limits on, as without them.
TEST(Batch, AWorkerThatDiesFailsOnlyItsPicture) {
    vt::TempDir dir;
    const pid_t tool = vt::start_cli(dir,
                                     "edge_detect --jobs 1 --timeout 60 --max-pixels 1000000000 "
                                     "--out-dir " +
                                         dir.path("out") + " " + bomb + " " + coffee + " " + logo);
    std::vector<pid_t> workers;
    for (int tries = 0; tries < 60000 && workers.empty() && vt::still_running(tool); ++tries) {
        workers = vt::children_of(tool);
        if (workers.empty()) vt::pause_briefly();
    }
    ASSERT_EQ(workers.size(), 1u);
    kill(workers[0], SIGKILL);
    const CliRun run = vt::finish_cli(dir, tool);
    EXPECT_EQ(run.status, 1);
    const Lines lines = lines_of(run.err);
    EXPECT_EQ(lines.records,
              std::vector<std::string>{bomb + ": edge_detect: worker process killed by signal 9"})
        << run.err;
    EXPECT_EQ(lines.summary.rfind("2 written, 1 failed, 0 skipped in ", 0), 0u) << run.err;
    EXPECT_EQ(vt::read_bytes(dir.path("out/coffee_600x400.jpg")),
              edge_detect(coffee, dir.path("coffee.jpg")));
    EXPECT_EQ(vt::read_bytes(dir.path("out/logo_alpha_500x500.png")),
              edge_detect(logo, dir.path("logo.png")));
}

// Ctrl-C (SIGINT to the tool's process group, as the terminal sends it)
// stops the whole run: the picture done is counted, the worker busy with the
// bomb is stopped and nothing is started after it, the summary says what was
// done, and the tool ends by SIGINT, as a shell loop around it expects.
TEST(Batch, CtrlCStopsTheRunWithTheSummaryOfWhatWasDone) {
    vt::TempDir dir;
    const std::string out = dir.path("out");
    const pid_t tool = vt::start_cli(dir, "edge_detect --jobs 1 --timeout 60 --out-dir " + out +
                                              " " + coffee + " " + bomb + " " + logo);
    // The one worker is on the bomb once it holds far more than the small
    // photograph before it needs: that photograph's report is then in.
    pid_t on_the_bomb = 0;
    for (int tries = 0; tries < 60000 && !on_the_bomb && vt::still_running(tool); ++tries) {
        for (const pid_t worker : vt::children_of(tool)) {
            if (vt::resident_kb(worker) > 200 * 1024) on_the_bomb = worker;
        }
        if (!on_the_bomb) vt::pause_briefly();
    }
    ASSERT_NE(on_the_bomb, 0);
    kill(-tool, SIGINT);
    const CliRun run = vt::finish_cli(dir, tool);
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
    const std::string interrupted = "vantri: interrupted, not processed: 2\n";
    const std::string summary = "1 written, 0 failed, 0 skipped in ";
    EXPECT_EQ(run.err.substr(0, interrupted.size() + summary.size()), interrupted + summary)
        << run.err;
    EXPECT_EQ(vt::files_in(out), std::vector<std::string>{"coffee_600x400.jpg"});
    EXPECT_NE(kill(on_the_bomb, 0), 0) << "the worker outlived the tool";
}

// Batch mode turns pictures upright and carries their metadata as a single
// call does, each output byte for byte the single call's: a folder's
// pictures, and one named on the command line whose name says no format (it
// gets the input's, through a link in the run's temporary folder, which goes
// with the run). The input whose EXIF is left out gets its note.
TEST(Batch, TurnsUprightAndCarriesMetadataAsSingleCallsDo) {
    using namespace vt::metadata;
    vt::TempDir dir;
    mkdir(dir.path("in").c_str(), 0777);
    std::string bad_exif = camera_exif(6, false, true).tiff;
    bad_exif.replace(4, 4, std::string("\xA0\x86\x01\x00", 4));  // IFD0 past the end
    struct Picture {
        std::string name, file;
    };
    const Picture pictures[] = {
        {"in/a.jpg", photograph_file(VANTRI_IO_JPEG, vt::random_picture(13, 9, 1), 6)},
        {"in/b.png", photograph_file(VANTRI_IO_PNG, vt::random_picture(9, 13, 2), 3)},
        {"in/c.jpg", with_blocks(library_file(VANTRI_IO_JPEG, vt::random_picture(7, 5, 3)),
                                 exif_segment(bad_exif))},
        {"d.img", photograph_file(VANTRI_IO_PNG, vt::random_picture(11, 6, 4), 8)},
    };
    for (const Picture& p : pictures) vt::write_bytes(dir.path(p.name), p.file);
    const std::string call = "pixelate --block-size 4 --auto-orient ";
    const CliRun run = run_cli(dir, call + "--jobs 2 --out-dir " + dir.path("out") + " " +
                                        dir.path("in") + " " + dir.path("d.img"));
    EXPECT_EQ(run.status, 0) << run.err;
    const Lines lines = lines_of(run.err);
    EXPECT_EQ(lines.records,
              (std::vector<std::string>{
                  "vantri: note: '" + dir.path("out/d.img") +
                      "' does not end in .jpg, .jpeg, .png or .bmp; it gets the input's format",
                  "vantri: note: " + dir.path("in/c.jpg") +
                      ": EXIF left out: IFD offset past the end of the block"}));
    EXPECT_EQ(lines.summary.rfind("4 written, 0 failed, 0 skipped in ", 0), 0u) << run.err;
    for (const Picture& p : pictures) {
        const std::string base = p.name.substr(p.name.rfind('/') + 1);
        const std::string single = dir.path("single-" + base);
        ASSERT_EQ(run_cli(dir, call + dir.path(p.name) + " " + single).status, 0);
        EXPECT_TRUE(vt::read_bytes(dir.path("out/" + base)) == vt::read_bytes(single)) << base;
    }
    EXPECT_EQ(read_exif(read_blocks(vt::read_bytes(dir.path("out/a.jpg"))).exif).orientation, 1);
    EXPECT_EQ(vt::read_bytes(dir.path("out/d.img")).substr(1, 3), "PNG");
    EXPECT_EQ(vt::temporary_files(dir), std::vector<std::string>{});
}

}  // namespace
