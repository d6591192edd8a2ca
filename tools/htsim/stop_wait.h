// Waiting on descriptors so that a stop signal always ends the wait.
#pragma once

#include <csignal>
#include <poll.h>
#include <time.h>

namespace htsim {

// ppoll with the stop signals let in by `waitMask`. Linux runs no handler
// when descriptors are ready at once: a SIGINT or SIGTERM then stays
// pending for as long as a descriptor stays ready (a hung-up line is ready
// for ever). One left pending is taken here and sets `stopRequested`.
// Returns what ppoll returns.
int WaitOrStop(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t &waitMask,
               volatile std::sig_atomic_t &stopRequested);

} // namespace htsim
