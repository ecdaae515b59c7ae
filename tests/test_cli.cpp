// The command-line tool, run as a user would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <vantri.h>

#include "cli_run.h"
#include "filters/filter_list.h"
#include "metadata_fixtures.h"
#include "support.h"

namespace {

using vt::CliRun;
using vt::run_cli;

const std::string images = VANTRI_TEST_IMAGES;
const std::string bomb = std::string(VANTRI_TEST_HOSTILE) + "/jpeg-bomb-23000x23000.jpg";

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

// Every usage error exits 2, writes nothing, and says where help is: the
// filter's own help once the filter is known.
TEST(Cli, UsageErrorsExitTwoAndPointToHelp) {
    vt::TempDir dir;
    vt::write_png(dir.path("in.png"), vt::Picture(2, 2));
    const std::string files = " " + dir.path("in.png") + " " + dir.path("out.png");
    // Nine numbers, 3 MiB of blanks, a tenth: refused, not cut short to nine.
    vt::write_bytes(dir.path("long.txt"),
                    "1 1 1 1 1 1 1 1 1" + std::string(size_t{3} << 20, ' ') + "1");
    struct Case {
        std::string args;
        const char* help;  // the help the message points to
    };
    const Case cases[] = {
        {"", nullptr},                                  // nothing at all: the usage itself
        {"sepia" + files, "vantri --help"},             // unknown filter
        {"edge--detect" + files, "vantri --help"},      // '-' stands for one '_' only
        {"pixelate " + dir.path("in.png"), "vantri pixelate --help"},  // missing output
        {"pixelate" + files + " c", "vantri pixelate --help"},         // extra argument
        {"pixelate" + files + " --block-size 3abc", "vantri pixelate --help"},
        {"pixelate" + files + " --block-size ''", "vantri pixelate --help"},
        {"pixelate" + files + " --block-size 99999999999", "vantri pixelate --help"},
        {"pixelate" + files + " --block-size 0x10", "vantri pixelate --help"},
        {"pixelate" + files + " --block-size 1e3", "vantri pixelate --help"},
        {"pixelate" + files + " --block-size ' 4'", "vantri pixelate --help"},
        {"pixelate" + files + " --block-size '4 '", "vantri pixelate --help"},
        {"blur" + files + " --radius x1", "vantri blur --help"},
        {"blur" + files + " --radius ' 2'", "vantri blur --help"},
        {"blur" + files + " --radius '2 '", "vantri blur --help"},
        {"blur" + files + " --radius 0x10", "vantri blur --help"},
        {"blur" + files + " --radius 1e400", "vantri blur --help"},   // beyond a float
        {"blur" + files + " --radius -1e39", "vantri blur --help"},
        {"blur" + files + " --radius 1e-50", "vantri blur --help"},   // would become 0
        {"blur" + files + " --radius 'nan(1)'", "vantri blur --help"},
        {"blur" + files + " --radius 2 --radius 3", "vantri blur --help"},  // repeated
        {"blur" + files + " --radius=2 --radius 2", "vantri blur --help"},
        {"blur" + files + " --amount 1", "vantri blur --help"},       // another filter's option
        {"blur" + files + " --radius", "vantri blur --help"},         // no value
        {"emboss" + files + " --radius 2", "vantri emboss --help"},   // takes no parameter
        {"emboss" + files + " --jobs 2", "vantri emboss --help"},     // batch option, no --out-dir
        {"kernel" + files, "vantri kernel --help"},                   // weights are required
        {"kernel" + files + " --weights 1,2,3", "vantri kernel --help"},
        {"kernel" + files + " --weights 1,2,3,4,,6,7,8,9", "vantri kernel --help"},
        {"kernel" + files + " --weights 1,2,3,4,5,6,7,8,1e400", "vantri kernel --help"},
        {"kernel" + files + " --weights @/nonexistent/w", "vantri kernel --help"},
        {"kernel" + files + " --weights @" + dir.path("long.txt"), "vantri kernel --help"},
        {"blur" + files + " --max-pixels 0", "vantri blur --help"},
        {"blur" + files + " --max-pixels 1.5", "vantri blur --help"},
        {"blur" + files + " --max-pixels=-1", "vantri blur --help"},
        {"blur" + files + " --max-memory 0", "vantri blur --help"},
        {"blur" + files + " --max-memory 512MB", "vantri blur --help"},
        {"blur" + files + " --max-memory 2T", "vantri blur --help"},
        {"blur" + files + " --max-memory 17179869184G", "vantri blur --help"},  // beyond 64 bits
        {"blur" + files + " --timeout 0", "vantri blur --help"},
        {"blur" + files + " --timeout nan", "vantri blur --help"},
        {"blur" + files + " --timeout inf", "vantri blur --help"},
        {"blur" + files + " --timeout 2s", "vantri blur --help"},
        {"blur" + files + " --format gif", "vantri blur --help"},
        {"blur" + files + " --strip=yes", "vantri blur --help"},
        {"info", "vantri --help"},                                    // no FILE
        {"info --max-pixels 5 " + dir.path("in.png"), "vantri --help"},
    };
    for (const Case& c : cases) {
        const CliRun run = run_cli(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        if (c.help) {
            EXPECT_NE(run.err.find(std::string("Try '") + c.help + "'"), std::string::npos)
                << c.args << "\n" << run.err;
        } else {
            EXPECT_NE(run.err.find("usage: vantri"), std::string::npos) << run.err;
        }
        EXPECT_FALSE(vt::file_exists(dir.path("out.png"))) << c.args;
    }
}

// inf and nan written out are numbers: they reach the library, which
// decides (blur refuses NaN; vignette takes any strength above 100 as full).
TEST(Cli, InfinityAndNanReachTheLibrary) {
    vt::TempDir dir;
    vt::write_png(dir.path("in.png"), vt::random_picture(4, 4, 2));
    const std::string files = " " + dir.path("in.png") + " " + dir.path("out.png");
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"blur" + files + " --radius nan", 1, "blur: radius must be positive, got nan\n"},
        {"sharpen" + files + " --amount -inf", 1, "sharpen: amount -inf out of range 0.0..5.0\n"},
        {"vignette" + files + " --strength INF", 0, ""},
    };
    for (const Case& c : cases) {
        const CliRun run = run_cli(dir, c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.err, c.err) << c.args;
    }
}

