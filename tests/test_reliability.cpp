// What a library handed untrusted files must never do: return a picture made
// of memory it did not set (an earlier call's pixels included), report a
// reason left over from another decode, block on a FIFO, or lose or
// half-write an output file. The hostile files of tests/hostile/ each once
// did one of these (their README says which).
#include <gtest/gtest.h>
#include <vantri.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec.h"
#include "reference/stb_decoder.h"
#include "sha256.h"
#include "support.h"

namespace {

using vt::TempDir;

const std::string hostile = VANTRI_TEST_HOSTILE;
const std::string kept = "an earlier output";

std::string hostile_file(const std::string& name) { return hostile + "/" + name; }

// Runs the command-line tool in a process of its own (a fresh heap) and
// returns its exit status and the message it printed.
std::string fresh_process_message(const std::string& in, const std::string& out, int* status) {
    const std::string err = out + ".stderr";
    const std::string command = std::string(VANTRI_CLI_PATH) + " pixelate '" + in + "' '" + out +
                                "' --block-size 1 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::string message = vt::read_bytes(err);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    unlink(err.c_str());
    return message;
}

struct HostileCase {
    const char* file;
    const char* reason;  // null: the file decodes
};

const HostileCase hostile_cases[] = {
    {"jpeg-scan-covers-only-luma.jpg", "no image data"},
    {"jpeg-scan-uses-undefined-huffman-table.jpg", "bad huffman code"},
    {"jpeg-no-quantisation-table.jpg", "bad DQT table"},
    {"bmp-palette-index-beyond-palette.bmp", "bad palette index"},
    {"png-interlaced-palette-index-beyond-palette.png", "bad palette index"},
    {"jpeg-truncated-in-tables-stale-reason.jpg", "unknown error"},
    {"png-critical-chunk-type-with-newlines.png", "?EW? PNG chunk not known"},
    {"jpeg-entropy-data-cut-by-marker.jpg", "unknown marker"},
    {"png-idat-length-past-end.png", "outofdata"},
    {"bmp-8x0-1bit-offset-0.bmp", "0-pixel image"},
    {"jpeg-30000x30000-baseline-bad-first-code.jpg", "bad huffman code"},
    {"jpeg-30000x30000-progressive-bad-first-code.jpg", "can't merge dc and ac"},
    {"jpeg-46000x46000-progressive-outofmem.jpg", "outofmem"},
    {"secret.jpg", nullptr},
};

// Each hostile file decoded right after a photograph, in the same process,
// gives exactly what it gives in a fresh process, and that is the result it
// must give.
TEST(Reliability, HostileFilesGiveTheSameResultAfterAnotherCall) {
    TempDir dir;
    for (const HostileCase& c : hostile_cases) {
        SCOPED_TRACE(c.file);
        const std::string in = hostile_file(c.file);
        const std::string out = dir.path("out.png"), fresh = dir.path("fresh.png");
        ASSERT_EQ(vantri_blur(hostile_file("secret.jpg").c_str(), dir.path("warm.png").c_str(), 2.0f),
                  1);
        vt::write_bytes(out, kept);
        const int result = vantri_pixelate(in.c_str(), out.c_str(), 1);
        const std::string message = vt::last_error();

        int status = -1;
        const std::string fresh_message = fresh_process_message(in, fresh, &status);
        EXPECT_EQ(message, fresh_message);
        if (c.reason) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(message, "pixelate: cannot decode '" + in + "' (" + c.reason + ")");
            EXPECT_EQ(vt::read_bytes(out), kept);
        } else {
            EXPECT_EQ(result, 1) << message;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(vt::read_bytes(out), vt::read_bytes(fresh));
        }
    }
}

// A failure reason belongs to the decode that set it: a file the decoder
// fails without a reason of its own says "unknown error", not the reason of
// the decode before it.
TEST(Reliability, NoReasonSurvivesIntoTheNextDecode) {
    TempDir dir;
    const std::string out = dir.path("out.png");
    const std::string png = hostile_file("png-critical-chunk-type-with-newlines.png");
    const std::string jpeg = hostile_file("jpeg-truncated-in-tables-stale-reason.jpg");
    ASSERT_EQ(vantri_pixelate(png.c_str(), out.c_str(), 1), 0);
    ASSERT_EQ(vantri_pixelate(jpeg.c_str(), out.c_str(), 1), 0);
    EXPECT_EQ(vt::last_error(), "pixelate: cannot decode '" + jpeg + "' (unknown error)");
}

