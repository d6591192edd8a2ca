/*
 * Helpers for the tool tests. RunProcess starts a command with piped output and collects stdout
 * and stderr until a deadline. It can signal the child once a text shows up in its output, and it
 * reports an exit code or a timeout. BackgroundProcess keeps a child running with its standard
 * input open, hands back its first output line from Start, and ends it in Stop, which its
 * destructor also calls. TempDir makes a unique directory that its destructor deletes with its
 * contents.
 */
#include "process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/wait.h>

namespace tool_tests {
namespace {

using child_process::Clock;

// Gives the code of a normal exit, so exit(3) gives 3, and gives -1 when the child ended any other
// way, such as by a signal.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string> &command, const std::string &cwd,
                         int deadlineMs, const std::string &signalWhen, int signalNumber) {
    ProcessResult result;
    child_process::Child child;
    child_process::Spawn spawn;
    spawn.in = child_process::Stream::Null;
    spawn.out = child_process::Stream::Pipe;
    spawn.err = child_process::Stream::Pipe;
    spawn.cwd = cwd;
    std::string error;
    // On a failed start the error text goes to err, while exitCode keeps its default -1 and
    // timedOut stays false.
    if (!child.Start(command, spawn, error)) {
        result.err = error;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    bool signalled = false;
    // Sends the signal at most once: the first time the text that Collect hands over contains
    // signalWhen. An empty signalWhen turns this off.
    auto onOutput = [&](const std::string &out) {
        if (!signalWhen.empty() && !signalled && out.find(signalWhen) != std::string::npos) {
            child.Signal(signalNumber);
            signalled = true;
        }
    };
    int status = 0;
    // Collect is bounded by the deadline, and Wait gets one more second for the exit. If either
    // fails it counts as a timeout, and the child is then stopped with SIGKILL and no grace time.
    if (!child.Collect(deadline, result.out, result.err, onOutput) ||
        !child.Wait(deadline + std::chrono::seconds(1), status)) {
        result.timedOut = true;
        child.Stop(SIGKILL, std::chrono::milliseconds(0), status);
        result.exitCode = -1;
    } else {
        result.exitCode = ExitCode(status);
    }
    return result;
}

std::string ReadFileText(const std::string &path) {
    std::string text;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    // An unreadable file gives the same empty result as an empty one.
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits at LF only and keeps any CR. "a\n\nb" gives a, "" and b, "a\n" gives only a, and
    // empty text gives no lines.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/htpoll-test.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable copy that ends in NUL. On
    // failure path_ stays empty and the destructor removes nothing.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
        path_ = name.data();
    }
}

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    // FTW_DEPTH visits entries before their directory, so each directory is already empty when it
    // is removed. FTW_PHYS removes symbolic links without following them, and a failing remove
    // stops the walk.
    nftw(
        path_.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Write(const std::string &name, const std::string &content) const {
    std::string path = path_ + "/" + name;
    // Truncates any existing file. The path is returned even when the file could not be opened.
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    return path;
}

bool BackgroundProcess::Start(const std::vector<std::string> &command, int deadlineMs,
                              std::string &firstLine) {
    child_process::Spawn spawn;
    spawn.in = child_process::Stream::Pipe;
    spawn.out = child_process::Stream::Pipe;
    std::string error;
    if (!child_.Start(command, spawn, error)) {
        return false;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    // Any result other than a whole line within the deadline ends the child through Stop before
    // returning false.
    if (child_.ReadLine(deadline, firstLine, std::string::npos) !=
        child_process::Child::LineResult::Line) {
        Stop();
        return false;
    }
    return true;
}

int BackgroundProcess::Stop() {
    // Standard input is closed before SIGTERM is sent. A code comes back only when Stop reports
    // that the child ended within 5 s.
    child_.CloseInput();
    int status = 0;
    int code = -1;
    if (child_.Stop(SIGTERM, std::chrono::seconds(5), status)) {
        code = ExitCode(status);
    }
    return code;
}

} // namespace tool_tests
