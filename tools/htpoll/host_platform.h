// What htpoll needs of the operating system beyond standard C++: loading the
// driver library, finding its own installation, and stop signals. The POSIX
// versions are in host_posix.cpp; a Windows port puts LoadLibrary and console
// control handlers beside them.
#pragma once

#include "host/records.h"

#include <chrono>
#include <cstdint>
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

// Ctrl-C and SIGTERM. In a polling loop the first sets a flag that the
// session looks at between transactions and the second ends the process at
// once; otherwise the first ends it at once (exit status 128 + the signal,
// 130 for Ctrl-C), the port closed by the process's end. `cleanupFile` and
// `cleanupDir` (may be empty) are removed on such an exit.
void InstallSignalHandlers(bool loop, const std::string &cleanupFile,
                           const std::string &cleanupDir);
bool StopRequested();
// Waits until `until` or a stop signal, whichever comes first.
void PauseUntil(Clock::time_point until);

// The path the driver opens for a port name: names without a leading "/"
// lie under /dev/.
std::string DevicePath(const std::string &driverPort);

// Why a device cannot serve as the port, in the operating system's words
// ("No such file or directory", "held by another program", "not a serial
// port: Inappropriate ioctl for device"); empty when htpoll can open, lock and
// configure it itself. `heldByUs` skips the checks that the driver's own hold
// on the port would fail.
std::string PortProblem(const std::string &devicePath, bool heldByUs);

// Which device node a path names at the moment: when it is missing, or its
// device, inode or device number changed, the port it named is gone.
struct NodeIdentity {
    bool present = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t deviceNumber = 0;
    bool operator==(const NodeIdentity &other) const {
        return present == other.present && device == other.device && inode == other.inode &&
               deviceNumber == other.deviceNumber;
    }
};
NodeIdentity IdentifyNode(const std::string &path);

} // namespace htpoll
