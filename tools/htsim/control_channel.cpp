/*
 * Runs the control socket on a thread of its own, and implements `htsim ctl`, the client that
 * sends one command. Listen claims the socket path, replacing only a socket nobody answers on.
 * Start opens a wake pipe and launches Run, whose loop polls the wake pipe, the listening socket
 * and every client, then takes replies, serves reads and writes, drops idle clients and accepts
 * new ones. A client's complete line goes into requests_, and a byte to notifyFd tells the line's
 * thread. That thread takes it with PeekRequest and PopRequest and answers through Reply, which
 * queues under queueMutex_ and writes the wake pipe.
 */
#include "control_channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace htsim {
namespace {

// sun_path must hold the path and its terminating NUL, so the longest path accepted is one
// character shorter than the array, which is the limit the message reports.
bool FillAddress(const std::string &path, sockaddr_un &address, std::string &error) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path '" + path + "' is empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " characters";
        return false;
    }
    // The copy includes the NUL; the rest of the address stays zeroed from the reset above.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Non-blocking connect with a deadline: 0 connected, else an errno value.
int ConnectWithin(int fd, const sockaddr_un &address, int deadlineMs) {
    // Callers create the socket with SOCK_NONBLOCK, so connect may report EINPROGRESS, or EAGAIN
    // when the listener's backlog is full; both are waited out below, and any other errno is
    // final.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        return errno;
    }
    pollfd entry{fd, POLLOUT, 0};
    // A poll error and a deadline that passes both count as ETIMEDOUT.
    if (poll(&entry, 1, deadlineMs) <= 0) {
        return ETIMEDOUT;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    // SO_ERROR holds the outcome of the pending connect, 0 when it succeeded; if getsockopt itself
    // fails, failure stays 0.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    return failure;
}

// Why a connection to `path` failed, and what to give instead.
std::string ConnectProblem(const std::string &path, int failure) {
    struct stat info {};
    // stat follows symbolic links, and a missing path skips this hint, so a missing path is
    // reported from `failure` below.
    if (stat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
        return path + " is not a socket but " +
               (S_ISREG(info.st_mode)   ? "a regular file"
                : S_ISDIR(info.st_mode) ? "a directory"
                                        : "a file of another kind") +
               "; give the path that htsim was started with as --control SOCKET";
    }
    if (failure == ECONNREFUSED) {
        return "cannot connect to " + path +
               ": nobody listens on it (is htsim running with --control " + path + "?)";
    }
    return "cannot connect to " + path + ": " + std::strerror(failure);
}

} // namespace

// Only a line whose LF has arrived is returned. For example, "get WR0010\r\nst" yields "get
// WR0010" and leaves "st" pending.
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

// The swap empties pending_, so afterwards Overflowed and HasLine are false.
std::string LineSplitter::Rest() {
    std::string rest;
    rest.swap(pending_);
    return rest;
}

// Stop comes first, so the server thread no longer uses clients_ or listenFd_ while they are
// closed. The socket file is removed only if Listen succeeded.
ControlServer::~ControlServer() {
    Stop();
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
    // lstat does not follow a symbolic link, so a link at the path counts as a file of another
    // kind and is left alone.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = "control socket " + path + ": a file of another kind is in the way";
            return false;
        }
        // The probe waits up to 1000 ms. Only ECONNREFUSED, meaning nobody listens, lets the file
        // be replaced; a connect that succeeds, times out or fails otherwise keeps it.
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
    // The socket is created with no access for others, whatever the umask
    // (start-up is single-threaded, so the umask may change for a moment),
    // and set to 0600 again in case the file system ignored it.
    const mode_t previous = umask(0177);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // bind's errno is saved before umask runs, so the message reports bind's own failure.
    const int bindFailure = errno;
    umask(previous);
    // Once bind has created the file, a failing chmod or listen removes it again, so no socket is
    // left behind that nobody serves.
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        error = "control socket " + path + ": " + std::strerror(bound ? errno : bindFailure);
        if (bound) {
            unlink(path.c_str());
        }
        close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    return true;
}

