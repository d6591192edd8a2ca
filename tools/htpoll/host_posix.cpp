/*
 * Implements the host interface on POSIX. It loads the driver with dlopen and resolves QorMain,
 * locates the executable and the candidate library files, makes the private temporary directory,
 * and handles SIGINT and SIGTERM. It also checks a serial device before use, and identifies device
 * nodes and followed trace files by device and inode. InstallSignalHandlers fills the stop flags
 * and the cleanup path copies that OnStopSignal, StopRequested, StopExitStatus and PauseUntil
 * read. Call jumps straight through qorMain_, so it needs a Load that succeeded first.
 */
#include "host_platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Where the libraries lie relative to the installed executable.
#ifndef HTPOLL_LIBDIR_FROM_BINDIR
#define HTPOLL_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace htpoll {
namespace {

// Holds the number of the first stop signal received inside a loop, and 0 until then.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_loop = 0;
// Copies for the signal handler, which may only make async-signal-safe calls.
char g_cleanupFile[PATH_MAX];
char g_cleanupDir[PATH_MAX];

void OnStopSignal(int signalNumber) {
    // Outside a loop, or on a second signal inside one, the process ends here. unlink, rmdir and
    // _exit can be called from a handler, whereas exit would run destructors and atexit functions.
    // The status is 128 plus the signal, for example 130 for SIGINT.
    if (g_loop == 0 || g_stop != 0) {
        if (g_cleanupFile[0] != '\0') {
            unlink(g_cleanupFile);
        }
        if (g_cleanupDir[0] != '\0') {
            rmdir(g_cleanupDir);
        }
        _exit(128 + signalNumber);
    }
    // A first signal inside a loop only records itself; the session notices it between
    // transactions.
    g_stop = signalNumber;
}

void CopyPath(const std::string &path, char *target) {
    // A path too long for the buffer is stored as empty, so the handler removes nothing rather
    // than acting on a shortened path.
    size_t length = path.size() < PATH_MAX - 1 ? path.size() : 0;
    std::memcpy(target, path.data(), length);
    target[length] = '\0';
}

} // namespace

Library::~Library() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

bool Library::Load(const std::string &path, std::string &error) {
    // RTLD_NOW binds every symbol at load time, so a library with unresolved symbols fails here
    // rather than in the middle of a poll.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *reason = dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    void *symbol = dlsym(handle_, "QorMain");
    // On this failure handle_ stays set, and the destructor closes it.
    if (symbol == nullptr) {
        error = path + " exports no QorMain";
        return false;
    }
    // The C way of turning a symbol's address into a function pointer.
    std::memcpy(&qorMain_, &symbol, sizeof qorMain_);
    return true;
}

int32_t Library::Call(DriverRequest &request) {
    return qorMain_(&request);
}

std::string ExecutableDir() {
    char path[PATH_MAX];
    // readlink does not terminate its result, hence the size minus one and the terminator written
    // at 420. When /proc/self/exe cannot be read, the result is ".".
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    path[length] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

bool IsFile(const std::string &path, Access access) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), access == Access::Execute ? X_OK : R_OK) == 0;
}

std::FILE *OpenRegularFile(const std::string &path, uint64_t &size, std::string &error) {
    // O_NONBLOCK keeps the open of a FIFO with no writer from waiting. O_NOCTTY keeps a terminal
    // from becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // If fstat fails, info stays zeroed and the message becomes "it is not a regular file".
        error = S_ISDIR(info.st_mode)    ? "it is a directory, not a regular file"
                : S_ISFIFO(info.st_mode) ? "it is a FIFO, not a regular file"
                : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)
                    ? "it is a device, not a regular file"
                    : "it is not a regular file";
        close(fd);
        return nullptr;
    }
    // Blocking mode is restored before the descriptor becomes a stdio stream.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(info.st_size);
    return file;
}

