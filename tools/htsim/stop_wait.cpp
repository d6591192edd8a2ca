/*
 * Wraps ppoll so that a SIGINT or SIGTERM still pending after the wait is taken and turned into a
 * stop request, while ppoll's own result is returned unchanged.
 */
#include "stop_wait.h"

namespace htsim {

int WaitOrStop(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t &waitMask,
               volatile std::sig_atomic_t &stopRequested) {
    const int ready = ppoll(fds, count, timeout, &waitMask);
    sigset_t pending;
    if (sigpending(&pending) != 0 ||
        (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1)) {
        return ready;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    const timespec now{0, 0};
    // A zero timeout makes each call take one pending stop signal without blocking, so the loop
    // empties them all before the next wait.
    while (sigtimedwait(&stops, nullptr, &now) > 0) {
    }
    stopRequested = 1;
    return ready;
}

} // namespace htsim