// edge-detect is edge_detect; an output extension the library does not know
// is written in the input's format, and a note on stderr names it.
TEST(Cli, DashedNamesAndTheUnknownExtensionNote) {
    vt::TempDir dir;
    vt::write_png(dir.path("in.png"), vt::random_picture(9, 7, 3));
    const std::string in = dir.path("in.png");
    for (const char* name : {"edge_detect", "oil_paint"}) {
        std::string dashed = name;
        dashed[dashed.find('_')] = '-';
        ASSERT_EQ(run_cli(dir, std::string(name) + " " + in + " " + dir.path("a.png")).status, 0);
        ASSERT_EQ(run_cli(dir, dashed + " " + in + " " + dir.path("b.png")).status, 0);
        EXPECT_EQ(vt::read_bytes(dir.path("a.png")), vt::read_bytes(dir.path("b.png"))) << name;
    }

    const CliRun webp = run_cli(dir, "emboss " + in + " " + dir.path("out.webp"));
    EXPECT_EQ(webp.status, 0);
    EXPECT_NE(webp.err.find("note:"), std::string::npos) << webp.err;
    EXPECT_NE(webp.err.find("wrote PNG"), std::string::npos) << webp.err;
    EXPECT_EQ(vt::read_bytes(dir.path("out.webp")).substr(1, 3), "PNG");

    // A known extension in any case gets no note.
    const CliRun upper = run_cli(dir, "emboss " + in + " " + dir.path("out.JPG"));
    EXPECT_EQ(upper.status, 0);
    EXPECT_EQ(upper.err, "");
}

