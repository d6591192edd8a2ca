// Child processes for the tools, the tests and the benchmarks: started with
// fork and exec, their standard streams wired as asked, and waited for with a
// deadline. Only the pid a child was forked as is ever signalled.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace child_process {

using Clock = std::chrono::steady_clock;

// What one of the child's standard streams is connected to.
enum class Stream {
    Inherit, // the parent's own
    Null,    // /dev/null
    Pipe,    // a pipe whose other end the parent keeps
    File,    // a file, created or truncated (standard output and error only)
    Output,  // standard error only: wherever standard output goes
};

struct Spawn {
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    std::string outFile; // with Stream::File
    std::string errFile; // with Stream::File
    std::string cwd;     // the child changes into it first (exit 126 when it cannot)
    // A process group of its own, default dispositions for SIGINT and SIGTERM
    // and no blocked signals: a Ctrl-C at the terminal then reaches only the
    // parent, which ends the child in its own order.
    bool ownProcessGroup = false;
};

// Milliseconds until `deadline`, never negative.
int RemainingMs(Clock::time_point deadline);

// The wait status in words: "exited with status 3", "was killed by signal ...".
std::string DescribeStatus(int status);

class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Runs argv[0] (a path) with argv. False with `error` set when the pipes
    // or the fork failed; an exec failure shows as exit status 127.
    bool Start(const std::vector<std::string> &argv, const Spawn &spawn, std::string &error);

    // Reads one line from the child's standard output, byte by byte so that
    // nothing after it is consumed, without its LF (and CR). Gives up at the
    // deadline, at end of file or after `maxLength` bytes without an LF.
    enum class LineResult { Line, TimedOut, Ended, TooLong };
    LineResult ReadLine(Clock::time_point deadline, std::string &line, size_t maxLength = 4096);

    // Collects standard output and error into the strings until both reach
    // end of file or the deadline passes (false then). `onOutput` is called
    // after each piece of standard output has been appended.
    bool Collect(Clock::time_point deadline, std::string &out, std::string &err,
                 const std::function<void(const std::string &)> &onOutput = nullptr);

    // Closes the parent's end of the child's standard input (end of file).
    void CloseInput();

    // Waits for the end until the deadline; true with the wait status set when
    // it ended (-1 when it had already been reaped). The pid is forgotten then.
    bool Wait(Clock::time_point deadline, int &status);

    // Sends `signal`, waits up to `grace`; SIGKILL and an unbounded reap of
    // the killed child otherwise. True with `status` when it ended by itself
    // within the grace time. Safe to call when nothing runs.
    bool Stop(int signal, std::chrono::milliseconds grace, int &status);

    // Signals the child, if it runs.
    void Signal(int signal);

    pid_t Pid() const { return pid_; }
    int InputFd() const { return in_; }
    int OutputFd() const { return out_; }
    int ErrorFd() const { return err_; }

private:
    void CloseAll();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Runs `body` in a forked copy of this process and returns its exit status,
// or -1 when it did not exit normally within `deadline` (it is killed then).
int RunInFork(const std::function<int()> &body,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

} // namespace child_process
