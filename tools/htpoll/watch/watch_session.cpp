/*
 * Follows a trace file as it grows and feeds each new line into a line-health model, then either
 * prints a one-line summary on a fixed period or, when a serve address is given, exposes the same
 * model through a read-only console instead of printing. RunWatch installs signal handlers, starts
 * the console through StartHealthConsole if asked, then polls the follower every kFollowPeriod
 * until a stop is requested. The follower callbacks and the console server share the health model
 * by reference. Without a server, one last poll and summary follow the loop.
 */
#include "watch/watch_session.h"

#include "console/address.h"
#include "console/line_health.h"
#include "console/server.h"
#include "console/token.h"
#include "host_platform.h"
#include "linestats/line_stats.h"
#include "session.h"
#include "watch/trace_feed.h"
#include "watch/trace_follower.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace htpoll {
namespace {

// How often the file is looked at: often enough that a summary is never
// late by much, rarely enough to cost nothing beside the host.
constexpr auto kFollowPeriod = std::chrono::milliseconds(100);

// Wall-clock milliseconds since the epoch, handed to Summary; the loop itself schedules with
// Clock.
int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Starts the read-only line-health console; false with `error` set.
bool StartHealthConsole(const Options &options, console::LineHealth &health,
                        console::Server &server, std::string &error) {
    console::ServeAddress address;
    // Any failure here or below returns false before Start, so a console is either fully
    // configured or never started.
    if (!console::ParseServeAddress(*options.serve, address, error)) {
        return false;
    }
    console::Access access;
    bool madeUp = false;
    // A token file takes precedence; otherwise only a non-loopback address gets a generated token,
    // and a loopback console without a token file has none assigned here.
    if (!options.tokenFile.empty()) {
        if (!console::ReadTokenFile(options.tokenFile, access.token, error)) {
            return false;
        }
    } else if (!address.loopback) {
        access.token = console::MadeUpToken();
        madeUp = true;
    }
    if (!server.Listen(address, error)) {
        return false;
    }
    // The port is taken from the listening server rather than the parsed address, so the allowed
    // hosts and the shown URL carry the port actually bound.
    address.port = server.Port();
    const std::string authority = console::Authority(address);
    access.hosts.push_back(authority);
    if (address.host == "127.0.0.1" || address.host == "::1") {
        access.hosts.push_back("localhost:" + std::to_string(address.port));
    }
    access.anyAddress = address.host == "0.0.0.0" || address.host == "::";
    access.port = address.port;
    console::AllowHostNames(options, access);
    access.lineHealth = &health;
    access.healthOnly = true;
    server.Start(access);
    const std::string shown =
        access.anyAddress
            ? (address.v6 ? "[::1]" : "127.0.0.1") + std::string(":") + std::to_string(address.port)
            : authority;
    Complain("line health of " + *options.watchPath + " at http://" + shown + "/" +
             (madeUp ? "?token=" + access.token : "") + ", metrics at /metrics");
    return true;
}

} // namespace

int RunWatch(const Options &options) {
    InstallSignalHandlers(true, "", "");
    console::LineHealth health;
    console::State state(false);
    std::unique_ptr<console::Server> server;
    if (options.serve.has_value()) {
        server = std::make_unique<console::Server>(state);
        std::string error;
        if (!StartHealthConsole(options, health, *server, error)) {
            Complain(error);
            return kExitUsage;
        }
    }
    watch::TraceFollower follower(*options.watchPath, options.fromStart);
    // A period of 0 is raised to 1 ms so the summary deadline always moves forward.
    const auto summaryPeriod = std::chrono::milliseconds(std::max<uint32_t>(options.periodMs, 1));
    auto nextSummary = Clock::now() + summaryPeriod;
    bool saidWaiting = false;
    while (!StopRequested()) {
        follower.Poll([&health](const std::string &line) { health.Line(line); },
                      [&health] { health.NewFile(); });
        // The notice is printed once; saidWaiting is never reset, even if the file later vanishes.
        if (!follower.open() && !saidWaiting) {
            Complain("waiting for " + *options.watchPath + " to appear");
            saidWaiting = true;
        }
        const auto now = Clock::now();
        // With a server, the model is read through the console and nothing is printed here.
        if (!server && now >= nextSummary) {
            std::printf("%s\n", health.Summary(NowUtcMs()).c_str());
            std::fflush(stdout);
            // Moves by whole periods from the previous deadline, but never to before now. E.g.
            // deadline 1000, period 500, a stall until 2300: a summary is printed and the deadline
            // becomes 2300, the next pass prints once more and sets 2800, then the rhythm resumes.
            nextSummary = std::max(nextSummary + summaryPeriod, now);
        }
        // Without a server the pause also ends at the summary deadline, so a period shorter than
        // kFollowPeriod is still kept.
        PauseUntil(server ? now + kFollowPeriod : std::min(now + kFollowPeriod, nextSummary));
    }
    if (!server) {
        // What came since the last summary, once more at the end.
        follower.Poll([&health](const std::string &line) { health.Line(line); },
                      [&health] { health.NewFile(); });
        std::printf("%s\n", health.Summary(NowUtcMs()).c_str());
        std::fflush(stdout);
    }
    return StopExitStatus();
}

} // namespace htpoll
