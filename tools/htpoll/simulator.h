// The controller simulator htsim as a child of htpoll: started on a
// pseudo-terminal before the driver opens its port, stopped at exit. Where
// htpoll cannot start child processes (Windows, see host_win32.cpp) Start
// fails with the reason and the user gives a port with -p instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace htpoll {

class Simulator {
public:
    Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;
    ~Simulator();

    // Runs `program` with `arguments` (the simulator's own options) and
    // waits at most `deadlineMs` for the first line of its standard output,
    // the pseudo-terminal's path. On failure `error` says why and nothing is
    // left running.
    bool Start(const std::string &program, const std::vector<std::string> &arguments,
               int deadlineMs, std::string &error);

    // Closes its standard input (it runs with --stdin-eof-exits), sends
    // SIGTERM to the child and reaps it; SIGKILL if it has not ended within a
    // few seconds. Safe to call twice.
    void Stop();

    const std::string &DevicePath() const { return devicePath_; }

    // Set before Start: the simulator's own messages (its counters at exit)
    // go nowhere, for htpoll -q.
    bool quiet = false;

private:
    // The child process, in the platform's own terms.
    struct Process;
    std::unique_ptr<Process> process_;
    std::string devicePath_;
};

} // namespace htpoll
