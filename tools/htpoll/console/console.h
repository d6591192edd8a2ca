// htpoll --serve: the console's pieces as the session sees them. Made before
// the driver is loaded (the driver looks at QORHT_TRACE once), started
// before the line is opened, so that a taken port ends htpoll at once.
#pragma once

#include "console/address.h"
#include "console/line_health.h"
#include "console/server.h"
#include "console/state.h"
#include "options.h"
#include "trace_decoder.h"

#include <cstdio>
#include <memory>
#include <string>

namespace htpoll {
namespace console {

class Console {
public:
    // `tokenPath`: --token-file made absolute before htpoll changed its
    // working directory; empty without one.
    Console(const Options &options, const std::string &tokenPath);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Points the driver's line trace at a file of the console's own, unless
    // QORHT_TRACE names one already; then listens and starts serving, and
    // prints the page's address. False with `error` set when it cannot.
    bool Start(std::string &error);

    State &state() { return state_; }

    // Polling thread: the trace lines written since the last call, decoded.
    void FollowTrace();

private:
    bool ReadToken(std::string &token, std::string &error) const;

    const Options &options_;
    const std::string tokenPath_;
    State state_;
    ServeAddress address_;
    std::unique_ptr<Server> server_;
    std::string traceDir_, tracePath_;
    bool ownTrace_ = false;
    std::FILE *trace_ = nullptr;
    std::string partial_;
    TraceDecoder decoder_;
    LineHealth lineHealth_;
};

} // namespace console
} // namespace htpoll
