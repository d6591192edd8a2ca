// Follows a trace file as `tail -F` does: from its end (or its beginning),
// through rotations (the name now leads to another file: the old one is read
// to its end first, then the numbered files that the writer began and moved
// on from since the last look, FILE.k-1 down to FILE.1) and truncation (the file shrank: read again
// from its start), and waits for a file that is not there yet. It only reads: the host's port is
// never touched, and on Windows the file is opened with every sharing, so the driver writes and
// rotates it as before.
#pragma once

#include "host_platform.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
    // After a rotation: the files begun after `old` and rotated away since
    // the last look, oldest first, then `current`, which stays open.
    void CatchUp(const FileIdentity &old, const FileIdentity &current, const LineSink &line,
                 const std::function<void()> &newFile);
    std::FILE *OpenByIdentity(const FileIdentity &target);
    // The numbered files there now, oldest first; `agreed` when two looks
    // in a row found the same.
    std::vector<FileIdentity> ScanNumbered(bool &agreed) const;
    // Every numbered file not read yet, whole, oldest first, but `followed`.
    void ReadUnreadNumbered(const LineSink &line, const std::function<void()> &newFile,
                            const FileIdentity *followed = nullptr);
    // The same beside the followed file, after a look that may have missed
    // a file (the looks did not agree, or a file moved on while it was
    // opened): no rotation may come to make the next look.
    void LookAgainAtNumbered(const LineSink &line, const std::function<void()> &newFile);
    bool WasRead(const FileIdentity &identity) const;
    void ReadNewNumberedFiles(const LineSink &line, const std::function<void()> &newFile);
    bool Known(const FileIdentity &identity) const;
    std::string Numbered(int n) const; // FILE for 0, FILE.n otherwise
    void Close();

    std::string path_;
    bool fromStart_;
    bool started_ = false;
    bool opened_ = false; // the trace has been opened once
    // Files not to read: those there at the start (from the end), and
    // numbered ones read already before the trace's first open.
    std::vector<FileIdentity> known_;
    // Rotated files read whole (or passed over at the start) that are still
    // there.
    std::vector<FileIdentity> read_;
    // The last look at the numbered files may have missed one.
    bool unsettled_ = false;
    std::FILE *file_ = nullptr;
    FileIdentity identity_;
    uint64_t offset_ = 0;
    std::string partial_;
    uint64_t rotations_ = 0;
    uint64_t truncations_ = 0;
};

} // namespace watch
} // namespace htpoll
