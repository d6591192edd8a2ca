// htsim: H-series controller stations on a serial line, for testing the
// driver against an independent implementation of the other end.
#include "control.h"
#include "control_channel.h"
#include "controller.h"
#include "faults.h"
#include "frames.h"
#include "image.h"
#include "line.h"
#include "memory.h"
#include "movers.h"
#include "options.h"
#include "replay/compare.h"
#include "replay/run.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
    stopRequested = 1;
}

// While the line is down (a device that hung up), look again this often.
constexpr htsim::Micros kRetryInterval = 20 * htsim::kMillisecond;

void OnContinue(int) {}

// SIGTERM and SIGINT are blocked except inside ppoll, so a stop request can
// never slip in between the check and the wait; `waitMask` is the mask to
// wait with. Done first thing: whoever starts htsim may signal at once.
// SIGCONT wakes the wait too: a job brought back to the foreground looks at
// its terminal again at once.
void CatchStopSignals(sigset_t &waitMask) {
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGCONT);
    sigprocmask(SIG_BLOCK, &caught, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGCONT);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = OnContinue;
    sigaction(SIGCONT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A read of the terminal from the background then fails with EIO
    // instead of stopping the whole simulator.
    std::signal(SIGTTIN, SIG_IGN);
}

// A terminal is read only while htsim is its foreground job (started
// with & it leaves the terminal to the shell). A terminal that is not the
// controlling one has no jobs and is always read.
bool InForeground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

bool FileExists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

} // namespace

