// The platform operations on the Win32 serial port interface. This is the
// only file of the driver that sees windows.h: everything else works with the
// opaque PortHandle (0 = no port) of platform.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/clock.h"
#include "platform/frame_reception.h"
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "platform/port_table.h"

#include <climits>
#include <cstddef>

namespace platform {
namespace {

// All four purge actions: abort pending writes and reads, discard both queues.
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
static_assert(kPurgeAll == 0x0F, "the purge mask the controller exchange relies on");

// Time-out of a port between its open and the driver's time-out step.
constexpr uint32_t kOpenTimeoutMs = 1000;

constexpr WORD kXonLimit = 3000;
constexpr WORD kXoffLimit = 2000;

// A PortHandle holds the HANDLE's bits unchanged; INVALID_HANDLE_VALUE is
// never stored, so 0 stays free to mean "no port".
static_assert(sizeof(PortHandle) >= sizeof(HANDLE), "a port handle must hold a HANDLE");

HANDLE ToHandle(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c, char upper) {
    return c == upper || c == upper - 'A' + 'a';
}

// "COM" in any letter case followed by one or more digits and nothing else.
bool IsBareComName(const char *name) {
    if (!IsLetter(name[0], 'C') || !IsLetter(name[1], 'O') || !IsLetter(name[2], 'M')) {
        return false;
    }
    const char *digits = name + 3;
    if (!IsAsciiDigit(*digits)) {
        return false;
    }
    while (IsAsciiDigit(*digits)) {
        ++digits;
    }
    return *digits == '\0';
}

// Windows knows the bare names COM1 to COM9 only; COM10 and above exist only
// in the device namespace as \\.\COM10. The device-namespace form serves
// COM1 to COM9 as well, so every bare COM name goes through it. Any other name
// (already \\.\..., a file, another device) is opened as given. The caller's
// name is not changed: the context keeps it as the host wrote it. A name too
// long for the path is refused rather than cut, which could name another
// device (the host's names have at most 11 characters anyway).
bool DevicePath(const char *name, char (&path)[32]) {
    size_t at = 0;
    if (IsBareComName(name)) {
        for (const char *prefix = "\\\\.\\"; *prefix != '\0'; ++prefix) {
            path[at++] = *prefix;
        }
    }
    for (; *name != '\0'; ++name) {
        if (at + 1 >= sizeof path) {
            return false;
        }
        path[at++] = *name;
    }
    path[at] = '\0';
    return true;
}

// ReadFile and WriteFile count in DWORD, the platform interface in int32_t;
// no telegram comes near the limit, but a count above it must not wrap.
DWORD TransferSize(uint32_t count) {
    return count > static_cast<uint32_t>(INT32_MAX) ? static_cast<DWORD>(INT32_MAX)
                                                    : static_cast<DWORD>(count);
}

// The errors with which a read or write reports that the device behind the
// handle has gone: a USB adapter unplugged, a virtual port removed.
bool MeansDeviceGone(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
        return true;
    default:
        return false;
    }
}

void NoteFailure(Port &port) {
    if (MeansDeviceGone(GetLastError()) && !port.gone.exchange(true, std::memory_order_relaxed)) {
        TracePortLost(port.name);
    }
}

// Windows has no fork: a port's handle is this process's alone.
void CloseAtUnload(PortHandle port, int64_t) {
    CloseHandle(ToHandle(port));
}

SRWLOCK portTableLock = SRWLOCK_INIT;

} // namespace

void LockPortTable() {
    AcquireSRWLockExclusive(&portTableLock);
}

void UnlockPortTable() {
    ReleaseSRWLockExclusive(&portTableLock);
}

bool TryLockPortTable() {
    return TryAcquireSRWLockExclusive(&portTableLock) != 0;
}

