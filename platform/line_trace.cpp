// The line trace, shared by every platform's serial layer: plain C stdio and
// C++ atomics only, so that it builds wherever the driver does (the MinGW
// "win32" thread model has no std::mutex).
//
// Each frame becomes one line, written with a single fwrite on an unbuffered
// stream: stdio locks the stream per call and the file is opened for
// appending, so lines of concurrent instances never interleave. The frame
// being gathered is kept per thread: an instance runs its transaction on the
// host's calling thread, so the bytes of two instances never mix in one line.
#include "platform/line_trace.h"

#include "platform/clock.h"
#include "platform/host_log.h"
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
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
std::atomic_flag setupLock = ATOMIC_FLAG_INIT;
std::FILE *traceFile = nullptr;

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

// The frame of one direction being gathered on this thread.
struct Pending {
    bool active;
    TraceDirection direction;
    int64_t startMs; // wall clock of its first byte
    int64_t startUs; // monotonic clock of its first byte
    int64_t lastUs;  // of its last byte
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

std::FILE *OpenTraceFile(const char *path) {
#ifdef _WIN32
    return std::fopen(path, "a");
#else
    // Close-on-exec: a program the host starts must not inherit the trace.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "a");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

// Looks at QORHT_TRACE once. The lock is held only while the file is opened,
// so the spin is confined to the first trace of a process.
std::FILE *TraceFile() {
    int state = traceState.load(std::memory_order_acquire);
    if (state == kUnknown) {
        while (setupLock.test_and_set(std::memory_order_acquire)) {
        }
        if (traceState.load(std::memory_order_relaxed) == kUnknown) {
            const char *path = std::getenv("QORHT_TRACE");
            bool wanted = path != nullptr && path[0] != '\0';
            traceFile = wanted ? OpenTraceFile(path) : nullptr;
            if (traceFile != nullptr) {
                std::setvbuf(traceFile, nullptr, _IONBF, 0);
            }
            traceState.store(traceFile != nullptr ? kOn : (wanted ? kFailed : kOff),
                             std::memory_order_release);
        }
        setupLock.clear(std::memory_order_release);
        state = traceState.load(std::memory_order_acquire);
    }
    return state == kOn ? traceFile : nullptr;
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

// One line: time stamps, port, the marker (an arrow or "=="), the text.
void WriteLine(std::FILE *file, int64_t ms, int64_t us, const char *marker, const char *text,
               size_t length, const char *suffix) {
    char line[kLineSize + 256];
    char stamp[kStampSize];
    char monotonic[kStampSize];
    Stamp(ms, stamp);
    MonotonicStamp(us, monotonic, sizeof monotonic);
    int prefix = std::snprintf(line, sizeof line, "%s %s %s %s ", stamp, monotonic,
                               portName[0] != '\0' ? portName : "-", marker);
    if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof line) {
        return;
    }
    size_t used = static_cast<size_t>(prefix);
    size_t suffixLength = std::strlen(suffix);
    if (length > sizeof line - used - suffixLength - 1) {
        length = sizeof line - used - suffixLength - 1;
    }
    std::memcpy(line + used, text, length);
    used += length;
    std::memcpy(line + used, suffix, suffixLength);
    used += suffixLength;
    line[used++] = '\n';
    std::fwrite(line, 1, used, file);
}

void Flush(std::FILE *file, const char *suffix) {
    if (pending.active) {
        WriteLine(file, pending.startMs, pending.startUs, Arrow(pending.direction), pending.text,
                  pending.used, suffix);
        pending.active = false;
        pending.used = 0;
    }
}

// An event line ("== ..."), after the frame being gathered.
void WriteEvent(std::FILE *file, const char *text, int length) {
    Flush(file, "");
    if (length > 0) {
        WriteLine(file, WallClockMs(), MonotonicUs(), "==", text, std::strlen(text), "");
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
    return TraceFile() != nullptr;
}

namespace {

void TraceChunk(TraceDirection direction, const void *data, size_t count, bool pauseEndsFrame) {
    std::FILE *file = TraceFile();
    if (file == nullptr || data == nullptr || count == 0) {
        return;
    }
    const int64_t nowMs = WallClockMs();
    const int64_t nowUs = MonotonicUs();
    if (pending.active &&
        (pending.direction != direction || (pauseEndsFrame && nowUs - pending.lastUs > pauseUs))) {
        Flush(file, "");
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < count; ++i) {
        if (pending.active && pending.used + kLongestPiece > kLineSize) {
            Flush(file, ""); // continued on the next line
        }
        if (!pending.active) {
            pending.active = true;
            pending.direction = direction;
            pending.startMs = nowMs;
            pending.startUs = nowUs;
            pending.used = 0;
        }
        Append(bytes[i]);
        pending.lastUs = nowUs;
        if (bytes[i] == 0x0D) {
            Flush(file, "");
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
    std::FILE *file = timedOut ? TraceFile() : nullptr;
    if (file == nullptr) {
        return;
    }
    const int64_t nowUs = MonotonicUs();
    if (pending.active && pending.direction == TraceDirection::In) {
        char monotonic[kStampSize];
        char suffix[kSuffixSize];
        MonotonicStamp(nowUs, monotonic, sizeof monotonic);
        std::snprintf(suffix, sizeof suffix, " [time-out %s]", monotonic);
        Flush(file, suffix);
        return;
    }
    Flush(file, "");
    WriteLine(file, WallClockMs(), nowUs, Arrow(TraceDirection::In), "", 0, "[time-out]");
}

void TraceLinkTimes(uint32_t replyTimeoutMs, uint32_t interFrameGapMs) {
    openTimeoutMs = replyTimeoutMs;
    openGapMs = interFrameGapMs;
}

void TracePortOpening(const char *name) {
    std::FILE *file = TraceFile();
    if (file != nullptr) {
        Flush(file, ""); // under the name of the port it came from
    } else if (traceState.load(std::memory_order_acquire) == kFailed &&
               !failureReported.exchange(true)) {
        err(qor::kLogFailure, "QOR%s> line trace: cannot open %s", qor::kDriverId,
            std::getenv("QORHT_TRACE"));
    }
    std::snprintf(portName, sizeof portName, "%s", name != nullptr ? name : "");
    // A name with blanks would run into the next field of the line.
    for (char *c = portName; *c != '\0'; ++c) {
        if (*c == ' ' || static_cast<unsigned char>(*c) < 0x20) {
            *c = '_';
        }
    }
}

void TraceLineSettings(uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity) {
    std::FILE *file = TraceFile();
    if (file == nullptr) {
        return;
    }
    // Start bit, data bits, parity bit and stop bits (one and a half counted
    // as two, the longer pause).
    const int64_t bits = 1 + (dataBits & 0xFF) + (parity != 0 ? 1 : 0) + (stopBits == 0 ? 1 : 2);
    pauseUs = baudRate > 0 ? 2 * bits * 1000000 / baudRate : kUnknownLinePauseUs;
    static const char kParity[] = "NOEMS";
    static const char *const kStopBits[] = {"1", "1.5", "2"};
    char text[200];
    int length = std::snprintf(
        text, sizeof text, "open %s %u %u%c%s timeout %u ifg %u qorht %s", portName,
        static_cast<unsigned>(baudRate), static_cast<unsigned>(dataBits),
        parity < 5 ? kParity[parity] : '?', stopBits < 3 ? kStopBits[stopBits] : "?",
        static_cast<unsigned>(openTimeoutMs), static_cast<unsigned>(openGapMs), QORHT_VERSION);
    WriteEvent(file, text, length);
}

void TraceAttempt(int32_t attempt) {
    std::FILE *file = TraceFile();
    if (file == nullptr) {
        return;
    }
    char text[48];
    WriteEvent(file, text,
               std::snprintf(text, sizeof text, "attempt %d", static_cast<int>(attempt)));
}

void TracePurge(size_t count) {
    std::FILE *file = count != 0 ? TraceFile() : nullptr;
    if (file == nullptr) {
        return;
    }
    char text[64];
    WriteEvent(file, text,
               std::snprintf(text, sizeof text, "purge %llu bytes",
                             static_cast<unsigned long long>(count)));
}

void ResetLineTrace() {
    while (setupLock.test_and_set(std::memory_order_acquire)) {
    }
    if (traceFile != nullptr) {
        std::fclose(traceFile);
        traceFile = nullptr;
    }
    pending.active = false;
    pending.used = 0;
    failureReported.store(false);
    pauseUs = kUnknownLinePauseUs;
    openTimeoutMs = 0;
    openGapMs = 0;
    traceState.store(kUnknown, std::memory_order_release);
    setupLock.clear(std::memory_order_release);
}

} // namespace platform
