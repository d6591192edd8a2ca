// The serial port operations on POSIX systems (Linux first): a port handle is
// the file descriptor of the open device.
//
// The driver's logic was laid out for the Win32 serial interface, so this
// layer reproduces what the driver relies on there: an exclusive open of an
// existing device, a line configuration that ignores what the device refuses,
// and reads and writes that end after one total time-out per port.
#include "platform/frame_reception.h"
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "platform/port_table.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

// The host's names are at most 11 characters; only the open adds "/dev/".
constexpr size_t kMaxNameLength = 11;
constexpr char kDevicePrefix[] = "/dev/";
constexpr uint32_t kDefaultTimeoutMs = 1000;

int64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Milliseconds left until `deadline`, rounded up so that poll never wakes
// before it (a rounded-down wait would spin through the last millisecond).
int RemainingMilliseconds(int64_t deadline) {
    int64_t left = deadline - MonotonicNanoseconds();
    if (left <= 0) {
        return 0;
    }
    int64_t ms = (left + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int64_t DeadlineAfter(const Port &port) {
    return MonotonicNanoseconds() +
           static_cast<int64_t>(port.timeoutMs.load(std::memory_order_relaxed)) * 1'000'000;
}

// The line is no more; the trace says so once.
void MarkGone(Port &port) {
    if (!port.gone.exchange(true, std::memory_order_relaxed)) {
        TracePortLost(port.name);
    }
}

// The errors with which Linux reports a line that is no more: the other end
// of a pty closed, a USB adapter unplugged.
void MarkGoneOn(Port &port, int error) {
    if (error == EIO || error == ENXIO || error == ENODEV) {
        MarkGone(port);
    }
}

// Output still queued (TIOCOUTQ): what the line has not taken yet. A
// pseudo-terminal reports none.
int QueuedOutput(int fd) {
    int pending = 0;
    return ioctl(fd, TIOCOUTQ, &pending) == 0 ? pending : 0;
}

// Lets the output still queued go out while the line takes it, so that the
// last frame written before a close (a NAK) reaches the controller; a line
// that CTS holds costs the close at most kStalledUs, any line at most
// kLongestUs.
void DrainBriefly(int fd) {
    constexpr useconds_t kStepUs = 1000;
    constexpr unsigned kStalledUs = 50000, kLongestUs = 250000;
    int queued = QueuedOutput(fd);
    unsigned waited = 0, stalled = 0;
    while (queued > 0 && waited < kLongestUs && stalled < kStalledUs) {
        usleep(kStepUs);
        waited += kStepUs;
        const int now = QueuedOutput(fd);
        stalled = now < queued ? 0 : stalled + kStepUs;
        queued = now;
    }
}

// Gives the device up. `explicitly` in the process that opened it, while that
// process goes on: exclusive mode and lock cleared, output still queued
// discarded after a brief drain (so the close never waits long for a line
// that CTS holds), then closed. Otherwise only this process's descriptor is
// closed: the open file may be shared with a forked process that goes on
// serving the line, and the lock, the exclusive mode and the queued output
// are that process's as well.
void ReleaseDevice(int fd, bool explicitly) {
    if (explicitly) {
        // Only when something is still queued: on a pseudo-terminal the
        // flush reaches into the far end's input and discards the last frame
        // written (a closing NAK) if the far end has not taken it in yet.
        DrainBriefly(fd);
        if (QueuedOutput(fd) > 0) {
            tcflush(fd, TCOFLUSH);
        }
        ioctl(fd, TIOCNXCL);
        // Unlocked explicitly: a forked child may still hold a copy of the
        // descriptor, which would otherwise keep the device locked.
        flock(fd, LOCK_UN);
    }
    // Not retried on EINTR: Linux has released the descriptor either way.
    close(fd);
}

bool OpenedHere(int64_t openedBy) {
    return openedBy == static_cast<int64_t>(getpid());
}

// Set by an exit handler registered when the first port opens. The C library
// runs exit handlers registered after the program started before it runs the
// destructors of loaded libraries, so the unload below sees it set at exit.
// At dlclose the handler (tied to this library) runs only after the
// library's destructors, so the flag stays clear there.
std::atomic<bool> processExiting{false};
std::atomic<bool> exitHandlerRegistered{false};

void NoteProcessExit() {
    processExiting.store(true);
}

void ReleaseAtUnload(PortHandle port, int64_t openedBy) {
    ReleaseDevice(static_cast<int>(port), !processExiting.load() && OpenedHere(openedBy));
}

pthread_mutex_t portTableMutex = PTHREAD_MUTEX_INITIALIZER;

// A library unloaded while the process goes on (dlclose) gives back every
// port it still holds, so that a fresh load can open the devices again.
// Nothing is sent. glibc runs this at the process's exit as well, in a forked
// child that exits as much as in the parent: there, and for ports another
// process opened, only the descriptors are closed.
__attribute__((destructor)) void ReleasePortsAtUnload() {
    ForgetAllPorts(ReleaseAtUnload);
}

// Waits for `events` until the deadline. Returns the poll result (0 when the
// time is up) and the events seen; EINTR waits on with the time that is left.
int WaitFor(int fd, short events, int64_t deadline, short &revents) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, RemainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && RemainingMilliseconds(deadline) > 0) {
            continue; // woke early; wait for the rest
        }
        revents = entry.revents;
        return ready;
    }
}

