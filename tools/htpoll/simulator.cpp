/*
 * Runs htsim as a child with piped standard input and output and learns its pseudo-terminal path
 * from the first line it prints. Start spawns the child, waits up to the deadline for that line
 * and calls Stop on every failure after the spawn, so no child is left behind. The destructor
 * calls Stop as well, so a Simulator leaving scope ends its child. Stop closes the pipe before
 * signalling, which lets a child run with --stdin-eof-exits end by itself.
 */
#include "simulator.h"

#include "child_process.h"

#include <csignal>

namespace htpoll {

struct Simulator::Process {
    child_process::Child child;
};

Simulator::Simulator() : process_(std::make_unique<Process>()) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(const std::string &program, const std::vector<std::string> &arguments,
                      int deadlineMs, std::string &error) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_process::Spawn spawn;
    spawn.in = child_process::Stream::Pipe;
    spawn.out = child_process::Stream::Pipe;
    if (quiet) {
        spawn.err = child_process::Stream::Null;
    }
    // A process group of its own: Ctrl-C at the terminal reaches htpoll,
    // which then ends the session in order and stops the simulator.
    spawn.ownProcessGroup = true;
    if (!process_->child.Start(argv, spawn, error)) {
        return false;
    }
    std::string line;
    auto deadline = child_process::Clock::now() + std::chrono::milliseconds(deadlineMs);
    switch (process_->child.ReadLine(deadline, line)) {
    case child_process::Child::LineResult::Line:
        break;
    case child_process::Child::LineResult::TimedOut:
        error = "htsim did not print its port within " + std::to_string(deadlineMs) + " ms";
        Stop();
        return false;
    // The child is reaped here, waiting up to five seconds, so that its exit status can go into
    // the error.
    case child_process::Child::LineResult::Ended: {
        int status = 0;
        // It closed its output: it has ended or is about to.
        process_->child.Wait(child_process::Clock::now() + std::chrono::seconds(5), status);
        error = "htsim " + child_process::DescribeStatus(status) + " before printing its port";
        Stop();
        return false;
    }
    case child_process::Child::LineResult::TooLong:
        error = "htsim printed no port on its first line";
        Stop();
        return false;
    }
    // The first line must be an absolute path; any other line, an empty one included, counts as
    // failure and ends the child.
    if (line.empty() || line[0] != '/') {
        error = "htsim printed '" + line + "' where its port path was expected";
        Stop();
        return false;
    }
    devicePath_ = line;
    return true;
}

void Simulator::Stop() {
    process_->child.CloseInput();
    int status = 0;
    process_->child.Stop(SIGTERM, std::chrono::seconds(5), status);
}

} // namespace htpoll