PortHandle OpenPort(const char *name) {
    TracePortOpening(name);
    if (name == nullptr) {
        return 0;
    }
    char path[32];
    if (!DevicePath(name, path)) {
        return 0;
    }
    // Share mode 0: the port is ours alone while open, so a second open of
    // the same device (another instance, or ReOpenCom on an open port) fails.
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return 0;
    }
    // Only a serial device: a file or a pipe by that name would have the
    // telegrams written into it. GetCommState fails on anything that is no
    // communications device, so its result decides here.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &dcb)) {
        CloseHandle(handle);
        return 0;
    }
    PortHandle port = reinterpret_cast<PortHandle>(handle);
    if (RecordPort(port, name, 0, kOpenTimeoutMs) == nullptr) {
        CloseHandle(handle);
        return 0;
    }
    // A fresh handle may carry all-zero time-outs, with which a read waits
    // for ever. Until the time-out step sets the reply time-out, reads and
    // writes end after the same 1000 ms the POSIX layer starts a port with.
    SetTimeouts(port, kOpenTimeoutMs);
    return port;
}

void SetQueues(PortHandle port, uint32_t inputSize, uint32_t outputSize) {
    if (HoldsPort(port)) {
        SetupComm(ToHandle(port), inputSize, outputSize);
    }
}

void ConfigureLine(PortHandle port, const LineSettings &settings) {
    TraceLineSettings(settings.baudRate, settings.dataBits, settings.stopBits, settings.parity);
    if (!HoldsPort(port)) {
        return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Start from what the device has: DCBlength, wReserved1 and the flag
    // word's upper bits (fDummy2) are left exactly as read.
    GetCommState(ToHandle(port), &dcb);

    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits & 0xFF);
    dcb.Parity = static_cast<BYTE>(settings.parity & 0xFF);
    dcb.StopBits = static_cast<BYTE>(settings.stopBits & 0xFF);
    dcb.fBinary = 1;
    // Checking follows the whole 16-bit parity value: 0x0100 checks with the
    // "none" scheme of its low byte.
    dcb.fParity = settings.parity != 0 ? 1 : 0;
    // The controllers' line: transmission held while CTS is off, DTR and RTS
    // raised while the port is open, no software flow control, every byte
    // delivered as received.
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 0;
    dcb.wReserved = 0;
    dcb.XonLim = kXonLimit;
    dcb.XoffLim = kXoffLimit;
    dcb.XonChar = 0;
    dcb.XoffChar = 0;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;

    // A device that refuses part of this keeps what it accepted; the driver
    // goes on with the open port either way.
    SetCommState(ToHandle(port), &dcb);

    // The character time of what the device took, not of what was asked.
    DCB applied{};
    applied.DCBlength = sizeof applied;
    Port *record = FindPort(port);
    if (record != nullptr && GetCommState(ToHandle(port), &applied) && applied.BaudRate > 0) {
        const int64_t bits = 1 + applied.ByteSize + (applied.Parity != NOPARITY ? 1 : 0) +
                             (applied.StopBits == ONESTOPBIT ? 1 : 2);
        record->characterNanoseconds = bits * 1'000'000'000 / applied.BaudRate;
    }
}

namespace {

// Total time-outs only: a read returns when all bytes asked for have arrived
// or after `milliseconds` with what came so far, however the bytes are
// spaced. The caller has bounded the value (never 0, never above 2^31-1), so
// no MAXDWORD special meaning can be hit.
void ApplyTotalTimeouts(HANDLE handle, DWORD milliseconds) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = milliseconds;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = milliseconds;
    SetCommTimeouts(handle, &timeouts);
}

} // namespace

void SetTimeouts(PortHandle port, uint32_t milliseconds) {
    Port *record = FindPort(port);
    if (record == nullptr) {
        return;
    }
    record->timeoutMs.store(milliseconds, std::memory_order_relaxed);
    ApplyTotalTimeouts(ToHandle(port), milliseconds);
}

void Purge(PortHandle port) {
    if (Port *record = FindPort(port)) {
        if (LineTraceOn()) {
            // What the purge discards: the bytes read ahead (traced already)
            // and those still in the input queue.
            DWORD errors = 0;
            COMSTAT status{};
            const DWORD queued =
                ClearCommError(ToHandle(port), &errors, &status) != FALSE ? status.cbInQue : 0;
            TracePurge(record->readTo - record->readFrom + queued);
        }
        PurgeComm(ToHandle(port), kPurgeAll);
        DiscardReadAhead(*record);
    }
}

