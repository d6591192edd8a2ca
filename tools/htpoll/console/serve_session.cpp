// The polling thread's side of htpoll --serve: the session polls as -l does,
// and between two transactions takes the page's commands from the queue, so
// that the driver only ever sees one caller.
#include "console/console.h"
#include "driver_session.h"
#include "gate_text.h"
#include "session.h"
#include "storage.h"

#include <algorithm>
#include <cstdio>

namespace htpoll {
namespace {

// Commands run per call: under a flood of them the gates are still polled.
constexpr int kCommandsPerTurn = 8;
// The upper bound on each timeout handed to State::Wait in the pause between polls, so the loop
// comes round to StopRequested and the queue again after at most about this long.
constexpr auto kLongestWait = std::chrono::milliseconds(100);

} // namespace

// Mirrors a polled gate into the console's state, with the parsed station narrowed to a char.
void DriverSession::ConsoleAdd(const Gate &gate) {
    console_->state().AddGate(gate.id, gate.typed, gate.shown, gate.kind,
                              static_cast<char>(gate.parsed.station));
}

void DriverSession::ConsoleRecord(const Gate &gate, const Outcome &outcome) {
    console_->state().Record(gate.id, static_cast<char>(gate.parsed.station), outcome);
    // Record changes the state and then FollowTrace runs at once, so a write or poll result
    // reaches the console's trace in the same turn.
    console_->FollowTrace();
}

// Poll numbers start at 1, so `poll >= *options_.polls` stops after exactly that many polls.
// Commands run before each poll, and again on each pass of the pause until `begin + periodMs`.
void DriverSession::Serve() {
    for (uint64_t poll = 1;; ++poll) {
        auto begin = Clock::now();
        ServeCommands();
        Poll(poll);
        if (std::ferror(stdout) || (options_.polls && poll >= *options_.polls) || StopRequested()) {
            break;
        }
        // The pause between polls is when the page's commands are quickest.
        auto until = begin + std::chrono::milliseconds(options_.periodMs);
        while (!StopRequested()) {
            ServeCommands();
            console_->FollowTrace();
            auto now = Clock::now();
            if (now >= until) {
                break;
            }
            // The wait is the time left plus 1 ms, capped at kLongestWait. With 37.6 ms left,
            // duration_cast truncates to 37, plus 1 gives 38, so the wait passes `until` instead
            // of ending just short and looping once more. With 250 ms left it is min(251, 100) =
            // 100.
            console_->state().Wait(std::min<std::chrono::milliseconds>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                    std::chrono::milliseconds(1),
                kLongestWait));
        }
        if (StopRequested()) {
            break;
        }
    }
}

void DriverSession::ServeCommands() {
    console::Command command;
    // At most kCommandsPerTurn commands per call, so the caller still gets to Poll under a flood.
    // The command is reset before the next Take, so nothing of the previous one, such as its
    // `done`, carries over.
    for (int turn = 0; turn < kCommandsPerTurn && console_->state().Take(command); ++turn) {
        RunCommand(command);
        command = console::Command{};
    }
}

