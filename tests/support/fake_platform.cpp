#include "tests/support/fake_platform.h"

#include "platform/port_table.h"

#include <cstring>
#include <mutex>

namespace testing_support {

FakeLine &Line() {
    static FakeLine line;
    return line;
}

void ResetLine() {
    Line() = FakeLine{};
    // The library's table of held ports starts empty too.
    platform::ForgetAllPorts([](platform::PortHandle) {});
}

void FakeLine::Feed(const std::string &bytes) {
    for (unsigned char c : bytes) {
        input.push_back(c);
    }
}

void FakeLine::FeedPause() {
    input.push_back(kPause);
}

std::string FakeLine::Written() const {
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

PortHandle OpenPort(const char *name, const void *owner) {
    auto &line = Line();
    if (line.devices.count(name) == 0) {
        return 0;
    }
    for (const auto &open : line.openPorts) {
        if (open.second == name) {
            return 0;
        }
    }
    PortHandle handle = line.nextHandle++;
    if (RecordPort(handle, owner, 1000) == nullptr) {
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

void Purge(PortHandle) {
    Line().purges++;
    Line().input.clear();
}

void ClosePort(PortHandle port) {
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
    uint32_t got = 0;
    while (got < count && !line.input.empty()) {
        int next = line.input.front();
        line.input.pop_front();
        if (next == kPause) {
            break;
        }
        out[got++] = static_cast<unsigned char>(next);
    }
    if (got < count) {
        line.nowMs += line.timeoutMs;
    }
    return static_cast<int32_t>(got);
}

// The scripted line has its bytes at once.
void AwaitBytes(Port *, uint32_t) {}

std::FILE *OpenFileForReading(const char *name) {
    auto &files = Line().files;
    auto file = files.find(name);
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
    return fmemopen(content.data(), content.size(), "rb");
}

void SleepMilliseconds(uint32_t milliseconds) {
    Line().sleeps.push_back(milliseconds);
    Line().nowMs += milliseconds;
}

int64_t CalendarSeconds() {
    return Line().nowMs / 1000;
}

int64_t CalendarMilliseconds() {
    return Line().nowMs;
}

} // namespace platform