struct SpeedCode {
    uint16_t baud;
    speed_t code;
};

// The speeds that a 16-bit baud rate can name and termios has a constant for.
constexpr SpeedCode kSpeeds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

bool SpeedFor(uint16_t baud, speed_t &code) {
    for (const SpeedCode &speed : kSpeeds) {
        if (speed.baud == baud) {
            code = speed.code;
            return true;
        }
    }
    return false;
}

// The time a character takes on the line as `line` configures it: start
// bit, data bits, parity bit and stop bits at the output speed; 0 when the
// speed has no number here.
int64_t CharacterNanoseconds(const termios &line) {
    static const struct {
        speed_t code;
        int64_t baud;
    } kBauds[] = {{B50, 50},        {B75, 75},       {B110, 110},     {B134, 134},
                  {B150, 150},      {B200, 200},     {B300, 300},     {B600, 600},
                  {B1200, 1200},    {B1800, 1800},   {B2400, 2400},   {B4800, 4800},
                  {B9600, 9600},    {B19200, 19200}, {B38400, 38400}, {B57600, 57600},
                  {B115200, 115200}};
    const speed_t speed = cfgetospeed(&line);
    int64_t baud = 0;
    for (const auto &entry : kBauds) {
        baud = entry.code == speed ? entry.baud : baud;
    }
    if (baud == 0) {
        return 0;
    }
    static constexpr int64_t kDataBits[] = {5, 6, 7, 8};
    const tcflag_t size = line.c_cflag & CSIZE;
    const int64_t data = size == CS5   ? kDataBits[0]
                         : size == CS6 ? kDataBits[1]
                         : size == CS7 ? kDataBits[2]
                                       : kDataBits[3];
    const int64_t bits =
        1 + data + ((line.c_cflag & PARENB) != 0 ? 1 : 0) + ((line.c_cflag & CSTOPB) != 0 ? 2 : 1);
    return bits * 1'000'000'000 / baud;
}

// The port this thread moved bytes on last: the one its pauses watch.
thread_local PortHandle watchedPort = 0;

