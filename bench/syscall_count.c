// The counting wrappers. Each resolves the C library's function once with
// dlsym(RTLD_NEXT) and counts only while the calling thread has counting on.
// Inside the C library, tcflush, tcdrain, tcgetattr, tcsetattr and usleep
// reach the kernel through internal entry points, not through these
// wrappers, so each call is counted once.
#define _GNU_SOURCE
#include "syscall_count.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Per thread, so only a thread that has called SyscallCountStart adds to totals; calls from any
// other thread go straight through to the C library uncounted.
static __thread int counting;
// Shared by all threads: when set, each counted call also reads the thread CPU clock before and
// after, so the per-call CPU figure costs two extra clock reads.
static int cpuPerCall;
// The calling thread's own totals: zeroed by SyscallCountStart and copied out by SyscallCountStop.
static __thread struct SyscallCounts counts;

// Descriptors of terminal devices, to count line bytes. Written by open and
// close of any thread, read by read and write: a byte per descriptor.
enum { kTrackedFds = 4096 };
// Shared by all threads: open sets an entry, close clears it and a descriptor duplicated by fcntl
// inherits it. Descriptors at or above 4096 are never marked, so their bytes are never counted.
static volatile unsigned char lineFd[kTrackedFds];

// Indexed by the kCall kind, so the order here has to follow those constants for SyscallName to
// name the right call.
static const char *const kNames[kCallKinds] = {
    "read",    "write",   "poll",      "ppoll",     "select",    "pselect",         "ioctl",
    "tcflush", "tcdrain", "tcgetattr", "tcsetattr", "nanosleep", "clock_nanosleep", "usleep",
    "open",    "close",   "fcntl",     "flock"};

// Any kind outside 0..kCallKinds-1 gets "?" instead of reading past the table.
const char *SyscallName(int kind) {
    return kind >= 0 && kind < kCallKinds ? kNames[kind] : "?";
}

// The calls that block until a time passes or a descriptor is ready; read and write are not in the
// list even though a read can block too.
int SyscallIsWait(int kind) {
    switch (kind) {
    case kCallPoll:
    case kCallPpoll:
    case kCallSelect:
    case kCallPselect:
    case kCallNanosleep:
    case kCallClockNanosleep:
    case kCallUsleep:
        return 1;
    default:
        return 0;
    }
}

// One flag for the whole process, so turning it on or off changes what every counting thread
// records from its next call on.
void SyscallCountCpu(int on) {
    cpuPerCall = on;
}

// Restarts the calling thread's totals from zero and then switches counting on, so nothing from an
// earlier run is carried over.
void SyscallCountStart(void) {
    memset(&counts, 0, sizeof counts);
    counting = 1;
}

// Counting stops before the copy; the totals stay in place until the next SyscallCountStart clears
// them.
void SyscallCountStop(struct SyscallCounts *out) {
    counting = 0;
    *out = counts;
}