// A palettised BMP: 54-byte headers, `entries` palette entries of 4 bytes,
// then 4 rows of `width` pixels whose indices are `index(x, y)`.
std::string palette_bmp(int bits, int entries, int width, int (*index)(int x, int y)) {
    const int height = 4;
    const int row_bytes = (width * bits + 7) / 8;
    const int stride = (row_bytes + 3) & ~3;
    std::string f = vt::bmp24_header(width, height);
    const uint32_t offset = 54 + 4 * entries;
    for (int i = 0; i < 4; ++i) f[10 + i] = static_cast<char>(offset >> (8 * i));
    f[28] = static_cast<char>(bits);
    for (int e = 0; e < entries; ++e) {
        f += std::string{static_cast<char>(e), static_cast<char>(255 - e), static_cast<char>(e * 7),
                         '\0'};
    }
    for (int y = 0; y < height; ++y) {
        std::string row(stride, '\0');
        for (int x = 0; x < width; ++x) {
            const int bit = x * bits;
            row[bit / 8] = static_cast<char>(row[bit / 8] | index(x, y) << (8 - bits - bit % 8));
        }
        f += row;
    }
    return f;
}

// Indices below the palette's length decode; one index at or past it, in any
// row or column, refuses the file. Only the pixels of a row count: the
// padding at its end may hold anything.
TEST(Reliability, PaletteIndicesMustLieInThePalette) {
    struct Case {
        const char* name;
        int bits, entries, width;
        int (*index)(int, int);
        bool decodes;
    } cases[] = {
        {"1-bit, both entries", 1, 2, 13, [](int x, int y) { return (x + y) & 1; }, true},
        {"1-bit, one entry", 1, 1, 13, [](int x, int y) { return x == 12 && y == 3 ? 1 : 0; }, false},
        {"4-bit, 16 entries", 4, 16, 7, [](int x, int y) { return (x * 3 + y) & 15; }, true},
        {"4-bit, 5 entries, last index 4", 4, 5, 7, [](int x, int) { return x % 5; }, true},
        {"4-bit, 5 entries, an index 5", 4, 5, 7, [](int x, int y) { return x == 6 && y == 0 ? 5 : 0; }, false},
        {"8-bit, 256 entries", 8, 256, 5, [](int x, int y) { return 51 * x + y; }, true},
        {"8-bit, 3 entries, an index 3", 8, 3, 5, [](int x, int y) { return x == 0 && y == 2 ? 3 : 1; }, false},
        // A width of 3 leaves one padding byte a row; it is never looked up.
        {"8-bit, padding past the palette", 8, 2, 3, [](int, int) { return 1; }, true},
    };
    TempDir dir;
    const std::string in = dir.path("in.bmp"), out = dir.path("out.png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = palette_bmp(c.bits, c.entries, c.width, c.index);
        if (std::string(c.name).find("padding") != std::string::npos) {
            for (int y = 0; y < 4; ++y) bytes[54 + 4 * c.entries + 4 * y + 3] = '\xFF';
        }
        vt::write_bytes(in, bytes);
        vt::write_bytes(out, kept);
        const int result = vantri_pixelate(in.c_str(), out.c_str(), 1);
        if (c.decodes) {
            EXPECT_EQ(result, 1) << vt::last_error();
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(vt::last_error(), "pixelate: cannot decode '" + in + "' (bad palette index)");
            EXPECT_EQ(vt::read_bytes(out), kept);
        }
    }
}

