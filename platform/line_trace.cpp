// The line trace, shared by every platform's serial layer: C stdio, C++
// atomics and the platform's own file calls and lock (the MinGW "win32"
// thread model has no std::mutex).
//
// Each frame becomes one line, written with a single write on the file
// opened for appending, so lines of concurrent instances never interleave
// and never split. One lock, the trace's own, is held around that write and,
// when the file has grown past QORHT_TRACE_MAX, around the rotation before it
// (renames, the open and the header lines): never across a transaction. The
// frame being gathered is kept per thread: an instance runs its transaction
// on the host's calling thread, so the bytes of two instances never mix in
// one line.
#include "platform/line_trace.h"

#include "platform/clock.h"
#include "platform/host_log.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef QORHT_VERSION
#define QORHT_VERSION "unknown"
#endif

namespace platform {
namespace {

enum TraceState { kUnknown, kOff, kOn, kFailed };

std::atomic<int> traceState{kUnknown};
std::atomic<bool> failureReported{false};

#ifdef _WIN32
using SinkHandle = HANDLE;
const SinkHandle kNoSink = INVALID_HANDLE_VALUE;
SRWLOCK traceLock = SRWLOCK_INIT;
void LockTrace() {
    AcquireSRWLockExclusive(&traceLock);
}
void UnlockTrace() {
    ReleaseSRWLockExclusive(&traceLock);
}
#else
using SinkHandle = int;
const SinkHandle kNoSink = -1;
pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;
void LockTrace() {
    pthread_mutex_lock(&traceLock);
}
void UnlockTrace() {
    pthread_mutex_unlock(&traceLock);
}
#endif

class TraceLockGuard {
public:
    TraceLockGuard() { LockTrace(); }
    ~TraceLockGuard() { UnlockTrace(); }
    TraceLockGuard(const TraceLockGuard &) = delete;
    TraceLockGuard &operator=(const TraceLockGuard &) = delete;
};

// Why the trace is off although QORHT_TRACE asks for it.
enum class Refusal { None, CannotOpen, OtherProcess, BadMax, BadKeep };

constexpr size_t kPathRoom = 1024;
constexpr int kMaxKeep = 99;
// A file rotates at the start of an attempt once it has passed its size, so
// that each file holds whole attempts; lines without an attempt between them
// (ports of other threads) may take it this far beyond before it rotates
// anyway.
constexpr uint64_t kRotationSlack = 64 * 1024;

// The file everything is written to, and its rotation; guarded by traceLock
// once the trace is on.
struct Sink {
    SinkHandle handle = kNoSink;
    char path[kPathRoom] = {};
    bool regular = false;      // only a regular file is rotated, never a device or pipe
    uint64_t size = 0;         // bytes in the current file
    uint64_t headerBytes = 0;  // of them, the header lines it began with
    uint64_t maxBytes = 0;     // 0: no rotation
    int keep = 2;              // older files kept: FILE.1 .. FILE.keep
    bool rotationDue = false;  // the file has passed maxBytes
    int nextMove = 0;          // the rename a rotation goes on with: FILE.n-1 to FILE.n
    bool awaitingOpen = false; // renamed away, the new file not open yet
};

Sink sink;
Refusal refusal = Refusal::None;
char refusedSetting[64] = {};
// Set in a forked child that let go of the trace it inherited, until the
// file is opened anew; guarded by traceLock.
bool reopenAfterFork = false;

// The header line of every port of this process that the trace has seen
// open, so that each new file of a rotation begins with them.
constexpr size_t kTracedPortRoom = 64;
constexpr size_t kOpenTextRoom = 200;
struct OpenLine {
    bool used;
    char port[64];
    char text[kOpenTextRoom];
};
OpenLine openLines[kTracedPortRoom];
// Bytes further apart than two character times on the line belong to
// different lines of the trace, whatever they are: a replay of the trace
// then gives the line the same pauses. Of the port this thread configured
// last: instances on other threads may run lines of other speeds.
constexpr int64_t kUnknownLinePauseUs = 1000;
thread_local int64_t pauseUs = kUnknownLinePauseUs;
// A whole 512-byte frame of named control characters fits one line.
constexpr size_t kLineSize = 4096;
// The longest piece one byte adds ("<STX>").
constexpr size_t kLongestPiece = 5;
// Room for 2026-12-12T18:04:05.123Z, and for any year the compiler imagines.
constexpr size_t kStampSize = 64;
// Room for " [time-out +123456789.123456]".
constexpr size_t kSuffixSize = kStampSize + 16;
// An answer whose bytes came over a while is followed by this event, stamped
// with the arrival of its last byte: its spread on the line, which a replay
// plays again. A line of its own, so that a reader that does not know it
// passes over it as over any other event.
constexpr char kLastByteEvent[] = "last byte";
// Room for that line: the stamps, the port and the event.
constexpr size_t kLastByteRoom = 256;

// The frame of one direction being gathered on this thread.
struct Pending {
    bool active;
    TraceDirection direction;
    int64_t startMs; // wall clock of its first byte
    int64_t startUs; // monotonic clock of its first byte
    int64_t lastMs;  // of its last byte
    int64_t lastUs;
    size_t used;
    char text[kLineSize];
};

thread_local Pending pending;

// The port this thread opened last, named on every line: each host thread
// opens and configures its own instance's port.
thread_local char portName[64];
// The reply time-out and gap of the instance that opens the port.
thread_local uint32_t openTimeoutMs = 0;
thread_local uint32_t openGapMs = 0;

// The file at `path`, opened for appending, with its size; kNoSink when it
// cannot be opened, `taken` when another process writes it.
#ifdef _WIN32
SinkHandle OpenSinkFile(const char *path, uint64_t &size, bool &regular, bool &taken) {
    // Readers may read, rename and delete it (htpoll --watch does not keep a
    // rotation waiting); a second writer is kept out by the missing write
    // share. Not inherited by programs the host starts.
    HANDLE handle = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    taken = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
    if (handle == INVALID_HANDLE_VALUE) {
        return kNoSink;
    }
    regular = GetFileType(handle) == FILE_TYPE_DISK;
    LARGE_INTEGER length{};
    size = regular && GetFileSizeEx(handle, &length) ? static_cast<uint64_t>(length.QuadPart) : 0;
    return handle;
}

void CloseSink(SinkHandle handle) {
    CloseHandle(handle);
}

bool WriteSink(SinkHandle handle, const char *data, size_t length) {
    DWORD written = 0;
    return WriteFile(handle, data, static_cast<DWORD>(length), &written, nullptr) != FALSE &&
           written == length;
}

// False when the file is there and could not be renamed (a reader holds it
// without delete sharing); a missing file is nothing to rename.
bool RenameFile(const char *from, const char *to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != FALSE) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void RemoveFile(const char *path) {
    DeleteFileA(path);
}

// A new process never shares the trace's handle: it is not inherited.
void WatchForFork() {}
#else
SinkHandle OpenSinkFile(const char *path, uint64_t &size, bool &regular, bool &taken) {
    taken = false;
    // Close-on-exec: a program the host starts must not inherit the trace.
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return kNoSink;
    }
    struct stat status {};
    regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    size = regular ? static_cast<uint64_t>(status.st_size) : 0;
    // One process a file: another process's ports would be missing from the
    // header lines of the files this one begins, and its rotation would race
    // this one's. The lock goes with the open file, so a rotated file keeps
    // it until it is closed. A device or pipe (/dev/stderr) is not locked.
    if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        taken = errno == EWOULDBLOCK;
        close(fd);
        return kNoSink;
    }
    return fd;
}

