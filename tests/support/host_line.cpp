/*
 * Opens the host end of a pseudo-terminal in raw mode and reads it one CR-terminated frame at a
 * time. Any bytes read past a CR stay in pending_ for the next call to Frame. Drain discards that
 * buffer and everything the line still delivers, so it belongs before a step whose answers must
 * not mix with earlier ones. UnixAddress and ConnectUnix build the address of a Unix-domain stream
 * socket and connect to it.
 */
#include "tests/support/host_line.h"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline already past gives 0, so poll returns at once instead of blocking indefinitely as a
// negative timeout would.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

HostLine::HostLine(const std::string &path) {
    // On failure fd_ stays negative, ok() reports it, and the termios setup is skipped.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
        termios t{};
        tcgetattr(fd_, &t);
        // cfmakeraw turns off echo, line editing and CR/NL translation, so the CR that ends each
        // frame arrives unchanged.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
}

HostLine::~HostLine() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool HostLine::Send(const std::string &bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string HostLine::Frame(milliseconds within) {
    const auto deadline = Clock::now() + within;
    // A poll that times out or fails, or a read that hits end of file or an error, returns "" and
    // leaves the partial bytes in pending_.
    while (pending_.find('\r') == std::string::npos) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) {
            return "";
        }
        char buffer[512];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return "";
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
    // pending_ "AB\rCD" gives end 3: "AB\r" is returned and "CD" stays for the next frame.
    const size_t end = pending_.find('\r') + 1;
    std::string frame = pending_.substr(0, end);
    pending_.erase(0, end);
    return frame;
}

void HostLine::Drain(milliseconds quiet) {
    pending_.clear();
    for (;;) {
        pollfd entry{fd_, POLLIN, 0};
        // Each wait starts over at `quiet`, so this returns only after a whole quiet period with
        // no data, or on an error or end of file.
        if (poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) {
            return;
        }
        char buffer[512];
        if (read(fd_, buffer, sizeof buffer) <= 0) {
            return;
        }
    }
}

sockaddr_un UnixAddress(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path and always terminates it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

int ConnectUnix(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = UnixAddress(path);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace testing_support