std::string Absolute(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

const char *LibraryName() {
    return "libqorht.so";
}

// An installation keeps the library in the library directory beside bin/,
// the build tree at its top with htpoll in tools/htpoll/. The installed places
// come first, so an installed htpoll never picks up a stray build.
std::vector<std::string> LibraryCandidates(const std::string &dir) {
    // The "/" and the macro are adjacent literals joined at compile time. By default this gives
    // dir + "/../lib".
    std::string installed = dir + "/" HTPOLL_LIBDIR_FROM_BINDIR;
    // Tried in this order: beside the executable, the installed library directory (the versioned
    // name first), ../lib, then the build tree two levels up.
    return {dir + "/libqorht.so", installed + "/libqorht.so.1", installed + "/libqorht.so",
            dir + "/../lib/libqorht.so.1", dir + "/../../libqorht.so"};
}

std::string SimulatorUnavailable() {
    return "";
}

bool MakePrivateDir(std::string &path, std::string &error) {
    const char *tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty. mkdtemp replaces the XXXXXX and creates
    // the directory with mode 0700.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/htpoll.XXXXXX";
    // mkdtemp rewrites the name in place, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    path = name.data();
    return true;
}

std::string CurrentDir() {
    char path[PATH_MAX];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

bool ChangeDir(const std::string &path, std::string &error) {
    if (chdir(path.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void RemoveFile(const std::string &path) {
    unlink(path.c_str());
}

void RemoveDir(const std::string &path) {
    rmdir(path.c_str());
}

void InstallSignalHandlers(bool loop, const std::string &cleanupFile,
                           const std::string &cleanupDir) {
    CopyPath(cleanupFile, g_cleanupFile);
    CopyPath(cleanupDir, g_cleanupDir);
    g_loop = loop ? 1 : 0;
    // Both stop signals stay blocked while the handler runs, so a second one cannot interrupt a
    // cleanup already in progress. SA_RESTART resumes system calls that the recorded first signal
    // interrupted.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stop != 0;
}

int StopExitStatus() {
    // SIGTERM (15) gives 143, and SIGINT gives 130.
    return g_stop != 0 ? 128 + g_stop : 0;
}

// The signals are blocked between the test of the flag and the wait, and
// ppoll unblocks them atomically, so a Ctrl-C never slips in between and is
// never missed.
void PauseUntil(Clock::time_point until) {
    sigset_t stopSignals;
    sigset_t original;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &original);
    while (g_stop == 0) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        timespec wait{};
        // The remaining time is split into seconds and nanoseconds. For example, 1.5 s gives
        // tv_sec 1 and tv_nsec 500000000.
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        // With no descriptors, ppoll returns on the timeout or on a signal. The loop then tests
        // the flag and the remaining time again.
        ppoll(nullptr, 0, &wait, &original);
    }
    sigprocmask(SIG_SETMASK, &original, nullptr);
}

std::string DevicePath(const std::string &driverPort) {
    // "ttyUSB0" becomes "/dev/ttyUSB0", while an absolute path is used as given.
    return !driverPort.empty() && driverPort[0] == '/' ? driverPort : "/dev/" + driverPort;
}

std::string PortProblem(const std::string &devicePath, bool heldByUs) {
    struct stat info {};
    if (stat(devicePath.c_str(), &info) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISCHR(info.st_mode)) {
        return S_ISDIR(info.st_mode) ? "not a serial port: a directory"
                                     : "not a serial port: not a character device";
    }
    // O_NONBLOCK keeps the open from waiting for a modem line's carrier.
    int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (heldByUs && errno == EBUSY) {
            return ""; // the driver's exclusive hold on a terminal
        }
        return errno == EBUSY
                   ? std::string("held by another program (") + std::strerror(errno) + ")"
                   : std::string(std::strerror(errno));
    }
    std::string problem;
    // The exclusive lock is tried without waiting. When the driver holds the port, its own lock
    // would make this fail, so the step is skipped.
    if (!heldByUs && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = errno == EWOULDBLOCK
                      ? std::string("held by another program (") + std::strerror(errno) + ")"
                      : std::string(std::strerror(errno));
    }
    termios settings{};
    // A character device that is not a terminal, such as /dev/null, fails here with "Inappropriate
    // ioctl for device".
    if (problem.empty() && tcgetattr(fd, &settings) != 0) {
        problem = std::string("not a serial port: ") + std::strerror(errno);
    }
    close(fd); // the lock, if taken, goes with it
    return problem;
}

NodeIdentity IdentifyNode(const std::string &path) {
    NodeIdentity identity;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        identity.present = true;
        identity.device = static_cast<uint64_t>(info.st_dev);
        identity.inode = static_cast<uint64_t>(info.st_ino);
        // st_rdev also shows a change when a node is recreated at the same path for a different
        // device.
        identity.deviceNumber = static_cast<uint64_t>(info.st_rdev);
    }
    return identity;
}

FileIdentity IdentifyFile(const std::string &path, uint64_t &size) {
    FileIdentity identity;
    struct stat info {};
    // Reset first, so a missing file reports a size of 0.
    size = 0;
    if (stat(path.c_str(), &info) == 0) {
        identity.present = true;
        identity.volume = static_cast<uint64_t>(info.st_dev);
        identity.index = static_cast<uint64_t>(info.st_ino);
        size = static_cast<uint64_t>(info.st_size);
    }
    return identity;
}

std::FILE *OpenFollowed(const std::string &path, FileIdentity &identity) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; any file that is not regular is
    // rejected just after.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    // On success the stream owns fd. Otherwise fd is closed below, so nothing leaks.
    std::FILE *file = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    identity.present = true;
    identity.volume = static_cast<uint64_t>(info.st_dev);
    identity.index = static_cast<uint64_t>(info.st_ino);
    return file;
}

} // namespace htpoll
