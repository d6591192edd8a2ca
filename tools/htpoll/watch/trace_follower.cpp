#include "watch/trace_follower.h"

#include <algorithm>
#include <vector>

namespace htpoll {
namespace watch {
namespace {

// A trace line is a few kilobytes at most; anything longer without a newline
// is no trace, and is cut rather than held without bound.
constexpr size_t kLongestLine = 64 * 1024;
// The most older files the driver keeps (QORHT_TRACE_KEEP).
constexpr int kMaxKept = 99;
// Rotated files remembered as read at most: twice as many as can be there.
constexpr size_t kMostRemembered = 2 * (kMaxKept + 1);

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
    // A seek to where it stands clears the end-of-file mark: the Windows C
    // runtime keeps one of its own on the descriptor, and a read after it
    // returns nothing, whatever the writer has added since.
    std::fseek(file_, 0, SEEK_CUR);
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

std::string TraceFollower::Numbered(int n) const {
    return n == 0 ? path_ : path_ + "." + std::to_string(n);
}

std::FILE *TraceFollower::OpenByIdentity(const FileIdentity &target) {
    // The writer may rotate between the look and the open: the file opened
    // must be the one looked for.
    for (int tries = 0; tries < 3; ++tries) {
        for (int n = 0; n <= kMaxKept; ++n) {
            uint64_t size = 0;
            const FileIdentity found = IdentifyFile(Numbered(n), size);
            if (!found.present || found != target) {
                continue;
            }
            FileIdentity opened;
            std::FILE *file = OpenFollowed(Numbered(n), opened);
            if (file != nullptr && opened == target) {
                return file;
            }
            if (file != nullptr) {
                std::fclose(file);
            }
            break;
        }
    }
    return nullptr;
}

std::vector<FileIdentity> TraceFollower::ScanNumbered(bool &agreed) const {
    // A rotation during the look shifts every number by one, so a file can
    // be seen twice or not at all: the look is repeated until two agree,
    // each begun and ended with the same file under the name (where looking
    // is slow, two looks may agree on the same miss, each with a rotation
    // at the same point).
    std::vector<FileIdentity> previous;
    bool previousSteady = false;
    agreed = false;
    for (int tries = 0; tries < 5 && !agreed; ++tries) {
        uint64_t size = 0;
        const FileIdentity before = IdentifyFile(path_, size);
        std::vector<FileIdentity> found;
        for (int n = kMaxKept; n >= 1; --n) {
            const FileIdentity numbered = IdentifyFile(Numbered(n), size);
            if (numbered.present) {
                found.push_back(numbered);
            }
        }
        const bool steady = before == IdentifyFile(path_, size);
        agreed = tries > 0 && steady && previousSteady && found == previous;
        previous = std::move(found);
        previousSteady = steady;
    }
    return previous;
}

void TraceFollower::ReadUnreadNumbered(const LineSink &line, const std::function<void()> &newFile,
                                       const FileIdentity *followed) {
    // Rotated files no longer change: each is read once, whole, and
    // remembered by its identity, so that neither a second look nor a
    // missed one loses or repeats a line. Oldest first.
    bool agreed = false;
    const std::vector<FileIdentity> numbered = ScanNumbered(agreed);
    unsettled_ = !agreed;
    for (const FileIdentity &identity : numbered) {
        if (WasRead(identity) || (followed != nullptr && identity == *followed)) {
            continue;
        }
        std::FILE *file = OpenByIdentity(identity);
        if (file == nullptr) {
            unsettled_ = true;
            continue;
        }
        ++rotations_;
        newFile();
        file_ = file;
        offset_ = 0;
        ReadToEnd(line);
        Close();
        read_.push_back(identity);
    }
    // Only what is still there needs remembering, as far as two looks in a
    // row agree on it. Where the files take long to look at (Windows, Wine)
    // a writer that rotates several times a second may keep them from ever
    // agreeing, and a look that missed a file read already would have it
    // read again: the oldest are then forgotten only beyond a bound.
    if (!agreed) {
        if (read_.size() > kMostRemembered) {
            read_.erase(read_.begin(), read_.end() - static_cast<std::ptrdiff_t>(kMostRemembered));
        }
        return;
    }
    std::vector<FileIdentity> kept;
    for (const FileIdentity &identity : read_) {
        if (std::find(numbered.begin(), numbered.end(), identity) != numbered.end()) {
            kept.push_back(identity);
        }
    }
    read_ = std::move(kept);
}

void TraceFollower::LookAgainAtNumbered(const LineSink &line,
                                        const std::function<void()> &newFile) {
    // The followed file is put aside while the missed ones are read whole;
    // rotated away meanwhile, it is no missed one: it is read on to its end
    // when the rotation is seen.
    std::FILE *followed = file_;
    const uint64_t followedOffset = offset_;
    std::string followedPartial = std::move(partial_);
    file_ = nullptr;
    partial_.clear();
    ReadUnreadNumbered(line, newFile, &identity_);
    file_ = followed;
    offset_ = followedOffset;
    partial_ = std::move(followedPartial);
}

bool TraceFollower::WasRead(const FileIdentity &identity) const {
    return std::find(read_.begin(), read_.end(), identity) != read_.end();
}

void TraceFollower::CatchUp(const FileIdentity &old, const FileIdentity &current,
                            const LineSink &line, const std::function<void()> &newFile) {
    read_.push_back(old);
    ReadUnreadNumbered(line, newFile);
    // Rotated away and read whole just now, or rotated again meanwhile: the
    // next look opens the name anew, or reads it as a numbered file.
    std::FILE *file = WasRead(current) ? nullptr : OpenByIdentity(current);
    if (file == nullptr) {
        return;
    }
    ++rotations_;
    newFile();
    file_ = file;
    identity_ = current;
    offset_ = 0;
    ReadToEnd(line);
}

void TraceFollower::ReadNewNumberedFiles(const LineSink &line,
                                         const std::function<void()> &newFile) {
    for (int n = kMaxKept; n >= 1; --n) {
        uint64_t size = 0;
        const FileIdentity numbered = IdentifyFile(Numbered(n), size);
        if (!numbered.present || Known(numbered)) {
            continue;
        }
        std::FILE *file = OpenByIdentity(numbered);
        if (file == nullptr) {
            continue;
        }
        known_.push_back(numbered);
        newFile();
        file_ = file;
        offset_ = 0;
        ReadToEnd(line);
        Close();
    }
}

bool TraceFollower::Known(const FileIdentity &identity) const {
    for (const FileIdentity &known : known_) {
        if (known == identity) {
            return true;
        }
    }
    return false;
}

void TraceFollower::Poll(const LineSink &line, const std::function<void()> &newFile) {
    if (!started_) {
        // From the end: what is there now, the older files included, is
        // passed over. From the start: the older files come first.
        started_ = true;
        for (int n = 0; n <= kMaxKept && !fromStart_; ++n) {
            uint64_t size = 0;
            const FileIdentity existing = IdentifyFile(Numbered(n), size);
            if (existing.present) {
                known_.push_back(existing);
            }
        }
    }
    if (file_ == nullptr) {
        // The files a fast writer began and rotated away before this first
        // look at the trace, oldest first; later rotations are caught up
        // with from the file read last.
        if (!opened_) {
            ReadNewNumberedFiles(line, newFile);
        } else {
            ReadUnreadNumbered(line, newFile);
        }
        file_ = OpenFollowed(path_, identity_);
        if (file_ == nullptr) {
            return;
        }
        offset_ = 0;
        if (Known(identity_)) {
            // There at the start, followed from its end.
            if (std::fseek(file_, 0, SEEK_END) == 0) {
                const long end = std::ftell(file_);
                offset_ = end > 0 ? static_cast<uint64_t>(end) : 0;
            }
        } else {
            newFile();
        }
        // From here on a numbered file is new unless it was read or passed
        // over already.
        read_.insert(read_.end(), known_.begin(), known_.end());
        known_.clear();
        opened_ = true;
    }
    if (unsettled_) {
        LookAgainAtNumbered(line, newFile);
    }
    ReadToEnd(line);
    uint64_t size = 0;
    const FileIdentity now = IdentifyFile(path_, size);
    if (!now.present) {
        // Renamed and not begun anew yet, or removed: the file read last
        // stays open until the name leads to a file again.
        return;
    }
    if (now != identity_) {
        // Rotated: what the writer added to the old file before
        // it moved on is read first, then the files it began and rotated
        // away between two looks, then the new one.
        ReadToEnd(line);
        const FileIdentity old = identity_;
        Close();
        CatchUp(old, now, line, newFile);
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
