#include "work_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace htpoll {

WorkDir::~WorkDir() {
    if (!file_.empty()) {
        unlink(file_.c_str());
    }
    if (!path_.empty()) {
        rmdir(path_.c_str());
    }
}

bool WorkDir::Create(const std::string &source, std::string &error) {
    std::FILE *in = std::fopen(source.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot read INT file '" + source + "': " + std::strerror(errno);
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/htpoll.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error = "cannot create a working directory: " + std::string(std::strerror(errno));
        std::fclose(in);
        return false;
    }
    path_ = name.data();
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
    if (chdir(path_.c_str()) != 0) {
        error = "cannot enter " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace htpoll
