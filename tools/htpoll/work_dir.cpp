#include "work_dir.h"

#include "host_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace htpoll {

// The directory is left before it is removed: Windows removes no directory
// that is some process's working directory.
WorkDir::~WorkDir() {
    if (!file_.empty()) {
        RemoveFile(file_);
    }
    if (!path_.empty()) {
        std::string ignored;
        if (!previous_.empty()) {
            ChangeDir(previous_, ignored);
        }
        RemoveDir(path_);
    }
}

bool WorkDir::Create(const std::string &source, std::string &error) {
    std::FILE *in = std::fopen(source.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot read INT file '" + source + "': " + std::strerror(errno);
        return false;
    }
    std::string reason;
    if (!MakePrivateDir(path_, reason)) {
        error = "cannot create a working directory: " + reason;
        std::fclose(in);
        return false;
    }
    file_ = path_ + "/QORHT.INT";
    std::FILE *out = std::fopen(file_.c_str(), "wb");
    bool ok = out != nullptr;
    char buffer[4096];
    size_t got = 0;
    while (ok && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        ok = std::fwrite(buffer, 1, got, out) == got;
    }
    ok = ok && !std::ferror(in);
    if (out != nullptr && std::fclose(out) != 0) {
        ok = false;
    }
    std::fclose(in);
    if (!ok) {
        error = "cannot copy INT file '" + source + "' to " + file_;
        return false;
    }
    previous_ = CurrentDir();
    if (!ChangeDir(path_, reason)) {
        error = "cannot enter " + path_ + ": " + reason;
        return false;
    }
    return true;
}

} // namespace htpoll
