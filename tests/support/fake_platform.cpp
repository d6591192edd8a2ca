/*
 * Replaces the platform layer with one scripted serial line held in a process-wide FakeLine. Tests
 * feed it bytes and pauses, then inspect the written frames, sleeps, purges and read counts.
 * Opening a port records it both in the library's port table and in openPorts, and reads and
 * writes fail on any handle missing from openPorts. Every clock, sleep, wait and calendar call
 * reads or moves the same nowMs, so timing stays deterministic. ResetLine clears the line and the
 * library's table together.
 */
#include "tests/support/fake_platform.h"

#include "platform/frame_reception.h"
#include "platform/port_table.h"

#include <cstring>
#include <mutex>

namespace testing_support {

// The function-local static gives every caller the same line, built on first use.
FakeLine &Line() {
    static FakeLine line;
    return line;
}

void ResetLine() {
    // Assigning a default-constructed FakeLine resets every field, including queued input, frames,
    // open ports and the clock.
    Line() = FakeLine{};
    // The library's table of held ports starts empty too.
    platform::ForgetAllPorts([](platform::PortHandle, int64_t) {});
}

void FakeLine::Feed(const std::string &bytes) {
    for (unsigned char c : bytes) {
        input.push_back(c);
    }
}

void FakeLine::FeedPause() {
    // The marker ends one burst: ReadPort stops at it and FakeAwaitQueued treats it as a wait that
    // times out.
    input.push_back(kPause);
}

std::string FakeLine::Written() const {
    // Frames are joined in write order, and failed writes are included because WritePort records a
    // frame before asking failWrite.
    std::string all;
    for (const std::string &frame : frames) {
        all += frame;
    }
    return all;
}

} // namespace testing_support