void ClosePort(PortHandle port) {
    if (LineTraceOn()) {
        if (const Port *record = FindPort(port)) {
            TracePortClosed(record->name);
        }
    }
    // Out of the table first, so that of two racing closes only one closes.
    if (ForgetPort(port)) {
        CloseHandle(ToHandle(port));
    }
}

int32_t WritePort(PortHandle port, const void *data, uint32_t count) {
    return WritePort(FindPort(port), data, count);
}

int32_t WritePort(Port *port, const void *data, uint32_t count) {
    if (port == nullptr) {
        return -1;
    }
    // A write that runs into the write time-out succeeds with fewer bytes;
    // a failed one may still have sent some, and those count as sent.
    DWORD written = 0;
    BOOL ok = WriteFile(ToHandle(port->handle), data, TransferSize(count), &written, nullptr);
    if (!ok) {
        NoteFailure(*port);
    }
    TraceBytes(TraceDirection::Out, data, written);
    TraceNotSent(written, count);
    if (!ok && written == 0) {
        return -1;
    }
    return static_cast<int32_t>(written);
}

int32_t ReadPort(PortHandle port, void *data, uint32_t count) {
    return ReadPort(FindPort(port), data, count);
}

int32_t ReadPort(Port *port, void *data, uint32_t count) {
    if (port == nullptr) {
        return -1;
    }
    auto *bytes = static_cast<unsigned char *>(data);
    // What an earlier chunk brought costs no call into the system.
    uint32_t got = TakeReadAhead(*port, bytes, count);
    if (got == count) {
        return static_cast<int32_t>(got);
    }
    const HANDLE handle = ToHandle(port->handle);
    // Everything already queued comes over in one ReadFile, which returns at
    // once since the bytes are there; what this call does not need stays
    // read ahead for the next. When those bytes arrived is not known: the
    // rest of an answer (the CR behind its ACK, say) waits here while the
    // driver handles the first byte, and a loaded machine may take longer
    // over that than two characters' time, which on the line was no pause.
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle, &errors, &status) && status.cbInQue > 0) {
        unsigned char *chunk = ReadAheadSpace(*port);
        const DWORD want = status.cbInQue < kReadAheadSize ? status.cbInQue : kReadAheadSize;
        DWORD chunkSize = 0;
        if (!ReadFile(handle, chunk, want, &chunkSize, nullptr)) {
            NoteFailure(*port);
        }
        port->readTo = chunkSize;
        TraceQueuedBytes(TraceDirection::In, chunk, chunkSize);
        got += TakeReadAhead(*port, bytes + got, count - got);
        if (got == count) {
            return static_cast<int32_t>(got);
        }
    }
    // Nothing (or not enough) queued: wait for the rest within the port's
    // read time-out. The time-out is not an error: ReadFile succeeds with the
    // bytes that came in time, possibly none. Bytes that did arrive are
    // handed over even when the read then failed.
    DWORD rest = 0;
    BOOL ok = ReadFile(handle, bytes + got, TransferSize(count - got), &rest, nullptr);
    if (!ok) {
        NoteFailure(*port);
    }
    TraceBytes(TraceDirection::In, bytes + got, rest);
    got += rest;
    if (got > 0) {
        TraceReadEnd(ok && got < count);
        return static_cast<int32_t>(got);
    }
    TraceReadEnd(ok != FALSE);
    return ok ? 0 : -1;
}

namespace {

int64_t MonotonicNanoseconds() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const int64_t ticks = static_cast<int64_t>(now.QuadPart);
    return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

// Whole milliseconds, rounded up: a sleep never ends before its time.
DWORD CeilMilliseconds(int64_t nanoseconds) {
    const int64_t ms = (nanoseconds + 999'999) / 1'000'000;
    return ms <= 0 ? 0 : ms >= static_cast<int64_t>(INT32_MAX) ? INT32_MAX : static_cast<DWORD>(ms);
}

void SleepNanoseconds(int64_t nanoseconds) {
    Sleep(CeilMilliseconds(nanoseconds));
}

// Everything already queued in one ReadFile, which returns at once since the
// bytes are there.
int32_t TakeQueued(Port &port) {
    const HANDLE handle = ToHandle(port.handle);
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle, &errors, &status)) {
        NoteFailure(port);
        return -1;
    }
    unsigned char *chunk = ReadAheadSpace(port);
    if (status.cbInQue == 0) {
        return 0;
    }
    const DWORD want = status.cbInQue < kReadAheadSize ? status.cbInQue : kReadAheadSize;
    DWORD chunkSize = 0;
    const BOOL ok = ReadFile(handle, chunk, want, &chunkSize, nullptr);
    if (!ok) {
        NoteFailure(port);
    }
    port.readTo = chunkSize;
    TraceQueuedBytes(TraceDirection::In, chunk, chunkSize);
    return chunkSize > 0 ? static_cast<int32_t>(chunkSize) : ok ? 0 : -1;
}