void SleepUntil(int64_t deadline) {
    timespec until{static_cast<time_t>(deadline / 1'000'000'000),
                   static_cast<long>(deadline % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// With the line trace on, a pause of the driver watches `port` until the
// deadline: bytes that come meanwhile are taken into its read-ahead and
// traced as they arrive, so that the trace has their arrival time, not the
// time of the read after the pause. The driver gets them exactly as it would
// from the system's queue. False (nothing done) when the trace is off.
bool WatchLineUntil(Port *port, int64_t deadline) {
    if (port == nullptr || !LineTraceOn()) {
        return false;
    }
    const int fd = static_cast<int>(port->handle);
    for (;;) {
        if (port->readFrom == port->readTo) {
            DiscardReadAhead(*port);
        }
        short revents = 0;
        if (port->readTo >= kReadAheadSize || WaitFor(fd, POLLIN, deadline, revents) <= 0 ||
            (revents & POLLIN) == 0) {
            break;
        }
        ssize_t n = read(fd, port->readAhead + port->readTo, kReadAheadSize - port->readTo);
        if (n > 0) {
            TraceBytes(TraceDirection::In, port->readAhead + port->readTo, static_cast<size_t>(n));
            port->readTo += static_cast<uint32_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break; // the reads after the pause find out what is wrong
        }
    }
    SleepUntil(deadline);
    return true;
}

} // namespace

void LockPortTable() {
    pthread_mutex_lock(&portTableMutex);
}

void UnlockPortTable() {
    pthread_mutex_unlock(&portTableMutex);
}

bool TryLockPortTable() {
    return pthread_mutex_trylock(&portTableMutex) == 0;
}

PortHandle OpenPort(const char *name) {
    TracePortOpening(name);
    if (name == nullptr) {
        return 0;
    }
    size_t length = strnlen(name, kMaxNameLength + 1);
    if (length == 0 || length > kMaxNameLength) {
        return 0;
    }
    char path[sizeof kDevicePrefix + kMaxNameLength];
    size_t used = 0;
    if (name[0] != '/') {
        std::memcpy(path, kDevicePrefix, sizeof kDevicePrefix - 1);
        used = sizeof kDevicePrefix - 1;
    }
    std::memcpy(path + used, name, length);
    path[used + length] = '\0';

    // Non-blocking so that the open does not wait for carrier, and so that
    // every later wait is a poll with a deadline.
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 0;
    }
    // Only a terminal: a regular file would have the telegrams written into
    // it, and /dev/null, /dev/zero or, for root, /dev/mem or /dev/port are
    // character devices that are no serial line at all.
    struct stat status {};
    termios line{};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || tcgetattr(fd, &line) != 0) {
        close(fd);
        return 0;
    }
    // 0 means "no port" to the host, and a port on 1 or 2 would receive
    // whatever the process prints to its standard streams.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        if (moved < 0) {
            return 0;
        }
        fd = moved;
    }
    // The lock holds against every other open description of the device, root
    // and this very process included, which TIOCEXCL alone does not.
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0) {
        close(fd);
        return 0;
    }
    // Also keeps out programs that open the device without flock. Cleared
    // again before the close: on a pty slave it would outlive the close.
    ioctl(fd, TIOCEXCL);
    const auto port = static_cast<PortHandle>(fd);
    if (RecordPort(port, name, static_cast<int64_t>(getpid()), kDefaultTimeoutMs) == nullptr) {
        ReleaseDevice(fd, true);
        return 0;
    }
    if (!exitHandlerRegistered.exchange(true)) {
        std::atexit(NoteProcessExit);
    }
    return port;
}

// Linux offers no way to size a tty's queues from user space (its buffers are
// fixed by the driver), and the driver never needs more than one telegram
// buffered, so this is deliberately empty.
void SetQueues(PortHandle, uint32_t, uint32_t) {}

