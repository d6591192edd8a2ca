// What htpoll needs of the operating system beyond standard C++: loading the
// driver library, finding its own installation, its working directory, stop
// signals and looking at the port. host_posix.cpp has dlopen, signals and
// device nodes; host_win32.cpp has LoadLibrary, the console control handler
// and COM ports. Nothing else in htpoll knows which of the two it runs on.
#pragma once

#include "host/records.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
enum class Access { Read, Execute };
// A regular file that the process may access as asked.
bool IsFile(const std::string &path, Access access);
// Opens `path` for reading in binary only when it is a regular file, without
// blocking on the way (a FIFO would wait for a writer for good); `size` is
// its size then. Otherwise null, and `error` says what the path is instead
// or why it cannot be opened.
std::FILE *OpenRegularFile(const std::string &path, uint64_t &size, std::string &error);
// The path made absolute and free of links; unchanged when it does not exist.
std::string Absolute(const std::string &path);

// The driver library's file name (libqorht.so, QORHT.DLL) and where an
// installation or a build tree keeps it, seen from htpoll's own directory.
const char *LibraryName();
std::vector<std::string> LibraryCandidates(const std::string &exeDir);

// Why htpoll cannot start the simulator here; empty where it can.
std::string SimulatorUnavailable();

// A new directory under the user's temporary directory, for this process
// alone; `path` is set to it.
bool MakePrivateDir(std::string &path, std::string &error);
std::string CurrentDir();
bool ChangeDir(const std::string &path, std::string &error);
void RemoveFile(const std::string &path);
void RemoveDir(const std::string &path);

// Ctrl-C and SIGTERM (on Windows Ctrl-C, Ctrl-Break and the console's
// closing, which end it with 130, 149 and 143). In a polling loop the first sets a flag that the
// session looks at between transactions and the second ends the process at
// once; otherwise the first ends it at once (exit status 128 + the signal,
// 130 for Ctrl-C), the port closed by the process's end. `cleanupFile` and
// `cleanupDir` (may be empty) are removed on such an exit.
void InstallSignalHandlers(bool loop, const std::string &cleanupFile,
                           const std::string &cleanupDir);
bool StopRequested();
// The exit status of a polling loop that a stop signal ended: 128 plus the
// signal, as for a one-shot command (130 for Ctrl-C). 0 when none came.
int StopExitStatus();
// Waits until `until` or a stop signal, whichever comes first.
void PauseUntil(Clock::time_point until);

// The path the driver opens for a port name: on POSIX names without a
// leading "/" lie under /dev/; on Windows COMn is \\.\COMn.
std::string DevicePath(const std::string &driverPort);

// Why a device cannot serve as the port, in the operating system's words
// ("No such file or directory", "held by another program", "not a serial
// port: Inappropriate ioctl for device"); empty when htpoll can open, lock and
// configure it itself. `heldByUs` skips the checks that the driver's own hold
// on the port would fail.
std::string PortProblem(const std::string &devicePath, bool heldByUs);

// Which device node a path names at the moment: when it is missing, or its
// device, inode or device number changed, the port it named is gone. On
// Windows a COM port is present while the system knows its name, and the
// device it names stands in for the rest.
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

// Which file a path names, for following a trace through its rotation: the
// device and inode (on Windows the volume and file index), and its size.
struct FileIdentity {
    bool present = false;
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity &other) const {
        return present == other.present && volume == other.volume && index == other.index;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};
FileIdentity IdentifyFile(const std::string &path, uint64_t &size);
// Opens a file for reading only, as a follower does: on Windows with read,
// write and delete sharing, so that the writer goes on writing and renaming
// it. Null when it cannot be opened; `identity` is the file opened.
std::FILE *OpenFollowed(const std::string &path, FileIdentity &identity);

} // namespace htpoll