// ReadFile with the time-outs that make it return as soon as anything is in,
// or after the time left; the port's own total time-outs are put back after.
int32_t AwaitQueued(Port &port, int64_t deadline) {
    const DWORD left = CeilMilliseconds(deadline - MonotonicNanoseconds());
    if (left == 0) {
        return TakeQueued(port);
    }
    const HANDLE handle = ToHandle(port.handle);
    COMMTIMEOUTS firstByte{};
    firstByte.ReadIntervalTimeout = MAXDWORD;
    firstByte.ReadTotalTimeoutMultiplier = MAXDWORD;
    firstByte.ReadTotalTimeoutConstant = left;
    firstByte.WriteTotalTimeoutConstant = port.timeoutMs.load(std::memory_order_relaxed);
    SetCommTimeouts(handle, &firstByte);
    unsigned char *chunk = ReadAheadSpace(port);
    DWORD chunkSize = 0;
    const BOOL ok = ReadFile(handle, chunk, kReadAheadSize, &chunkSize, nullptr);
    if (!ok) {
        NoteFailure(port);
    }
    ApplyTotalTimeouts(handle, port.timeoutMs.load(std::memory_order_relaxed));
    port.readTo = chunkSize;
    TraceBytes(TraceDirection::In, chunk, chunkSize);
    return chunkSize > 0 ? static_cast<int32_t>(chunkSize) : ok ? 0 : -1;
}

constexpr FrameLine kFrameLine{MonotonicNanoseconds, SleepNanoseconds, TakeQueued, AwaitQueued};

} // namespace

uint32_t ReadFrameRest(Port *port, void *data, uint32_t room, uint32_t expected) {
    if (port == nullptr || data == nullptr) {
        return 0;
    }
    const FrameRest rest =
        ReceiveFrameRest(*port, kFrameLine, static_cast<unsigned char *>(data), room, expected);
    TraceReadEnd(rest.end == FrameEnd::TimedOut);
    return rest.count;
}

std::FILE *OpenFileForReading(const char *name) {
    return std::fopen(name, "rbN"); // "N": not inherited by child processes
}

void SleepMilliseconds(uint32_t milliseconds) {
    // The deadline is kept on the performance counter (well under a
    // millisecond on every system), not on the tick count: Sleep ends on the
    // system's timer tick (15.6 ms by default) and may end up to a tick
    // early, which a deadline on the tick count cannot see.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    SleepAtLeast(
        milliseconds, frequency.QuadPart,
        [] {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            return static_cast<int64_t>(now.QuadPart);
        },
        [](uint32_t pause) { Sleep(pause); });
}

// From the system time in 64 bits: the C library's time() of a 32-bit build
// counts in a 32-bit time_t, which fails from 2038-01-19T03:14:08Z on.
int64_t CalendarMilliseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return MillisecondsOfFileTime(static_cast<uint64_t>(now.dwHighDateTime) << 32 |
                                  now.dwLowDateTime);
}

int64_t CalendarSeconds() {
    return CalendarMilliseconds() / 1000;
}

} // namespace platform

// A library unloaded while the process goes on (FreeLibrary: a null reserved
// argument) gives back every port it still holds, so that a fresh load can
// open the devices again. Nothing is sent, and a table locked by another
// thread is left alone rather than waited for under the loader lock. At the
// process's exit the system closes the handles itself.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        platform::ForgetAllPorts(platform::CloseAtUnload);
    }
    return TRUE;
}