// A picture without pixels is refused as such, in every container, before
// anything is said about pixels it does not have: a palette that the header
// leaves empty, or a missing table.
TEST(Reliability, ZeroPixelPicturesAreRefusedForTheirSize) {
    auto png_chunk = [](const char* type, const std::string& body) {
        std::string c;
        for (int i = 3; i >= 0; --i) c += static_cast<char>(body.size() >> (8 * i));
        const std::string typed = type + body;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                static_cast<uInt>(typed.size()));
        c += typed;
        for (int i = 3; i >= 0; --i) c += static_cast<char>(crc >> (8 * i));
        return c;
    };
    const std::string bmp_8x0 = vt::read_bytes(hostile_file("bmp-8x0-1bit-offset-0.bmp"));
    std::string bmp_0x8 = bmp_8x0;
    bmp_0x8[18] = 0;  // width 0
    bmp_0x8[22] = 8;  // height 8
    const std::string png_8x0 =
        std::string("\x89PNG\r\n\x1a\n", 8) +
        png_chunk("IHDR", std::string("\0\0\0\x08\0\0\0\0\x08\x03\0\0\0", 13)) +
        png_chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)) + png_chunk("IEND", "");
    // A baseline grey frame 0 pixels wide, without a quantisation table.
    const std::string jpeg_0x8 = std::string(
        "\xFF\xD8\xFF\xC0\0\x0B\x08\0\x08\0\0\x01\x01\x11\0"
        "\xFF\xDA\0\x08\x01\x01\0\0\x3F\0\0\xFF\xD9",
        29);
    const struct {
        const char* name;
        const std::string& bytes;
        const char* reason;
    } cases[] = {
        {"BMP, 1-bit, 8 x 0, no palette", bmp_8x0, "0-pixel image"},
        {"BMP, 1-bit, 0 x 8, no palette", bmp_0x8, "0-pixel image"},
        {"PNG, palette, 8 x 0, no PLTE", png_8x0, "0-pixel image"},
        // The JPEG decoder refuses the size itself.
        {"JPEG, 0 x 8, no DQT", jpeg_0x8, "0 width"},
    };
    TempDir dir;
    const std::string in = dir.path("in"), out = dir.path("out.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::write_bytes(in, c.bytes);
        EXPECT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 0);
        EXPECT_EQ(vt::last_error(), "pixelate: cannot decode '" + in + "' (" + c.reason + ")");
        EXPECT_FALSE(vt::file_exists(out));
    }
}

// A picture never depends on what the memory it is decoded into held before:
// the hostile files and the photographs decode to the same result (pixels,
// or a refusal) with the library's fresh blocks filled with 0x00 and with
// 0xA5.
TEST(Reliability, DecodedPicturesDoNotDependOnTheHeap) {
    std::vector<std::string> files;
    for (const HostileCase& c : hostile_cases) files.push_back(hostile_file(c.file));
    files.push_back(std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg");
    files.push_back(std::string(VANTRI_TEST_IMAGES) + "/logo_alpha_500x500.png");
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = vt::read_bytes(file);
        ASSERT_FALSE(bytes.empty());
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
        vantri::testing::fill_allocations(0x00);
        unsigned char* zeros = vantri::decode_rgba(data, static_cast<int>(bytes.size()), &w0, &h0);
        vantri::testing::fill_allocations(0xA5);
        unsigned char* dirty = vantri::decode_rgba(data, static_cast<int>(bytes.size()), &w1, &h1);
        vantri::testing::fill_allocations(-1);
        ASSERT_EQ(zeros == nullptr, dirty == nullptr);
        if (zeros) {
            ASSERT_EQ(w0, w1);
            ASSERT_EQ(h0, h1);
            EXPECT_EQ(memcmp(zeros, dirty, static_cast<size_t>(w0) * h0 * 4), 0);
        }
        free(zeros);
        free(dirty);
    }
}

// ---- input and output files -------------------------------------------------

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string coffee() { return std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg"; }

// An input that is not a regular file is refused at once: a FIFO with no
// writer would otherwise hold the call forever.
TEST(Reliability, InputMustBeARegularFile) {
    TempDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& in : {fifo, std::string("/dev/null"), dir.dir()}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(vantri_pixelate(in.c_str(), dir.path("out.png").c_str(), 1), 0);
        EXPECT_EQ(vt::last_error(), "pixelate: cannot read input file '" + in + "'");
    }
}

// A device or a FIFO as output is written in place; a FIFO with no reader
// fails at once, and a full device fails with the write message instead of
// reporting success.
TEST(Reliability, OutputThatIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(vantri_pixelate(coffee().c_str(), "/dev/null", 1), 1) << vt::last_error();
    for (const std::string& out : {std::string("/dev/full"), fifo, dir.dir()}) {
        SCOPED_TRACE(out);
        EXPECT_EQ(vantri_pixelate(coffee().c_str(), out.c_str(), 1), 0);
        EXPECT_EQ(vt::last_error(), "pixelate: cannot write output file '" + out + "'");
    }
    // With a reader, a FIFO gets the whole file.
    const std::string copy = dir.path("copy.bmp");
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        const int in = open(fifo.c_str(), O_RDONLY);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buffer[65536];
        ssize_t got;
        while ((got = read(in, buffer, sizeof buffer)) > 0) {
            if (write(out, buffer, static_cast<size_t>(got)) != got) _exit(1);
        }
        _exit(0);
    }
    // The reader may not have opened its end yet.
    int result = 0;
    for (int attempt = 0; attempt < 200 && !result; ++attempt) {
        result = vantri_pixelate(coffee().c_str(), fifo.c_str(), 1);
        if (!result) usleep(10000);
    }
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_EQ(result, 1) << vt::last_error();
    vt::Picture back;
    ASSERT_TRUE(vt::read_picture(copy, &back));
    EXPECT_EQ(back.width, 600);
    EXPECT_EQ(back.height, 400);
}