void CloseSink(SinkHandle handle) {
    close(handle);
}

bool WriteSink(SinkHandle handle, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(handle, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool RenameFile(const char *from, const char *to) {
    return std::rename(from, to) == 0 || errno == ENOENT;
}

void RemoveFile(const char *path) {
    std::remove(path);
}

// The trace's lock is held across fork(), so that the child never inherits
// it taken by a thread it does not have.
void HoldTraceAcrossFork() {
    LockTrace();
}

void ReleaseTraceInParent() {
    UnlockTrace();
}

// A forked child is a second process writing the trace: the descriptor it
// inherited is the parent's, and with it the parent's file, its rotation and
// its lock. The child closes its copy (the lock stays with the parent, which
// writes on) and opens the file anew at its next line, as a process of its
// own: the parent's lock refuses it for as long as the parent has the file
// open. The frame the forking thread was gathering is the parent's.
void LetGoOfInheritedTrace() {
    if (traceState.load(std::memory_order_relaxed) == kOn) {
        CloseSink(sink.handle);
        sink.handle = kNoSink;
        reopenAfterFork = true;
        failureReported.store(false);
        traceState.store(kUnknown, std::memory_order_release);
    }
    pending.active = false;
    pending.used = 0;
    UnlockTrace();
}

// Under traceLock.
void WatchForFork() {
    static bool watching = false;
    if (!watching) {
        watching =
            pthread_atfork(HoldTraceAcrossFork, ReleaseTraceInParent, LetGoOfInheritedTrace) == 0;
    }
}
#endif

// "123", "50K", "50M", "2G" (binary multiples, either case); 0 means no
// limit. False for anything else.
bool ParseSize(const char *text, uint64_t &bytes) {
    uint64_t value = 0;
    const char *c = text;
    if (*c < '0' || *c > '9') {
        return false;
    }
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (value > (UINT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    int shift = 0;
    switch (*c) {
    case '\0':
        break;
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    default:
        return false;
    }
    if (*c != '\0' && c[1] != '\0') {
        return false;
    }
    if (shift > 0 && value > (UINT64_MAX >> shift)) {
        return false;
    }
    bytes = value << shift;
    return true;
}

bool ParseKeep(const char *text, int &keep) {
    int value = 0;
    const char *c = text;
    if (*c == '\0') {
        return false;
    }
    for (; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > kMaxKeep) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    if (value > kMaxKeep) {
        return false;
    }
    keep = value;
    return true;
}

void Refuse(Refusal why, const char *name, const char *value) {
    refusal = why;
    std::snprintf(refusedSetting, sizeof refusedSetting, "%s=%s", name != nullptr ? name : "",
                  value != nullptr ? value : "");
}

// Reads QORHT_TRACE, QORHT_TRACE_MAX and QORHT_TRACE_KEEP and opens the
// file; under traceLock.
int SetUpTrace() {
    const char *path = std::getenv("QORHT_TRACE");
    if (path == nullptr || path[0] == '\0') {
        return kOff;
    }
    sink = Sink{};
    const char *max = std::getenv("QORHT_TRACE_MAX");
    if (max != nullptr && max[0] != '\0' && !ParseSize(max, sink.maxBytes)) {
        Refuse(Refusal::BadMax, "QORHT_TRACE_MAX", max);
        return kFailed;
    }
    const char *keep = std::getenv("QORHT_TRACE_KEEP");
    if (keep != nullptr && keep[0] != '\0' && !ParseKeep(keep, sink.keep)) {
        Refuse(Refusal::BadKeep, "QORHT_TRACE_KEEP", keep);
        return kFailed;
    }
    if (std::strlen(path) + 4 >= sizeof sink.path) {
        Refuse(Refusal::CannotOpen, nullptr, nullptr);
        return kFailed;
    }
    std::snprintf(sink.path, sizeof sink.path, "%s", path);
    bool taken = false;
    sink.handle = OpenSinkFile(path, sink.size, sink.regular, taken);
    if (sink.handle == kNoSink) {
        Refuse(taken ? Refusal::OtherProcess : Refusal::CannotOpen, nullptr, nullptr);
        return kFailed;
    }
    if (!sink.regular) {
        sink.maxBytes = 0;
    }
    WatchForFork();
    return kOn;
}

void ReportRefusal();

// Looks at QORHT_TRACE once (and once more in a forked child); the lock is
// held only while the file is opened. A forked child refused the file says
// so at once: it may never open a port of its own.
bool TraceIsOn() {
    int state = traceState.load(std::memory_order_acquire);
    if (state == kUnknown) {
        bool refusedAfterFork = false;
        {
            TraceLockGuard guard;
            if (traceState.load(std::memory_order_relaxed) == kUnknown) {
                const int opened = SetUpTrace();
                refusedAfterFork = opened == kFailed && reopenAfterFork;
                reopenAfterFork = false;
                traceState.store(opened, std::memory_order_release);
            }
            state = traceState.load(std::memory_order_acquire);
        }
        if (refusedAfterFork) {
            ReportRefusal();
        }
    }
    return state == kOn;
}

void ReportRefusal() {
    if (traceState.load(std::memory_order_acquire) != kFailed || failureReported.exchange(true)) {
        return;
    }
    const char *path = std::getenv("QORHT_TRACE");
    switch (refusal) {
    case Refusal::OtherProcess:
        err(qor::kLogFailure,
            "QOR%s> line trace: %s is written by another process; no trace from this one",
            qor::kDriverId, path);
        break;
    case Refusal::BadMax:
        err(qor::kLogFailure, "QOR%s> line trace: %s is no size (a number, K, M or G); no trace",
            qor::kDriverId, refusedSetting);
        break;
    case Refusal::BadKeep:
        err(qor::kLogFailure, "QOR%s> line trace: %s is no count of files (0 to 99); no trace",
            qor::kDriverId, refusedSetting);
        break;
    default:
        err(qor::kLogFailure, "QOR%s> line trace: cannot open %s", qor::kDriverId, path);
        break;
    }
}

int64_t WallClockMs() {
    return CalendarMilliseconds();
}

int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "+seconds.micros" of the monotonic clock.
void MonotonicStamp(int64_t us, char *out, size_t size) {
    std::snprintf(out, size, "+%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
}

// Writes the UTC time stamp of `ms` into `out` (kStampSize bytes).
void Stamp(int64_t ms, char *out) {
    const UtcTime time = UtcOfMilliseconds(ms);
    std::snprintf(out, kStampSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", time.year, time.month,
                  time.day, time.hour, time.minute, time.second, time.millisecond);
}

const char *Arrow(TraceDirection direction) {
    return direction == TraceDirection::Out ? "->" : "<-";
}

// FILE.n of the trace's FILE (n at most kMaxKeep, two digits).
constexpr size_t kNumberedPathRoom = kPathRoom + 4;
void NumberedPath(int n, char (&out)[kNumberedPathRoom]) {
    const size_t length = std::strlen(sink.path);
    std::memcpy(out, sink.path, length);
    out[length] = '.';
    size_t at = length + 1;
    if (n >= 10) {
        out[at++] = static_cast<char>('0' + n / 10);
    }
    out[at++] = static_cast<char>('0' + n % 10);
    out[at] = '\0';
}

// FILE.1 becomes FILE.2 and so on up to FILE.keep, then FILE becomes FILE.1.
// False, with nothing lost, when one of them could not be renamed (a reader
// on Windows holds it without delete sharing): the next attempt goes on with
// the rename that failed. Starting over would move the files already moved
// up once more, over the older ones.
bool MoveFilesUp() {
    char from[kNumberedPathRoom];
    char to[kNumberedPathRoom];
    if (sink.nextMove == 0) {
        sink.nextMove = sink.keep > 1 ? sink.keep : 1;
    }
    for (; sink.nextMove >= 2; --sink.nextMove) {
        NumberedPath(sink.nextMove - 1, from);
        NumberedPath(sink.nextMove, to);
        if (!RenameFile(from, to)) {
            return false;
        }
    }
    NumberedPath(1, to);
    if (!RenameFile(sink.path, to)) {
        return false;
    }
    sink.nextMove = 0;
    if (sink.keep == 0) {
        RemoveFile(to);
    }
    return true;
}

void WriteHeaderLines(int64_t ms, int64_t us);

// Under traceLock. Until the new file is open the renamed one takes the
// lines, so that none is lost. The header lines take the time of the line
// that comes after them, so that no file's times go back.
void Rotate(int64_t ms, int64_t us) {
    if (!sink.awaitingOpen) {
        if (!MoveFilesUp()) {
            return;
        }
        sink.awaitingOpen = true;
    }
    uint64_t size = 0;
    bool regular = false;
    bool taken = false;
    SinkHandle next = OpenSinkFile(sink.path, size, regular, taken);
    if (next == kNoSink) {
        return;
    }
    CloseSink(sink.handle);
    sink.handle = next;
    sink.size = size;
    sink.awaitingOpen = false;
    sink.rotationDue = false;
    WriteHeaderLines(ms, us);
    sink.headerBytes = sink.size;
}

// Writes one whole line; under traceLock. A file past its size rotates
// before the line that starts an attempt, so that each file holds whole
// attempts and can be replayed alone.
void EmitLocked(const char *line, size_t length, bool startsAttempt, int64_t ms, int64_t us) {
    if (sink.maxBytes != 0) {
        if (sink.size + length > sink.maxBytes && sink.size > sink.headerBytes) {
            sink.rotationDue = true;
        }
        if (sink.rotationDue &&
            (startsAttempt || sink.size + length > sink.maxBytes + kRotationSlack)) {
            Rotate(ms, us);
        }
    }
    if (WriteSink(sink.handle, line, length)) {
        sink.size += length;
    }
}

// One line: time stamps, port, the marker (an arrow or "=="), the text; in
// `line` (`room` bytes, kLineRoom unless the text is short). Returns its
// length, 0 when it does not fit.
constexpr size_t kLineRoom = kLineSize + 256;
size_t FormatLine(char *line, size_t room, const char *port, int64_t ms, int64_t us,
                  const char *marker, const char *text, size_t length, const char *suffix) {
    char stamp[kStampSize];
    char monotonic[kStampSize];
    Stamp(ms, stamp);
    MonotonicStamp(us, monotonic, sizeof monotonic);
    int prefix = std::snprintf(line, room, "%s %s %s %s ", stamp, monotonic,
                               port[0] != '\0' ? port : "-", marker);
    size_t suffixLength = std::strlen(suffix);
    if (prefix < 0 || static_cast<size_t>(prefix) + suffixLength + 1 > room) {
        return 0;
    }
    size_t used = static_cast<size_t>(prefix);
    if (length > room - used - suffixLength - 1) {
        length = room - used - suffixLength - 1;
    }
    std::memcpy(line + used, text, length);
    used += length;
    std::memcpy(line + used, suffix, suffixLength);
    used += suffixLength;
    line[used++] = '\n';
    return used;
}

// The open lines of a new file end with "continued": the port was not opened
// again, its session goes on from the file before, so that a reader counts
// no new open and a replay knows the host occupied its stations earlier.
constexpr char kContinued[] = " continued";

void WriteHeaderLines(int64_t ms, int64_t us) {
    char line[kLineRoom];
    for (const OpenLine &open : openLines) {
        if (!open.used) {
            continue;
        }
        size_t length = FormatLine(line, sizeof line, open.port, ms, us, "==", open.text,
                                   std::strlen(open.text), kContinued);
        if (length > 0 && WriteSink(sink.handle, line, length)) {
            sink.size += length;
        }
    }
}

void WriteLine(const char *port, int64_t ms, int64_t us, const char *marker, const char *text,
               size_t length, const char *suffix, bool startsAttempt = false) {
    char line[kLineRoom];
    size_t used = FormatLine(line, sizeof line, port, ms, us, marker, text, length, suffix);
    if (used == 0) {
        return;
    }
    TraceLockGuard guard;
    EmitLocked(line, used, startsAttempt, ms, us);
}

// The frame being gathered, and after an answer whose last byte came later
// than its first the "== last byte" line, both with one write.
void Flush(const char *suffix) {
    if (!pending.active) {
        return;
    }
    pending.active = false;
    char lines[kLineRoom + kLastByteRoom];
    size_t used = FormatLine(lines, kLineRoom, portName, pending.startMs, pending.startUs,
                             Arrow(pending.direction), pending.text, pending.used, suffix);
    pending.used = 0;
    if (used == 0) {
        return;
    }
    if (pending.direction == TraceDirection::In &&
        (pending.lastUs != pending.startUs || pending.lastMs != pending.startMs)) {
        used += FormatLine(lines + used, kLastByteRoom, portName, pending.lastMs, pending.lastUs,
                           "==", kLastByteEvent, std::strlen(kLastByteEvent), "");
    }
    TraceLockGuard guard;
    EmitLocked(lines, used, false, pending.startMs, pending.startUs);
}

// An event line ("== ..."), after the frame being gathered.
void WriteEvent(const char *port, const char *text, int length, bool startsAttempt = false) {
    Flush("");
    if (length > 0) {
        WriteLine(port, WallClockMs(), MonotonicUs(), "==", text, std::strlen(text), "",
                  startsAttempt);
    }
}

// Keeps the header line of `port` for the files a rotation begins.
void RememberOpenLine(const char *port, const char *text) {
    TraceLockGuard guard;
    OpenLine *free = nullptr;
    for (OpenLine &open : openLines) {
        if (open.used && std::strcmp(open.port, port) == 0) {
            free = &open;
            break;
        }
        if (!open.used && free == nullptr) {
            free = &open;
        }
    }
    if (free != nullptr) {
        free->used = true;
        std::snprintf(free->port, sizeof free->port, "%s", port);
        std::snprintf(free->text, sizeof free->text, "%s", text);
    }
}

// A port name as a field of the line: a blank would run into the next field.
void CopyPortName(const char *name, char *out, size_t size) {
    std::snprintf(out, size, "%s", name != nullptr ? name : "");
    for (char *c = out; *c != '\0'; ++c) {
        if (*c == ' ' || static_cast<unsigned char>(*c) < 0x20) {
            *c = '_';
        }
    }
}

const char *ControlName(unsigned char byte) {
    switch (byte) {
    case 0x02:
        return "<STX>";
    case 0x04:
        return "<EOT>";
    case 0x05:
        return "<ENQ>";
    case 0x06:
        return "<ACK>";
    case 0x15:
        return "<NAK>";
    case 0x0D:
        return "<CR>";
    default:
        return nullptr;
    }
}

void Append(unsigned char byte) {
    if (const char *name = ControlName(byte)) {
        size_t length = std::strlen(name);
        std::memcpy(pending.text + pending.used, name, length);
        pending.used += length;
    } else if (byte >= 0x20 && byte < 0x7F && byte != '<') {
        // "<" is written <3C>: bytes from the line never spell a name.
        pending.text[pending.used++] = static_cast<char>(byte);
    } else {
        std::snprintf(pending.text + pending.used, kLineSize - pending.used, "<%02X>", byte);
        pending.used += 4;
    }
}

} // namespace

bool LineTraceOn() {
    return TraceIsOn();
}

namespace {

void TraceChunk(TraceDirection direction, const void *data, size_t count, bool pauseEndsFrame) {
    if (!TraceIsOn() || data == nullptr || count == 0) {
        return;
    }
    const int64_t nowMs = WallClockMs();
    const int64_t nowUs = MonotonicUs();
    if (pending.active &&
        (pending.direction != direction || (pauseEndsFrame && nowUs - pending.lastUs > pauseUs))) {
        Flush("");
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < count; ++i) {
        if (pending.active && pending.used + kLongestPiece > kLineSize) {
            Flush(""); // continued on the next line
        }
        if (!pending.active) {
            pending.active = true;
            pending.direction = direction;
            pending.startMs = nowMs;
            pending.startUs = nowUs;
            pending.used = 0;
        }
        Append(bytes[i]);
        pending.lastMs = nowMs;
        pending.lastUs = nowUs;
        if (bytes[i] == 0x0D) {
            Flush("");
        }
    }
}

} // namespace

void TraceBytes(TraceDirection direction, const void *data, size_t count) {
    TraceChunk(direction, data, count, true);
}

void TraceQueuedBytes(TraceDirection direction, const void *data, size_t count) {
    TraceChunk(direction, data, count, false);
}

void TraceReadEnd(bool timedOut) {
    if (!timedOut || !TraceIsOn()) {
        return;
    }
    const int64_t nowUs = MonotonicUs();
    if (pending.active && pending.direction == TraceDirection::In) {
        char monotonic[kStampSize];
        char suffix[kSuffixSize];
        MonotonicStamp(nowUs, monotonic, sizeof monotonic);
        std::snprintf(suffix, sizeof suffix, " [time-out %s]", monotonic);
        Flush(suffix);
        return;
    }
    Flush("");
    WriteLine(portName, WallClockMs(), nowUs, Arrow(TraceDirection::In), "", 0, "[time-out]");
}

void TraceLinkTimes(uint32_t replyTimeoutMs, uint32_t interFrameGapMs) {
    openTimeoutMs = replyTimeoutMs;
    openGapMs = interFrameGapMs;
}

void TracePortOpening(const char *name) {
    if (TraceIsOn()) {
        Flush(""); // under the name of the port it came from
    } else {
        ReportRefusal();
    }
    CopyPortName(name, portName, sizeof portName);
}

void TraceLineSettings(uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity) {
    if (!TraceIsOn()) {
        return;
    }
    // Start bit, data bits, parity bit and stop bits (one and a half counted
    // as two, the longer pause).
    const int64_t bits = 1 + (dataBits & 0xFF) + (parity != 0 ? 1 : 0) + (stopBits == 0 ? 1 : 2);
    pauseUs = baudRate > 0 ? 2 * bits * 1000000 / baudRate : kUnknownLinePauseUs;
    static const char kParity[] = "NOEMS";
    static const char *const kStopBits[] = {"1", "1.5", "2"};
    char text[kOpenTextRoom];
    int length = std::snprintf(
        text, sizeof text, "open %s %u %u%c%s timeout %u ifg %u qorht %s", portName,
        static_cast<unsigned>(baudRate), static_cast<unsigned>(dataBits),
        parity < 5 ? kParity[parity] : '?', stopBits < 3 ? kStopBits[stopBits] : "?",
        static_cast<unsigned>(openTimeoutMs), static_cast<unsigned>(openGapMs), QORHT_VERSION);
    WriteEvent(portName, text, length);
    if (length > 0) {
        RememberOpenLine(portName, text);
    }
}

void TraceAttempt(int32_t attempt) {
    if (!TraceIsOn()) {
        return;
    }
    char text[48];
    WriteEvent(portName, text,
               std::snprintf(text, sizeof text, "attempt %d", static_cast<int>(attempt)), true);
}

void TracePurge(size_t count) {
    if (count == 0 || !TraceIsOn()) {
        return;
    }
    char text[64];
    WriteEvent(portName, text,
               std::snprintf(text, sizeof text, "purge %llu bytes",
                             static_cast<unsigned long long>(count)));
}

void TraceNotSent(size_t sent, size_t count) {
    if (sent >= count || !TraceIsOn()) {
        return;
    }
    char text[80];
    WriteEvent(portName, text,
               std::snprintf(text, sizeof text, "not sent %llu of %llu bytes",
                             static_cast<unsigned long long>(count - sent),
                             static_cast<unsigned long long>(count)));
}

void TracePortLost(const char *name) {
    if (!TraceIsOn()) {
        return;
    }
    char port[64];
    CopyPortName(name, port, sizeof port);
    char text[96];
    WriteEvent(port, text, std::snprintf(text, sizeof text, "lost %s", port));
}

void TracePortClosed(const char *name) {
    if (!TraceIsOn()) {
        return;
    }
    char port[64];
    CopyPortName(name, port, sizeof port);
    Flush("");
    TraceLockGuard guard;
    for (OpenLine &open : openLines) {
        if (open.used && std::strcmp(open.port, port) == 0) {
            open.used = false;
        }
    }
}

void ResetLineTrace() {
    TraceLockGuard guard;
    if (sink.handle != kNoSink) {
        CloseSink(sink.handle);
    }
    sink = Sink{};
    refusal = Refusal::None;
    reopenAfterFork = false;
    for (OpenLine &open : openLines) {
        open.used = false;
    }
    pending.active = false;
    pending.used = 0;
    failureReported.store(false);
    pauseUs = kUnknownLinePauseUs;
    openTimeoutMs = 0;
    openGapMs = 0;
    traceState.store(kUnknown, std::memory_order_release);
}

} // namespace platform
