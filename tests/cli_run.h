// Runs the built command-line tool through the shell, as a user would, and
// collects its exit status and what it printed.
#ifndef VANTRI_TEST_CLI_RUN_H
#define VANTRI_TEST_CLI_RUN_H

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace vt {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// `text` as one shell word, whatever its bytes: a newline, an escape or a
// byte that is not UTF-8 reaches the tool as it is.
inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// `args` is shell text after the tool's name; stdout and stderr go to files
// in `dir` (never a terminal, so the batch mode draws no progress line).
inline CliRun run_cli(const TempDir& dir, const std::string& args) {
    const std::string out = dir.path("stdout.txt"), err = dir.path("stderr.txt");
    const std::string command =
        std::string(VANTRI_CLI_PATH) + " " + args + " >" + out + " 2>" + err + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_bytes(out), read_bytes(err)};
}

}  // namespace vt

#endif