// A file name's bytes outside printable ASCII, and the backslash, are shown
// escaped wherever the tool prints the name: in the library's message, in a
// usage error and in the note. Each message stays whole on its lines, and no
// byte reaches the terminal raw.
TEST(Cli, NamesAreShownEscaped) {
    vt::TempDir dir;
    const std::string in = dir.path("in.png");
    vt::write_png(in, vt::random_picture(4, 4, 6));
    for (const vt::EscapedName& n : vt::escaped_names) {
        const std::string out = " " + vt::shell_quote(dir.path("out.png"));
        const CliRun failed =
            run_cli(dir, "blur " + vt::shell_quote(dir.path("gone " + n.raw + ".png")) + out);
        EXPECT_EQ(failed.status, 1) << n.shown;
        EXPECT_EQ(failed.err,
                  "blur: cannot read input file '" + dir.path("gone " + n.shown + ".png") + "'\n");

        const CliRun usage =
            run_cli(dir, "blur " + in + out + " " + vt::shell_quote(dir.path(n.raw)));
        EXPECT_EQ(usage.status, 2) << n.shown;
        EXPECT_EQ(usage.err, "vantri: unexpected argument '" + dir.path(n.shown) +
                                 "' (for several inputs use --out-dir)\n"
                                 "Try 'vantri blur --help'.\n");

        const CliRun noted =
            run_cli(dir, "emboss " + in + " " + vt::shell_quote(dir.path(n.raw + ".webp")));
        EXPECT_EQ(noted.status, 0) << n.shown;
        EXPECT_EQ(noted.err, "vantri: note: '" + dir.path(n.shown + ".webp") +
                                 "' does not end in .jpg, .jpeg, .png or .bmp; "
                                 "wrote PNG, the input's format\n");
        EXPECT_TRUE(vt::file_exists(dir.path(n.raw + ".webp"))) << n.shown;
    }
}

TEST(Cli, HelpListsFiltersParametersDefaultsExamplesAndExitCodes) {
    vt::TempDir dir;
    const CliRun run = run_cli(dir, "--help");
    EXPECT_EQ(run.status, 0);
    const char* expected[] = {
        "--block-size N",      "(default 8)",    "--radius R",        "(default 2)",
        "--amount A",          "--weights LIST", "(required)",        "vantri blur photo.jpg",
        "--out-dir DIR",       "--jobs N",       "exit status:",      "2  usage error",
        "vantri info FILE...", "--max-pixels N", "--max-memory SIZE", "--timeout SECONDS",
        "--format jpg|png|bmp", "--strip",       "--auto-orient",
    };
    for (const char* text : expected) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    // Every filter of the list, in the list of filters and with its own help.
#define NAME(name, kind, parameter) #name,
    for (const std::string name : {VANTRI_FILTERS(NAME)}) {
        EXPECT_NE(run.out.find("\n  " + name + " "), std::string::npos) << name;
        const CliRun own = run_cli(dir, name + " --help");
        EXPECT_EQ(own.status, 0) << name;
        EXPECT_EQ(own.out.rfind("usage: vantri " + name + " ", 0), 0u) << own.out;
    }
#undef NAME
    const CliRun blur = run_cli(dir, "blur --help");
    EXPECT_EQ(blur.status, 0);
    for (const char* text : {"usage: vantri blur [--radius R] INPUT OUTPUT", "example:",
                             "exit status:"}) {
        EXPECT_NE(blur.out.find(text), std::string::npos) << text;
    }
    const CliRun dashed = run_cli(dir, "oil-paint --help");
    EXPECT_EQ(dashed.status, 0);
    EXPECT_NE(dashed.out.find("vantri oil_paint"), std::string::npos);
    EXPECT_NE(blur.out.find("--timeout SECONDS"), std::string::npos);
    const CliRun info = run_cli(dir, "info --help");
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out.rfind("usage: vantri info FILE...", 0), 0u) << info.out;
}

