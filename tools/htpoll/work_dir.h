// A private working directory that holds the INT file under the name the
// driver looks for; removed with what htpoll put into it.
#pragma once

#include <cstdint>
#include <string>

namespace htpoll {

// The largest INT file taken: far more than 256 stations and their comments
// need, and a bound for a path that is not an INT file at all.
constexpr uint64_t kMaxIntFileBytes = 1024 * 1024;

class WorkDir {
public:
    WorkDir() = default;
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;

    // Copies `source`, a regular file of at most kMaxIntFileBytes, into a new
    // directory as QORHT.INT and changes into it; a part of it never.
    bool Create(const std::string &source, std::string &error);
    // Empty before Create.
    const std::string &Path() const { return path_; }
    const std::string &File() const { return file_; }

private:
    std::string path_;
    std::string file_;
    std::string previous_;
};

} // namespace htpoll
