// htpoll's session with a loaded driver, from ColdStart to EndQor: the port,
// the optional WarmStart, the gates through the driver's parser, the polls
// with their output and statistics, and the reconnect of a port whose device
// went away.
#pragma once

#include "gate_text.h"
#include "host/records.h"
#include "host_platform.h"
#include "options.h"
#include "output.h"
#include "planner/executor.h"
#include "station_lines.h"

#include <set>
#include <string>
#include <vector>

namespace htpoll {

namespace console {
class Console;
struct Command;
} // namespace console

class DriverSession {
public:
    // `request` carries the context and instance; `driverPort` is the name
    // in `start`.
    DriverSession(Library &library, DriverRequest &request, const Options &options,
                  const std::string &driverPort);

    // Everything from ColdStart to EndQor; returns the exit status.
    int Run(ColdStartParams &start);

    // ColdStart without opening the port, then the driver's parser on one
    // gate, printed field by field with the station's entry; the exit status.
    int Explain(ColdStartParams &start, const std::string &text);
    // htpoll --serve: the page's gates and commands run on this thread,
    // between transactions (console/serve_session.cpp).
    void AttachConsole(console::Console *console) { console_ = console; }
    // htpoll --plan: ColdStart without opening the port, the gates through
    // the driver's parser, and the plan of their reads printed
    // (planner/planned_session.cpp); the exit status.
    int ShowPlan(ColdStartParams &start);

private:
    // One gate of the polling list, parsed by the driver.
    struct Gate {
        std::string typed; // as given on the command line
        std::string shown; // the canonical text of what the driver parsed
        ParsedGate parsed;
        bool block = false;
        int32_t gateType = 0;
        Kind kind = Kind::Word;
        int32_t command = 0;
        IoRequest io{};
        std::vector<uint8_t> storage;
        uint64_t id = 0; // the console's name of the gate
    };

    int32_t Call(int32_t command, void *params);
    bool Open(ColdStartParams &start);
    bool WarmStart();
    // WarmStart of one station in a polling run: logged with `why`, counted.
    bool Occupy(char station, const std::string &why);
    // After a failure that says the station lost its occupation.
    void Recover(char station);
    bool PrepareGates();
    // The driver's parser on one gate; false with `error` when it refuses.
    bool ParseGate(const std::string &text, bool block, Gate &gate, std::string &error);
    void Serve();
    void ServeCommands();
    void RunCommand(console::Command &command);
    void ConsoleAdd(const Gate &gate);
    void ConsoleRecord(const Gate &gate, const Outcome &outcome);
    void Poll(uint64_t poll);
    // One transaction a gate, in the order given.
    void PollEach(uint64_t poll);
    // False while the station is backed off after a silence.
    bool DueForPolling(char station) const;
    // Without --reoccupy, a failure for a lost occupation says how to recover.
    void AddRecoveryHint(Outcome &outcome) const;
    // The line's knowledge of the station after one of its transactions.
    void Learn(char station, const Outcome &outcome);
    // One poll of the gates in the fewest reads the planner finds.
    bool Planned() const;
    void PollPlanned(uint64_t poll);
    // The plan of the gates' reads; `requests` the gates as the planner takes them.
    planner::Plan PlanGates(std::vector<planner::GateRequest> &requests) const;
    void EstimateCosts(const ColdStartParams &start);
    class PlanReader;
    Outcome Transaction(Gate &gate, uint64_t poll);
    // Whom a transaction with `station` asks, as the failure line names it.
    Asked AskedOf(int32_t station) const;
    // A failure line: at once in a loop; in a one-shot run after the
    // statistics, so that the run ends with the line that names the cause.
    void Fail(const std::string &line);
    // After a failure: is the port's device node gone or replaced?
    void CheckNode(Outcome &outcome, bool firstTransaction);
    void TryReconnect();

    Library &library_;
    DriverRequest &request_;
    const Options &options_;
    const std::string driverPort_;
    const std::string devicePath_;
    const int timeoutMs_;
    Output output_;
    Statistics statistics_;
    std::vector<Gate> gates_;
    NodeIdentity node_;
    bool portGone_ = false;
    bool intFileMissing_ = false; // ColdStart found no INT file
    std::vector<std::string> heldFailures_;
    int exitStatus_ = 0;
    console::Console *console_ = nullptr;
    StationLines lines_;
    std::set<char> gaveUp_; // stations that keep losing their occupation
    uint64_t nextGateId_ = 1;
    planner::CostModel costs_;
    planner::RefusalMemory refusals_;
    std::set<int32_t> stationsRead_; // stations occupied by an earlier planned read
};

} // namespace htpoll
