/*
 * Runs the console for one htpoll session. The constructor parses the --serve address. Start picks
 * the token and the trace file, binds the server, and hands it the Host names and token it must
 * check. FollowTrace is called again and again from the polling thread; it reads new trace lines
 * into both the line-health statistics and the decoded view in state_. The server holds references
 * to state_ and lineHealth_, so both must outlive it, and FollowTrace does nothing until Start has
 * set a trace path.
 */
#include "console/console.h"

#include "console/token.h"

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

// Limit on what one FollowTrace call reads. The loop tests it before each read of up to 4096
// bytes, so a call can pass it by less than one buffer.
constexpr size_t kTraceChunk = 64 * 1024;
// The console's own trace file is emptied once read beyond this.
constexpr long kTraceKeep = 1024 * 1024;

// Overwrites any value already set (the 1 given to setenv); true when the platform call succeeded.
bool SetEnvironment(const char *name, const std::string &value) {
#ifdef _WIN32
    return _putenv_s(name, value.c_str()) == 0;
#else
    return setenv(name, value.c_str(), 1) == 0;
#endif
}

} // namespace

Console::Console(const Options &options, const std::string &tokenPath)
    : options_(options), tokenPath_(tokenPath), state_(options.allowWrites) {
    std::string ignored;
    // Any parse error is dropped here. Without --serve, the text "0" asks for the default host
    // with any free port.
    ParseServeAddress(options.serve.value_or("0"), address_, ignored);
}

Console::~Console() {
    // lineHealth_ is declared after server_, so it would be destroyed first while the server still
    // holds its address through Access; stopping the server here keeps that order right.
    server_.reset(); // before the state it serves
    if (trace_ != nullptr) {
        std::fclose(trace_);
    }
    // Only a trace file this console made is deleted; a file named by the user's QORHT_TRACE is
    // left alone.
    if (ownTrace_) {
        RemoveFile(tracePath_);
        RemoveDir(traceDir_);
    }
}

bool Console::ReadToken(std::string &token, std::string &error) const {
    return ReadTokenFile(tokenPath_, token, error);
}

bool Console::Start(std::string &error) {
    Access access;
    bool madeUp = false;
    // A token file wins. Without one, a non-loopback bind gets a random token, and a loopback bind
    // runs with an empty token, which TokenGiven treats as no check at all.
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
            // ownTrace_ is set only when the environment took the path, since the driver finds the
            // trace there; otherwise the file is neither emptied nor removed.
            ownTrace_ = SetEnvironment("QORHT_TRACE", tracePath_);
        }
    }

    server_ = std::make_unique<Server>(state_);
    if (!server_->Listen(address_, error)) {
        return false;
    }
    // The bound port replaces 0, so the authority and the printed page name the real port.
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
    // Clears the end-of-file flag left by the last call, so fread sees what was appended since.
    std::clearerr(trace_);
    while (total < kTraceChunk) {
        size_t got = std::fread(buffer, 1, sizeof buffer, trace_);
        if (got == 0) {
            break;
        }
        total += got;
        partial_.append(buffer, got);
        // Each complete line goes to the statistics as written and to the decoder; the text after
        // the last newline waits in partial_ for the next read.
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
        // The file is emptied only when this call drained it, more than kTraceKeep bytes have been
        // read, and no partial line is pending, so no unread line is lost; reading restarts at 0
        // only if the truncation succeeded.
        std::error_code ignored;
        std::filesystem::resize_file(tracePath_, 0, ignored);
        if (!ignored) {
            std::fseek(trace_, 0, SEEK_SET);
        }
    }
}

} // namespace console
} // namespace htpoll
