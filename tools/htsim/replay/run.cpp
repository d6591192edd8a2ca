#include "replay/run.h"

#include "controller.h"
#include "faults.h"
#include "line.h"
#include "memory.h"
#include "replay/plan.h"
#include "replay/player.h"
#include "replay/trace_reader.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace htsim {
namespace {

// The simulation's way to the line during a replay that may go on from
// memory: silent while the trace is served, so that the simulation follows
// the recorded exchange (occupations, written values) without answering,
// and the line itself once it answers.
class ReplayOutput : public Output {
public:
    explicit ReplayOutput(Output &line) : line_(line) {}
    void Enqueue(Chunk chunk) override {
        if (live_) {
            line_.Enqueue(std::move(chunk));
        }
    }
    void CancelHeld() override {
        if (live_) {
            line_.CancelHeld();
        }
    }
    void GoLive() { live_ = true; }

private:
    Output &line_;
    bool live_ = false;
};

// When the host has been silent this long after the last recorded frame
// and answer, the replay is over even though the port stays open.
constexpr Micros kQuietEnd = 2000 * kMillisecond;
// While the host has the port closed between two recorded opens.
constexpr Micros kReopenPoll = 20 * kMillisecond;

long BaudOf(speed_t speed) {
    static const struct {
        speed_t speed;
        long baud;
    } kSpeeds[] = {{B50, 50},        {B75, 75},       {B110, 110},     {B134, 134},
                   {B150, 150},      {B200, 200},     {B300, 300},     {B600, 600},
                   {B1200, 1200},    {B1800, 1800},   {B2400, 2400},   {B4800, 4800},
                   {B9600, 9600},    {B19200, 19200}, {B38400, 38400}, {B57600, 57600},
                   {B115200, 115200}};
    for (const auto &entry : kSpeeds) {
        if (entry.speed == speed) {
            return entry.baud;
        }
    }
    return 0;
}

timespec Wait(Micros delta) {
    delta = std::max<Micros>(0, delta);
    return timespec{static_cast<time_t>(delta / 1000000),
                    static_cast<long>(delta % 1000000 * 1000)};
}

} // namespace

