#include "replay/run.h"

#include "controller.h"
#include "faults.h"
#include "line.h"
#include "memory.h"
#include "replay/plan.h"
#include "replay/player.h"
#include "replay/sessions.h"
#include "replay/trace_reader.h"
#include "stop_wait.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace htsim {
namespace {

// The simulation's way to the line during a replay: silent while the trace
// is served, so that the simulation follows the recorded exchange
// (occupations, written values) without answering, and the line itself for
// the frames it answers.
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
    void SetLive(bool live) { live_ = live; }

private:
    Output &line_;
    bool live_ = false;
};

// When the host has been silent this long after the last recorded frame
// and answer, the replay is over even though the port stays open.
constexpr Micros kQuietEnd = 2000 * kMillisecond;
// While no host has the pseudo-terminal open: its master then reports a
// hang-up at once, so the wait is a look this often, not a poll of it.
constexpr Micros kHostLook = 20 * kMillisecond;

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

// The trace as a stream whose reads wait in WaitOrStop: a FIFO whose
// writer is slow or silent (or has not come yet) is waited for, and a stop
// signal ends the wait, whenever it comes.
struct TraceSource {
    int fd;
    const sigset_t *waitMask;
    volatile std::sig_atomic_t *stopRequested;
    bool awaitingWriter; // a FIFO from which nothing came yet
};

// How often a FIFO is looked at again: one whose writer came, wrote and
// left before htsim opened it never reports its end to poll.
constexpr Micros kFifoLook = 100 * kMillisecond;

ssize_t ReadTraceSource(void *cookie, char *buffer, size_t size) {
    auto *source = static_cast<TraceSource *>(cookie);
    for (;;) {
        // Polled before the read: a FIFO opened without waiting reads as
        // ended until its writer comes.
        pollfd entry{source->fd, POLLIN, 0};
        const timespec look = Wait(kFifoLook);
        WaitOrStop(&entry, 1, &look, *source->waitMask, *source->stopRequested);
        if (*source->stopRequested != 0) {
            errno = EINTR;
            return -1;
        }
        const ssize_t n = read(source->fd, buffer, size);
        if (n > 0) {
            source->awaitingWriter = false;
        }
        if ((n == 0 && !source->awaitingWriter) || n > 0 ||
            (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return n;
        }
    }
}

int CloseTraceSource(void *cookie) {
    return close(static_cast<TraceSource *>(cookie)->fd);
}

// Opened without waiting for a FIFO's writer (a FIFO without one reports
// nothing to poll until one has come and gone).
std::FILE *OpenTraceSource(const std::string &path, TraceSource &source) {
    source.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source.fd < 0) {
        return nullptr;
    }
    struct stat info {};
    source.awaitingWriter = fstat(source.fd, &info) == 0 && S_ISFIFO(info.st_mode);
    cookie_io_functions_t functions{ReadTraceSource, nullptr, nullptr, CloseTraceSource};
    std::FILE *stream = fopencookie(&source, "r", functions);
    if (stream == nullptr) {
        close(source.fd);
    }
    return stream;
}