int main(int argc, char **argv) {
    using namespace htsim;
    if (argc >= 2 && std::string(argv[1]) == "ctl") {
        return RunControlClient(std::vector<std::string>(argv + 2, argv + argc));
    }
    Options options;
    std::string message;
    switch (ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, message)) {
    case ParseOutcome::Help:
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    case ParseOutcome::BadUsage:
        std::fprintf(stderr, "htsim: %s (see htsim --help)\n", message.c_str());
        return 2;
    case ParseOutcome::Run:
        break;
    }
    sigset_t waitMask;
    CatchStopSignals(waitMask);
    if (!options.compare.empty()) {
        return CompareTraces(options.compare[0], options.compare[1], options.replayTolerance,
                             stdout);
    }
    if (!options.replay.empty()) {
        return RunReplay(options, waitMask, stopRequested);
    }

    std::vector<Memory> memories(options.stations.size());
    if (!options.image.empty() && FileExists(options.image) &&
        !LoadImageFile(options.image, options.stations, memories, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }
    // A session's memory is saved at its end: a place that cannot take it
    // is refused now, not after the session.
    if (!options.image.empty() && !CheckImageWritable(options.image, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }
    ControlServer server;
    if (!options.control.empty() && !server.Listen(options.control, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }

    Endpoint endpoint;
    const bool opened = options.device.empty()
                            ? OpenPseudoTerminal(endpoint, message)
                            : OpenDevice(options.device, options.format, endpoint, message);
    if (!opened) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }
    std::printf("%s\n", endpoint.path.c_str());
    std::fflush(stdout);

    const Micros start = MonotonicNow();
    Trace trace(options.trace, stderr, start);
    // A real device paces itself at its baud rate.
    Line line(endpoint.fd, options.device.empty() ? CharacterTime(options.format) : 0, trace);
    Faults faults(options.faults);
    FaultySender sender(line, faults, trace);
    Controller controller(options.stations, memories, faults, sender, trace, options.scanTime);
    FrameAssembler assembler;
    Movers movers;
    Control control(Simulation{options.stations, memories, faults, controller.traffic(), movers,
                               options.image});
    for (const Command &mover : options.movers) {
        control.Execute(mover, start);
    }
    trace.Note(start, "serving %s", endpoint.path.c_str());
    auto execute = [&control, &trace](std::string_view command) {
        const std::string answer = control.Execute(command, MonotonicNow());
        trace.Note(MonotonicNow(), "control: %.*s: %s", static_cast<int>(command.size()),
                   command.data(), answer.c_str());
        return answer;
    };

    // Standard input is a command line of its own when a person sits at
    // it; otherwise it only tells, with --stdin-eof-exits, when to stop.
    const bool commandsOnInput = isatty(STDIN_FILENO) == 1;
    LineSplitter typed;
    bool lineUp = true;
    bool inputOpen = options.stdinEofExits || commandsOnInput;
    std::vector<pollfd> fds;
    while (stopRequested == 0) {
        Micros now = MonotonicNow();
        while (auto arrived = line.NextArrived(now)) {
            if (auto frame = assembler.Push(arrived->first)) {
                controller.OnFrame(*frame, arrived->second);
            }
        }
        line.Flush(MonotonicNow());
        const Micros moved = MonotonicNow();
        for (const Movers::Change &change : movers.Run(moved, memories)) {
            trace.Note(moved, "moved %s to %0*X", GateText(options.stations, change.gate).c_str(),
                       IsBitMemory(change.gate.code) ? 1 : 4, change.value);
        }

        fds.clear();
        if (lineUp) {
            fds.push_back(pollfd{endpoint.fd,
                                 static_cast<short>(POLLIN | (line.Blocked() ? POLLOUT : 0)), 0});
        }
        const size_t inputSlot = fds.size();
        const bool watchInput = inputOpen && (!commandsOnInput || InForeground());
        if (watchInput) {
            fds.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
        }
        const size_t controlSlot = fds.size();
        server.AddPollFds(fds);
        std::optional<Micros> due = line.NextDue();
        if (auto moving = movers.NextDue()) {
            due = std::min(due.value_or(*moving), *moving);
        }
        if (!lineUp) {
            due = std::min(due.value_or(now + kRetryInterval), now + kRetryInterval);
        }
        timespec wait{};
        timespec *timeout = nullptr;
        if (due) {
            const Micros delta = std::max<Micros>(0, *due - MonotonicNow());
            wait.tv_sec = static_cast<time_t>(delta / 1000000);
            wait.tv_nsec = static_cast<long>(delta % 1000000 * 1000);
            timeout = &wait;
        }
        if (ppoll(fds.data(), fds.size(), timeout, &waitMask) < 0) {
            if (errno != EINTR) {
                std::perror("htsim: ppoll");
                break;
            }
            continue;
        }
        // The line first: what the host sent is taken in before anything
        // else, so that its line time starts when it arrived.
        if (!lineUp || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            lineUp = line.ReadAvailable(MonotonicNow());
        }
        if (watchInput && (fds[inputSlot].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EIO && commandsOnInput) {
                // Sent to the background between the look and the read.
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                trace.Note(MonotonicNow(), "end of standard input");
                if (options.stdinEofExits) {
                    break;
                }
                inputOpen = false;
            } else if (n > 0 && commandsOnInput) {
                typed.Add(buffer, static_cast<size_t>(n));
                std::string command;
                while (typed.Next(command)) {
                    if (command.find_first_not_of(" \t") != std::string::npos) {
                        std::printf("%s\n", execute(command).c_str());
                    }
                }
                if (typed.Overflowed()) {
                    typed.Rest();
                    std::printf("error: line too long\n");
                }
                std::fflush(stdout);
            }
        }
        server.Serve(fds.data() + controlSlot, fds.size() - controlSlot, execute);
    }

    trace.Note(MonotonicNow(), "stopping");
    std::fprintf(stderr, "htsim: %s\n",
                 StatsText(Simulation{options.stations, memories, faults, controller.traffic(),
                                      movers, options.image})
                     .c_str());
    int status = 0;
    if (!options.image.empty() &&
        !SaveImageFile(options.image, options.stations, memories, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        status = 1;
    }
    close(endpoint.fd);
    if (endpoint.holdFd >= 0) {
        close(endpoint.holdFd);
    }
    return status;
}
