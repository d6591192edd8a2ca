// The console's line health: one line-statistics model fed from the trace
// the console follows, shown read-only. Both `--serve` and `--watch --serve`
// answer GET /metrics from it (the Prometheus text format, for a scraper
// that sends the token as "Authorization: Bearer TOKEN"); `--watch --serve`
// also serves its page and nothing else: no gate table, no writes.
#pragma once

#include "console/request.h"
#include "linestats/line_stats.h"
#include "options.h"
#include "watch/trace_feed.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace htpoll {
namespace console {

class LineHealth {
public:
    LineHealth() : feed_(stats_) {}
    LineHealth(const LineHealth &) = delete;
    LineHealth &operator=(const LineHealth &) = delete;

    // From the thread that reads the trace.
    void Line(const std::string &line);
    void NewFile();

    // From the server's thread.
    std::string Metrics() const;
    std::string Page(int64_t nowMs) const;
    std::string Summary(int64_t nowMs) const;

private:
    mutable std::mutex mutex_;
    linestats::LineStats stats_;
    watch::TraceFeed feed_;
};

// The names of --allow-host NAME, with the console's port, as Host values
// the console answers to.
void AllowHostNames(const Options &options, Access &access);

// The token of "Authorization: Bearer TOKEN", or "" without one.
std::string BearerToken(const std::string &authorization);

// Answers what is the line health's to answer, once the Host and the token
// have been checked: GET /metrics in either mode; with `healthOnly` every
// request (the page at /, 404 for other paths, 405 for anything but GET).
// False when the request is not its own.
bool HandleLineHealth(const Request &request, const std::string &path, const Access &access,
                      const std::function<void(Response)> &reply);

} // namespace console
} // namespace htpoll