// Every branch calls `command.done` exactly once and then returns.
void DriverSession::RunCommand(console::Command &command) {
    using console::CommandType;
    console::State &state = console_->state();
    if (command.type == CommandType::RemoveGate) {
        auto found = std::find_if(gates_.begin(), gates_.end(),
                                  [&command](const Gate &gate) { return gate.id == command.id; });
        if (found == gates_.end()) {
            command.done(404, "no gate " + std::to_string(command.id) + " is polled");
            return;
        }
        std::string shown = found->shown;
        gates_.erase(found);
        state.RemoveGate(command.id);
        command.done(200, "removed " + shown);
        return;
    }
    if (command.type == CommandType::WarmStart) {
        char station = command.gate[0];
        std::string who = "asked for from the page by " + command.source;
        // Clearing the station from gaveUp_ lets Occupy try it again even after it was given up.
        gaveUp_.erase(station);
        bool done = Occupy(station, who);
        std::string line = TimeStamp() + " warm start of station " + command.gate + " " + who +
                           ": " + (done ? "ok" : "failed");
        state.Written(line);
        console_->FollowTrace();
        command.done(done ? 200 : 502, "warm start of station " + command.gate + ": " +
                                           (done ? "occupied anew" : "failed"));
        return;
    }
    // The limit is checked before parsing, so a full list refuses without running the parser.
    if (command.type == CommandType::AddGate && gates_.size() >= console::State::kGateLimit) {
        command.done(409,
                     "at most " + std::to_string(console::State::kGateLimit) + " gates are polled");
        return;
    }

    // The others go through the driver's parser, as the command line's gates.
    Gate gate;
    std::string error;
    if (!ParseGate(command.gate, false, gate, error)) {
        command.done(422, error);
        return;
    }
    // Explain and AddGate accept a gate with ignored characters and only mention them. A write is
    // refused for them further down.
    std::string ignored = IgnoredAddressCharacters(command.gate);
    std::string meaning = "'" + command.gate + "' is " + gate.shown + ": " +
                          DescribeGate(gate.parsed) +
                          (ignored.empty() ? "" : "; the driver ignores '" + ignored + "'");
    if (command.type == CommandType::Explain) {
        // Where the station's telegrams go, as the INT file set it.
        int32_t station = gate.parsed.station;
        if (station >= 0 && station < QOR_STATION_COUNT) {
            const StationEntry &entry = request_.context->stations[station];
            char where[64];
            // 0xFF in both loop and unit marks a station no INT file placed; 0xFF in office alone
            // leaves the office out. The longest text, with office, fits the 64-byte buffer.
            if (entry.loop == 0xFF && entry.unit == 0xFF) {
                std::snprintf(where, sizeof where, "; station %c is in no INT file",
                              static_cast<char>(station));
            } else if (entry.office == 0xFF) {
                std::snprintf(where, sizeof where, "; station %c is loop %02X, unit %02X",
                              static_cast<char>(station), entry.loop, entry.unit);
            } else {
                std::snprintf(where, sizeof where,
                              "; station %c is loop %02X, unit %02X, office %02X",
                              static_cast<char>(station), entry.loop, entry.unit, entry.office);
            }
            meaning += where;
        }
    }
    switch (command.type) {
    case CommandType::Explain:
        command.done(200, meaning);
        return;
    case CommandType::AddGate:
        // Duplicates are found by the shown form, so two spellings that parse to the same gate
        // count as one.
        if (std::any_of(gates_.begin(), gates_.end(),
                        [&gate](const Gate &polled) { return polled.shown == gate.shown; })) {
            command.done(409, gate.shown + " is in the list already");
            return;
        }
        ConsoleAdd(gate);
        gates_.push_back(std::move(gate));
        command.done(200, "added " + meaning);
        return;
    case CommandType::Write:
    // RemoveGate and WarmStart returned above; only Write goes on past the switch.
    case CommandType::RemoveGate:
    case CommandType::WarmStart:
        break;
    }
    if (!ignored.empty()) {
        command.done(422, meaning + "; not written (a write from the page takes the exact gate)");
        return;
    }
    // The single value is stored into the gate's own storage and sent as one QOR_SINGLE_WRITE
    // transaction on this parsed copy, not on a polled gate.
    StoreValues(false, gate.kind, {command.value}, gate.storage);
    gate.command = QOR_SINGLE_WRITE;
    Outcome outcome = Transaction(gate, 0);
    outcome.op = "write";
    statistics_.Add(outcome);
    Learn(static_cast<char>(gate.parsed.station), outcome);
    // Recorded under id 0, which names no polled gate, and counted in statistics_ as "write".
    state.Record(0, static_cast<char>(gate.parsed.station), outcome);
    std::string result = outcome.result == 0 ? "ok" : "failed: " + outcome.failure;
    std::string line = TimeStamp() + " write from " + command.source + ": " + gate.shown + " = " +
                       std::to_string(command.value) + ": " + result;
    // The same line goes to Complain and to the console's write log.
    Complain(line);
    state.Written(line);
    console_->FollowTrace();
    // A driver failure answers 502, so the page can tell it from a refused request (4xx).
    command.done(outcome.result == 0 ? 200 : 502,
                 "write " + gate.shown + " = " + std::to_string(command.value) + ": " + result);
}

} // namespace htpoll
