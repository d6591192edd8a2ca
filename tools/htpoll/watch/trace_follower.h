// Follows a trace file as `tail -F` does: from its end (or its beginning),
// through rotations (the name now leads to another file: the old one is read
// to its end first) and truncation (the file shrank: read again from its
// start), and waits for a file that is not there yet. It only reads: the
// host's port is never touched, and on Windows the file is opened with every
// sharing, so the driver writes and rotates it as before.
#pragma once

#include "host_platform.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace htpoll {
namespace watch {

class TraceFollower {
public:
    TraceFollower(std::string path, bool fromStart)
        : path_(std::move(path)), fromStart_(fromStart) {}
    ~TraceFollower();
    TraceFollower(const TraceFollower &) = delete;
    TraceFollower &operator=(const TraceFollower &) = delete;

    using LineSink = std::function<void(const std::string &)>;
    // Hands every whole line added since the last call to `line`, in order;
    // `newFile` is called before the lines of a file that took the place of
    // the one read before (a rotation, a truncation).
    void Poll(const LineSink &line, const std::function<void()> &newFile);

    bool open() const { return file_ != nullptr; }
    uint64_t rotations() const { return rotations_; }
    uint64_t truncations() const { return truncations_; }

private:
    void ReadToEnd(const LineSink &line);
    void Close();

    std::string path_;
    bool fromStart_;
    bool seenOnce_ = false;
    std::FILE *file_ = nullptr;
    FileIdentity identity_;
    uint64_t offset_ = 0;
    std::string partial_;
    uint64_t rotations_ = 0;
    uint64_t truncations_ = 0;
};

} // namespace watch
} // namespace htpoll
