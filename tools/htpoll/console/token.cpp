#include "console/token.h"

#include "session.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace htpoll {
namespace console {
namespace {

constexpr size_t kMinToken = 16;
// Long enough for any generated secret, short enough for a header and a
// cookie of their own.
constexpr size_t kMaxToken = 128;

} // namespace

bool ReadTokenFile(const std::string &path, std::string &token, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read token file '" + path + "': " + std::strerror(errno);
        return false;
    }
    // The first line, read far enough past the limit to tell a long token
    // from a cut one.
    char line[kMaxToken + 64] = {};
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    token = read ? line : "";
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' ||
                              token.back() == '\t')) {
        token.pop_back();
    }
    if (token.size() > kMaxToken) {
        error = "the token in '" + path + "' is longer than " + std::to_string(kMaxToken) +
                " characters";
        return false;
    }
    for (char c : token) {
        // Carried in a query string, a header and a cookie: letters, digits, - _ . ~
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && std::strchr("-_.~", c) == nullptr) {
            error = "the token in '" + path + "' may hold only letters, digits and - _ . ~";
            return false;
        }
    }
    if (token.size() < kMinToken) {
        error = "the token in '" + path + "' is shorter than " + std::to_string(kMinToken) +
                " characters";
        return false;
    }
#ifndef _WIN32
    // Windows reports no such permissions for a file.
    std::error_code ignored;
    auto permissions = std::filesystem::status(path, ignored).permissions();
    using std::filesystem::perms;
    if (!ignored && (permissions & (perms::group_read | perms::others_read)) != perms::none) {
        Complain("warning: token file '" + path + "' is readable by other users; chmod 600 it");
    }
#endif
    return true;
}

std::string MadeUpToken() {
    std::random_device random;
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) {
        token += kDigits[random() % 16];
    }
    return token;
}

} // namespace console
} // namespace htpoll
