/*
 * Creates a private directory holding a size-bounded copy of a given file under the fixed name
 * QORHT.INT and changes the process into it; the destructor changes back and removes both. Create
 * sets path_, file_ and previous_ in that order, and the destructor acts only on those that are
 * non-empty, so it cleans up after a Create that failed partway as well as after one that
 * succeeded.
 */
#include "work_dir.h"

#include "host_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace htpoll {

// The directory is left before it is removed: Windows removes no directory
// that is some process's working directory.
WorkDir::~WorkDir() {
    // The file is removed before the directory so the directory is empty when RemoveDir runs.
    if (!file_.empty()) {
        RemoveFile(file_);
    }
    if (!path_.empty()) {
        // Failure to change back is ignored; removal is attempted regardless.
        std::string ignored;
        if (!previous_.empty()) {
            ChangeDir(previous_, ignored);
        }
        RemoveDir(path_);
    }
}

bool WorkDir::Create(const std::string &source, std::string &error) {
    uint64_t size = 0;
    std::string reason;
    std::FILE *in = OpenRegularFile(source, size, reason);
    if (in == nullptr) {
        error = "cannot read INT file '" + source + "': " + reason + "; give the INT file's path";
        return false;
    }
    // The size reported at open is checked before anything is created; the copy loop checks again
    // in case the file grows.
    if (size > kMaxIntFileBytes) {
        error = "INT file '" + source + "' has " + std::to_string(size) + " bytes, more than the " +
                std::to_string(kMaxIntFileBytes) +
                " an INT file may have; give the file of station lines";
        std::fclose(in);
        return false;
    }
    if (!MakePrivateDir(path_, reason)) {
        error = "cannot create a working directory: " + reason;
        std::fclose(in);
        return false;
    }
    // file_ is set before the open, so the destructor tries to remove it even if opening fails.
    file_ = path_ + "/QORHT.INT";
    std::FILE *out = std::fopen(file_.c_str(), "wb");
    // A failed open records its reason here and the copy loop is skipped.
    std::string failure = out == nullptr ? std::strerror(errno) : "";
    char buffer[4096];
    size_t got = 0;
    uint64_t copied = 0;
    // Never more than the limit, even of a file that grows meanwhile: the
    // copy is whole or there is none.
    while (failure.empty() && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        copied += got;
        // copied counts bytes read so far; e.g. a file that grows past 1048576 bytes fails on the
        // chunk that crosses the limit, and that chunk is not written.
        if (copied > kMaxIntFileBytes) {
            failure = "it grew beyond " + std::to_string(kMaxIntFileBytes) + " bytes while read";
        } else if (std::fwrite(buffer, 1, got, out) != got) {
            failure = std::strerror(errno);
        }
    }
    if (failure.empty() && std::ferror(in)) {
        failure = "read error";
    }
    // Buffered writes can fail only at close, so a close error counts, but only when no earlier
    // failure was recorded.
    if (out != nullptr && std::fclose(out) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    std::fclose(in);
    if (!failure.empty()) {
        error = "cannot copy INT file '" + source + "' to " + file_ + ": " + failure;
        return false;
    }
    // The current directory is recorded just before changing, so the destructor can return to it.
    previous_ = CurrentDir();
    if (!ChangeDir(path_, reason)) {
        error = "cannot enter " + path_ + ": " + reason;
        return false;
    }
    return true;
}

} // namespace htpoll
