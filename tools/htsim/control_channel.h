// The control channel's transport: a Unix stream socket on which each line
// a client sends is one command and gets one line back, and `htsim ctl`,
// the client that sends one command and prints the answer. The sockets are
// served on a thread of their own; the commands themselves are handed to
// the line's thread, which executes them between its own work, a bounded
// number at a time, so that no client holds up the serial line and the
// line's thread never waits for another.
#pragma once

#include "sim_time.h"

#include <atomic>
#include <cstdint>
#include <deque>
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
    bool HasLine() const { return pending_.find('\n') != std::string::npos; }

private:
    std::string pending_;
};

// A command line from a client, for the line's thread to execute.
struct ControlRequest {
    uint64_t client = 0;
    std::string line;
};

// What comes back for a request: the answer, or work to be done on the
// control thread that gives the answer (a save writing its copy of the
// memories there).
struct ControlReply {
    uint64_t client = 0;
    std::string answer;
    std::function<std::string()> deferred;
};

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens on `path`, a socket of mode 0600 whatever the umask. A socket
    // file left behind by a simulator that is gone is replaced; one that
    // still answers, or a file of another kind, is not touched.
    bool Listen(const std::string &path, std::string &error);
    bool listening() const { return listenFd_ >= 0; }
    // Serves the clients on a thread of its own until Stop. A client that
    // sends nothing for `idle` is closed. Each request is announced by a byte
    // written to `notifyFd`, which the line's thread waits on.
    bool Start(Micros idle, int notifyFd, std::string &error);
    void Stop();

    // For the line's thread: the oldest request not taken yet, and the
    // answer to it. One request per client is outstanding at a time, so a
    // client's answers come in the order of its commands.
    bool PeekRequest(ControlRequest &request);
    void PopRequest();
    void Reply(ControlReply reply);
    // Deferred replies not yet done (saves being written).
    int DeferredPending() const { return deferredPending_.load(); }

    // Clients served at once; when all places are taken, the one idle
    // longest is closed to make room for a new one.
    static constexpr size_t kMaxClients = 16;
    // A client that does not read its answers is not read either once this
    // much waits for it.
    static constexpr size_t kMaxPendingAnswers = 256 * 1024;

private:
    struct Client {
        uint64_t id = 0;
        int fd = -1;
        LineSplitter in;
        std::string out;
        Micros lastActive = 0;
        bool waiting = false;  // a request of it is with the line's thread
        bool ending = false;   // the client is done sending, or misbehaved
        bool finished = false; // nothing more will be executed for it
    };
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int notifyFd_ = -1;
    std::string path_;
    std::vector<Client> clients_;
    uint64_t nextId_ = 1;
    Micros idle_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> deferredPending_{0};

    std::mutex queueMutex_; // guards requests_ and replies_
    std::deque<ControlRequest> requests_;
    std::deque<ControlReply> replies_;

    void Run();
    void Serve(const std::vector<pollfd> &fds, Micros now);
    void TakeReplies(Micros now);
    // Hands the client's next complete line to the line's thread, or ends
    // what it sent.
    void Advance(Client &client);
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
