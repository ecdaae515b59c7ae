// Runs the built command-line tool through the shell, as a user would, and
// collects its exit status and what it printed.
#ifndef VANTRI_TEST_CLI_RUN_H
#define VANTRI_TEST_CLI_RUN_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace vt {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// File names the tool must show escaped, each as it is and as the tool
// prints it: one failure is one line, and no byte reaches the terminal raw.
struct EscapedName {
    std::string raw, shown;
};
const EscapedName escaped_names[] = {
    {"bro\nken", "bro\\nken"},
    {"red\x1b[31m", "red\\x1b[31m"},
    {"back\\slash", "back\\\\slash"},
    {"bad\xff", "bad\\xff"},  // not UTF-8
    {"tab\tcr\r\x7f" "\xc3\xa9", "tab\\tcr\\r\\x7f\\xc3\\xa9"},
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
// Standard input is the file `input` through a pipe, as in `cat IN | vantri
// ...`, or /dev/null. The tool's temporary folders go into `dir`'s "tmp"
// (TMPDIR), where temporary_files() finds what it leaves behind.
inline CliRun run_cli(const TempDir& dir, const std::string& args, const std::string& input = "") {
    const std::string out = dir.path("stdout.txt"), err = dir.path("stderr.txt");
    mkdir(dir.path("tmp").c_str(), 0700);
    const std::string command =
        (input.empty() ? "" : "cat " + shell_quote(input) + " | ") + "TMPDIR=" +
        shell_quote(dir.path("tmp")) + " " + VANTRI_CLI_PATH + " " + args + " >" + out + " 2>" +
        err + (input.empty() ? " </dev/null" : "");
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_bytes(out), read_bytes(err)};
}

// ---- The tool in the background, for tests that act on it while it runs ----

// Starts the tool as run_cli runs it (standard input /dev/null), in a
// process group of its own (as a shell starts a job, so that a signal to the
// group reaches the tool and its workers as Ctrl-C does). The shell execs the
// tool: the pid is the tool's.
inline pid_t start_cli(const TempDir& dir, const std::string& args) {
    mkdir(dir.path("tmp").c_str(), 0700);
    const std::string command = "TMPDIR=" + shell_quote(dir.path("tmp")) + "; export TMPDIR; exec " +
                                std::string(VANTRI_CLI_PATH) + " " + args + " >" +
                                dir.path("stdout.txt") + " 2>" + dir.path("stderr.txt") +
                                " </dev/null";
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for the tool start_cli started. The status is its exit status, or
// 128 + the signal that ended it, as a shell reports it.
inline CliRun finish_cli(const TempDir& dir, pid_t pid) {
    int raw = 0;
    if (pid <= 0 || waitpid(pid, &raw, 0) != pid) return {-1, "", ""};
    const int status = WIFEXITED(raw)     ? WEXITSTATUS(raw)
                       : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                          : -1;
    return {status, read_bytes(dir.path("stdout.txt")), read_bytes(dir.path("stderr.txt"))};
}

inline bool still_running(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// A process's state letter from /proc (R, S, D, T, Z...), or 0 once it is gone.
inline char process_state(pid_t pid) {
    const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// A process's resident memory in kB, from /proc (0 once it is gone).
inline long resident_kb(pid_t pid) {
    const std::string status = read_bytes("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// The processes whose parent is `parent` (the tool's workers): from the
// kernel's list where it keeps one (the tool has one thread), otherwise from
// every process's parent in /proc.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    const std::string id = std::to_string(parent);
    const std::string listed = read_bytes("/proc/" + id + "/task/" + id + "/children");
    if (!listed.empty() || file_exists("/proc/" + id + "/task/" + id + "/children")) {
        for (const char* s = listed.c_str(); *s;) {
            char* end;
            const long pid = strtol(s, &end, 10);
            if (end == s) break;
            children.push_back(static_cast<pid_t>(pid));
            s = end;
        }
        return children;
    }
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        const std::string stat = pid > 0 ? read_bytes("/proc/" + std::to_string(pid) + "/stat")
                                         : "";
        const size_t end = stat.rfind(')');  // "pid (name) S PPID ..."
        if (end != std::string::npos && end + 4 < stat.size() &&
            atoi(stat.c_str() + end + 4) == parent)
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// The names in `folder`, sorted, hidden ones included.
inline std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the tool left in the temporary folder run_cli gives it.
inline std::vector<std::string> temporary_files(const TempDir& dir) {
    return files_in(dir.path("tmp"));
}

inline void pause_briefly() {
    const timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
}

// Waits until a child of `tool` holds open the library's new output file in
// `folder` (an unnamed O_TMPFILE file, which /proc shows as
// "FOLDER/#INODE (deleted)", or a hidden ".tmp" one where the file system has
// no unnamed files), stops that child with SIGSTOP, and returns what /proc
// showed: the child is then frozen in the middle of writing its output. ""
// if the tool ended first, or the file was put in place before the child
// stopped.
inline std::string stop_the_writer(pid_t tool, const std::string& folder) {
    char* real = realpath(folder.c_str(), nullptr);
    if (!real) return "";
    const std::string prefix = std::string(real) + "/";
    free(real);
    auto is_new_output = [&](const std::string& path) {
        if (path.rfind(prefix, 0) != 0) return false;
        const std::string name = path.substr(prefix.size());
        const std::string deleted = " (deleted)";
        const bool unnamed = name[0] == '#' && name.size() > deleted.size() &&
                             name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0;
        const bool hidden = name[0] == '.' && name.size() > 4 &&
                            name.compare(name.size() - 4, 4, ".tmp") == 0;
        return unnamed || hidden;
    };
    for (int tries = 0; tries < 60000 && still_running(tool); ++tries, pause_briefly()) {
        for (const pid_t child : children_of(tool)) {
            const std::string fds = "/proc/" + std::to_string(child) + "/fd";
            DIR* d = opendir(fds.c_str());
            if (!d) continue;
            std::string temporary;
            while (dirent* e = readdir(d)) {
                char target[PATH_MAX];
                const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target,
                                           sizeof target - 1);
                if (n <= 0) continue;
                const std::string path(target, static_cast<size_t>(n));
                if (is_new_output(path)) temporary = path;
            }
            closedir(d);
            if (temporary.empty()) continue;
            kill(child, SIGSTOP);
            for (int wait = 0; wait < 1000 && !strchr("TtZ", process_state(child)); ++wait)
                pause_briefly();
            // Still writing: an unnamed file is still open, a named one still
            // there.
            const bool unnamed = temporary[prefix.size()] == '#';
            if (process_state(child) == 'T' && (unnamed || file_exists(temporary))) return temporary;
            kill(child, SIGCONT);
            return "";
        }
    }
    return "";
}

}  // namespace vt

#endif