// Folds the clock into one nanosecond count, e.g. 2 s and 5 ns gives 2000000005.
static long long Now(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Gives 0 both before and after a call when per-call CPU time is off, so COUNTED then adds 0 CPU
// nanoseconds.
static long long CpuNow(void) {
    return counting && cpuPerCall ? Now(CLOCK_THREAD_CPUTIME_ID) : 0;
}

// Runs `call`, counting it as `kind` with the time spent in it. The
// monotonic clock is the virtual one, no system call of its own; neither
// clock changes errno when it works.
#define COUNTED(kind, call)                                                                        \
    __extension__({                                                                                \
        const long long started = counting ? Now(CLOCK_MONOTONIC) : 0;                             \
        const long long cpuStarted = CpuNow();                                                     \
        __typeof__(call) result = call;                                                            \
        if (counting) {                                                                            \
            counts.cpuNanoseconds[kind] += CpuNow() - cpuStarted;                                  \
            ++counts.calls[kind];                                                                  \
            counts.nanoseconds[kind] += Now(CLOCK_MONOTONIC) - started;                            \
        }                                                                                          \
        result;                                                                                    \
    })

// Only a positive return adds bytes: an error (-1) or an end of file (0) leaves the line totals as
// they were.
static void CountBytes(int fd, ssize_t n, int out) {
    if (counting && n > 0 && fd >= 0 && fd < kTrackedFds && lineFd[fd]) {
        if (out) {
            counts.lineBytesOut += n;
        } else {
            counts.lineBytesIn += n;
        }
    }
}

// Marks the descriptor as a line only by path prefix; "/dev/tty" also matches names such as
// /dev/ttyS0 or /dev/ttyUSB0. A failed open (fd -1) leaves the table untouched, and a reused
// descriptor number gets its flag overwritten.
static void TrackOpen(int fd, const char *path) {
    if (fd >= 0 && fd < kTrackedFds) {
        lineFd[fd] = path != NULL &&
                     (strncmp(path, "/dev/pts/", 9) == 0 || strncmp(path, "/dev/tty", 8) == 0);
    }
}

// The C library's function `name`, resolved on first use.
#define REAL(result, name, parameters)                                                             \
    static result(*real_##name) parameters;                                                        \
    if (real_##name == NULL) {                                                                     \
        real_##name = (result(*) parameters)dlsym(RTLD_NEXT, #name);                               \
    }

// Bytes are counted after the call and only on the calling thread, via CountBytes, as incoming
// line bytes.
ssize_t read(int fd, void *buffer, size_t count) {
    REAL(ssize_t, read, (int, void *, size_t));
    ssize_t n = COUNTED(kCallRead, real_read(fd, buffer, count));
    CountBytes(fd, n, 0);
    return n;
}

// The fortified read that _FORTIFY_SOURCE builds call in place of read; it counts under the same
// kind, so a program counts the same either way.
ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size) {
    REAL(ssize_t, __read_chk, (int, void *, size_t, size_t));
    ssize_t n = COUNTED(kCallRead, real___read_chk(fd, buffer, count, size));
    CountBytes(fd, n, 0);
    return n;
}

// Counts bytes the C library reports as written, which is what left this process, not what the
// device has sent yet.
ssize_t write(int fd, const void *buffer, size_t count) {
    REAL(ssize_t, write, (int, const void *, size_t));
    ssize_t n = COUNTED(kCallWrite, real_write(fd, buffer, count));
    CountBytes(fd, n, 1);
    return n;
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
    REAL(int, poll, (struct pollfd *, nfds_t, int));
    return COUNTED(kCallPoll, real_poll(fds, n, timeout));
}

// Fortified variant of poll; counted as poll.
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size) {
    REAL(int, __poll_chk, (struct pollfd *, nfds_t, int, size_t));
    return COUNTED(kCallPoll, real___poll_chk(fds, n, timeout, size));
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
    REAL(int, ppoll, (struct pollfd *, nfds_t, const struct timespec *, const sigset_t *));
    return COUNTED(kCallPpoll, real_ppoll(fds, n, timeout, mask));
}

int select(int n, fd_set *readable, fd_set *writable, fd_set *failed, struct timeval *timeout) {
    REAL(int, select, (int, fd_set *, fd_set *, fd_set *, struct timeval *));
    return COUNTED(kCallSelect, real_select(n, readable, writable, failed, timeout));
}

int pselect(int n, fd_set *readable, fd_set *writable, fd_set *failed,
            const struct timespec *timeout, const sigset_t *mask) {
    REAL(int, pselect,
         (int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *));
    return COUNTED(kCallPselect, real_pselect(n, readable, writable, failed, timeout, mask));
}

// Only the first variadic argument is fetched and passed on as a pointer-sized word.
int ioctl(int fd, unsigned long request, ...) {
    REAL(int, ioctl, (int, unsigned long, ...));
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    return COUNTED(kCallIoctl, real_ioctl(fd, request, argument));
}

// Like the other terminal calls below, this only times and counts the call and passes the
// arguments through unchanged.
int tcflush(int fd, int queue) {
    REAL(int, tcflush, (int, int));
    return COUNTED(kCallTcflush, real_tcflush(fd, queue));
}

