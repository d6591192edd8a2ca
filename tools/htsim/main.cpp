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
#include "stop_wait.h"
#include "terminal_text.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
    stopRequested = 1;
}

// Control commands are executed for at most this long per turn of the loop,
// after the line's own work: a flood of them delays a frame by no more.
constexpr htsim::Micros kCommandBudget = 500;
// Saves whose copy of the memories is still being written, at most.
constexpr int kMaxSavesPending = 2;

// While the line is down (a device that hung up), look again this often.
constexpr htsim::Micros kRetryInterval = 20 * htsim::kMillisecond;

void OnContinue(int) {}

// A stop request is caught from the very start, so that SIGTERM and SIGINT
// end htsim at every step of start-up (the step in progress is cut short,
// without SA_RESTART, and htsim exits before serving). Once it serves, the
// two are blocked except inside ppoll, so that a request can never slip in
// between the check and the wait; `waitMask` is the mask to wait with.
// SIGCONT wakes the wait too: a job brought back to the foreground looks at
// its terminal again at once.
void CatchStopSignals() {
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

void BlockStopSignals(sigset_t &waitMask) {
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGCONT);
    sigprocmask(SIG_BLOCK, &caught, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGCONT);
}

// Stopped during start-up: nothing was served, so nothing is saved.
bool StoppedEarly() {
    if (stopRequested != 0) {
        std::fprintf(stderr, "htsim: stopped before serving\n");
        return true;
    }
    return false;
}

// A terminal is read only while htsim is its foreground job (started
// with & it leaves the terminal to the shell). A terminal that is not the
// controlling one has no jobs and is always read.
bool InForeground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