int RunReplay(const Options &options, const sigset_t &waitMask,
              volatile std::sig_atomic_t &stopRequested) {
    std::FILE *in = std::fopen(options.replay.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "htsim: cannot open the trace %s\n", options.replay.c_str());
        return 2;
    }
    TraceFile trace;
    std::string error;
    const bool read = ReadTrace(in, trace, error);
    std::fclose(in);
    if (!read) {
        std::fprintf(stderr, "htsim: %s: %s\n", options.replay.c_str(), error.c_str());
        return 2;
    }
    const ReplayPlan plan = BuildReplayPlan(trace);
    if (plan.steps.empty()) {
        std::fprintf(stderr, "htsim: %s: no frame of the driver in the trace\n",
                     options.replay.c_str());
        return 2;
    }
    if (options.hostPlan) {
        std::fputs(HostPlanText(trace, plan).c_str(), stdout);
        return 0;
    }

    Endpoint endpoint;
    const bool opened = options.device.empty()
                            ? OpenPseudoTerminal(endpoint, error)
                            : OpenDevice(options.device, options.format, endpoint, error);
    if (!opened) {
        std::fprintf(stderr, "htsim: %s\n", error.c_str());
        return 1;
    }
    // Not held open here: the pseudo-terminal then hangs up when the host
    // closes the port, which tells the replay that the host has stopped.
    if (endpoint.holdFd >= 0) {
        close(endpoint.holdFd);
        endpoint.holdFd = -1;
    }
    std::printf("%s\n", endpoint.path.c_str());
    std::fflush(stdout);

    size_t answers = plan.leading.size();
    for (const ReplayStep &step : plan.steps) {
        answers += step.answers.size();
    }
    std::fprintf(stderr,
                 "htsim: replay of %s: %zu frames of the driver, %zu lines of the controller, "
                 "%zu port open%s; recorded at %ld baud %s, time-out %ld ms, gap %ld ms%s\n",
                 options.replay.c_str(), plan.steps.size(), answers, plan.opens,
                 plan.opens == 1 ? "" : "s", plan.baud, plan.format.c_str(), plan.timeoutMs,
                 plan.gapMs, plan.monotonic ? "" : " (older trace: timing not compared)");
    if (options.replaySpeed != 1.0) {
        std::fprintf(stderr,
                     "htsim: replay: answer delays divided by %g (--replay-speed); the driver's "
                     "timing is not compared\n",
                     options.replaySpeed);
    }

    const Micros start = MonotonicNow();
    Trace simTrace(options.trace, stderr, start);
    Line line(endpoint.fd, 0, simTrace);
    std::vector<Memory> memories(plan.stations.size());
    Faults faults(FaultRates{});
    ReplayOutput simulationOutput(line);
    FaultySender sender(simulationOutput, faults, simTrace);
    Controller controller(plan.stations, memories, faults, sender, simTrace, 0);
    FrameAssembler assembler;
    auto fallback = [&assembler, &controller, &simulationOutput](const std::string &bytes,
                                                                 Micros now, bool live) {
        if (live) {
            simulationOutput.GoLive();
        }
        for (char byte : bytes) {
            if (auto frame = assembler.Push(byte)) {
                controller.OnFrame(*frame, now);
            }
        }
    };
    ReplaySettings settings;
    settings.speed = options.replaySpeed;
    settings.tolerance = options.replayTolerance;
    settings.keepGoing = options.replayContinue;
    ReplayPlayer player(plan, settings, line, stderr, fallback);
    player.Start(start);
    line.Flush(start);

    std::string frame;
    bool settingsChecked = false;
    bool hostClosed = false;
    bool sawHost = false;
    Micros lastHeard = start;
    int status = 0;
    while (stopRequested == 0) {
        const Micros now = MonotonicNow();
        player.SendDue(now);
        line.Flush(now);
        if (player.Diverged() && !options.replayContinue) {
            status = 1;
            break;
        }
        if (player.Done() && line.Idle() && !options.replayContinue &&
            (hostClosed || now - lastHeard > kQuietEnd)) {
            break;
        }
        if (hostClosed && player.FramesLeft() == 0 && !options.replayContinue) {
            // Every recorded frame came: lines still due would have reached
            // a driver that no longer reads.
            break;
        }
        if (hostClosed && !player.Done() && !player.ReopenExpected()) {
            std::fprintf(stderr,
                         "htsim: replay: the host stopped with %zu recorded frames of the driver "
                         "left\n",
                         player.FramesLeft());
            status = 1;
            break;
        }
        if (hostClosed && options.replayContinue && player.Diverged()) {
            status = 1;
            break;
        }
        std::optional<Micros> due = player.NextDue();
        if (auto lineDue = line.NextDue()) {
            due = std::min(due.value_or(*lineDue), *lineDue);
        }
        const Micros quietCheck = lastHeard + kQuietEnd + kMillisecond;
        if (player.Done()) {
            due = std::min(due.value_or(quietCheck), quietCheck);
        }
        if (hostClosed) {
            // A hung-up master reports POLLHUP at once: look again later.
            due = std::min(due.value_or(now + kReopenPoll), now + kReopenPoll);
        }
        pollfd entry{endpoint.fd, static_cast<short>(POLLIN | (line.Blocked() ? POLLOUT : 0)), 0};
        timespec wait{};
        if (due) {
            wait = Wait(*due - MonotonicNow());
        }
        if (hostClosed) {
            // A wait without the line, which would report its hang-up at
            // once; a stop signal still ends it.
            if (ppoll(nullptr, 0, &wait, &waitMask) < 0 && errno != EINTR) {
                std::perror("htsim: ppoll");
                status = 1;
                break;
            }
            pollfd look{endpoint.fd, POLLIN, 0};
            if (poll(&look, 1, 0) >= 0 && (look.revents & POLLHUP) == 0) {
                hostClosed = false; // the host opened the port again
            }
            continue;
        }
        if (ppoll(&entry, 1, due ? &wait : nullptr, &waitMask) < 0) {
            if (errno != EINTR) {
                std::perror("htsim: ppoll");
                status = 1;
                break;
            }
            continue;
        }
        if ((entry.revents & POLLIN) != 0) {
            line.ReadAvailable(MonotonicNow());
        }
        const Micros arrived = MonotonicNow();
        while (auto byte = line.NextArrived(arrived)) {
            sawHost = true;
            lastHeard = byte->second;
            if (!settingsChecked) {
                settingsChecked = true;
                termios applied{};
                const long baud =
                    tcgetattr(endpoint.fd, &applied) == 0 ? BaudOf(cfgetospeed(&applied)) : 0;
                if (baud != 0 && plan.baud != 0 && baud != plan.baud) {
                    std::fprintf(stderr,
                                 "htsim: replay: the trace was recorded at %ld baud, the driver "
                                 "runs the line at %ld baud\n",
                                 plan.baud, baud);
                }
            }
            frame += byte->first;
            if (byte->first == kCr || frame.size() >= kMaxFrame) {
                player.OnDriverFrame(frame, byte->second);
                frame.clear();
            }
        }
        if ((entry.revents & POLLHUP) != 0 && sawHost) {
            hostClosed = true;
        }
    }
    if (stopRequested != 0 && player.FramesLeft() > 0 && status == 0) {
        std::fprintf(stderr, "htsim: replay: stopped with %zu recorded frames of the driver left\n",
                     player.FramesLeft());
        status = 1;
    }
    line.Flush(MonotonicNow());
    std::fprintf(stderr, "htsim: %s\n", player.Summary().c_str());
    if (player.Diverged()) {
        status = 1;
    }
    close(endpoint.fd);
    return status;
}

} // namespace htsim
