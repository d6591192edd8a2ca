/*
 * Runs htsim as a child process through child_process::Child, with standard input and output as
 * pipes and standard error written to a file. Start can read the first output line within five
 * seconds as the pseudo-terminal path, which PortName then shortens. Stop and Wait turn a wait
 * that did not end in time into -1, and the destructor sends SIGTERM to a child whose pid is still
 * positive.
 */
#include "tests/integration/sim_process.h"

#include <csignal>
#include <fstream>
#include <sstream>

namespace integration {

SimProcess::~SimProcess() {
    if (child_.Pid() > 0) {
        Stop(SIGTERM);
    }
}

bool SimProcess::Start(const std::vector<std::string> &arguments, const std::string &errorFile,
                       bool waitForPath) {
    std::vector<std::string> argv{HTSIM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_process::Spawn spawn;
    spawn.in = child_process::Stream::Pipe;
    spawn.out = child_process::Stream::Pipe;
    spawn.err = child_process::Stream::File;
    spawn.errFile = errorFile;
    std::string error;
    if (!child_.Start(argv, spawn, error)) {
        return false;
    }
    if (!waitForPath) {
        return true;
    }
    const auto deadline = child_process::Clock::now() + std::chrono::seconds(5);
    if (child_.ReadLine(deadline, slavePath_) != child_process::Child::LineResult::Line) {
        return false;
    }
    // A first line outside "/dev/" makes Start fail, yet slavePath_ keeps that line.
    return slavePath_.rfind("/dev/", 0) == 0;
}

std::string SimProcess::PortName() const {
    // "/dev/pts/3" gives "pts/3"; a path without the prefix comes back unchanged.
    return slavePath_.rfind("/dev/", 0) == 0 ? slavePath_.substr(5) : slavePath_;
}

void SimProcess::CloseInput() {
    child_.CloseInput();
}

int SimProcess::Wait(std::chrono::milliseconds deadline) {
    int status = 0;
    return child_.Wait(child_process::Clock::now() + deadline, status) ? status : -1;
}

int SimProcess::Stop(int signal, std::chrono::milliseconds deadline) {
    int status = 0;
    return child_.Stop(signal, deadline, status) ? status : -1;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace integration
