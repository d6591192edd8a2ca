// What htpoll needs of the operating system beyond standard C++: loading the
// driver library, finding its own installation, and stop signals. The POSIX
// versions are in host_posix.cpp; a Windows port puts LoadLibrary and console
// control handlers beside them.
#pragma once

#include "host/records.h"

#include <chrono>
#include <string>

namespace htpoll {

using Clock = std::chrono::steady_clock;

// The loaded driver library; unloaded at the end.
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool Load(const std::string &path, std::string &error);
    int32_t Call(DriverRequest &request);

private:
    using QorMainFunction = int32_t (*)(DriverRequest *);
    void *handle_ = nullptr;
    QorMainFunction qorMain_ = nullptr;
};

// The directory of the running executable ("." when unknown).
std::string ExecutableDir();
// A regular file that the process may access with `mode` (R_OK, X_OK).
bool IsFile(const std::string &path, int mode);
// The path made absolute and free of links; unchanged when it does not exist.
std::string Absolute(const std::string &path);

// Ctrl-C and SIGTERM set a flag that the session looks at between
// transactions.
void InstallSignalHandlers();
bool StopRequested();
// Waits until `until` or a stop signal, whichever comes first.
void PauseUntil(Clock::time_point until);

} // namespace htpoll