namespace platform {
using testing_support::kPause;
using testing_support::Line;

namespace {
std::mutex tableMutex;
} // namespace

void LockPortTable() {
    tableMutex.lock();
}

void UnlockPortTable() {
    tableMutex.unlock();
}

bool TryLockPortTable() {
    return tableMutex.try_lock();
}

PortHandle OpenPort(const char *name) {
    auto &line = Line();
    // An unknown device or a name that is already open both give handle 0, the failure value.
    if (line.devices.count(name) == 0) {
        return 0;
    }
    for (const auto &open : line.openPorts) {
        if (open.second == name) {
            return 0;
        }
    }
    PortHandle handle = line.nextHandle++;
    // If the library refuses the record, the counter has still moved on, so that handle number is
    // never reused.
    if (RecordPort(handle, name, 0, 1000) == nullptr) {
        return 0;
    }
    line.openPorts[handle] = name;
    return handle;
}

void SetQueues(PortHandle, uint32_t inputSize, uint32_t outputSize) {
    Line().inputQueue = inputSize;
    Line().outputQueue = outputSize;
}

void ConfigureLine(PortHandle, const LineSettings &settings) {
    Line().settings = settings;
}

void SetTimeouts(PortHandle, uint32_t milliseconds) {
    Line().timeoutMs = milliseconds;
}

void Purge(PortHandle port) {
    Line().purges++;
    Line().input.clear();
    if (Port *record = FindPort(port)) {
        DiscardReadAhead(*record);
    }
}

void ClosePort(PortHandle port) {
    // The openPorts entry is dropped only when the library actually held the port.
    if (ForgetPort(port)) {
        Line().openPorts.erase(port);
    }
}

int32_t WritePort(PortHandle port, const void *data, uint32_t count) {
    return WritePort(FindPort(port), data, count);
}

int32_t WritePort(Port *port, const void *data, uint32_t count) {
    auto &line = Line();
    if (port == nullptr || line.openPorts.count(port->handle) == 0) {
        return -1;
    }
    std::string frame(static_cast<const char *>(data), count);
    line.frames.push_back(frame);
    if (line.failWrite && line.failWrite(frame)) {
        return -1;
    }
    // onWrite receives the line itself, so it can feed a scripted reply to the frame just sent.
    if (line.onWrite) {
        line.onWrite(line, frame);
    }
    return static_cast<int32_t>(count);
}

int32_t ReadPort(PortHandle port, void *data, uint32_t count) {
    return ReadPort(FindPort(port), data, count);
}

int32_t ReadPort(Port *port, void *data, uint32_t count) {
    auto &line = Line();
    if (port == nullptr || line.openPorts.count(port->handle) == 0) {
        return -1;
    }
    line.reads++;
    auto *out = static_cast<unsigned char *>(data);
    // What a frame's reception took in behind its CR comes first.
    uint32_t got = TakeReadAhead(*port, out, count);
    // Example with input "AB", a pause, then "C" and count 4: A and B are copied, the pause is
    // consumed, and 2 is returned. "C" stays queued for the next read.
    while (got < count && !line.input.empty()) {
        int next = line.input.front();
        line.input.pop_front();
        if (next == kPause) {
            break;
        }
        out[got++] = static_cast<unsigned char>(next);
    }
    // Only a short read costs time, and it costs one full time-out.
    if (got < count) {
        line.nowMs += line.timeoutMs;
    }
    return static_cast<int32_t>(got);
}

namespace {

// The frame reception of every platform, on the scripted line: the bytes in
// front of a pause are queued at once; a wait that meets a pause (or an empty
// line) takes the pause and advances the clock to its deadline.
int64_t FakeNow() {
    return Line().nowMs * 1'000'000;
}

void FakeSleep(int64_t nanoseconds) {
    // The delay is rounded up to whole milliseconds, so 1'500'000 ns advances the clock by 2 ms
    // and any positive sleep moves it.
    Line().nowMs += (nanoseconds + 999'999) / 1'000'000;
}

int32_t FakeTakeQueued(Port &port) {
    auto &line = Line();
    unsigned char *chunk = ReadAheadSpace(port);
    uint32_t n = 0;
    // At most kReadAheadSize bytes are taken, and a pause is left in place for the next wait.
    while (n < kReadAheadSize && !line.input.empty() && line.input.front() != kPause) {
        chunk[n++] = static_cast<unsigned char>(line.input.front());
        line.input.pop_front();
    }
    port.readTo = n;
    return static_cast<int32_t>(n);
}

int32_t FakeAwaitQueued(Port &port, int64_t deadline) {
    auto &line = Line();
    line.reads++;
    // Queued data returns at once without moving the clock.
    if (!line.input.empty() && line.input.front() != kPause) {
        return FakeTakeQueued(port);
    }
    if (!line.input.empty()) {
        line.input.pop_front();
    }
    // The deadline is rounded up to milliseconds: 2'000'001 ns becomes 3 ms. The clock never moves
    // backwards.
    const int64_t deadlineMs = (deadline + 999'999) / 1'000'000;
    line.nowMs = deadlineMs > line.nowMs ? deadlineMs : line.nowMs;
    return 0;
}

constexpr FrameLine kFakeFrameLine{FakeNow, FakeSleep, FakeTakeQueued, FakeAwaitQueued};

} // namespace

uint32_t ReadFrameRest(Port *port, void *data, uint32_t room, uint32_t expected) {
    auto &line = Line();
    if (port == nullptr || line.openPorts.count(port->handle) == 0) {
        return 0;
    }
    // The tests set the line's time-out directly.
    port->timeoutMs.store(line.timeoutMs);
    return ReceiveFrameRest(*port, kFakeFrameLine, static_cast<unsigned char *>(data), room,
                            expected)
        .count;
}

std::FILE *OpenFileForReading(const char *name) {
    auto &files = Line().files;
    auto file = files.find(name);
    // With no scripted files the real filesystem is used. Once any file is scripted, every
    // unscripted name yields nullptr.
    if (files.empty()) {
        return std::fopen(name, "rb");
    }
    if (file == files.end()) {
        return nullptr;
    }
    // fmemopen refuses an empty buffer: an empty file is a one-byte buffer
    // read from its end.
    std::string &content = file->second;
    if (content.empty()) {
        static char empty[1];
        std::FILE *stream = fmemopen(empty, 1, "rb");
        if (stream != nullptr) {
            std::fseek(stream, 0, SEEK_END);
        }
        return stream;
    }
    // The stream reads the map's string in place, so that entry must stay unchanged while the
    // stream is open.
    return fmemopen(content.data(), content.size(), "rb");
}

void SleepMilliseconds(uint32_t milliseconds) {
    Line().sleeps.push_back(milliseconds);
    Line().nowMs += milliseconds;
}

int64_t CalendarSeconds() {
    // The result is truncated to whole seconds, so 1999 ms gives 1.
    return Line().nowMs / 1000;
}

int64_t CalendarMilliseconds() {
    return Line().nowMs;
}

} // namespace platform