bool WriteFile(const std::string &path, const std::string &text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// --host-plan: every session of the port, and with --host-plan-dir the INT
// file and the script that replays them.
int PrintHostPlan(const Options &options, const HostPlan &plan) {
    std::fputs(plan.text.c_str(), stdout);
    std::fflush(stdout); // before the note on standard error
    if (options.hostPlanDir.empty()) {
        return 0;
    }
    const std::string intPath = options.hostPlanDir + "/replay.INT";
    const std::string scriptPath = options.hostPlanDir + "/replay.sh";
    if (!WriteFile(intPath, plan.intFile, 0644) || !WriteFile(scriptPath, plan.script, 0755)) {
        std::fprintf(stderr, "htsim: cannot write the host plan into %s: %s\n",
                     options.hostPlanDir.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "htsim: wrote %s and %s\n", intPath.c_str(), scriptPath.c_str());
    return 0;
}

// Reads the trace line by line and hands on the lines of the port and
// session asked for, without holding the trace: `take` gets each with
// whether it begins a session (an open after the first). Exit status 2
// with the reason on standard error when the trace cannot be used, 1 when
// a stop signal cut the reading short, else -1. `purpose` names what the
// port is picked for in the message of a trace of several ports;
// `monotonic` tells whether every line of the trace had the monotonic stamp.
int ReadKept(const Options &options, const sigset_t &waitMask,
             volatile std::sig_atomic_t &stopRequested, const char *purpose,
             const std::function<void(const TraceEvent &, bool)> &take, bool &monotonic) {
    TraceSource source{-1, &waitMask, &stopRequested, false};
    std::FILE *in = OpenTraceSource(options.replay, source);
    if (in == nullptr) {
        std::fprintf(stderr, "htsim: cannot open the trace %s: %s\n", options.replay.c_str(),
                     std::strerror(errno));
        return 2;
    }
    SessionCounter counter; // of the port kept
    long last = 1;
    const std::string &port = options.replayPort;
    const long session = options.replaySession;
    auto keep = [&](const TraceEvent &event) {
        if (!port.empty() && event.port != port) {
            return;
        }
        const long of = counter.Take(event);
        const bool starts = of != last;
        last = of;
        if (session == 0 || of == session) {
            take(event, starts && session == 0);
        }
    };
    TraceFile trace;
    std::string error;
    TraceReadOptions readOptions;
    readOptions.allowTruncated = options.replayTruncated;
    const bool read = ReadTraceStream(in, trace, keep, error, readOptions);
    std::fclose(in);
    monotonic = trace.monotonic;
    if (stopRequested != 0) {
        std::fprintf(stderr, "htsim: stopped before serving\n");
        return 1;
    }
    if (!read) {
        std::fprintf(stderr, "htsim: %s: %s\n", options.replay.c_str(), error.c_str());
        return 2;
    }
    if (trace.truncatedLine != 0) {
        std::fprintf(stderr,
                     "htsim: %s: line %zu: %s; replayed up to the line before it "
                     "(--replay-truncated)\n",
                     options.replay.c_str(), trace.truncatedLine, kTruncatedReason);
    }
    if (port.empty() && trace.ports.size() > 1) {
        std::fprintf(stderr,
                     "htsim: %s: the trace holds %zu ports (%s); %s one with --replay-port "
                     "NAME\n",
                     options.replay.c_str(), trace.ports.size(), PortList(trace).c_str(), purpose);
        return 2;
    }
    if (!port.empty() &&
        std::find(trace.ports.begin(), trace.ports.end(), port) == trace.ports.end()) {
        std::fprintf(stderr, "htsim: %s: no line of port %s in the trace; it holds %s\n",
                     options.replay.c_str(), port.c_str(), PortList(trace).c_str());
        return 2;
    }
    const long sessions = counter.Sessions();
    if (session > sessions) {
        std::fprintf(stderr,
                     "htsim: %s: --replay-session %ld: the trace has %ld session%s (opens of the "
                     "port)\n",
                     options.replay.c_str(), session, sessions, sessions == 1 ? "" : "s");
        return 2;
    }
    return -1;
}

// The replay's plan of the port and session asked for; exit status as
// ReadKept.
int LoadPlan(const Options &options, const sigset_t &waitMask,
             volatile std::sig_atomic_t &stopRequested, ReplayPlan &plan) {
    PlanBuilder builder;
    bool monotonic = true;
    const int failed = ReadKept(
        options, waitMask, stopRequested, "replay",
        [&builder](const TraceEvent &event, bool) { builder.Add(event); }, monotonic);
    if (failed >= 0) {
        return failed;
    }
    plan = builder.Finish(monotonic);
    return -1;
}

// --host-plan, planned session by session as the trace is read.
int PlanHost(const Options &options, const sigset_t &waitMask,
             volatile std::sig_atomic_t &stopRequested) {
    HostPlanBuilder builder;
    bool monotonic = true;
    const int failed = ReadKept(
        options, waitMask, stopRequested, "plan",
        [&builder](const TraceEvent &event, bool startsSession) {
            if (startsSession) {
                builder.StartSession();
            }
            builder.Add(event);
        },
        monotonic);
    if (failed >= 0) {
        return failed;
    }
    char *absolute = realpath(options.replay.c_str(), nullptr);
    const std::string tracePath = absolute != nullptr ? absolute : options.replay;
    std::free(absolute);
    return PrintHostPlan(options, builder.Finish(tracePath, options.replayPort));
}

} // namespace

int RunReplay(const Options &options, const sigset_t &waitMask,
              volatile std::sig_atomic_t &stopRequested) {
    if (options.hostPlan) {
        return PlanHost(options, waitMask, stopRequested);
    }
    ReplayPlan plan;
    const int failed = LoadPlan(options, waitMask, stopRequested, plan);
    if (failed >= 0) {
        return failed;
    }
    if (plan.steps.empty()) {
        std::fprintf(stderr, "htsim: %s: no frame of the driver in the trace\n",
                     options.replay.c_str());
        return 2;
    }
    std::string error;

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
                 "%zu port open%s%s; recorded at %ld baud %s, time-out %ld ms, gap %ld ms%s\n",
                 options.replay.c_str(), plan.steps.size(), answers, plan.opens,
                 plan.opens == 1 ? "" : "s",
                 plan.continued ? " (the session began in an earlier file)" : "", plan.baud,
                 plan.format.c_str(), plan.timeoutMs, plan.gapMs,
                 plan.monotonic ? "" : " (older trace: timing not compared)");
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
    // The simulation answers at once (no faults, no scan time), so that
    // its answer is on its way before it goes silent again.
    auto fallback = [&assembler, &controller, &simulationOutput](const std::string &bytes,
                                                                 Micros now, bool live) {
        simulationOutput.SetLive(live);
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
    settings.strictTiming = options.replayStrictTiming;
    ReplayPlayer player(plan, settings, line, stderr, fallback);
    player.Start(start);
    line.Flush(start);

    std::string frame;
    bool settingsChecked = false;
    // A pseudo-terminal has no host until one opens it; a device always has.
    bool hostHere = !options.device.empty();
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
        if (sawHost && !hostHere) {
            // The host closed the port, and everything it wrote before is
            // in: only now is a frame missing.
            if (options.replayContinue && player.Diverged()) {
                status = 1;
                break;
            }
            if (player.FramesLeft() == 0 && !options.replayContinue) {
                // Every recorded frame came: lines still due would reach a
                // driver that no longer reads.
                break;
            }
            if (!player.ReopenExpected() && !options.replayContinue) {
                std::fprintf(stderr,
                             "htsim: replay: the host stopped with %zu recorded frames of the "
                             "driver left\n",
                             player.FramesLeft());
                status = 1;
                break;
            }
        }
        if (player.Done() && line.Idle() && !options.replayContinue &&
            now - lastHeard > kQuietEnd) {
            break;
        }
        std::optional<Micros> due = player.NextDue();
        if (auto lineDue = line.NextDue()) {
            due = std::min(due.value_or(*lineDue), *lineDue);
        }
        if (player.Done()) {
            const Micros quietCheck = lastHeard + kQuietEnd + kMillisecond;
            due = std::min(due.value_or(quietCheck), quietCheck);
        }
        if (!hostHere) {
            const Micros look = now + kHostLook;
            timespec wait = Wait(std::min(due.value_or(look), look) - MonotonicNow());
            if (WaitOrStop(nullptr, 0, &wait, waitMask, stopRequested) < 0 && errno != EINTR) {
                std::perror("htsim: ppoll");
                status = 1;
                break;
            }
            pollfd probe{endpoint.fd, POLLIN, 0};
            // Bytes waiting, or no hang-up: a host has the port open (or had
            // it and wrote before it closed, which is read next).
            hostHere = poll(&probe, 1, 0) >= 0 &&
                       ((probe.revents & POLLIN) != 0 || (probe.revents & POLLHUP) == 0);
            continue;
        }
        pollfd entry{endpoint.fd, static_cast<short>(POLLIN | (line.Blocked() ? POLLOUT : 0)), 0};
        timespec wait{};
        if (due) {
            wait = Wait(*due - MonotonicNow());
        }
        if (WaitOrStop(&entry, 1, due ? &wait : nullptr, waitMask, stopRequested) < 0) {
            if (errno != EINTR) {
                std::perror("htsim: ppoll");
                status = 1;
                break;
            }
            continue;
        }
        const bool hungUp = (entry.revents & (POLLHUP | POLLERR)) != 0;
        if ((entry.revents & POLLIN) != 0 || hungUp) {
            // Read up to the end: after a hang-up this takes whatever the
            // host wrote before it closed, its last frame included.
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
        if (hungUp) {
            hostHere = false;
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
    if (status == 0 && player.TimingDifferences() > 0) {
        status = 3;
    }
    close(endpoint.fd);
    return status;
}

} // namespace htsim
