#include "watch/trace_follower.h"

namespace htpoll {
namespace watch {
namespace {

// A trace line is a few kilobytes at most; anything longer without a newline
// is no trace, and is cut rather than held without bound.
constexpr size_t kLongestLine = 64 * 1024;

} // namespace

TraceFollower::~TraceFollower() {
    Close();
}

void TraceFollower::Close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    partial_.clear();
}

void TraceFollower::ReadToEnd(const LineSink &line) {
    char buffer[16384];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file_);
        for (size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                line(partial_);
                partial_.clear();
            } else if (partial_.size() < kLongestLine) {
                partial_ += buffer[i];
            }
        }
        offset_ += got;
        if (got < sizeof buffer) {
            break;
        }
    }
    // At the end of what is there: the next read may find more.
    std::clearerr(file_);
}

void TraceFollower::Poll(const LineSink &line, const std::function<void()> &newFile) {
    if (file_ == nullptr) {
        file_ = OpenFollowed(path_, identity_);
        if (file_ == nullptr) {
            // A file that appears later is new, and read whole.
            seenOnce_ = true;
            return;
        }
        offset_ = 0;
        if (seenOnce_) {
            newFile();
        }
        // Only the file there at the start is taken from its end.
        if (!seenOnce_ && !fromStart_ && std::fseek(file_, 0, SEEK_END) == 0) {
            const long end = std::ftell(file_);
            offset_ = end > 0 ? static_cast<uint64_t>(end) : 0;
        }
        seenOnce_ = true;
    }
    ReadToEnd(line);
    uint64_t size = 0;
    const FileIdentity now = IdentifyFile(path_, size);
    if (now != identity_) {
        // Rotated or removed: what the writer added to the old file before
        // it moved on is read first.
        ReadToEnd(line);
        Close();
        if (now.present) {
            ++rotations_;
            Poll(line, newFile);
        }
        return;
    }
    if (size < offset_) {
        ++truncations_;
        partial_.clear();
        std::fseek(file_, 0, SEEK_SET);
        offset_ = 0;
        newFile();
        ReadToEnd(line);
    }
}

} // namespace watch
} // namespace htpoll
