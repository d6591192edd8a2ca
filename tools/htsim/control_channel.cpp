#include "control_channel.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace htsim {
namespace {

bool FillAddress(const std::string &path, sockaddr_un &address, std::string &error) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path '" + path + "' is empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " characters";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// How long `htsim ctl` waits for a socket to appear before it gives up.
constexpr int kSocketAppearMs = 2000;

// Non-blocking connect with a deadline: 0 connected, else an errno value.
int ConnectWithin(int fd, const sockaddr_un &address, int deadlineMs) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        return errno;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, deadlineMs) <= 0) {
        return ETIMEDOUT;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    return failure;
}

} // namespace

bool LineSplitter::Next(std::string &line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    line = pending_.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    pending_.erase(0, end + 1);
    return true;
}

std::string LineSplitter::Rest() {
    std::string rest;
    rest.swap(pending_);
    return rest;
}

ControlServer::~ControlServer() {
    for (Client &client : clients_) {
        close(client.fd);
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(path_.c_str());
    }
}

bool ControlServer::Listen(const std::string &path, std::string &error) {
    sockaddr_un address;
    if (!FillAddress(path, address, error)) {
        return false;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = "control socket " + path + ": a file of another kind is in the way";
            return false;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int result = probe < 0 ? errno : ConnectWithin(probe, address, 1000);
        if (probe >= 0) {
            close(probe);
        }
        if (result != ECONNREFUSED) {
            error = "control socket " + path + " is in use by another process";
            return false;
        }
        unlink(path.c_str()); // left behind by a simulator that is gone
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0) {
        error = "control socket " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    return true;
}

void ControlServer::AddPollFds(std::vector<pollfd> &fds) const {
    if (listenFd_ < 0) {
        return;
    }
    fds.push_back(pollfd{listenFd_, POLLIN, 0});
    for (const Client &client : clients_) {
        const short events =
            static_cast<short>((client.ending ? 0 : POLLIN) | (client.out.empty() ? 0 : POLLOUT));
        fds.push_back(pollfd{client.fd, events, 0});
    }
}

bool ControlServer::Flush(Client &client) {
    while (!client.out.empty()) {
        const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true; // the rest when the socket takes it
        }
        if (n <= 0) {
            return false;
        }
        client.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void ControlServer::Serve(const pollfd *fds, size_t count, const Execute &execute) {
    if (listenFd_ < 0 || count == 0) {
        return;
    }
    std::vector<Client> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
        Client &client = clients_[i];
        const short revents = i + 1 < count ? fds[i + 1].revents : 0;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.ending) {
            char buffer[4096];
            const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                client.in.Add(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                // The client has said all it will: a last line without a
                // line end still counts.
                client.ending = true;
                const std::string rest = client.in.Rest();
                if (rest.find_first_not_of(" \t\r") != std::string::npos) {
                    client.out += execute(rest) + "\n";
                }
            }
            std::string line;
            while (client.in.Next(line)) {
                client.out += execute(line) + "\n";
            }
            if (client.in.Overflowed()) {
                client.out += "error: line longer than " + std::to_string(LineSplitter::kMaxLine) +
                              " characters\n";
                client.in.Rest();
                client.ending = true;
            }
        }
        // A client that never reads its answers is let go rather than
        // piling them up.
        const bool sendable = Flush(client) && (revents & POLLERR) == 0;
        const bool done = client.ending && client.out.empty();
        if (sendable && !done && client.out.size() <= 1024 * 1024) {
            kept.push_back(std::move(client));
        } else {
            close(client.fd);
        }
    }
    clients_.swap(kept);
    if ((fds[0].revents & POLLIN) != 0) {
        Accept();
    }
}

void ControlServer::Accept() {
    // A bounded number per wake-up; the rest wait in the backlog.
    for (int round = 0; round < 8; ++round) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        if (clients_.size() >= kMaxClients) {
            const char busy[] = "error: too many control clients\n";
            send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        Client client;
        client.fd = fd;
        clients_.push_back(std::move(client));
    }
}

int RunControlClient(const std::vector<std::string> &arguments, int deadlineMs) {
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: htsim ctl PATH COMMAND... (e.g. htsim ctl /tmp/plc get "
                             "WR0010)\n");
        return 2;
    }
    const std::string &path = arguments[0];
    std::string command;
    for (size_t i = 1; i < arguments.size(); ++i) {
        command += (i > 1 ? " " : "") + arguments[i];
    }
    if (command.find('\n') != std::string::npos) {
        std::fprintf(stderr, "htsim ctl: a command is one line\n");
        return 2;
    }
    sockaddr_un address;
    std::string error;
    if (!FillAddress(path, address, error)) {
        std::fprintf(stderr, "htsim ctl: %s\n", error.c_str());
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    auto left = [&deadline]() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    // A simulator started just before in the same script makes its socket a
    // few tens of milliseconds later: a socket that is not there yet, or
    // not listening yet, is tried again for a while.
    const auto appearBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSocketAppearMs);
    int fd = -1;
    int failure = 0;
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        failure = fd < 0 ? errno : ConnectWithin(fd, address, left());
        if ((failure != ENOENT && failure != ECONNREFUSED) ||
            std::chrono::steady_clock::now() >= appearBy) {
            break;
        }
        close(fd);
        fd = -1;
        usleep(20000);
    }
    if (failure != 0) {
        std::fprintf(stderr, "htsim ctl: cannot connect to %s: %s\n", path.c_str(),
                     std::strerror(failure));
        if (fd >= 0) {
            close(fd);
        }
        return 1;
    }
    std::string out = command + "\n";
    std::string answer;
    bool complete = false;
    while (!complete) {
        pollfd entry{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        const int ready = poll(&entry, 1, left());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            std::fprintf(stderr, "htsim ctl: no answer from %s within %d ms\n", path.c_str(),
                         deadlineMs);
            close(fd);
            return 1;
        }
        if ((entry.revents & POLLOUT) != 0 && !out.empty()) {
            const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                out.erase(0, static_cast<size_t>(n));
            }
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answer.append(buffer, static_cast<size_t>(n));
                complete = answer.find('\n') != std::string::npos;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
    close(fd);
    if (!complete) {
        std::fprintf(stderr, "htsim ctl: %s closed without an answer\n", path.c_str());
        return 1;
    }
    answer.resize(answer.find('\n'));
    if (answer == "ok" || answer.rfind("ok ", 0) == 0) {
        if (answer.size() > 3) {
            std::printf("%s\n", answer.c_str() + 3);
        }
        return 0;
    }
    std::fprintf(stderr, "htsim ctl: %s\n",
                 answer.rfind("error: ", 0) == 0 ? answer.c_str() + 7 : answer.c_str());
    return 1;
}

} // namespace htsim
