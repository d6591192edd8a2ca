// The host's end of htsim's pseudo-terminal, opened raw, and the client end
// of its control socket: shared by the tests that drive the real htsim
// process and by the benchmark that floods its socket.
#pragma once

#include <chrono>
#include <string>

#include <sys/un.h>

namespace testing_support {

// Milliseconds until `deadline`, never negative (a poll timeout).
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

class HostLine {
public:
    explicit HostLine(const std::string &path);
    ~HostLine();
    HostLine(const HostLine &) = delete;
    HostLine &operator=(const HostLine &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Writes all of `bytes`; false when the write fell short.
    bool Send(const std::string &bytes);
    // One frame up to its CR; "" when none came within `within`. Bytes after
    // the CR stay for the next frame.
    std::string Frame(std::chrono::milliseconds within);
    // Forgets what is pending and reads on until the line was quiet for
    // `quiet`, so that late answers are not taken for the next ones.
    void Drain(std::chrono::milliseconds quiet);

private:
    int fd_ = -1;
    std::string pending_;
};

// The address of the Unix-domain socket at `path`.
sockaddr_un UnixAddress(const std::string &path);
// A stream socket connected to `path`; -1 when that failed.
int ConnectUnix(const std::string &path);

} // namespace testing_support
