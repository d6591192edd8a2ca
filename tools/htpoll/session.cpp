// What htpoll needs before its session with the driver: the INT file, the
// library, the simulator when no port is given, GetQorInfo and the ColdStart
// record. The session itself, in the same order as a SCADA host's, is
// driver_session.cpp.
#include "session.h"

#include "console/console.h"
#include "driver_log.h"
#include "driver_session.h"
#include "host_platform.h"
#include "int_stations.h"
#include "simulator.h"
#include "storage.h"
#include "work_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace htpoll {

void Complain(const std::string &message) {
    std::fprintf(stderr, "htpoll: %s\n", message.c_str());
}

namespace {

constexpr int kSimulatorStartMs = 10000;

std::vector<std::string> SimulatorCandidates(const std::string &dir) {
    return {dir + "/../htsim/htsim", dir + "/htsim"};
}

std::string FirstExisting(const std::vector<std::string> &candidates, Access access) {
    for (const std::string &candidate : candidates) {
        if (IsFile(candidate, access)) {
            return Absolute(candidate);
        }
    }
    return "";
}

std::string Joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

std::string Reason() {
    return LastDriverMessage().empty() ? std::string() : "; driver: " + LastDriverMessage();
}

int32_t Call(Library &library, DriverRequest &request) {
    ClearDriverMessages();
    return library.Call(request);
}

} // namespace

int Run(const Options &options) {
    std::string exeDir = ExecutableDir();
    std::string error;

    // Relative paths are resolved before a private working directory changes
    // their meaning.
    std::string libOption = options.libPath.empty() ? "" : Absolute(options.libPath);
    std::string tokenPath = options.tokenFile.empty() ? "" : Absolute(options.tokenFile);

    // --explain and --plan open no port and need no simulator.
    const bool simulate =
        options.port.empty() && !options.explainGate.has_value() && !options.showPlan;
    if (simulate) {
        std::string why = SimulatorUnavailable();
        if (!why.empty()) {
            Complain(why);
            return kExitUsage;
        }
    }

    // Usage problems first. The INT file: given with --int (copied where the
    // driver looks), or the one the driver will find in the working directory.
    WorkDir workDir;
    std::string intPath;
    if (!options.intFile.empty()) {
        intPath = Absolute(options.intFile);
        if (!workDir.Create(intPath, error)) {
            Complain(error);
            return kExitUsage;
        }
    } else if (simulate) {
        for (const std::string &name : IntFileNames(options.instance)) {
            if (IsFile(name, Access::Read)) {
                intPath = name;
                break;
            }
        }
        if (intPath.empty()) {
            Complain("no -p PORT given and no INT file (" + Joined(IntFileNames(options.instance)) +
                     ") in the working directory to start the simulator with; give --int FILE");
            return kExitUsage;
        }
    }
    std::vector<SimStation> stations;
    if (simulate) {
        std::FILE *file = std::fopen(intPath.c_str(), "rb");
        if (file == nullptr) {
            Complain("cannot read INT file '" + intPath + "': " + std::strerror(errno));
            return kExitUsage;
        }
        stations = ReadIntStations(file);
        std::fclose(file);
        if (stations.empty()) {
            Complain("INT file '" + intPath + "' defines no station for the simulator");
            return kExitUsage;
        }
    }

    // The console listens before anything else is started: a port in use
    // ends htpoll at once. It also points the driver's trace at its own
    // file, which has to happen before the driver is loaded.
    std::unique_ptr<console::Console> console;
    if (options.serve.has_value()) {
        console = std::make_unique<console::Console>(options, tokenPath);
        if (!console->Start(error)) {
            Complain(error);
            return kExitFailure;
        }
    }

    // Then what htpoll needs of its installation.
    std::string libPath;
    if (!libOption.empty()) {
        libPath = libOption;
    } else {
        libPath = FirstExisting(LibraryCandidates(exeDir), Access::Read);
        if (libPath.empty()) {
            Complain(std::string("cannot find ") + LibraryName() + " (looked in " +
                     Joined(LibraryCandidates(exeDir)) + "); give --lib PATH");
            return kExitFailure;
        }
    }
    std::string simulatorPath;
    if (simulate) {
        simulatorPath = FirstExisting(SimulatorCandidates(exeDir), Access::Execute);
        if (simulatorPath.empty()) {
            Complain("no -p PORT given and no htsim found (looked in " +
                     Joined(SimulatorCandidates(exeDir)) + ")");
            return kExitFailure;
        }
    }

    Library library;
    if (!library.Load(libPath, error)) {
        Complain(error);
        return kExitFailure;
    }

    DriverInfo info{};
    DriverRequest request{};
    request.command = QOR_GET_INFO;
    request.params = &info;
    int32_t result = Call(library, request);
    if (result != 0 || info.contextSize <= 0) {
        Complain("GetQorInfo returned " + std::to_string(result) + Reason());
        return kExitFailure;
    }
    ColdStartParams start{};
    start.openPort = 1;
    start.timeout = options.timeoutUnits;
    start.baudRate = options.baudRate.value_or(info.defaultBaudRate);
    start.dataBits = options.dataBits.value_or(info.defaultDataBits);
    start.stopBits = options.stopBits.value_or(info.defaultStopBits);
    start.parity = options.parity.value_or(info.defaultParity);

    InstallSignalHandlers(options.loop, workDir.File(), workDir.Path());

    Simulator simulator;
    simulator.quiet = options.quiet;
    std::string driverPort = options.driverPort;
    if (simulate) {
        static const char *const kParityNames[] = {"none", "odd", "even", "mark", "space"};
        std::vector<std::string> arguments;
        for (const SimStation &station : stations) {
            arguments.push_back("--station");
            arguments.push_back(SimStationArgument(station));
        }
        if (options.baudRate.has_value()) {
            // Only an asked-for speed: the simulator then gives every
            // character its line time, which an unpaced session need not wait.
            arguments.insert(arguments.end(), {"--baud", std::to_string(start.baudRate)});
        }
        arguments.insert(arguments.end(),
                         {"--data-bits", std::to_string(start.dataBits), "--parity",
                          kParityNames[start.parity < 5 ? start.parity : 0], "--stop-bits",
                          // A pseudo-terminal knows no 1.5 stop bits; 2 is nearest.
                          start.stopBits == 0 ? "1" : "2", "--stdin-eof-exits"});
        if (!simulator.Start(simulatorPath, arguments, kSimulatorStartMs, error)) {
            Complain("cannot start the simulator " + simulatorPath + ": " + error);
            return kExitFailure;
        }
        if (!DriverPortName(simulator.DevicePath(), driverPort)) {
            Complain("the simulator's port " + simulator.DevicePath() +
                     " does not fit the driver's 11 characters");
            return kExitFailure;
        }
    }
    std::memcpy(start.portName, driverPort.c_str(), driverPort.size() + 1);

    // The host owns the context: exactly contextSize bytes, as GetQorInfo
    // asked, so that a sanitizer build catches a driver that reaches beyond.
    std::vector<unsigned char> contextMemory(static_cast<size_t>(info.contextSize));
    request = DriverRequest{};
    request.context = reinterpret_cast<DriverContext *>(contextMemory.data());
    request.instance = static_cast<int32_t>(options.instance);

    DriverSession session(library, request, options, driverPort);
    session.AttachConsole(console.get());
    if (options.explainGate.has_value()) {
        return session.Explain(start, *options.explainGate);
    }
    if (options.showPlan) {
        return session.ShowPlan(start);
    }
    return session.Run(start);
}

} // namespace htpoll