void ConfigureLine(PortHandle port, const LineSettings &settings) {
    TraceLineSettings(settings.baudRate, settings.dataBits, settings.stopBits, settings.parity);
    if (!HoldsPort(port)) {
        return;
    }
    const int fd = static_cast<int>(port);
    termios line{};
    if (tcgetattr(fd, &line) != 0) {
        return; // not a terminal, or gone: leave it as it is
    }
    speed_t readSpeed = cfgetospeed(&line);

    // Raw bytes both ways: no echo, no line editing, no signals, no CR/LF
    // translation, no XON/XOFF. Parity and character size follow below.
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                           IXOFF | IXANY);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag |= CLOCAL | CREAD;
    // One byte satisfies a read, so a ready descriptor never reads zero bytes
    // except at end of line.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;

    speed_t speed;
    bool speedKnown = SpeedFor(settings.baudRate, speed);
    if (speedKnown) {
        cfsetispeed(&line, speed);
        cfsetospeed(&line, speed);
    }

    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    unsigned dataBits = settings.dataBits & 0xFFu;
    if (dataBits >= 5 && dataBits <= 8) {
        line.c_cflag = (line.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[dataBits - 5];
    }

    // Stop bits 1 (one and a half) has no termios form: the device refuses
    // it and keeps what it had.
    switch (settings.stopBits & 0xFFu) {
    case 0:
        line.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        break;
    case 2:
        line.c_cflag |= CSTOPB;
        break;
    default:
        break;
    }

    constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
    tcflag_t parity = 0;
    bool parityKnown = true;
    switch (settings.parity & 0xFFu) {
    case 0: // none
        break;
    case 1: // odd
        parity = PARENB | PARODD;
        break;
    case 2: // even
        parity = PARENB;
        break;
    case 3: // mark: sticky parity bit 1
        parity = PARENB | CMSPAR | PARODD;
        break;
    case 4: // space: sticky parity bit 0
        parity = PARENB | CMSPAR;
        break;
    default:
        parityKnown = false;
        break;
    }
    if (parityKnown) {
        line.c_cflag = (line.c_cflag & ~kParityBits) | parity;
    }
    // Checking follows the whole 16-bit value (0x0100 checks with scheme 0).
    // A byte with a parity error is neither marked nor dropped: the kernel
    // hands it on as a NUL, which the frame's checksum then refuses, as it
    // would refuse the damaged byte itself.
    line.c_iflag &= ~static_cast<tcflag_t>(PARMRK | IGNPAR | INPCK);
    if (settings.parity != 0) {
        line.c_iflag |= INPCK;
    }

#ifdef CRTSCTS
    // Transmission waits for CTS; the write time-out keeps that bounded. It
    // also holds RTS for reception, the nearest termios has to "RTS on".
    line.c_cflag |= CRTSCTS;
#endif

    if (tcsetattr(fd, TCSANOW, &line) != 0 && speedKnown) {
        // The speed is what a device most often refuses: keep the rest.
        cfsetispeed(&line, readSpeed);
        cfsetospeed(&line, readSpeed);
        tcsetattr(fd, TCSANOW, &line);
    }

    // DTR and RTS on while the port is open. A pty has no modem lines and
    // refuses the call, which changes nothing.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);

    // The character time of what the device took, not of what was asked.
    termios applied{};
    if (Port *record = FindPort(port); record != nullptr && tcgetattr(fd, &applied) == 0) {
        record->characterNanoseconds = CharacterNanoseconds(applied);
    }
}

void SetTimeouts(PortHandle port, uint32_t milliseconds) {
    if (Port *record = FindPort(port)) {
        record->timeoutMs.store(milliseconds, std::memory_order_relaxed);
    }
}

namespace {

// What a purge is about to discard: the bytes read ahead (traced already)
// and those still queued, which are read and traced first so that a replay
// of the trace sends them again. Returns the count of both.
size_t DrainForTrace(Port &port) {
    size_t count = port.readTo - port.readFrom;
    unsigned char chunk[kReadAheadSize];
    for (;;) {
        ssize_t n = read(static_cast<int>(port.handle), chunk, sizeof chunk);
        if (n > 0) {
            TraceBytes(TraceDirection::In, chunk, static_cast<size_t>(n));
            count += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return count;
        }
    }
}

} // namespace

void Purge(PortHandle port) {
    Port *record = FindPort(port);
    if (record == nullptr) {
        return;
    }
    // Input only. WritePort returns once its bytes have left the output
    // queue or its time-out ran out; whatever is still queued after that
    // (a frame held back by CTS) is discarded by no one on Win32 either
    // before it goes out, and flushing it here would cut the NAK that
    // the engine sends right before the next attempt's purge.
    if (LineTraceOn()) {
        TracePurge(DrainForTrace(*record));
    }
    tcflush(static_cast<int>(record->handle), TCIFLUSH);
    DiscardReadAhead(*record);
}

void ClosePort(PortHandle port) {
    if (LineTraceOn()) {
        if (const Port *record = FindPort(port)) {
            TracePortClosed(record->name);
        }
    }
    // Out of the table first, so that of two racing closes only one closes.
    int64_t openedBy = 0;
    if (ForgetPort(port, &openedBy)) {
        ReleaseDevice(static_cast<int>(port), OpenedHere(openedBy));
    }
}