// vantri info answers from the header alone: the photographs, a BMP made
// here under a name that is shown escaped, and the bomb, whose 23000x23000
// would take seconds and gigabytes to decode. A file that is no picture and
// one that does not exist get their message on stderr and exit status 1;
// the files after them are still answered, in order.
TEST(Cli, InfoAnswersEachFilesFormatAndSizeFromItsHeader) {
    vt::TempDir dir;
    vt::write_bmp(dir.path("bro\nken.bmp"), vt::Picture(7, 5));
    vt::write_bytes(dir.path("notes.txt"), "not a picture");
    struct Case {
        std::string path, shown, answer;
        bool on_stdout;
    };
    const std::string missing = dir.path("missing.jpg");
    const Case cases[] = {
        {images + "/coffee_600x400.jpg", images + "/coffee_600x400.jpg", "JPEG 600x400", true},
        {dir.path("notes.txt"), dir.path("notes.txt"), "not a JPEG, PNG or BMP picture", false},
        {images + "/logo_alpha_500x500.png", images + "/logo_alpha_500x500.png", "PNG 500x500",
         true},
        {missing, missing, "cannot read '" + missing + "'", false},
        {images + "/sunset_4272x2848_q90.jpg", images + "/sunset_4272x2848_q90.jpg",
         "JPEG 4272x2848", true},
        {bomb, bomb, "JPEG 23000x23000", true},
        {dir.path("bro\nken.bmp"), dir.path("bro\\nken.bmp"), "BMP 7x5", true},
    };
    std::string args = "info", out, err;
    for (const Case& c : cases) {
        args += " " + vt::shell_quote(c.path);
        (c.on_stdout ? out : err) += (c.on_stdout ? "" : "vantri: ") + c.shown + ": " + c.answer +
                                     "\n";
    }
    const CliRun run = run_cli(dir, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);

    const CliRun pictures = run_cli(dir, "info -- " + bomb);
    EXPECT_EQ(pictures.status, 0);
    EXPECT_EQ(pictures.out, bomb + ": JPEG 23000x23000\n");
    EXPECT_EQ(pictures.err, "");
}

// --max-pixels judges the size the header declares, before anything is
// decoded: the bomb is refused, and so is a 30000x30000 file whose first
// code the decoder would refuse (the probe answers, not the decoder). A
// picture of exactly N pixels passes; a file whose header cannot be read is
// left to the library's own message. A refused call leaves the output alone.
TEST(Cli, MaxPixelsRefusesWhatTheHeaderDeclaresBeforeDecoding) {
    vt::TempDir dir;
    const std::string coffee = images + "/coffee_600x400.jpg";
    const std::string bad_code = std::string(VANTRI_TEST_HOSTILE) +
                                 "/jpeg-30000x30000-baseline-bad-first-code.jpg";
    const std::string notes = dir.path("notes.png");
    vt::write_bytes(notes, "not a picture");
    struct Case {
        std::string call, in, limit, err;
    };
    const Case cases[] = {
        {"edge_detect", bomb, "100000000",
         "edge_detect: '" + bomb +
             "' is 23000x23000 (529000000 pixels), more than --max-pixels 100000000\n"},
        {"blur", bad_code, "100000000",
         "blur: '" + bad_code +
             "' is 30000x30000 (900000000 pixels), more than --max-pixels 100000000\n"},
        {"emboss", coffee, "239999",
         "emboss: '" + coffee + "' is 600x400 (240000 pixels), more than --max-pixels 239999\n"},
        {"emboss", coffee, "240000", ""},
        {"emboss", notes, "1", "emboss: unsupported image format for '" + notes + "'\n"},
    };
    const std::string out = dir.path("out.png");
    for (const Case& c : cases) {
        vt::write_bytes(out, "keep me");
        const CliRun run = run_cli(dir,
                                   c.call + " " + c.in + " " + out + " --max-pixels " + c.limit);
        EXPECT_EQ(run.err, c.err) << c.in;
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << c.in;
        EXPECT_EQ(vt::read_bytes(out) == "keep me", !c.err.empty()) << c.in;
    }
}