// A new file gets 0666 less the umask, a replaced one keeps its permission
// bits, whether they are what a new file would get or bits that the umask
// takes away or that 0666 lacks; a symbolic link is kept and the file it
// points to replaced; nothing is left beside the output.
TEST(Reliability, ReplacingAnOutputFile) {
    TempDir dir;
    const mode_t old_mask = umask(027);
    const std::string out = dir.path("new.png");
    EXPECT_EQ(vantri_pixelate(coffee().c_str(), out.c_str(), 1), 1) << vt::last_error();
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    const std::string existing = dir.path("existing.png");
    const struct {
        const char* name;
        mode_t mode;
    } replaced[] = {
        {"what a new file gets", 0640},
        {"a bit the umask takes away", 0604},
        {"fewer bits", 0600},
        {"execute bits", 0750},
        {"read-only", 0444},
        {"no bits at all", 0},
    };
    for (const auto& r : replaced) {
        SCOPED_TRACE(r.name);
        vt::write_bytes(existing, kept);
        ASSERT_EQ(chmod(existing.c_str(), r.mode), 0);
        EXPECT_EQ(vantri_pixelate(coffee().c_str(), existing.c_str(), 1), 1) << vt::last_error();
        ASSERT_EQ(stat(existing.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, r.mode);
        // Readable and writable again for the comparison and the next case,
        // also to a test that does not run as root.
        ASSERT_EQ(chmod(existing.c_str(), 0600), 0);
        EXPECT_TRUE(vt::read_bytes(existing) == vt::read_bytes(out));
    }
    umask(old_mask);

    ASSERT_EQ(mkdir(dir.path("real").c_str(), 0700), 0);
    const std::string target = dir.path("real/target.png");
    vt::write_bytes(target, kept);
    const std::string link = dir.path("link.png");
    ASSERT_EQ(symlink("real/target.png", link.c_str()), 0);
    EXPECT_EQ(vantri_pixelate(coffee().c_str(), link.c_str(), 1), 1) << vt::last_error();
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(vt::read_bytes(target), vt::read_bytes(out));
    // A dangling link creates the file it names.
    const std::string dangling = dir.path("dangling.png");
    ASSERT_EQ(symlink("real/created.png", dangling.c_str()), 0);
    EXPECT_EQ(vantri_pixelate(coffee().c_str(), dangling.c_str(), 1), 1) << vt::last_error();
    EXPECT_EQ(vt::read_bytes(dir.path("real/created.png")), vt::read_bytes(out));

    EXPECT_EQ(entries_of(dir.dir()),
              (std::vector<std::string>{"dangling.png", "existing.png", "link.png", "new.png",
                                        "real"}));
    EXPECT_EQ(entries_of(dir.path("real")), (std::vector<std::string>{"created.png", "target.png"}));
}

// A file system that fills up while the output is written: the call fails
// with the write message, an input given as the output too survives whole,
// and no temporary file is left. So too for a thumbnail, whose few bytes are
// gathered and written only as the call completes, once no room is left at
// all. Needs the right to mount a tmpfs.
TEST(Reliability, FullFileSystemLeavesTheInputWhole) {
    TempDir dir;
    const std::string mountpoint = dir.path("small");
    ASSERT_EQ(mkdir(mountpoint.c_str(), 0700), 0);
    if (mount("tmpfs", mountpoint.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string photo = mountpoint + "/photo.jpg", thumbnail = mountpoint + "/thumbnail.jpg";
    const std::string original = vt::read_bytes(coffee());
    vt::write_bytes(photo, original);
    vt::write_jpg(thumbnail, vt::random_picture(16, 16, 7));
    const std::string small = vt::read_bytes(thumbnail);
    // Leave 16 KiB: less than any encoding of the 600 x 400 photograph.
    struct statvfs fs;
    ASSERT_EQ(statvfs(mountpoint.c_str(), &fs), 0);
    const size_t room = static_cast<size_t>(fs.f_bavail) * fs.f_bsize;
    ASSERT_GT(room, size_t{16384});
    vt::write_bytes(mountpoint + "/filler", std::string(room - 16384, 'x'));

    // Every output of `in` fails for want of room, leaving `in` whole and
    // nothing in the file system but `entries`.
    const auto refused = [&](const std::string& in, const std::string& bytes,
                             const std::string& base, const std::vector<std::string>& entries) {
        for (const std::string& out : {in, base + ".bmp", base + ".png"}) {
            SCOPED_TRACE(out);
            EXPECT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 0);
            EXPECT_EQ(vt::last_error(), "pixelate: cannot write output file '" + out + "'");
            EXPECT_TRUE(vt::read_bytes(in) == bytes);
            EXPECT_EQ(entries_of(mountpoint), entries);
        }
    };
    refused(photo, original, mountpoint + "/photo", {"filler", "photo.jpg", "thumbnail.jpg"});
    ASSERT_EQ(statvfs(mountpoint.c_str(), &fs), 0);
    vt::write_bytes(mountpoint + "/filler2", std::string(static_cast<size_t>(fs.f_bavail) * fs.f_bsize, 'x'));
    refused(thumbnail, small, mountpoint + "/thumbnail",
            {"filler", "filler2", "photo.jpg", "thumbnail.jpg"});
    umount(mountpoint.c_str());
}

// Whether `child` has a file of the directory `dir` open: the output it is
// writing, with a name or not yet.
bool writes_into(pid_t child, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) return false;
    const std::string prefix = dir + "/";
    bool found = false;
    while (const dirent* e = readdir(d)) {
        char link[PATH_MAX];
        const ssize_t got = readlink((fds + "/" + e->d_name).c_str(), link, sizeof link);
        if (got > 0 &&
            std::string(link, static_cast<size_t>(got)).compare(0, prefix.size(), prefix) == 0)
            found = true;
    }
    closedir(d);
    return found;
}

// Whether the file `path` holds exactly `bytes`, compared piece by piece as
// it is read: the photograph's BMP is 48 MB, read again after every kill.
bool holds(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> piece(size_t{1} << 20);
    size_t at = 0;
    bool same = true;
    ssize_t got;
    while (same && (got = read(fd, piece.data(), piece.size())) > 0) {
        same = at + static_cast<size_t>(got) <= bytes.size() &&
               memcmp(piece.data(), bytes.data() + at, static_cast<size_t>(got)) == 0;
        at += static_cast<size_t>(got);
    }
    close(fd);
    return same && at == bytes.size();
}

double seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9;
}