// Without a successful Listen there is nothing to serve and this succeeds, so callers may call it
// unconditionally.
bool ControlServer::Start(Micros idle, int notifyFd, std::string &error) {
    if (listenFd_ < 0) {
        return true;
    }
    // Both ends of the wake pipe are non-blocking: a write never stalls the line's thread, and Run
    // drains the read end until it is empty.
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    idle_ = idle;
    notifyFd_ = notifyFd;
    // The thread starts only after idle_ and notifyFd_ are set, so Run sees their values.
    thread_ = std::thread([this] { Run(); });
    return true;
}

// stopping_ is set before the wake byte, so Run checks its loop condition after the wakened poll
// and ends. A second call finds the thread joined and the pipe ends at -1, and does nothing.
void ControlServer::Stop() {
    if (thread_.joinable()) {
        stopping_.store(true);
        const char stop = 1;
        (void)!write(wakeFds_[1], &stop, 1);
        thread_.join();
    }
    for (int &fd : wakeFds_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

// The request stays at the front, so the line's thread can look at it and leave it for later;
// PopRequest takes it away.
bool ControlServer::PeekRequest(ControlRequest &request) {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (requests_.empty()) {
        return false;
    }
    request = requests_.front();
    return true;
}

void ControlServer::PopRequest() {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (!requests_.empty()) {
        requests_.pop_front();
    }
}

void ControlServer::Reply(ControlReply reply) {
    if (reply.deferred) {
        // The count rises before the reply is queued, so DeferredPending never reads lower than
        // the deferred work still outstanding.
        deferredPending_.fetch_add(1);
    }
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        replies_.push_back(std::move(reply));
    }
    const char byte = 1;
    (void)!write(wakeFds_[1], &byte, 1);
}

void ControlServer::Run() {
    // Signals are the line thread's to take.
    sigset_t all;
    sigfillset(&all);
    // Blocking every signal here means the process's signals go to the other threads.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
#ifdef __linux__
    // Under load the line's thread gets the processor first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
    std::vector<pollfd> fds;
    while (!stopping_.load()) {
        fds.clear();
        // The layout is fixed: fds[0] is the wake pipe, fds[1] the listening socket, and client i
        // is at fds[i + 2]. Serve relies on this indexing.
        fds.push_back(pollfd{wakeFds_[0], POLLIN, 0});
        fds.push_back(pollfd{listenFd_, POLLIN, 0});
        Micros nextIdle = -1;
        for (const Client &client : clients_) {
            // A client is read only when no request of it is out, no complete line is buffered and
            // its unsent answers are below the cap. A client sending many commands at once is
            // therefore taken one line at a time.
            const bool reading = !client.ending && !client.waiting && !client.in.HasLine() &&
                                 client.out.size() < kMaxPendingAnswers;
            const short events =
                static_cast<short>((reading ? POLLIN : 0) | (client.out.empty() ? 0 : POLLOUT));
            // A client waited on for nothing is left out: a hang-up would
            // otherwise wake the poll again and again.
            fds.push_back(pollfd{events != 0 ? client.fd : -1, events, 0});
            if (!client.waiting) {
                // The poll timeout aims at the earliest idle deadline among the clients not
                // waiting for an answer; waiting clients are never dropped as idle.
                const Micros due = client.lastActive + idle_;
                nextIdle = nextIdle < 0 ? due : std::min(nextIdle, due);
            }
        }
        int timeout = -1;
        if (nextIdle >= 0) {
            const Micros left = std::max<Micros>(0, nextIdle - MonotonicNow());
            // The remaining time is turned into whole milliseconds plus one, so poll does not wake
            // just before the deadline. The wait is capped at 60000 ms.
            timeout = static_cast<int>(std::min<Micros>(left / kMillisecond + 1, 60000));
        }
        // An interrupted poll goes round again; any other poll failure ends the thread, and with
        // it the serving of every client.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drained[256];
            while (read(wakeFds_[0], drained, sizeof drained) > 0) {
            }
        }
        const Micros now = MonotonicNow();
        // The order matters: Serve reads the poll results by the clients_ index, so nothing may
        // add or remove clients before it. TakeReplies only changes clients in place, while
        // DropIdle and Accept, which do change the list, come after Serve.
        TakeReplies(now);
        Serve(fds, now);
        DropIdle(now);
        if ((fds[1].revents & POLLIN) != 0) {
            Accept(now);
        }
    }
}