// --max-memory caps the address space of the process that makes the call:
// the bomb's decoder cannot have its gigabytes and the library says so in its
// own words, leaving the output alone; a photograph fits, written as an
// ordinary call writes it.
TEST(Cli, MaxMemoryMakesTheLibraryRefuseTheBombInItsOwnWords) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#else
    vt::TempDir dir;
    const std::string out = dir.path("out.png");
    vt::write_bytes(out, "keep me");
    const CliRun refused = run_cli(dir, "edge_detect " + bomb + " " + out + " --max-memory 512M");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "edge_detect: cannot decode '" + bomb + "' (outofmem)\n");
    EXPECT_EQ(vt::read_bytes(out), "keep me");

    const std::string coffee = images + "/coffee_600x400.jpg";
    const CliRun fits = run_cli(dir, "edge_detect " + coffee + " " + out + " --max-memory 512M");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err, "");
    ASSERT_EQ(vantri_edge_detect(coffee.c_str(), dir.path("direct.png").c_str()), 1);
    EXPECT_EQ(vt::read_bytes(out), vt::read_bytes(dir.path("direct.png")));
#endif
}

// --timeout kills the process making the call: the bomb's while it decodes,
// and a photograph's frozen here while it writes (stopped once its new output
// file is open, so that the kill finds it there, named or not). Either way the call fails
// with the limit named, the existing output is as it was, and nothing is left
// beside it.
TEST(Cli, TimeoutStopsTheCallAndLeavesTheOutputAsItWas) {
    struct Case {
        std::string call, in;
        bool frozen_while_writing;
    };
    const Case cases[] = {
        {"edge_detect", bomb, false},
        {"pixelate --block-size 1", images + "/sunset_4272x2848_q90.jpg", true},
    };
    for (const Case& c : cases) {
        vt::TempDir dir;
        mkdir(dir.path("out").c_str(), 0777);
        const std::string out = dir.path("out/picture.png");
        CliRun run;
        std::string frozen;
        // The photograph's write lasts a tenth of a second; should this
        // process not see it in time, the call is made again.
        for (int attempt = 0; attempt < 3 && (attempt == 0 || frozen.empty()); ++attempt) {
            vt::write_bytes(out, "keep me");
            const pid_t tool = vt::start_cli(dir, c.call + " " + c.in + " " + out + " --timeout 1");
            if (c.frozen_while_writing) frozen = vt::stop_the_writer(tool, dir.path("out"));
            run = vt::finish_cli(dir, tool);
            if (!c.frozen_while_writing) break;
        }
        if (c.frozen_while_writing) {
            ASSERT_NE(frozen, "") << "never caught writing: " << run.err;
        }
        EXPECT_EQ(run.status, 1) << c.in;
        EXPECT_EQ(run.err, c.in + ": stopped after 1 s (--timeout)\n");
        EXPECT_EQ(vt::read_bytes(out), "keep me") << c.in;
        EXPECT_EQ(vt::files_in(dir.path("out")), std::vector<std::string>{"picture.png"}) << c.in;
    }
}

// ---- Pipes, --format, metadata and --auto-orient ------------------------------

using namespace vt::metadata;

