// System calls counted in-process. The bench executable defines the C
// library's device, wait and sleep functions itself (exported, so that the
// driver library and libmodbus bind to them too); each counts on the calling
// thread and forwards to the C library's own. Counting is per thread and off
// until the thread turns it on, so a peer's set-up and other threads do not
// show.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum SyscallKind {
    kCallRead,
    kCallWrite,
    kCallPoll,
    kCallPpoll,
    kCallSelect,
    kCallPselect,
    kCallIoctl,
    kCallTcflush,
    kCallTcdrain,
    kCallTcgetattr,
    kCallTcsetattr,
    kCallNanosleep,
    kCallClockNanosleep,
    kCallUsleep,
    kCallOpen,
    kCallClose,
    kCallFcntl,
    kCallFlock,
    kCallKinds
};

struct SyscallCounts {
    long calls[kCallKinds];
    // Wall time spent inside the calls of each kind: where a transaction
    // waits.
    long long nanoseconds[kCallKinds];
    // The thread's CPU time inside the calls of each kind, with
    // SyscallCountCpu on: what the kernel spends on them (sleeping and
    // waking included).
    long long cpuNanoseconds[kCallKinds];
    // Bytes moved by read and write on terminal devices (opened by a
    // /dev/pts/ or /dev/tty path): what went over the line.
    long lineBytesIn;
    long lineBytesOut;
};

// Name of a kind as the C library spells the function.
const char *SyscallName(int kind);
// Whether a kind blocks until an event or a time: a wake-up per call.
int SyscallIsWait(int kind);

// Whether the wrappers also read the thread's CPU clock around each call
// (a system call of its own, not counted, but not free: off by default).
void SyscallCountCpu(int on);

// Clears the calling thread's counts and starts counting.
void SyscallCountStart(void);
// Stops counting and copies the calling thread's counts to `out`.
void SyscallCountStop(struct SyscallCounts *out);

#ifdef __cplusplus
}
#endif