namespace {

// A write is done when its bytes are on the line, as on Win32, not when the
// kernel has queued them: the reply time-out of the read that follows must
// not run while the telegram is still going out. Sleeps for the line time of
// what is still queued, never past the write time-out. A pseudo-terminal has
// no output queue and returns at once. Returns the bytes still unsent when
// the time-out ran out (CTS held the line): like a timed-out write on Win32,
// they are discarded and do not count as written.
uint32_t WaitUntilSent(const Port &port, int64_t deadline) {
    const int fd = static_cast<int>(port.handle);
    // 1 ms a character when the speed is unknown.
    const int64_t characterMicroseconds =
        port.characterNanoseconds > 0 ? port.characterNanoseconds / 1000 : 1000;
    for (;;) {
        int pending = 0;
        if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) {
            return 0;
        }
        const int64_t left = RemainingMilliseconds(deadline);
        if (left == 0) {
            tcflush(fd, TCOFLUSH);
            return static_cast<uint32_t>(pending);
        }
        int64_t waitMicroseconds = std::max<int64_t>(pending * characterMicroseconds, 1000);
        waitMicroseconds = std::min<int64_t>(waitMicroseconds, left * 1000);
        timespec wait{static_cast<time_t>(waitMicroseconds / 1'000'000),
                      static_cast<long>(waitMicroseconds % 1'000'000) * 1000L};
        nanosleep(&wait, nullptr);
    }
}

} // namespace

int32_t WritePort(PortHandle port, const void *data, uint32_t count) {
    return WritePort(FindPort(port), data, count);
}

int32_t WritePort(Port *port, const void *data, uint32_t count) {
    if (port == nullptr || (data == nullptr && count != 0)) {
        return -1;
    }
    const int fd = static_cast<int>(port->handle);
    watchedPort = port->handle;
    if (count > static_cast<uint32_t>(INT32_MAX)) {
        count = INT32_MAX;
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    const int64_t deadline = DeadlineAfter(*port);
    uint32_t sent = 0;
    bool failed = false;
    for (bool first = true; sent < count; first = false) {
        if (!first && RemainingMilliseconds(deadline) == 0) {
            break;
        }
        ssize_t n = write(fd, bytes + sent, count - sent);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            MarkGoneOn(*port, errno);
            failed = true;
            break;
        }
        short revents = 0;
        int ready = WaitFor(fd, POLLOUT, deadline, revents);
        if (ready < 0) {
            failed = true;
            break;
        }
        if (ready == 0) {
            break; // write time-out: report what went out
        }
        if ((revents & POLLOUT) == 0) {
            // POLLHUP, POLLERR or POLLNVAL without room: the other end or
            // the adapter is gone.
            MarkGone(*port);
            failed = true;
            break;
        }
    }
    if (!failed) {
        const uint32_t unsent = WaitUntilSent(*port, deadline);
        sent -= std::min(unsent, sent);
    }
    TraceBytes(TraceDirection::Out, bytes, sent);
    TraceNotSent(sent, count);
    if (sent == 0 && failed) {
        return -1;
    }
    return static_cast<int32_t>(sent);
}

int32_t ReadPort(PortHandle port, void *data, uint32_t count) {
    return ReadPort(FindPort(port), data, count);
}

