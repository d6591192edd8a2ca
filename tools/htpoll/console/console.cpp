#include "console/console.h"

#include "host_platform.h"
#include "session.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace htpoll {
namespace console {
namespace {

constexpr size_t kTraceChunk = 64 * 1024;
// The console's own trace file is emptied once read beyond this.
constexpr long kTraceKeep = 1024 * 1024;
constexpr size_t kMinToken = 16;
// Long enough for any generated secret, short enough for a header and a
// cookie of their own.
constexpr size_t kMaxToken = 128;

bool SetEnvironment(const char *name, const std::string &value) {
#ifdef _WIN32
    return _putenv_s(name, value.c_str()) == 0;
#else
    return setenv(name, value.c_str(), 1) == 0;
#endif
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

} // namespace

Console::Console(const Options &options, const std::string &tokenPath)
    : options_(options), tokenPath_(tokenPath), state_(options.allowWrites) {
    std::string ignored;
    ParseServeAddress(options.serve.value_or("0"), address_, ignored);
}

Console::~Console() {
    server_.reset(); // before the state it serves
    if (trace_ != nullptr) {
        std::fclose(trace_);
    }
    if (ownTrace_) {
        RemoveFile(tracePath_);
        RemoveDir(traceDir_);
    }
}

bool Console::ReadToken(std::string &token, std::string &error) const {
    std::FILE *file = std::fopen(tokenPath_.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read token file '" + tokenPath_ + "': " + std::strerror(errno);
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
        error = "the token in '" + tokenPath_ + "' is longer than " + std::to_string(kMaxToken) +
                " characters";
        return false;
    }
    for (char c : token) {
        // Carried in a query string, a header and a cookie: letters, digits, - _ . ~
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && std::strchr("-_.~", c) == nullptr) {
            error = "the token in '" + tokenPath_ + "' may hold only letters, digits and - _ . ~";
            return false;
        }
    }
    if (token.size() < kMinToken) {
        error = "the token in '" + tokenPath_ + "' is shorter than " + std::to_string(kMinToken) +
                " characters";
        return false;
    }
#ifndef _WIN32
    // Windows reports no such permissions for a file.
    std::error_code ignored;
    auto permissions = std::filesystem::status(tokenPath_, ignored).permissions();
    using std::filesystem::perms;
    if (!ignored && (permissions & (perms::group_read | perms::others_read)) != perms::none) {
        Complain("warning: token file '" + tokenPath_ +
                 "' is readable by other users; chmod 600 it");
    }
#endif
    return true;
}

bool Console::Start(std::string &error) {
    Access access;
    bool madeUp = false;
    if (!tokenPath_.empty()) {
        if (!ReadToken(access.token, error)) {
            return false;
        }
    } else if (!address_.loopback) {
        access.token = MadeUpToken();
        madeUp = true;
    }

    const char *traced = std::getenv("QORHT_TRACE");
    if (traced != nullptr && traced[0] != '\0') {
        tracePath_ = traced;
    } else {
        std::string reason;
        if (MakePrivateDir(traceDir_, reason)) {
            tracePath_ = traceDir_ + "/line.trace";
            ownTrace_ = SetEnvironment("QORHT_TRACE", tracePath_);
        }
    }

    server_ = std::make_unique<Server>(state_);
    if (!server_->Listen(address_, error)) {
        return false;
    }
    address_.port = server_->Port();
    std::string authority = Authority(address_);
    access.hosts.push_back(authority);
    if (address_.host == "127.0.0.1") {
        access.hosts.push_back("localhost:" + std::to_string(address_.port));
    } else if (address_.host == "::1") { // as canonical after parsing
        access.hosts.push_back("localhost:" + std::to_string(address_.port));
    }
    access.anyAddress = address_.host == "0.0.0.0" || address_.host == "::";
    access.port = address_.port;
    AllowHostNames(options_, access);
    access.lineHealth = &lineHealth_;
    server_->Start(access);

    std::string shown = access.anyAddress ? (address_.v6 ? "[::1]" : "127.0.0.1") +
                                                std::string(":") + std::to_string(address_.port)
                                          : authority;
    std::string page = "http://" + shown + "/" + (madeUp ? "?token=" + access.token : "");
    std::string notes = options_.allowWrites ? "writes allowed" : "";
    if (madeUp) {
        notes += std::string(notes.empty() ? "" : "; ") +
                 "a token made up for this run, printed only here";
    }
    Complain("console at " + page + (notes.empty() ? "" : " (" + notes + ")"));
    return true;
}

void Console::FollowTrace() {
    if (tracePath_.empty()) {
        return;
    }
    if (trace_ == nullptr) {
        // Only a regular file: QORHT_TRACE=/dev/stderr on a terminal would
        // have this thread wait for the keyboard.
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(tracePath_, ignored)) {
            return; // not written yet, or not a file to follow
        }
        trace_ = std::fopen(tracePath_.c_str(), "rb");
        if (trace_ == nullptr) {
            return;
        }
        if (!ownTrace_) {
            std::fseek(trace_, 0, SEEK_END); // the user's file: from now on
        }
    }
    char buffer[4096];
    size_t total = 0;
    std::clearerr(trace_);
    while (total < kTraceChunk) {
        size_t got = std::fread(buffer, 1, sizeof buffer, trace_);
        if (got == 0) {
            break;
        }
        total += got;
        partial_.append(buffer, got);
        size_t begin = 0, end;
        while ((end = partial_.find('\n', begin)) != std::string::npos) {
            const std::string line = partial_.substr(begin, end - begin);
            lineHealth_.Line(line);
            std::string decoded = decoder_.Line(line);
            if (!decoded.empty()) {
                state_.Trace(decoded);
            }
            begin = end + 1;
        }
        partial_.erase(0, begin);
        if (partial_.size() > 16384) {
            partial_.clear(); // no trace line is that long
        }
    }
    // The console's own file need not keep what it has shown.
    if (ownTrace_ && total < kTraceChunk && std::ftell(trace_) > kTraceKeep && partial_.empty()) {
        std::error_code ignored;
        std::filesystem::resize_file(tracePath_, 0, ignored);
        if (!ignored) {
            std::fseek(trace_, 0, SEEK_SET);
        }
    }
}

} // namespace console
} // namespace htpoll