// '-' reads standard input and writes standard output, the bytes being the
// library's for the same files (these pictures have no metadata to carry),
// in --format's format or else the input's. Messages name the stream '-'. A
// failure sends nothing to standard output; so does a call in a worker
// process (--timeout), which reads standard input from the file in memory it
// inherits. An output that is not a regular file gets its bytes on their way
// out, and the library's message if they cannot go. No call leaves anything
// in the temporary folder.
TEST(Cli, PipesReadStandardInputAndWriteStandardOutput) {
    vt::TempDir dir;
    const std::string jpeg = dir.path("in.jpg"), png = dir.path("in.png");
    vt::write_bytes(jpeg, library_file(VANTRI_IO_JPEG, vt::random_picture(13, 9, 1)));
    vt::write_png(png, vt::random_picture(9, 13, 2));
    vt::write_bytes(dir.path("notes.txt"), "not a picture");
    vt::write_bytes(dir.path("empty.jpg"), "");
    const std::string library_jpg = dir.path("library.jpg"), library_png = dir.path("library.png"),
                      library_of_png = dir.path("library-of-png.png");
    ASSERT_EQ(vantri_blur(jpeg.c_str(), library_jpg.c_str(), 2.0f), 1);
    ASSERT_EQ(vantri_blur(jpeg.c_str(), library_png.c_str(), 2.0f), 1);
    ASSERT_EQ(vantri_blur(png.c_str(), library_of_png.c_str(), 2.0f), 1);
    const std::string out = dir.path("out.png");
    struct Case {
        std::string args, input;
        int status;
        std::string err;
        std::string library;  // the file whose bytes are written; "" for none
        bool to_file;         // written to `out`, not to standard output
    };
    const Case cases[] = {
        {"blur - -", jpeg, 0, "", library_jpg, false},
        {"blur - - --format png", jpeg, 0, "", library_png, false},
        {"blur " + png + " -", "", 0, "", library_of_png, false},
        {"blur - " + out, jpeg, 0, "", library_png, true},
        {"blur - - --timeout 60", jpeg, 0, "", library_jpg, false},
        {"blur - -", dir.path("notes.txt"), 1, "blur: unsupported image format for '-'\n", "",
         false},
        {"blur - -", dir.path("empty.jpg"), 1, "blur: cannot read input file '-'\n", "", false},
        {"blur - - --radius 0", jpeg, 1, "blur: radius must be positive, got 0\n", "", false},
        {"blur - - --radius 0 --timeout 60", jpeg, 1, "blur: radius must be positive, got 0\n", "",
         false},
        {"blur - - --max-pixels 100", jpeg, 1,
         "blur: '-' is 13x9 (117 pixels), more than --max-pixels 100\n", "", false},
        {"blur " + jpeg + " /dev/full --format png", "", 1,
         "blur: cannot write output file '/dev/full'\n", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        unlink(out.c_str());
        const CliRun run = run_cli(dir, c.args, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        const std::string expected = c.library.empty() ? "" : vt::read_bytes(c.library);
        EXPECT_TRUE(run.out == (c.to_file ? "" : expected)) << run.out.size() << " bytes out";
        if (c.to_file) {
            EXPECT_TRUE(vt::read_bytes(out) == expected);
        }
        EXPECT_EQ(vt::temporary_files(dir), std::vector<std::string>{});
    }
}

// A call interrupted while the library works for standard output (Ctrl-C to
// its process group, or SIGTERM to the tool alone) leaves no temporary
// folder and sends nothing, and the tool ends by the signal.
TEST(Cli, InterruptedPipeLeavesNothingBehind) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        vt::TempDir dir;
        const pid_t tool = vt::start_cli(dir, "oil_paint --radius 30 " + images +
                                                  "/sunset_4272x2848_q90.jpg -");
        // The folder is made before the library is called, and the call
        // takes seconds.
        for (int tries = 0; tries < 60000 && vt::temporary_files(dir).empty() &&
                            vt::still_running(tool);
             ++tries)
            vt::pause_briefly();
        ASSERT_EQ(vt::temporary_files(dir).size(), 1u);
        kill(signal_number == SIGINT ? -tool : tool, signal_number);
        const CliRun run = vt::finish_cli(dir, tool);
        EXPECT_EQ(run.status, 128 + signal_number) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(vt::temporary_files(dir), std::vector<std::string>{});
    }
}