int tcdrain(int fd) {
    REAL(int, tcdrain, (int));
    return COUNTED(kCallTcdrain, real_tcdrain(fd));
}

int tcgetattr(int fd, struct termios *line) {
    REAL(int, tcgetattr, (int, struct termios *));
    return COUNTED(kCallTcgetattr, real_tcgetattr(fd, line));
}

int tcsetattr(int fd, int when, const struct termios *line) {
    REAL(int, tcsetattr, (int, int, const struct termios *));
    return COUNTED(kCallTcsetattr, real_tcsetattr(fd, when, line));
}

int nanosleep(const struct timespec *wait, struct timespec *left) {
    REAL(int, nanosleep, (const struct timespec *, struct timespec *));
    return COUNTED(kCallNanosleep, real_nanosleep(wait, left));
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *wait,
                    struct timespec *left) {
    REAL(int, clock_nanosleep, (clockid_t, int, const struct timespec *, struct timespec *));
    return COUNTED(kCallClockNanosleep, real_clock_nanosleep(clock, flags, wait, left));
}

int usleep(useconds_t microseconds) {
    REAL(int, usleep, (useconds_t));
    return COUNTED(kCallUsleep, real_usleep(microseconds));
}

// The mode is fetched only when O_CREAT or O_TMPFILE is set, because only then does the caller
// pass a third argument. O_TMPFILE is compared as a whole mask since it shares bits with
// O_DIRECTORY.
static int OpenWith(int (*real)(const char *, int, ...), const char *path, int flags,
                    va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE) {
        mode = (mode_t)va_arg(args, int);
    }
    int fd = COUNTED(kCallOpen, real(path, flags, mode));
    TrackOpen(fd, path);
    return fd;
}

// open and open64 share OpenWith, so both count as kCallOpen and both mark terminal descriptors.
int open(const char *path, int flags, ...) {
    REAL(int, open, (const char *, int, ...));
    va_list args;
    va_start(args, flags);
    int fd = OpenWith(real_open, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...) {
    REAL(int, open64, (const char *, int, ...));
    va_list args;
    va_start(args, flags);
    int fd = OpenWith(real_open64, path, flags, args);
    va_end(args);
    return fd;
}

// The flag is cleared before the real close, so even a close that fails stops the descriptor
// counting line bytes.
int close(int fd) {
    REAL(int, close, (int));
    if (fd >= 0 && fd < kTrackedFds) {
        lineFd[fd] = 0;
    }
    return COUNTED(kCallClose, real_close(fd));
}

static int FcntlWith(int (*real)(int, int, ...), int fd, int command, va_list args) {
    // Every fcntl argument is an int or a pointer; passed on as a pointer
    // sized word, the callee reads what it expects.
    void *argument = va_arg(args, void *);
    int result = COUNTED(kCallFcntl, real(fd, command, argument));
    // On a successful F_DUPFD or F_DUPFD_CLOEXEC, the new descriptor takes the line flag of the
    // old one, so bytes through either count alike. The bounds checks keep both indices within the
    // table.
    if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC) && fd >= 0 &&
        fd < kTrackedFds && result < kTrackedFds) {
        lineFd[result] = lineFd[fd];
    }
    return result;
}

int fcntl(int fd, int command, ...) {
    REAL(int, fcntl, (int, int, ...));
    va_list args;
    va_start(args, command);
    int result = FcntlWith(real_fcntl, fd, command, args);
    va_end(args);
    return result;
}

int fcntl64(int fd, int command, ...) {
    REAL(int, fcntl64, (int, int, ...));
    va_list args;
    va_start(args, command);
    int result = FcntlWith(real_fcntl64, fd, command, args);
    va_end(args);
    return result;
}

// flock is counted and timed only; its blocking is not classed as a wait by SyscallIsWait.
int flock(int fd, int operation) {
    REAL(int, flock, (int, int));
    return COUNTED(kCallFlock, real_flock(fd, operation));
}