int32_t ReadPort(Port *port, void *data, uint32_t count) {
    if (port == nullptr || (data == nullptr && count != 0)) {
        return -1;
    }
    if (count > static_cast<uint32_t>(INT32_MAX)) {
        count = INT32_MAX;
    }
    auto *bytes = static_cast<unsigned char *>(data);
    watchedPort = port->handle;
    // What an earlier chunk brought costs no system call and no clock.
    uint32_t got = TakeReadAhead(*port, bytes, count);
    if (got == count) {
        return static_cast<int32_t>(got);
    }
    const int fd = static_cast<int>(port->handle);
    const int64_t deadline = DeadlineAfter(*port);
    bool failed = false;
    // The time-out counts for the whole read, however the bytes come; only
    // the first round looks at the line even when no time is left. Each
    // round takes everything the line has delivered in one read, and what
    // this call does not need stays read ahead for the next.
    for (bool first = true; got < count; first = false) {
        if (!first && RemainingMilliseconds(deadline) == 0) {
            break;
        }
        short revents = 0;
        int ready = WaitFor(fd, POLLIN, deadline, revents);
        if (ready < 0) {
            failed = true;
            break;
        }
        if (ready == 0) {
            break; // read time-out: hand over what arrived
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        unsigned char *chunk = ReadAheadSpace(*port);
        ssize_t n = read(fd, chunk, kReadAheadSize);
        if (n > 0) {
            port->readTo = static_cast<uint32_t>(n);
            TraceBytes(TraceDirection::In, chunk, static_cast<size_t>(n));
            got += TakeReadAhead(*port, bytes + got, count - got);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
            (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        // Ready yet nothing to read: end of line (a pty whose other side
        // closed, an adapter unplugged). poll would go on reporting it, so
        // waiting on would only spin: the read fails here, and the device
        // counts as gone.
        MarkGone(*port);
        failed = true;
        break;
    }
    if (got > 0) {
        TraceReadEnd(got < count && !failed);
        return static_cast<int32_t>(got);
    }
    TraceReadEnd(!failed);
    return failed ? -1 : 0;
}

namespace {

void SleepNanoseconds(int64_t nanoseconds) {
    timespec pause{static_cast<time_t>(nanoseconds / 1'000'000'000),
                   static_cast<long>(nanoseconds % 1'000'000'000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// One read of everything the system holds, without waiting.
int32_t TakeQueued(Port &port) {
    const int fd = static_cast<int>(port.handle);
    unsigned char *chunk = ReadAheadSpace(port);
    for (;;) {
        const ssize_t n = read(fd, chunk, kReadAheadSize);
        if (n > 0) {
            port.readTo = static_cast<uint32_t>(n);
            TraceBytes(TraceDirection::In, chunk, static_cast<size_t>(n));
            return static_cast<int32_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        // End of line (the other side of a pty closed, an adapter unplugged).
        if (n == 0) {
            MarkGone(port);
        } else {
            MarkGoneOn(port, errno);
        }
        return -1;
    }
}

int32_t AwaitQueued(Port &port, int64_t deadline) {
    const int fd = static_cast<int>(port.handle);
    for (;;) {
        short revents = 0;
        const int ready = WaitFor(fd, POLLIN, deadline, revents);
        if (ready <= 0) {
            return ready < 0 ? -1 : 0;
        }
        const int32_t taken = TakeQueued(port);
        if (taken != 0) {
            return taken;
        }
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // Ready yet nothing to read: poll would go on reporting it.
            MarkGone(port);
            return -1;
        }
    }
}

constexpr FrameLine kFrameLine{MonotonicNanoseconds, SleepNanoseconds, TakeQueued, AwaitQueued};

// With the line trace on, the reader does not sleep in slices: it takes each
// character as it arrives, so that the trace stamps it with its arrival and
// a slice never shows as a pause inside the frame. Only wake-ups differ.
void NoSleep(int64_t) {}
constexpr FrameLine kTracedFrameLine{MonotonicNanoseconds, NoSleep, TakeQueued, AwaitQueued};

} // namespace

uint32_t ReadFrameRest(Port *port, void *data, uint32_t room, uint32_t expected) {
    if (port == nullptr || data == nullptr) {
        return 0;
    }
    const FrameRest rest = ReceiveFrameRest(*port, LineTraceOn() ? kTracedFrameLine : kFrameLine,
                                            static_cast<unsigned char *>(data), room, expected);
    TraceReadEnd(rest.end == FrameEnd::TimedOut);
    return rest.count;
}

std::FILE *OpenFileForReading(const char *name) {
    return std::fopen(name, "rbe"); // "e": O_CLOEXEC
}

void SleepMilliseconds(uint32_t milliseconds) {
    // To an absolute deadline taken at the call: an interrupted or late
    // wake-up never adds to the pause, and the pause is never shorter.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    if (watchedPort != 0 &&
        WatchLineUntil(FindPort(watchedPort),
                       static_cast<int64_t>(deadline.tv_sec) * 1'000'000'000 + deadline.tv_nsec)) {
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// time_t counts past 2038 on the systems this layer is built for.
static_assert(sizeof(time_t) >= 8, "a 32-bit time_t ends in 2038");

int64_t CalendarSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t CalendarMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace platform