// --format writes its format whatever OUTPUT's extension says, with no note,
// byte for byte the library's file under a name that says it. The output is
// replaced as the library replaces it: a link to it kept, its mode kept.
TEST(Cli, FormatOverridesTheOutputsExtension) {
    vt::TempDir dir;
    const std::string in = dir.path("in.png");
    vt::write_png(in, vt::random_picture(9, 7, 3));
    const std::string link = dir.path("link.jpg"), target = dir.path("target.jpg");
    struct Case {
        std::string out, format, reference;
    };
    const Case cases[] = {
        {dir.path("out.jpg"), "png", "ref.png"}, {dir.path("out.webp"), "jpg", "ref.jpg"},
        {dir.path("out"), "bmp", "ref.bmp"},     {dir.path("out.png"), "png", "ref.png"},
        {link, "png", "ref.png"},
    };
    vt::write_bytes(target, "old");
    chmod(target.c_str(), 0640);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string reference = dir.path(c.reference);
        ASSERT_EQ(vantri_emboss(in.c_str(), reference.c_str()), 1);
        const CliRun run = run_cli(dir, "emboss " + in + " " + c.out + " --format " + c.format);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(vt::read_bytes(c.out) == vt::read_bytes(reference));
        EXPECT_EQ(vt::temporary_files(dir), std::vector<std::string>{});
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A JPEG or PNG photograph's EXIF (without its thumbnail), ICC profile and
// XMP go into a JPEG or PNG output, a file or standard output, and none into
// a BMP; the pixels are those of --strip, which writes the library's bytes.
// The input may be the output, and a replaced output keeps its mode.
TEST(Cli, CarriesTheInputsMetadataIntoJpegAndPngOutputs) {
    vt::TempDir dir;
    const char* const outputs[] = {"out.jpg", "out.png", "out.bmp", "-", "same"};
    for (const int container : {VANTRI_IO_JPEG, VANTRI_IO_PNG}) {
        const std::string extension = container == VANTRI_IO_JPEG ? ".jpg" : ".png";
        const std::string in = dir.path("in" + extension);
        const std::string photograph = photograph_file(container, vt::random_picture(13, 9, 4), 6);
        vt::write_bytes(in, photograph);
        for (const std::string output : outputs) {
            SCOPED_TRACE(output + " from " + in);
            const bool piped = output == "-", same = output == "same";
            const std::string out = piped ? "-" : same ? dir.path("same" + extension)
                                                       : dir.path(output);
            const std::string reference =
                dir.path("reference" + (piped || same ? extension : output.substr(3)));
            ASSERT_EQ(vantri_sharpen(in.c_str(), reference.c_str(), 1.0f), 1);
            const std::string library = vt::read_bytes(reference);
            auto written = [&](const std::string& options) {
                if (same) {
                    vt::write_bytes(out, photograph);
                    chmod(out.c_str(), 0640);
                }
                const std::string files = piped ? "- -" : (same ? out : in) + " " + out;
                const CliRun run = run_cli(dir, "sharpen " + files + options, piped ? in : "");
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, "");
                EXPECT_EQ(vt::temporary_files(dir), std::vector<std::string>{});
                return piped ? run.out : vt::read_bytes(out);
            };
            EXPECT_TRUE(written(" --strip") == library);
            const std::string kept = written("");
            if (output == "out.bmp") {
                EXPECT_TRUE(kept == library);
                continue;
            }
            EXPECT_TRUE(decoded_file(kept) == decoded_file(library));
            const Blocks b = read_blocks(kept);
            EXPECT_TRUE(b.whole);
            EXPECT_TRUE(b.icc == photograph_profile());
            EXPECT_EQ(b.xmp, xmp_packet);
            const ReadExif e = read_exif(b.exif);
            ASSERT_TRUE(e.ok);
            EXPECT_EQ(e.orientation, 6);
            EXPECT_EQ(e.next, 0u);  // no thumbnail IFD
            EXPECT_EQ(kept.find("UNFILTERED THUMBNAIL"), std::string::npos);
            if (same) {
                struct stat st;
                ASSERT_EQ(stat(out.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
            }
        }
    }
    // The rewrite beside an output leaves nothing there but the outputs.
    for (const std::string& name : vt::files_in(dir.dir()))
        EXPECT_NE(name[0], '.') << name;
}

// --auto-orient turns each of EXIF's eight orientations upright before the
// filter: pixelate's blocks fall on the picture as a viewer shows it, the
// pixels of pixelate on the decoded picture turned and written as a carrier
// file, and the EXIF kept says 1. An output name that says no format gets
// the input's, as without the option; standard input and output do too.
TEST(Cli, AutoOrientTurnsEachOrientationUprightBeforeTheFilter) {
    vt::TempDir dir;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const int container = orientation % 2 ? VANTRI_IO_JPEG : VANTRI_IO_PNG;
        const std::string extension = container == VANTRI_IO_JPEG ? "jpg" : "png";
        const std::string in = dir.path("in." + extension);
        const std::string photograph =
            photograph_file(container, vt::random_picture(13, 9, 10 + orientation), orientation);
        vt::write_bytes(in, photograph);

        const vt::Picture stored = decoded_file(photograph);
        unsigned char *upright = nullptr, *carrier = nullptr;
        int width = 0, height = 0;
        size_t length = 0;
        ASSERT_EQ(vantri_io_orient(stored.rgba.data(), stored.width, stored.height, orientation,
                                   &upright, &width, &height), 1);
        ASSERT_EQ(vantri_io_carrier(upright, width, height, &carrier, &length), 1);
        vt::write_bytes(dir.path("carrier.bmp"),
                        std::string(reinterpret_cast<char*>(carrier), length));
        vantri_io_free(upright);
        vantri_io_free(carrier);
        const std::string expected = dir.path("expected." + extension);
        ASSERT_EQ(vantri_pixelate(dir.path("carrier.bmp").c_str(), expected.c_str(), 4), 1);

        // A name without a format's extension for one of them, the pipes for another.
        const std::string out = dir.path(orientation == 6 ? "out.img" : "out." + extension);
        const bool piped = orientation == 7;
        const CliRun run = run_cli(dir,
                                   "pixelate --block-size 4 --auto-orient " +
                                       (piped ? std::string("- -") : in + " " + out),
                                   piped ? in : "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, orientation == 6 ? "vantri: note: '" + out +
                                                  "' does not end in .jpg, .jpeg, .png or .bmp; "
                                                  "wrote PNG, the input's format\n"
                                            : "");
        const std::string written = piped ? run.out : vt::read_bytes(out);
        EXPECT_EQ(written.substr(0, 2), photograph.substr(0, 2));  // the input's container
        EXPECT_TRUE(decoded_file(written) == decoded_file(vt::read_bytes(expected)));
        EXPECT_EQ(read_exif(read_blocks(written).exif).orientation, 1);
        EXPECT_EQ(vt::temporary_files(dir), std::vector<std::string>{});
    }
}

// EXIF that cannot be trusted is left out, the call succeeding with a note
// that names the input; the profile still comes through, and an orientation
// in that EXIF is not believed.
TEST(Cli, MetadataThatCannotBeTrustedIsLeftOutWithANote) {
    vt::TempDir dir;
    std::string tiff = camera_exif(6, false, true).tiff;
    tiff.replace(4, 4, std::string("\xA0\x86\x01\x00", 4));  // IFD0 at 100000, past the end
    const std::string in = dir.path("in.jpg"), out = dir.path("out.png");
    const vt::Picture picture = vt::random_picture(13, 9, 5);
    vt::write_bytes(in, with_blocks(library_file(VANTRI_IO_JPEG, picture),
                                    exif_segment(tiff) + icc_segments(photograph_profile())));
    const std::string note = ": EXIF left out: IFD offset past the end of the block\n";
    ASSERT_EQ(vantri_pixelate(in.c_str(), dir.path("library.png").c_str(), 4), 1);
    const struct {
        std::string args, input, err;
    } cases[] = {
        {in + " " + out, "", "vantri: note: " + in + note},
        {"- " + out + " --auto-orient", in, "vantri: note: -" + note},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun run = run_cli(dir, "pixelate --block-size 4 " + c.args, c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.err);
        const std::string written = vt::read_bytes(out);
        const Blocks b = read_blocks(written);
        EXPECT_EQ(b.exif, "");
        EXPECT_TRUE(b.icc == photograph_profile());
        EXPECT_TRUE(decoded_file(written) == decoded_file(vt::read_bytes(dir.path("library.png"))));
    }
}

}  // namespace