void ControlServer::TakeReplies(Micros now) {
    std::deque<ControlReply> replies;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // The swap empties the shared queue under the lock, so deferred work below runs without
        // holding queueMutex_ and never blocks the line's thread.
        replies.swap(replies_);
    }
    for (ControlReply &reply : replies) {
        std::string answer = reply.answer;
        if (reply.deferred) {
            // Done here even for a client that is gone: its command was
            // complete.
            answer = reply.deferred();
            deferredPending_.fetch_sub(1);
            // The line's thread may hold back a save until this one is done.
            const char byte = 1;
            (void)!write(notifyFd_, &byte, 1);
        }
        // Ids are never reused, so a reply for a client that has gone matches nobody and is
        // dropped, even if a newcomer got the same descriptor. Advance then passes on that
        // client's next buffered line.
        for (Client &client : clients_) {
            if (client.id == reply.client) {
                client.out += answer + "\n";
                client.waiting = false;
                client.lastActive = now;
                Advance(client);
            }
        }
    }
}

void ControlServer::Advance(Client &client) {
    if (client.waiting || client.finished) {
        return;
    }
    std::string line;
    if (client.in.Next(line)) {
        // waiting keeps a second request of this client out of the queue until the first is
        // answered, which keeps answers in command order.
        client.waiting = true;
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            requests_.push_back(ControlRequest{client.id, std::move(line)});
        }
        const char byte = 1;
        (void)!write(notifyFd_, &byte, 1);
        return;
    }
    if (client.ending) {
        // A last line without its line end may have been cut off: it is
        // not executed, and a client still reading is told so.
        const std::string rest = client.in.Rest();
        // A leftover of only blanks, tabs and CRs is dropped without a message.
        if (rest.find_first_not_of(" \t\r") != std::string::npos) {
            client.out += "error: incomplete line, not executed\n";
        }
        client.finished = true;
    }
}

bool ControlServer::Flush(Client &client, Micros now) {
    while (!client.out.empty()) {
        const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // On a full socket the rest stays in out, and the POLLOUT requested in Run finishes it
        // later.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true; // the rest when the socket takes it
        }
        // A zero-byte send or any other error means the client is gone.
        if (n <= 0) {
            return false;
        }
        client.out.erase(0, static_cast<size_t>(n));
        // Progress on sending counts as activity, so a client draining a long answer slowly is not
        // dropped as idle.
        client.lastActive = now;
    }
    return true;
}

void ControlServer::Serve(const std::vector<pollfd> &fds, Micros now) {
    std::vector<Client> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
        Client &client = clients_[i];
        // A client without a poll entry is treated as having no events.
        const short revents = i + 2 < fds.size() ? fds[i + 2].revents : 0;
        // recv is tried only if POLLIN was asked for, so a hang-up on a client that is not being
        // read does not consume its data early.
        const bool reading = i + 2 < fds.size() && (fds[i + 2].events & POLLIN) != 0;
        // A hang-up or an error also leads to recv, whose 0 or failure then marks the client as
        // ending.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && reading) {
            char buffer[4096];
            const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                client.in.Add(buffer, static_cast<size_t>(n));
                client.lastActive = now;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                client.ending = true; // the client has said all it will
            }
            // After an overlong line the error is queued, the buffered bytes are thrown away and
            // nothing more is executed; the client is closed once any outstanding answer is in and
            // everything is sent.
            if (client.in.Overflowed()) {
                client.out += "error: line longer than " + std::to_string(LineSplitter::kMaxLine) +
                              " characters\n";
                client.in.Rest();
                client.ending = true;
                client.finished = true;
            }
            Advance(client);
        }
        // A client that never reads its answers is let go rather than
        // piling them up.
        const bool sendable = Flush(client, now) && (revents & POLLERR) == 0;
        // A client is finished with when nothing more will be executed for it, no answer is
        // outstanding and everything has been sent.
        const bool done = client.finished && !client.waiting && client.out.empty();
        // Reading already stops at kMaxPendingAnswers, but answers still arriving can grow out
        // further; a client that lets it pass four times that size is closed.
        if (sendable && !done && client.out.size() <= 4 * kMaxPendingAnswers) {
            kept.push_back(std::move(client));
        } else {
            close(client.fd);
        }
    }
    clients_.swap(kept);
}

