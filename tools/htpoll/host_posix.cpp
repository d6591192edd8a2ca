#include "host_platform.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace htpoll {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

} // namespace

Library::~Library() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

bool Library::Load(const std::string &path, std::string &error) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *reason = dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    void *symbol = dlsym(handle_, "QorMain");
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
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    path[length] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

bool IsFile(const std::string &path, int mode) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), mode) == 0;
}

std::string Absolute(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The first Ctrl-C ends the session in order; a second one, if the
    // driver is stuck in a long transaction, ends the process at once.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stop != 0;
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
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        ppoll(nullptr, 0, &wait, &original);
    }
    sigprocmask(SIG_SETMASK, &original, nullptr);
}

} // namespace htpoll
