// A private working directory that holds the INT file under the name the
// driver looks for; removed with what htpoll put into it.
#pragma once

#include <string>

namespace htpoll {

class WorkDir {
public:
    WorkDir() = default;
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;

    // Copies `source` into a new directory as QORHT.INT and changes into it.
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
