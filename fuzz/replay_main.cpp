// The stand-in for libFuzzer's driver in ordinary builds: runs the target
// once on every file named, and on every file in every directory named
// (names starting with '.' and README files are skipped), so that the inputs
// kept in fuzz/regressions/ are replayed by the test suite.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
bool replay(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string bytes;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    fclose(file);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    for (int a = 1; a < argc; ++a) {
        struct stat info;
        if (stat(argv[a], &info) != 0) {
            fprintf(stderr, "%s: cannot open '%s'\n", argv[0], argv[a]);
            return 1;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (!replay(argv[a])) return 1;
            ++count;
            continue;
        }
        DIR* dir = opendir(argv[a]);
        if (!dir) return 1;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || strncmp(entry->d_name, "README", 6) == 0) continue;
            if (!replay(std::string(argv[a]) + "/" + entry->d_name)) return 1;
            ++count;
        }
        closedir(dir);
    }
    printf("%s: replayed %d inputs\n", argv[0], count);
    return 0;
}