bool Exists(const std::string &path) {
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
    CatchStopSignals();
    if (!options.compare.empty()) {
        return CompareTraces(options.compare[0], options.compare[1], options.replayTolerance,
                             stdout);
    }
    if (!options.replay.empty()) {
        sigset_t replayMask;
        BlockStopSignals(replayMask);
        return RunReplay(options, replayMask, stopRequested);
    }
    {
        // New image files get the usual mode less the umask; read once
        // here, as umask cannot be read without setting it.
        const mode_t mask = umask(022);
        umask(mask);
        SetNewImageMode(0644 & ~mask);
    }

    std::vector<Memory> memories(options.stations.size());
    // The image must be a file htsim owns: checked (without opening it, so
    // that a FIFO cannot hang the start) before it is read, and a place that
    // cannot take the save at the end is refused now, not after the session.
    if (!options.image.empty() && !CheckImageWritable(options.image, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }
    if (StoppedEarly()) {
        return 1;
    }
    if (!options.image.empty() && Exists(options.image) &&
        !LoadImageFile(options.image, options.stations, memories, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }
    if (StoppedEarly()) {
        return 1;
    }
    ControlServer server;
    if (!options.control.empty() && !server.Listen(options.control, message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }
    if (StoppedEarly()) {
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
    if (StoppedEarly()) {
        return 1;
    }
    // From here on the stop signals wait for ppoll; the control thread,
    // started below, inherits the mask and never takes them.
    sigset_t waitMask;
    BlockStopSignals(waitMask);
    std::printf("%s\n", endpoint.path.c_str());
    std::fflush(stdout);

    const Micros start = MonotonicNow();
    Trace trace(options.trace, stderr, start);
    // A real device paces itself at its baud rate.
    Line line(endpoint.fd, options.device.empty() ? CharacterTime(options.format) : 0, trace);
    if (options.hostLine) {
        line.SetMismatch(options.format, *options.hostLine);
        trace.Note(start, "host line %ld %d%c%d, the controller's %ld %d%c%d",
                   options.hostLine->baud, options.hostLine->dataBits, options.hostLine->parity,
                   options.hostLine->stopBits,
                   options.format.baud > 0 ? options.format.baud : 19200L, options.format.dataBits,
                   options.format.parity, options.format.stopBits);
    }
    Faults faults(options.faults);
    FaultySender sender(line, faults, trace);
    Controller controller(options.stations, memories, faults, sender, trace, options.scanTime);
    FrameAssembler assembler;
    Movers movers;
    Control control(Simulation{options.stations, memories, faults, controller.traffic(), movers,
                               options.image, options.saveDir, endpoint.path,
                               [&controller](std::optional<size_t> station, bool cold) {
                                   controller.Restart(station, cold);
                               }});
    for (const Command &mover : options.movers) {
        control.Execute(mover, start);
    }
    trace.Note(start, "serving %s", endpoint.path.c_str());

    // Commands typed at the terminal run on this thread, as every command
    // does: the simulation's state is this thread's alone.
    auto executeHere = [&control, &trace](std::string_view command) {
        const std::string answer = control.Execute(command, MonotonicNow());
        trace.Note(MonotonicNow(), "control: %s: %s",
                   terminal_text::EscapedShort(command, 200).c_str(), answer.c_str());
        return answer;
    };
    // Commands from the socket are executed here, between the line's own
    // work and a bounded time per turn; a save copies the memories here and
    // is written on the control thread.
    int wake[2] = {-1, -1};
    if (server.listening() && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("htsim: pipe");
        return 1;
    }
    // Returns whether requests are left for the next turn.
    auto serveRequests = [&]() {
        const Micros until = MonotonicNow() + kCommandBudget;
        ControlRequest request;
        while (server.PeekRequest(request)) {
            if (MonotonicNow() >= until) {
                return true;
            }
            Command command;
            ControlReply reply;
            reply.client = request.client;
            if (!ParseCommand(request.line, command, reply.answer)) {
                reply.answer = ErrorAnswer(reply.answer);
            } else if (command.verb == Verb::Save) {
                // Copies of the memories are bounded: a save waits for the
                // ones before it to be written.
                if (server.DeferredPending() >= kMaxSavesPending) {
                    return false; // the control thread wakes us when one is done
                }
                auto copy = std::make_shared<const std::vector<Memory>>(memories);
                const std::string shown = terminal_text::EscapedShort(request.line, 200);
                reply.deferred = [&control, &trace, command, copy, shown]() {
                    const std::string answer = control.Save(command, *copy);
                    trace.Note(MonotonicNow(), "control: %s: %s", shown.c_str(), answer.c_str());
                    return answer;
                };
            } else {
                reply.answer = control.Execute(command, MonotonicNow());
            }
            if (!reply.deferred) {
                trace.Note(MonotonicNow(), "control: %s: %s",
                           terminal_text::EscapedShort(request.line, 200).c_str(),
                           reply.answer.c_str());
            }
            server.PopRequest();
            server.Reply(std::move(reply));
        }
        return false;
    };
    if (!server.Start(options.controlIdle, wake[1], message)) {
        std::fprintf(stderr, "htsim: %s\n", message.c_str());
        return 1;
    }

    // Standard input is a command line of its own when a person sits at
    // it; otherwise it only tells, with --stdin-eof-exits, when to stop.
    const bool commandsOnInput = isatty(STDIN_FILENO) == 1;
    LineSplitter typed;
    bool lineUp = true;
    bool inputOpen = options.stdinEofExits || commandsOnInput;
    std::vector<pollfd> fds;
    bool requestsLeft = false;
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
        const size_t wakeSlot = fds.size();
        if (wake[0] >= 0) {
            fds.push_back(pollfd{wake[0], POLLIN, 0});
        }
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
        if (requestsLeft) {
            wait = timespec{};
            timeout = &wait;
        }
        const int ready = WaitOrStop(fds.data(), fds.size(), timeout, waitMask, stopRequested);
        if (ready < 0) {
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
            if (n < 0 && errno == EIO && commandsOnInput && !InForeground()) {
                // Sent to the background between the look and the read; a
                // terminal that hung up fails the same way in the foreground
                // and is closed below, or it would wake every wait.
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
                        std::printf("%s\n", executeHere(command).c_str());
                    }
                }
                if (typed.Overflowed()) {
                    typed.Rest();
                    std::printf("error: line too long\n");
                }
                std::fflush(stdout);
            }
        }
        if (wake[0] >= 0 && (fds[wakeSlot].revents & POLLIN) != 0) {
            char drained[256];
            while (read(wake[0], drained, sizeof drained) > 0) {
            }
        }
        // After the line: commands waiting, for a bounded time.
        requestsLeft = server.listening() && serveRequests();
    }
    server.Stop();
    for (int fd : wake) {
        if (fd >= 0) {
            close(fd);
        }
    }

    trace.Note(MonotonicNow(), "stopping");
    std::fprintf(stderr, "htsim: %s\n",
                 StatsText(Simulation{options.stations,
                                      memories,
                                      faults,
                                      controller.traffic(),
                                      movers,
                                      options.image,
                                      options.saveDir,
                                      endpoint.path,
                                      {}})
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
