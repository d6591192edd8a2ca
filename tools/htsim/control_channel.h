// The control channel's transport: a Unix stream socket on which each line
// a client sends is one command and gets one line back, and `htsim ctl`,
// the client that sends one command and prints the answer. The server runs
// on a thread of its own, so that no client, however busy or slow, holds up
// the serial line; the commands it executes take the simulation's lock,
// which the line's thread is given first.
#pragma once

#include "sim_time.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace htsim {

// Splits a byte stream into lines (LF, an optional CR before it dropped).
class LineSplitter {
public:
    static constexpr size_t kMaxLine = 64 * 1024;
    void Add(const char *bytes, size_t count) { pending_.append(bytes, count); }
    // The next complete line, if there is one.
    bool Next(std::string &line);
    // More than kMaxLine without a line end.
    bool Overflowed() const { return pending_.size() > kMaxLine; }
    // What is left without a line end.
    std::string Rest();

private:
    std::string pending_;
};

// The lock over the simulation's state (memories, faults, movers,
// counters) between the line's thread and the control thread. The line is
// served first: while its thread waits for the lock, the control thread
// does not take it again.
class SimulationLock {
public:
    void LockForLine();
    void LockForControl();
    void Unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::atomic<int> lineWaiting_{0};
};

class ControlServer {
public:
    using Execute = std::function<std::string(std::string_view)>;

    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens on `path`, a socket of mode 0600 whatever the umask. A socket
    // file left behind by a simulator that is gone is replaced; one that
    // still answers, or a file of another kind, is not touched.
    bool Listen(const std::string &path, std::string &error);
    bool listening() const { return listenFd_ >= 0; }
    // Serves the clients on a thread of its own until Stop; `execute` is
    // called there, one command line at a time. A client that sends nothing
    // for `idle` is closed.
    bool Start(Execute execute, Micros idle, std::string &error);
    void Stop();

    // Clients served at once; when all places are taken, the one idle
    // longest is closed to make room for a new one.
    static constexpr size_t kMaxClients = 16;
    // A client that does not read its answers is not read either once this
    // much waits for it, and is closed at four times as much.
    static constexpr size_t kMaxPendingAnswers = 256 * 1024;

private:
    struct Client {
        int fd = -1;
        LineSplitter in;
        std::string out;
        Micros lastActive = 0;
        bool ending = false; // the client is done sending, or misbehaved
    };
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::string path_;
    std::vector<Client> clients_;
    Execute execute_;
    Micros idle_ = 0;
    std::thread thread_;

    void Run();
    void Serve(const std::vector<pollfd> &fds, Micros now);
    void DropIdle(Micros now);
    void Accept(Micros now);
    // Sends what the socket takes; false when the client is gone.
    bool Flush(Client &client, Micros now);
};

// `htsim ctl PATH COMMAND...`: exit status 0 for an "ok" answer (its text
// after "ok" printed on standard output), 1 for an error answer, a socket
// that does not answer, or no answer within the deadline (the reason on
// standard error), 2 for bad usage.
int RunControlClient(const std::vector<std::string> &arguments, int deadlineMs = 5000);

} // namespace htsim