void ControlServer::DropIdle(Micros now) {
    std::vector<Client> kept;
    for (Client &client : clients_) {
        // A client waiting for its answer is not idle.
        if (client.waiting || now - client.lastActive < idle_) {
            kept.push_back(std::move(client));
            continue;
        }
        // The notice is sent without waiting, and its result is ignored; the connection is closed
        // in either case.
        const std::string notice = "error: closed after " + std::to_string(idle_ / kMillisecond) +
                                   " ms without a command\n";
        send(client.fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(client.fd);
    }
    clients_.swap(kept);
}

void ControlServer::Accept(Micros now) {
    // A bounded number per wake-up; the rest wait in the backlog.
    for (int round = 0; round < 8; ++round) {
        // Any accept failure ends this round, including an empty backlog.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        if (clients_.size() >= kMaxClients) {
            // The client idle longest makes room: a few silent connections
            // must not lock everybody else out. One waiting for an answer is
            // not idle.
            auto oldest = clients_.end();
            for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                if (!it->waiting &&
                    (oldest == clients_.end() || it->lastActive < oldest->lastActive)) {
                    oldest = it;
                }
            }
            // When every client is waiting for an answer, nobody is idle; the newcomer gets the
            // busy line and is closed.
            if (oldest == clients_.end()) {
                const char busy[] = "error: too many control clients, all busy\n";
                send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
                close(fd);
                continue;
            }
            const char notice[] = "error: closed to make room for another client\n";
            send(oldest->fd, notice, sizeof notice - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(oldest->fd);
            // Erasing shifts the later clients, which is harmless here because Run builds fds
            // again on the next pass.
            clients_.erase(oldest);
        }
        Client client;
        client.id = nextId_++;
        client.fd = fd;
        client.lastActive = now;
        clients_.push_back(std::move(client));
    }
}

// The arguments after PATH are joined with single spaces; for example, {"/tmp/plc", "get",
// "WR0010", "4"} sends "get WR0010 4" followed by LF. One deadline covers connecting, sending and
// waiting for the answer.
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
    // A newline inside an argument would send two commands, so it is refused.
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
        // Once the deadline has passed, left gives 0, poll then returns at once, and the client
        // reports that no answer came.
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int failure = fd < 0 ? errno : ConnectWithin(fd, address, left());
    if (failure != 0) {
        std::fprintf(stderr, "htsim ctl: %s\n", ConnectProblem(path, failure).c_str());
        if (fd >= 0) {
            close(fd);
        }
        return 1;
    }
    std::string out = command + "\n";
    std::string answer;
    bool complete = false;
    while (!complete) {
        // POLLOUT is asked for only while part of the command is unsent.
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
                // Reading stops at the first LF; anything after it is discarded below.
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
    // "ok" alone prints nothing; "ok 1234" prints "1234". Both exit with 0.
    if (answer == "ok" || answer.rfind("ok ", 0) == 0) {
        if (answer.size() > 3) {
            std::printf("%s\n", answer.c_str() + 3);
        }
        return 0;
    }
    // The "error: " prefix is stripped; any other answer is printed as it came. Both exit with 1.
    std::fprintf(stderr, "htsim ctl: %s\n",
                 answer.rfind("error: ", 0) == 0 ? answer.c_str() + 7 : answer.c_str());
    return 1;
}

} // namespace htsim
