// The session of htpoll with the driver, in the same order as a SCADA host:
// GetQorInfo, ColdStart, an address parser, reads or writes, WarmStart on
// request, EndQor.
#include "session.h"

#include "diagnosis.h"
#include "driver_log.h"
#include "gate_text.h"
#include "host_platform.h"
#include "int_stations.h"
#include "output.h"
#include "simulator.h"
#include "storage.h"
#include "work_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Where the libraries lie relative to the installed executable.
#ifndef HTPOLL_LIBDIR_FROM_BINDIR
#define HTPOLL_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace htpoll {

void Complain(const std::string &message) {
    std::fprintf(stderr, "htpoll: %s\n", message.c_str());
}

namespace {

constexpr int kSimulatorStartMs = 10000;

// An installation keeps the library in the library directory beside bin/,
// the build tree at its top with htpoll in tools/htpoll/. The installed places
// come first, so an installed htpoll never picks up a stray build.
std::vector<std::string> LibraryCandidates(const std::string &dir) {
    std::string installed = dir + "/" HTPOLL_LIBDIR_FROM_BINDIR;
    return {dir + "/libqorht.so", installed + "/libqorht.so.1", installed + "/libqorht.so",
            dir + "/../lib/libqorht.so.1", dir + "/../../libqorht.so"};
}

std::vector<std::string> SimulatorCandidates(const std::string &dir) {
    return {dir + "/../htsim/htsim", dir + "/htsim"};
}

std::string FirstExisting(const std::vector<std::string> &candidates, int mode) {
    for (const std::string &candidate : candidates) {
        if (IsFile(candidate, mode)) {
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

// Every call goes through here, so that a failure shows the messages of its
// own call only.
int32_t Call(Library &library, DriverRequest &request) {
    ClearDriverMessages();
    return library.Call(request);
}

// One gate of the polling list, parsed by the driver.
struct PolledGate {
    std::string typed; // as given on the command line
    std::string shown; // the canonical text of what the driver parsed
    ParsedGate parsed;
    bool block = false;
    int32_t gateType = 0;
    Kind kind = Kind::Word;
    int32_t command = 0;
    IoRequest io{};
    std::vector<uint8_t> storage;
};

// The decimal text of a value: words and double words as signed numbers
// when asked for.
std::string DecimalText(Kind kind, uint32_t value, bool asSigned) {
    if (asSigned && kind == Kind::Word) {
        return std::to_string(static_cast<int16_t>(static_cast<uint16_t>(value)));
    }
    if (asSigned && kind == Kind::Dword) {
        return std::to_string(static_cast<int32_t>(value));
    }
    return std::to_string(value);
}

const char *CommandName(int32_t command) {
    switch (command) {
    case QOR_SINGLE_READ:
        return "SingleRead";
    case QOR_BLOCK_READ:
        return "BlockRead";
    case QOR_SINGLE_WRITE:
        return "SingleWrite";
    case QOR_BLOCK_WRITE:
        return "BlockWrite";
    default:
        return "command";
    }
}

} // namespace

int Run(const Options &options) {
    std::string exeDir = ExecutableDir();
    std::string error;

    // Relative paths are resolved before a private working directory changes
    // their meaning.
    std::string libOption = options.libPath.empty() ? "" : Absolute(options.libPath);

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
    } else if (options.port.empty()) {
        for (const std::string &name : IntFileNames(options.instance)) {
            if (IsFile(name, R_OK)) {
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
    if (options.port.empty()) {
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

    // Then what htpoll needs of its installation.
    std::string libPath;
    if (!libOption.empty()) {
        libPath = libOption;
    } else {
        libPath = FirstExisting(LibraryCandidates(exeDir), R_OK);
        if (libPath.empty()) {
            Complain("cannot find libqorht.so (looked in " + Joined(LibraryCandidates(exeDir)) +
                     "); give --lib PATH");
            return kExitFailure;
        }
    }
    std::string simulatorPath;
    if (options.port.empty()) {
        simulatorPath = FirstExisting(SimulatorCandidates(exeDir), X_OK);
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
    std::string driverPort = options.driverPort;
    if (options.port.empty()) {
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
    const std::string devicePath = DevicePath(driverPort);

    // The host owns the context: exactly contextSize bytes, as GetQorInfo
    // asked, so that a sanitizer build catches a driver that reaches beyond.
    std::vector<unsigned char> contextMemory(static_cast<size_t>(info.contextSize));
    request = DriverRequest{};
    request.context = reinterpret_cast<DriverContext *>(contextMemory.data());
    request.instance = static_cast<int32_t>(options.instance);

    // From here on every exit goes through EndQor, as a host's would.
    int exitStatus = kExitOk;
    Statistics statistics;
    Output output(options.format, options.loop);
    const int timeoutMs = options.timeoutUnits * 10;
    do {
        request.command = QOR_COLD_START;
        request.params = &start;
        result = Call(library, request);
        if (result != 0) {
            std::string problem = PortProblem(devicePath, false);
            Complain("ColdStart returned " + std::to_string(result) + ": port '" + driverPort +
                     "' could not be opened" + (problem.empty() ? "" : ": " + problem) + Reason());
            exitStatus = kExitFailure;
            break;
        }
        NodeIdentity node = IdentifyNode(devicePath);

        if (options.warmStation.has_value()) {
            WarmStartParams warm{*options.warmStation};
            request.command = QOR_WARM_START;
            request.params = &warm;
            auto begin = Clock::now();
            result = Call(library, request);
            Outcome outcome;
            outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            outcome.op = "warm-start";
            outcome.subject = std::string(1, static_cast<char>(*options.warmStation));
            outcome.result = result;
            if (result != 0) {
                Diagnosis diagnosis = Diagnose(DriverMessages(), true,
                                               static_cast<char>(*options.warmStation), timeoutMs);
                outcome.kind = diagnosis.kind;
                outcome.attempts = diagnosis.attempts;
                outcome.failure = diagnosis.text;
                Complain("WarmStart of station '" + outcome.subject + "' returned " +
                         std::to_string(result) + Reason());
                Complain("station " + outcome.subject + ": " + diagnosis.text);
                exitStatus = kExitFailure;
            }
            statistics.Add(outcome);
            output.Write(outcome);
            if (result != 0) {
                break;
            }
        }
        if (options.gates.empty()) {
            break;
        }

        // Every gate through the driver's parser first: a gate it refuses,
        // or a write to a gate whose text it reads only in part, ends the
        // session before anything is sent.
        std::vector<PolledGate> gates;
        for (const std::string &text : options.gates) {
            PolledGate gate;
            gate.typed = text;
            gate.block = options.IsBlock();
            gate.gateType = options.type.has_value() ? GateTypeFor(*options.type)
                                                     : GateTypeFor(KindFromGate(text));
            ParseRequest parse{};
            parse.addressText = text.c_str();
            parse.gateType = gate.gateType;
            parse.blockSize = options.ElementCount();
            request.command = gate.block ? QOR_BLOCK_ADDRESS_PARSER : QOR_SINGLE_ADDRESS_PARSER;
            request.params = &parse;
            result = Call(library, request);
            if (result != 0) {
                Complain(std::string("the driver refused gate '") + text + "' (" +
                         (gate.block ? "BlockAddressParser" : "SingleAddressParser") +
                         " returned " + std::to_string(result) + ")" + Reason());
                exitStatus = kExitFailure;
                break;
            }
            gate.parsed = {parse.gateAddress.station, parse.gateAddress.memoryType,
                           parse.gateAddress.address, parse.gateAddress.bit,
                           parse.gateAddress.width};
            std::string canonical = CanonicalGate(gate.parsed);
            gate.shown = canonical.empty() ? ElementName(text, 0) : canonical;
            std::string ignored = IgnoredAddressCharacters(text);
            bool write = options.IsWrite();
            if (!ignored.empty()) {
                std::string what = "gate '" + text + "': the driver ignores '" + ignored +
                                   "' and uses " + gate.shown + " (" + DescribeGate(gate.parsed) +
                                   ")";
                if (write && !options.force) {
                    Complain(what + "; not written (give --force to write it anyway)");
                    exitStatus = kExitUsage;
                    break;
                }
                Complain("warning: " + what);
            } else if (gate.shown != ElementName(text, 0) || options.verbosity > 0) {
                Complain("gate '" + text + "' is " + gate.shown + ": " + DescribeGate(gate.parsed));
            }
            gate.kind = KindOfRequest(gate.block, gate.gateType, parse.gateAddress.width);
            // Exactly the storage the layout asks for, for the same reason.
            gate.storage.resize(StorageSize(gate.block, gate.kind, options.ElementCount()));
            gate.io.gateAddress = parse.gateAddress;
            gate.io.gateType = gate.gateType;
            gate.io.count = gate.block ? options.ElementCount() : 1;
            if (write) {
                StoreValues(gate.block, gate.kind, options.values, gate.storage);
            }
            gate.command = write ? (gate.block ? QOR_BLOCK_WRITE : QOR_SINGLE_WRITE)
                                 : (gate.block ? QOR_BLOCK_READ : QOR_SINGLE_READ);
            gates.push_back(std::move(gate));
        }
        if (exitStatus != kExitOk) {
            break;
        }

        bool portGone = false;
        for (uint64_t poll = 1;; ++poll) {
            auto pollBegin = Clock::now();
            if (portGone) {
                // Back once the node is there again: the driver opens it anew.
                if (IdentifyNode(devicePath).present) {
                    request.command = QOR_REOPEN_COM;
                    request.params = nullptr;
                    if (Call(library, request) == 0) {
                        portGone = false;
                        node = IdentifyNode(devicePath);
                        Complain("line regained at " + TimeStamp() + ": " + devicePath +
                                 " reopened (ReOpenCom)");
                    }
                }
            }
            for (size_t i = 0; i < gates.size(); ++i) {
                PolledGate &gate = gates[i];
                Outcome outcome;
                outcome.poll = poll;
                outcome.firstOfPoll = i == 0;
                outcome.op = options.IsWrite() ? "write" : "read";
                outcome.subject = gate.shown;
                if (portGone) {
                    outcome.result = -1;
                    outcome.kind = FailureKind::PortGone;
                    outcome.failure = "port gone (" + devicePath + ")";
                    exitStatus = kExitFailure;
                } else {
                    auto begin = Clock::now();
                    gate.io.data = gate.storage.data();
                    request.command = gate.command;
                    request.params = &gate.io;
                    result = Call(library, request);
                    outcome.ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                    outcome.result = result;
                    Diagnosis diagnosis =
                        Diagnose(DriverMessages(), result != 0,
                                 static_cast<char>(gate.parsed.station), timeoutMs);
                    outcome.attempts = diagnosis.attempts;
                    if (result == 0) {
                        std::vector<uint32_t> values =
                            LoadValues(gate.block, gate.kind, gate.io.count, gate.storage);
                        for (size_t e = 0; e < values.size(); ++e) {
                            outcome.elements.push_back(
                                {ElementName(gate.shown, static_cast<int32_t>(e)),
                                 DecimalText(gate.kind, values[e], options.signedValues),
                                 HexText(gate.kind, values[e])});
                        }
                    } else {
                        outcome.kind = diagnosis.kind;
                        outcome.failure = diagnosis.text;
                        Complain(std::string(CommandName(gate.command)) + " of " + gate.typed +
                                 " returned " + std::to_string(result) + Reason());
                        // A failure may mean that the device went away: its
                        // node is missing or is another one now.
                        NodeIdentity now = IdentifyNode(devicePath);
                        if (!(now == node)) {
                            portGone = options.loop;
                            outcome.kind = FailureKind::PortGone;
                            outcome.failure = std::string("port gone: ") +
                                              (now.present ? devicePath + " is another device now"
                                                           : devicePath + " is missing");
                            if (portGone) {
                                // The old descriptor serves nothing any more.
                                request.command = QOR_CLOSE_COM;
                                request.params = nullptr;
                                Call(library, request);
                                Complain("line lost at " + TimeStamp() + ": " + outcome.failure);
                            }
                        } else if (poll == 1 && i == 0) {
                            std::string problem = PortProblem(devicePath, true);
                            if (!problem.empty()) {
                                outcome.failure += " (" + devicePath + ": " + problem + ")";
                            }
                        }
                        Complain(gate.shown + ": " + outcome.failure);
                        exitStatus = kExitFailure;
                    }
                }
                statistics.Add(outcome);
                output.Write(outcome);
                if (StopRequested() && options.loop) {
                    break; // the first Ctrl-C: after this transaction
                }
            }
            if (std::ferror(stdout)) {
                break; // nobody reads the output any more
            }
            if (!options.loop || (options.polls && poll >= *options.polls) || StopRequested()) {
                break;
            }
            PauseUntil(pollBegin + std::chrono::milliseconds(options.periodMs));
            if (StopRequested()) {
                break;
            }
        }
    } while (false);

    request.command = QOR_END;
    request.params = nullptr;
    result = Call(library, request);
    if (result != 0) {
        Complain("EndQor returned " + std::to_string(result) + Reason());
        exitStatus = kExitFailure;
    }
    if (statistics.Count() > 0) {
        output.Summary(statistics);
    }
    return exitStatus;
}

} // namespace htpoll
