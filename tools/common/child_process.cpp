/*
 * Starts a program with fork and execv after Prepare has opened each of its three standard
 * streams. The parent can then read the child's output line by line or all at once, close its
 * input, wait for it against a steady-clock deadline, or stop it with a signal and then SIGKILL. A
 * Child holds the pid and the parent's ends of any pipes. Wait and Stop forget the pid once the
 * child is reaped. The destructor stops a running child with SIGTERM and five seconds' grace, then
 * closes the descriptors. RunInFork runs a function in a forked copy under the same bounded wait.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child_process {
namespace {

// Sets the descriptor to -1 after closing it, so a second call, or a call on a descriptor never
// opened, does nothing.
void CloseFd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The two ends of one standard stream: `child` is dup'ed onto the stream in
// the child, `parent` is kept by the parent. Every descriptor is
// close-on-exec, so nothing but the three streams reaches the program.
struct Ends {
    int child = -1;
    int parent = -1;
};

// Opens the child's end of one stream and, for a pipe, the parent's end too. `input` picks the
// read side for standard input and the write side for output. Inherit and Output leave both ends
// at -1, so the child keeps the parent's descriptor or, for Output, gets a later dup2 of standard
// output.
bool Prepare(Stream stream, bool input, const std::string &file, Ends &ends, std::string &error) {
    switch (stream) {
    case Stream::Inherit:
    case Stream::Output:
        return true;
    case Stream::Null:
        ends.child = open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
    case Stream::File:
        ends.child = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
    case Stream::Pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error = std::string("cannot create a pipe: ") + std::strerror(errno);
            return false;
        }
        // For standard input the child reads fds[0] and the parent writes fds[1]; for output it is
        // the other way round.
        ends.child = input ? fds[0] : fds[1];
        ends.parent = input ? fds[1] : fds[0];
        return true;
    }
    }
    // Only Null and File reach this point, and their open sets errno when it fails.
    if (ends.child < 0) {
        error = "cannot open " + (stream == Stream::Null ? std::string("/dev/null") : file) + ": " +
                std::strerror(errno);
        return false;
    }
    return true;
}

// Waits for `pid` until the deadline. SIGCHLD is not caught, so the wait is a
// bounded series of non-blocking waitpid calls with short pauses between.
bool WaitPid(pid_t pid, Clock::time_point deadline, int &status) {
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            status = -1;
            return true; // not ours any more (already reaped)
        }
        // The deadline is checked after a waitpid, so even a deadline that has already passed gets
        // one reap attempt.
        if (RemainingMs(deadline) == 0) {
            return false;
        }
        // Pauses 5 ms between attempts, so the deadline is overshot by only a few milliseconds.
        poll(nullptr, 0, 5);
    }
}

} // namespace

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero because poll treats a negative timeout as waiting forever; 0 makes it return
    // at once.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    }
    return "ended";
}

Child::~Child() {
    int status = 0;
    // Stop does nothing when no child is running; the status it fills is thrown away here.
    Stop(SIGTERM, std::chrono::seconds(5), status);
    CloseAll();
}

void Child::CloseAll() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
}

bool Child::Start(const std::vector<std::string> &argv, const Spawn &spawn, std::string &error) {
    if (argv.empty()) {
        error = "no program to run";
        return false;
    }
    // Index 0, 1 and 2 match descriptors 0, 1 and 2, which the child's dup2 loop relies on.
    Ends ends[3];
    bool ok = Prepare(spawn.in, true, "", ends[0], error) &&
              Prepare(spawn.out, false, spawn.outFile, ends[1], error) &&
              Prepare(spawn.err, false, spawn.errFile, ends[2], error);
    // Closes one side of every stream. CloseFd skips the -1 ends, so this also works after Prepare
    // failed partway, with later streams never opened.
    auto closeEnds = [&](bool childSide) {
        for (Ends &end : ends) {
            CloseFd(childSide ? end.child : end.parent);
        }
    };
    if (!ok) {
        closeEnds(true);
        closeEnds(false);
        return false;
    }
    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> words = argv;
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    const char *cwd = spawn.cwd.empty() ? nullptr : spawn.cwd.c_str();

    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        closeEnds(true);
        closeEnds(false);
        return false;
    }
    if (pid == 0) {
        if (spawn.ownProcessGroup) {
            setpgid(0, 0);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            // Fork and exec keep the signal mask and ignored dispositions. Without this, a SIGTERM
            // blocked or ignored in the parent would stay so in the program.
            sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        // dup2 clears close-on-exec on the new descriptor, so only 0, 1 and 2 survive execv. A
        // stream whose end is -1 keeps what the child inherited.
        for (int fd = 0; fd < 3; ++fd) {
            if (ends[fd].child >= 0) {
                dup2(ends[fd].child, fd);
            }
        }
        // Runs after the loop so that standard error follows whatever standard output has just
        // been given, such as a Pipe or File.
        if (spawn.err == Stream::Output) {
            dup2(STDOUT_FILENO, STDERR_FILENO);
        }
        if (cwd != nullptr && chdir(cwd) != 0) {
            // _exit rather than exit, so the parent's atexit handlers and stdio buffers copied by
            // fork do not run in the child.
            _exit(126);
        }
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // The parent drops its copies of the child's ends. Otherwise a pipe would never report end of
    // file while the parent still held its write end.
    closeEnds(true);
    pid_ = pid;
    in_ = ends[0].parent;
    out_ = ends[1].parent;
    err_ = ends[2].parent;
    return true;
}

// The poll timeout is recomputed each round, so the deadline bounds the whole line, not each byte.
// On TooLong, `line` holds the first maxLength+1 bytes.
Child::LineResult Child::ReadLine(Clock::time_point deadline, std::string &line, size_t maxLength) {
    line.clear();
    for (;;) {
        pollfd readable{out_, POLLIN, 0};
        int ready = poll(&readable, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the deadline passed; any other poll failure is reported as a timeout as well.
        if (ready <= 0) {
            return LineResult::TimedOut;
        }
        char c = 0;
        ssize_t got = read(out_, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file, and a read error other than EINTR is treated the same way.
        if (got <= 0) {
            return LineResult::Ended;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return LineResult::Line;
        }
        line.push_back(c);
        if (line.size() > maxLength) {
            return LineResult::TooLong;
        }
    }
}

bool Child::Collect(Clock::time_point deadline, std::string &out, std::string &err,
                    const std::function<void(const std::string &)> &onOutput) {
    // poll ignores a descriptor of -1, so a stream that is not piped takes no part. Setting fd to
    // -1 later removes a stream that has ended.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    // With neither stream piped the loop never runs, and Collect returns true with nothing read.
    int open = (out_ >= 0 ? 1 : 0) + (err_ >= 0 ? 1 : 0);
    while (open > 0) {
        int ready = poll(fds, 2, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
                if (i == 0 && onOutput) {
                    // The callback is given all standard output so far, not only the new piece.
                    onOutput(out);
                }
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Reached only when both streams have ended. After a timeout, out_ and err_ stay open and the
    // text read so far stays in the strings.
    CloseFd(out_);
    CloseFd(err_);
    return true;
}

void Child::CloseInput() {
    CloseFd(in_);
}

bool Child::Wait(Clock::time_point deadline, int &status) {
    if (pid_ <= 0) {
        return false;
    }
    if (!WaitPid(pid_, deadline, status)) {
        return false;
    }
    pid_ = -1;
    return true;
}

bool Child::Stop(int signal, std::chrono::milliseconds grace, int &status) {
    if (pid_ <= 0) {
        return false;
    }
    kill(pid_, signal);
    if (Wait(Clock::now() + grace, status)) {
        return true;
    }
    // The child has not been reaped yet, so its pid cannot have been reused by another process.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0); // a SIGKILLed child always ends
    pid_ = -1;
    return false;
}

void Child::Signal(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

// The child leaves through _exit with body's result, which the wait status cuts to 0..255: a body
// returning 256 reads as 0 here. A failed fork also gives -1.
int RunInFork(const std::function<int()> &body, std::chrono::milliseconds deadline) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    if (!WaitPid(pid, Clock::now() + deadline, status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace child_process
