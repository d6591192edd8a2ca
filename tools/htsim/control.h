// Steering the simulator while it runs: one-line commands with one-line
// answers, from the control socket, from a terminal on standard input, and
// (for --ramp and --toggle) from the command line.
//
//   get GATE [COUNT]          values of COUNT elements from GATE
//   set GATE VALUE...         values into consecutive elements from GATE
//   fault NAME P              a fault's rate for every station
//   fault STATION NAME P      a fault's rate for one station
//   ramp GATE STEP MS         a word that adds STEP every MS milliseconds
//   toggle GATE MS            a bit that flips every MS milliseconds
//   stop GATE                 the gate stops moving
//   stats                     the counters
//   save [NAME]               the memories into the --image file, or into
//                             NAME in the --save-dir directory
//   port                      the line's device path, as printed at start
//   restart [--cold] [STATION] a station (every one without STATION) loses
//                             its occupation as after a power cycle; its
//                             memory stays unless --cold
//   help                      the commands
//
// GATE is a memory as image files name it and a hex address, written
// together, optionally after the station and a slash: WR0010, BX00A3,
// 01:03:05/DF00105; without a station it is the first one given. Word
// values are hex (up to FFFF), bit values 0 or 1, as in image files. get
// and set also take the double words LX, LY, LR, LL and LM at an even word
// address (LR0040 is WR0040 with the low half and WR0041 with the high
// half), with values of up to eight hex digits. An
// answer is "ok", "ok " and the values, or "error: " and the reason.
#pragma once

#include "controller.h"
#include "faults.h"
#include "frames.h"
#include "memory.h"
#include "movers.h"
#include "sim_time.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace htsim {

// A gate as written, before its station is looked up.
struct GateRef {
    std::optional<StationAddress> station; // none: the first station
    uint8_t code = 0;
    uint32_t address = 0;
    // LX, LY, LR, LL, LM: the word pair at an even address of the word area
    // of the same letter, the low 16 bits in the first word, as the driver's
    // double-word gates lay them out.
    bool doubleWord = false;
};

bool ParseGate(std::string_view text, GateRef &gate, std::string &error);
// The station's position among `stations`, and `count` elements from the
// address inside the memory.
bool ResolveGate(const GateRef &ref, uint32_t count, const std::vector<StationAddress> &stations,
                 Gate &gate, std::string &error);

// "01:03:05/WR0010": the station, the memory and the address as commands
// write them (four hex digits for words, five for bits, as image files do).
std::string GateText(const std::vector<StationAddress> &stations, const Gate &gate);

enum class Verb { Get, Set, Fault, Ramp, Toggle, Stop, Stats, Save, Port, Restart, Help };

struct Command {
    Verb verb = Verb::Help;
    GateRef gate;
    uint32_t count = 1;                    // get
    std::vector<uint16_t> values;          // set
    std::optional<StationAddress> station; // fault or restart of one station
    bool cold = false;                     // restart
    Fault fault = Fault::Drop;
    double probability = 0;
    int32_t step = 0;  // ramp
    Micros period = 0; // ramp, toggle
    std::string file;  // save
};

constexpr uint32_t kMaxValuesPerCommand = 1024;

// One command line (without its line end). On failure `error` says what is
// wrong, in one line.
bool ParseCommand(std::string_view line, Command &command, std::string &error);
// The values of the command line options: "GATE:STEP:MS" and "GATE:MS".
bool ParseRampSpec(std::string_view text, Command &command, std::string &error);
bool ParseToggleSpec(std::string_view text, Command &command, std::string &error);

// The simulator's state that commands read and change.
struct Simulation {
    const std::vector<StationAddress> &stations;
    std::vector<Memory> &memories;
    Faults &faults;
    const Traffic &traffic;
    Movers &movers;
    std::string image;   // --image, the default of save
    std::string saveDir; // --save-dir, where save NAME writes; empty: refused
    std::string port;    // the line's device path, as printed at start
    // Restarts a station (every one without a number); empty: refused.
    std::function<void(std::optional<size_t> station, bool cold)> restart;
};

// The answer to a refused command: "error: " and the reason, escaped.
std::string ErrorAnswer(const std::string &reason);

// The counters in one line of NAME=VALUE fields: frames received and
// served, telegrams refused in all and by reason, faults injected in all
// and by kind, and per station (its address before the dot).
std::string StatsText(const Simulation &simulation);

class Control {
public:
    explicit Control(Simulation simulation) : sim_(std::move(simulation)) {}
    // The answer to one command line, without line end.
    std::string Execute(std::string_view line, Micros now);
    std::string Execute(const Command &command, Micros now);
    // A save command with the memories given, which may be a copy taken
    // while the line waited, so that the writing itself holds nobody up.
    std::string Save(const Command &command, const std::vector<Memory> &memories) const;

private:
    Simulation sim_;
};

} // namespace htsim