// Forks a child that writes `out` from `in` over and over; returns once the
// child has its output open (or after 20 s, when something is wrong).
pid_t start_writing(const std::string& in, const std::string& out, const std::string& dir) {
    const pid_t child = fork();
    if (child == 0) {
        for (;;) vantri_pixelate(in.c_str(), out.c_str(), 1);
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (child > 0 && !writes_into(child, dir) && seconds_since(start) < 20) usleep(50);
    return child;
}

// A call killed at any moment of its write leaves the old file or the
// complete new one, and, where the file system has unnamed files, no stray
// temporary file either: the new file has a name only for the instant
// between its link and its rename. The 48 MB BMP of the photograph takes a
// few tens of milliseconds to write, so the kills are timed from the moment
// the child opens its output, spread over how long one write takes, and a
// little past it to reach the rename.
TEST(Reliability, KilledCallLeavesTheOldFileOrTheNewOne) {
    TempDir dir;
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(dir.dir().c_str(), real));
    const std::string where = real;  // as /proc shows the child's files
    const std::string in = std::string(VANTRI_TEST_IMAGES) + "/sunset_4272x2848_q90.jpg";
    const std::string out = dir.path("out.bmp");
    ASSERT_EQ(vantri_pixelate(in.c_str(), out.c_str(), 1), 1) << vt::last_error();
    const std::string complete = vt::read_bytes(out);
    ASSERT_EQ(complete.size(), 54 + 68 + size_t{4272} * 2848 * 4);
    vt::write_bytes(out, kept);

    // How long one write has the output open.
    const pid_t probe = start_writing(in, out, where);
    ASSERT_GT(probe, 0);
    timespec opened;
    clock_gettime(CLOCK_MONOTONIC, &opened);
    while (writes_into(probe, where)) usleep(50);
    const double span = seconds_since(opened);
    kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
    vt::write_bytes(out, kept);

    const int kills = 40;
    int while_open = 0;
    for (int k = 0; k < kills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        const pid_t child = start_writing(in, out, where);
        ASSERT_GT(child, 0);
        usleep(static_cast<useconds_t>(span * 1.25e6 * k / kills));
        while_open += writes_into(child, where);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        struct stat info;
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        EXPECT_TRUE(holds(out, kept) || holds(out, complete)) << info.st_size << " bytes";
    }
    // Most kills must have struck a write for the count below to mean much.
    EXPECT_GE(while_open, kills / 4) << "the output was open at " << while_open << " of " << kills
                                     << " kills; one write takes " << span * 1e3 << " ms";

    const int unnamed = open(dir.dir().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool countable = unnamed >= 0 && access("/proc/self/fd", F_OK) == 0;
    if (unnamed >= 0) close(unnamed);
    std::vector<std::string> strays = entries_of(dir.dir());
    strays.erase(std::remove(strays.begin(), strays.end(), "out.bmp"), strays.end());
    if (!countable) {
        GTEST_SKIP() << "strays not counted: " << dir.dir()
                     << " has no unnamed files (O_TMPFILE) or /proc is not mounted, so a killed "
                        "write leaves its named temporary file; "
                     << strays.size() << " left after " << kills << " kills";
    }
    EXPECT_LE(strays.size(), 1u) << strays.size() << " stray files after " << kills << " kills, "
                                 << while_open << " of them during a write";
}

// /dev/stdout and /proc/self/fd/N are links the kernel follows to whatever
// the descriptor is; for a pipe their text ("pipe:[N]") names no file. The
// output goes into the pipe, byte for byte what a file of the same format
// gets, however many links lead there; and where standard output is a
// regular file, that file is replaced.
TEST(Reliability, OutputThroughStandardOutput) {
    TempDir dir;
    const std::string file = dir.path("file.jpg");
    ASSERT_EQ(vantri_pixelate(coffee().c_str(), file.c_str(), 1), 1) << vt::last_error();
    const std::string expected = vt::read_bytes(file);
    const std::string link = dir.path("link");
    ASSERT_EQ(symlink("/dev/stdout", link.c_str()), 0);

    // Runs the call with `path` as output in a child whose standard output
    // is `fd`; the child exits with 0 if the call succeeded.
    const auto call_with_stdout = [](const std::string& path, int fd, int other_end) {
        const pid_t child = fork();
        if (child == 0) {
            if (other_end >= 0) close(other_end);
            if (dup2(fd, 1) != 1) _exit(3);
            close(fd);
            const int result = vantri_pixelate(coffee().c_str(), path.c_str(), 1);
            if (!result) fprintf(stderr, "%s\n", vantri_last_error());
            _exit(result ? 0 : 1);
        }
        return child;
    };
    for (const std::string& out :
         {std::string("/dev/stdout"), std::string("/proc/self/fd/1"), link}) {
        SCOPED_TRACE(out);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const pid_t child = call_with_stdout(out, ends[1], ends[0]);
        ASSERT_GT(child, 0);
        close(ends[1]);
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        close(ends[0]);
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
    }

    const std::string redirected = dir.path("redirected.jpg");
    vt::write_bytes(redirected, kept);
    const int fd = open(redirected.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const pid_t child = call_with_stdout("/dev/stdout", fd, -1);
    ASSERT_GT(child, 0);
    close(fd);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(vt::read_bytes(redirected) == expected);
    EXPECT_EQ(entries_of(dir.dir()),
              (std::vector<std::string>{"file.jpg", "link", "redirected.jpg"}));
}

// Makes the calls `number` of this process fail with `error` when argument
// `argument` has a bit of `bits` set, through a seccomp filter; false if the
// filter cannot be installed.
bool refuse_system_call(int number, int argument, uint32_t bits, int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 3),
        // The low half of the argument: the flags are below bit 32.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * argument)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                            program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Where the kernel or the file system has no unnamed files, or /proc is not
// there to link one through, outputs are written as named temporary files
// and renamed; every rule holds as before: the bytes, the kept and the new
// modes, nothing left beside them. Two calls in each child: the second one
// after the process has met the refusal.
TEST(Reliability, OutputWithoutUnnamedFiles) {
    // O_TMPFILE includes O_DIRECTORY, which plain opens of directories use too.
    const uint32_t tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
    struct Case {
        const char* name;
        int number, argument;
        uint32_t bits;
        int error;
    } cases[] = {
        {"O_TMPFILE not supported by the file system", SYS_openat, 2, tmpfile_bit, EOPNOTSUPP},
        {"O_TMPFILE unknown to the kernel", SYS_openat, 2, tmpfile_bit, EISDIR},
        {"no /proc to link the file through", SYS_linkat, 4, AT_SYMLINK_FOLLOW, ENOENT},
    };
    TempDir dir;
    const std::string reference = dir.path("reference.png");
    ASSERT_EQ(vantri_pixelate(coffee().c_str(), reference.c_str(), 1), 1) << vt::last_error();
    const std::string expected = vt::read_bytes(reference);
    ASSERT_EQ(unlink(reference.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string existing = dir.path("existing.png"), created = dir.path("created.png");
        vt::write_bytes(existing, kept);
        ASSERT_EQ(chmod(existing.c_str(), 0604), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            umask(027);
            if (!refuse_system_call(c.number, c.argument, c.bits, c.error)) _exit(3);
            // The refusal is in place, or the calls below prove nothing.
            const int refused = c.number == SYS_openat
                                    ? open(dir.dir().c_str(), O_TMPFILE | O_WRONLY, 0600)
                                    : linkat(AT_FDCWD, existing.c_str(), AT_FDCWD,
                                             dir.path("probe").c_str(), AT_SYMLINK_FOLLOW);
            if (refused != -1 || errno != c.error) _exit(4);
            const bool written = vantri_pixelate(coffee().c_str(), existing.c_str(), 1) == 1 &&
                                 vantri_pixelate(coffee().c_str(), created.c_str(), 1) == 1;
            _exit(written ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0)
            << "3: no seccomp filter, 4: not refused, 1: a call failed";
        EXPECT_TRUE(vt::read_bytes(existing) == expected);
        EXPECT_TRUE(vt::read_bytes(created) == expected);
        struct stat info;
        ASSERT_EQ(stat(existing.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604u);
        ASSERT_EQ(stat(created.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(entries_of(dir.dir()), (std::vector<std::string>{"created.png", "existing.png"}));
        ASSERT_EQ(unlink(created.c_str()), 0);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// The message of a pixelate call on `file` in a child process whose address
// space is limited to `limit` bytes.
std::string message_under_memory_limit(const std::string& file, rlim_t limit) {
    TempDir dir;
    const std::string out = dir.path("out.png"), err = dir.path("message");
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        const rlimit both{limit, limit};
        if (setrlimit(RLIMIT_AS, &both) != 0) _exit(3);
        const int result = vantri_pixelate(file.c_str(), out.c_str(), 1);
        vt::write_bytes(err, vantri_last_error());
        _exit(result == 0 ? 0 : 2);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child did not exit";
    if (WEXITSTATUS(status) != 0) return "child exit status " + std::to_string(WEXITSTATUS(status));
    return vt::read_bytes(err);
}
#endif

// The size a file declares is not bounded by the library; the README tells
// callers to bound it with a memory limit, under which a bomb fails at once
// with the decoder's out-of-memory reason instead of taking gigabytes. What
// the file itself holds is bounded: a PNG of 258 bytes whose IDAT declares
// two gigabytes fails as a truncated file, within a small limit, instead of
// having that much reserved (and zeroed) first.
TEST(Reliability, MemoryLimitStopsADecompressionBomb) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#else
    const std::string bomb = hostile_file("jpeg-bomb-23000x23000.jpg");
    EXPECT_EQ(message_under_memory_limit(bomb, rlim_t{1} << 30),
              "pixelate: cannot decode '" + bomb + "' (outofmem)");
    const std::string idat = hostile_file("png-idat-length-past-end.png");
    EXPECT_EQ(message_under_memory_limit(idat, rlim_t{256} << 20),
              "pixelate: cannot decode '" + idat + "' (outofdata)");
#endif
}

// ---- what a file may cost ---------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__)
// What one decode gives and costs in a fresh child process: "WxH" and a
// digest of the pixels, or the reason; and the process's peak resident
// memory. The child starts as a copy of this process, so both decoders are
// measured from the same base.
struct DecodeCost {
    std::string outcome;
    long peak_kib = 0;
};

template <typename Decode>
DecodeCost cost_in_child(const std::string& bytes, Decode decode) {
    DecodeCost cost;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {"pipe failed", 0};
    const pid_t child = fork();
    if (child < 0) return {"fork failed", 0};
    if (child == 0) {
        close(pipe_ends[0]);
        int width = 0, height = 0;
        const char* reason = nullptr;
        unsigned char* pixels = decode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), &width, &height, &reason);
        const std::string outcome =
            pixels ? std::to_string(width) + "x" + std::to_string(height) + " " +
                         vt::sha256(pixels, static_cast<size_t>(width) * height * 4)
                   : std::string(reason ? reason : "(no reason)");
        if (write(pipe_ends[1], outcome.data(), outcome.size()) != static_cast<ssize_t>(outcome.size()))
            _exit(1);
        _exit(0);
    }
    close(pipe_ends[1]);
    char buffer[256];
    ssize_t got;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) cost.outcome.append(buffer, got);
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"the child failed", 0};
    cost.peak_kib = usage.ru_maxrss;
    return cost;
}

unsigned char* library_decode(const unsigned char* bytes, int length, int* width, int* height,
                              const char** reason) {
    unsigned char* pixels = vantri::decode_rgba(bytes, length, width, height);
    *reason = pixels ? nullptr : vantri::decode_failure_reason();
    return pixels;
}

// Writes tests/generate/resource_files.py's files into `dir`.
bool generate_resource_files(const TempDir& dir) {
    const std::string command = std::string(access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                                " " + VANTRI_TEST_SOURCE_DIR + "/generate/resource_files.py " + dir.dir();
    return std::system(command.c_str()) == 0;
}
#endif

// Small files that declare far more work than they hold: the library may
// spend on them no more than the decoder it guards would (up to twice its
// peak memory, and 16 MiB more for the library's own buffers), and gives the
// same result. Memory a decoder reserves for a declared size must cost
// nothing until data fills it: a 318-byte JPEG declaring 30000 x 30000 is
// refused at its first code, and once took gigabytes of zeroed planes first.
// The time each costs, beside stb's, is in the benchmark
// (bench_hostile.cpp).
TEST(Reliability, NoFileCostsMoreMemoryThanTheDecoderItGuards) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make peak memory meaningless";
#else
    const struct {
        const char* file;
        const char* reason;  // null: the file decodes
    } cases[] = {
        {"jpeg-30000x30000-baseline-bad-first-code.jpg", "bad huffman code"},
        {"jpeg-30000x30000-progressive-bad-first-code.jpg", "can't merge dc and ac"},
        {"jpeg-46000x46000-progressive-outofmem.jpg", "outofmem"},
        {"jpeg-23000x23000-progressive-ac-first-bad-first-code.jpg", "bad huffman code"},
        {"jpeg-23000x23000-progressive-420-ac-first-bad-first-code.jpg", "bad huffman code"},
        {"jpeg-23000x23000-progressive-420-luma-dc-first-bad-first-code.jpg", "can't merge dc and ac"},
        {"jpeg-23000x23000-progressive-scattered-ac-bad-dc-code.jpg", "can't merge dc and ac"},
        {"jpeg-dht-repeated.jpg", nullptr},
        {"jpeg-restart-every-mcu.jpg", nullptr},
        {"jpeg-restart-every-mcu-empty.jpg", nullptr},
        {"jpeg-restart-every-mcu-progressive-40-refinements.jpg", nullptr},
        {"png-full-flush-every-3-bytes.png", nullptr},
    };
    TempDir dir;
    ASSERT_TRUE(generate_resource_files(dir));
    std::vector<std::string> listed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        listed.push_back(c.file);
        const std::string bytes = vt::read_bytes(dir.path(c.file));
        ASSERT_FALSE(bytes.empty());
        const DecodeCost stb = cost_in_child(bytes, ref::stb_decode);
        const DecodeCost library = cost_in_child(bytes, library_decode);
        if (c.reason) {
            EXPECT_EQ(stb.outcome, c.reason);
        } else {
            EXPECT_NE(stb.outcome.find('x'), std::string::npos) << stb.outcome;
        }
        EXPECT_EQ(library.outcome, stb.outcome);
        EXPECT_LE(library.peak_kib, 2 * stb.peak_kib + 16 * 1024)
            << "stb: " << stb.peak_kib << " KiB";
    }
    // Every file the script writes has its row.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(entries_of(dir.dir()), listed);
#endif
}

}  // namespace
