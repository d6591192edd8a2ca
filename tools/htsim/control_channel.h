// The control channel's transport: a Unix stream socket on which each line
// a client sends is one command and gets one line back, and `htsim ctl`,
// the client that sends one command and prints the answer. The server is
// served from htsim's single poll loop: it never blocks and never starts a
// thread, so the line's pacing goes on while clients talk.
#pragma once

#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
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

class ControlServer {
public:
    using Execute = std::function<std::string(std::string_view)>;

    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens on `path`. A socket file left behind by a simulator that is
    // gone is replaced; one that still answers, or a file of another kind,
    // is not touched.
    bool Listen(const std::string &path, std::string &error);
    bool listening() const { return listenFd_ >= 0; }
    // Appends what to wait for; Serve takes the same entries back.
    void AddPollFds(std::vector<pollfd> &fds) const;
    void Serve(const pollfd *fds, size_t count, const Execute &execute);
    size_t clients() const { return clients_.size(); }

    // Clients served at once; one more is told so and closed.
    static constexpr size_t kMaxClients = 16;

private:
    struct Client {
        int fd = -1;
        LineSplitter in;
        std::string out;
        bool ending = false; // the client is done sending, or misbehaved
    };
    int listenFd_ = -1;
    std::string path_;
    std::vector<Client> clients_;

    void Accept();
    // Sends what the socket takes; false when the client is gone.
    bool Flush(Client &client);
};

// `htsim ctl PATH COMMAND...`: exit status 0 for an "ok" answer (its text
// after "ok" printed on standard output), 1 for an error answer, a socket
// that does not answer, or no answer within the deadline (the reason on
// standard error), 2 for bad usage.
int RunControlClient(const std::vector<std::string> &arguments, int deadlineMs = 5000);

} // namespace htsim
