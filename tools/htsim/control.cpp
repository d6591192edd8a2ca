/*
 * Parses text commands from a socket client into Command values and executes them against a
 * Simulation, answering with one line that starts with "ok" or "error: ". Parsing checks only
 * syntax and fixed ranges; Execute then resolves station addresses and memory bounds against sim_
 * and applies the change to memories, fault rates, movers or the restart callback. A gate is an
 * optional station prefix before a slash, a two-letter memory area and a hex address; an area
 * starting with L selects a double word held in two consecutive words. Error reasons quoting
 * client text are escaped before they are returned.
 */
#include "control.h"

#include "hex.h"
#include "image.h"
#include "numbers.h"
#include "terminal_text.h"

#include <cctype>
#include <sstream>

namespace htsim {
namespace {

// One hour, the longest ramp or toggle period; ParsePeriod derives its millisecond bound from it.
constexpr Micros kMaxPeriod = 3600000 * kMillisecond;

// Splits on runs of whitespace, so extra spaces and tabs between arguments are ignored and a blank
// line yields no words.
std::vector<std::string> Words(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

bool ParseStation(const std::string &text, StationAddress &station, std::string &error) {
    if (!ParseStationText(text, station)) {
        error = "bad station '" + text + "' (expected LL:UU or LL:UU:OO, two hex digits each)";
        return false;
    }
    return true;
}

bool ParsePeriod(const std::string &text, Micros &period, std::string &error) {
    long long ms = 0;
    // Accepts 1 to 3600000 milliseconds, then converts to Micros.
    if (!ParseDecimal(text, 1, kMaxPeriod / kMillisecond, ms)) {
        error = "bad period '" + text + "' (expected milliseconds from 1 to 3600000)";
        return false;
    }
    period = ms * kMillisecond;
    return true;
}

bool ParseStep(const std::string &text, int32_t &step, std::string &error) {
    long long value = 0;
    // Zero is refused; the ±65535 range always fits int32_t.
    if (!ParseDecimal(text, -65535, 65535, value) || value == 0) {
        error = "bad step '" + text + "' (expected a decimal step from -65535 to 65535, not 0)";
        return false;
    }
    step = static_cast<int32_t>(value);
    return true;
}

bool ParseValue(const std::string &text, bool bit, uint16_t &value, std::string &error) {
    uint32_t parsed = 0;
    // A bit accepts exactly the text 0 or 1; a word takes at most four hex digits, so 10000 fails
    // on length.
    if (bit ? (text != "0" && text != "1")
            : (text.size() > 4 || !ParseHex(text, parsed) || parsed > 0xFFFF)) {
        error = "bad value '" + text + "' (expected " +
                (bit ? std::string("0 or 1 for a bit") : std::string("hex 0 to FFFF for a word")) +
                ")";
        return false;
    }
    value = static_cast<uint16_t>(bit ? text == "1" : parsed);
    return true;
}

bool ParseFault(const std::string &name, const std::string &probability, Command &command,
                std::string &error) {
    if (!FaultByName(name, command.fault)) {
        error = "unknown fault '" + name +
                "' (expected drop, corrupt, garbage, split, silence, late, nak, busy, "
                "extra-eot or overlong)";
        return false;
    }
    if (!ParseProbability(probability, command.probability)) {
        error = "bad probability '" + probability + "' (expected 0 to 1)";
        return false;
    }
    return true;
}

bool Arguments(const std::vector<std::string> &words, size_t low, size_t high, const char *usage,
               std::string &error) {
    // words is never empty here because ParseCommand checks that first, so the subtraction cannot
    // wrap.
    const size_t given = words.size() - 1;
    if (given < low || given > high) {
        error = std::string("usage: ") + usage;
        return false;
    }
    return true;
}

std::string Ok(const std::string &text = "") {
    return text.empty() ? "ok" : "ok " + text;
}

// Reasons quote what the client sent: escaped, so that no byte of it acts
// on the terminal that shows the answer.
std::string Error(const std::string &text) {
    return "error: " + terminal_text::Escaped(text);
}

// Shown by help and appended to the unknown-command error.
const char kHelp[] = "commands: get GATE [COUNT], set GATE VALUE..., fault [STATION] NAME P, "
                     "ramp GATE STEP MS, toggle GATE MS, stop GATE, stats, save [NAME], port, "
                     "restart [--cold] [STATION], help";

} // namespace

std::string ErrorAnswer(const std::string &reason) {
    return Error(reason);
}

// Only the station's syntax is checked here; whether it exists and whether the address fits the
// memory is left to ResolveGate. On failure gate is left unchanged.
bool ParseGate(std::string_view text, GateRef &gate, std::string &error) {
    GateRef parsed;
    std::string_view rest = text;
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        StationAddress station;
        if (!ParseStation(std::string(text.substr(0, slash)), station, error)) {
            return false;
        }
        parsed.station = station;
        rest = text.substr(slash + 1);
    }
    // An uppercased copy of at most two characters; a shorter rest gives a shorter area, rejected
    // below.
    std::string area(rest.substr(0, 2));
    for (char &c : area) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string_view address = rest.size() > 2 ? rest.substr(2) : std::string_view();
    // Any of LX, LY, LR, LL and LM maps to the matching W area with doubleWord set, e.g. LR0040
    // becomes WR at address 0x40, double.
    if (area.size() == 2 && area[0] == 'L' &&
        std::string("XYRLM").find(area[1]) != std::string::npos) {
        parsed.doubleWord = true;
        area[0] = 'W';
    }
    // rest.size() < 3 demands at least one address digit after the two area letters.
    if (rest.size() < 3 || !AreaByName(area, parsed.code) || address.size() > 6 ||
        !ParseHex(address, parsed.address)) {
        error = "bad gate '" + std::string(text) +
                "' (expected a memory and a hex address, e.g. WR0010, BX00A3, LR0040, "
                "01:02/DF00105)";
        return false;
    }
    // A double word occupies an even address and the odd one after it.
    if (parsed.doubleWord && parsed.address % 2 != 0) {
        error = "bad gate '" + std::string(text) + "' (a double word starts at an even address)";
        return false;
    }
    gate = parsed;
    return true;
}

// Maps a parsed gate to an index into stations and checks that count elements from the address fit
// the area. Without a prefix the station index of a default Gate is kept, and only an empty
// station list is refused.
bool ResolveGate(const GateRef &ref, uint32_t count, const std::vector<StationAddress> &stations,
                 Gate &gate, std::string &error) {
    Gate resolved;
    if (ref.station) {
        size_t i = 0;
        while (i < stations.size() && !(stations[i] == *ref.station)) {
            ++i;
        }
        if (i == stations.size()) {
            error = "no station " + StationText(*ref.station);
            return false;
        }
        resolved.station = i;
    } else if (stations.empty()) {
        error = "no station";
        return false;
    }
    const uint32_t size = AreaSize(ref.code);
    // address < size is tested first so size - address cannot wrap, and the sum address + count is
    // never formed. E.g. size 65536, address 0xFFFE, count 4: 4 > 2, refused.
    if (ref.address >= size || count > size - ref.address) {
        error = "address " + Hex(ref.address, 5) +
                (count > 1 ? " + " + std::to_string(count) : "") + " outside the memory (" +
                std::to_string(size) + " elements)";
        return false;
    }
    resolved.code = ref.code;
    resolved.address = ref.address;
    gate = resolved;
    return true;
}

// Bit memories show five hex digits, word memories four; a station index out of range prints ?.
std::string GateText(const std::vector<StationAddress> &stations, const Gate &gate) {
    std::string out = gate.station < stations.size() ? StationText(stations[gate.station]) : "?";
    return out + "/" + AreaNameOf(gate.code) + Hex(gate.address, IsBitMemory(gate.code) ? 5 : 4);
}

// Splits on the last two colons rather than the first, since a station prefix contains colons
// itself; e.g. 01:02/WR0010:5:100 gives gate 01:02/WR0010, step 5 and 100 ms.
bool ParseRampSpec(std::string_view text, Command &command, std::string &error) {
    const size_t last = text.rfind(':');
    // Guarded because with last == 0, last - 1 would wrap to npos and search the whole text again.
    const size_t middle = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                      : text.rfind(':', last - 1);
    if (middle == std::string_view::npos) {
        error = "bad ramp '" + std::string(text) + "' (expected GATE:STEP:MS, e.g. WR0010:5:100)";
        return false;
    }
    Command parsed;
    parsed.verb = Verb::Ramp;
    if (!ParseGate(text.substr(0, middle), parsed.gate, error) ||
        !ParseStep(std::string(text.substr(middle + 1, last - middle - 1)), parsed.step, error) ||
        !ParsePeriod(std::string(text.substr(last + 1)), parsed.period, error)) {
        return false;
    }
    // A double-word gate passes here and is refused later by Execute.
    if (IsBitMemory(parsed.gate.code)) {
        error = "ramp needs a word gate, not '" + std::string(text.substr(0, middle)) + "'";
        return false;
    }
    command = parsed;
    return true;
}

// Only the last colon separates the period, so 01:02/BR00010:500 keeps its station prefix in the
// gate.
bool ParseToggleSpec(std::string_view text, Command &command, std::string &error) {
    const size_t last = text.rfind(':');
    if (last == std::string_view::npos) {
        error = "bad toggle '" + std::string(text) + "' (expected GATE:MS, e.g. BR00010:500)";
        return false;
    }
    Command parsed;
    parsed.verb = Verb::Toggle;
    if (!ParseGate(text.substr(0, last), parsed.gate, error) ||
        !ParsePeriod(std::string(text.substr(last + 1)), parsed.period, error)) {
        return false;
    }
    if (!IsBitMemory(parsed.gate.code)) {
        error = "toggle needs a bit gate, not '" + std::string(text.substr(0, last)) + "'";
        return false;
    }
    command = parsed;
    return true;
}

// Builds a fresh Command and copies it out only on success, so command is untouched when false is
// returned.
bool ParseCommand(std::string_view line, Command &command, std::string &error) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) {
        error = "empty command";
        return false;
    }
    const std::string &verb = words[0];
    Command parsed;
    if (verb == "get") {
        parsed.verb = Verb::Get;
        if (!Arguments(words, 1, 2, "get GATE [COUNT]", error) ||
            !ParseGate(words[1], parsed.gate, error)) {
            return false;
        }
        long long count = 1;
        // COUNT counts elements as the user writes them; a double word doubles it, so get LR0040 3
        // reads six words.
        if (words.size() == 3 && !ParseDecimal(words[2], 1, kMaxValuesPerCommand, count)) {
            error = "bad count '" + words[2] + "' (expected 1 to " +
                    std::to_string(kMaxValuesPerCommand) + ")";
            return false;
        }
        parsed.count = static_cast<uint32_t>(parsed.gate.doubleWord ? 2 * count : count);
    } else if (verb == "set") {
        parsed.verb = Verb::Set;
        if (!Arguments(words, 2, kMaxValuesPerCommand + 1, "set GATE VALUE...", error) ||
            !ParseGate(words[1], parsed.gate, error)) {
            return false;
        }
        const bool bit = IsBitMemory(parsed.gate.code);
        for (size_t i = 2; i < words.size(); ++i) {
            // A double-word value is split low word first: 12345678 stores 5678 at the address and
            // 1234 at the next. The count is therefore twice the number of values given.
            if (parsed.gate.doubleWord) {
                uint32_t pair = 0;
                if (words[i].size() > 8 || !ParseHex(words[i], pair)) {
                    error = "bad value '" + words[i] +
                            "' (expected hex 0 to FFFFFFFF for a double word)";
                    return false;
                }
                parsed.values.push_back(static_cast<uint16_t>(pair & 0xFFFF));
                parsed.values.push_back(static_cast<uint16_t>(pair >> 16));
                continue;
            }
            uint16_t value = 0;
            if (!ParseValue(words[i], bit, value, error)) {
                return false;
            }
            parsed.values.push_back(value);
        }
        parsed.count = static_cast<uint32_t>(parsed.values.size());
    } else if (verb == "fault") {
        parsed.verb = Verb::Fault;
        // With three arguments the first is a station; with two the rate applies to all stations.
        // Name and probability are always the last two words.
        if (!Arguments(words, 2, 3, "fault [STATION] NAME P", error)) {
            return false;
        }
        if (words.size() == 4) {
            StationAddress station;
            if (!ParseStation(words[1], station, error)) {
                return false;
            }
            parsed.station = station;
        }
        if (!ParseFault(words[words.size() - 2], words.back(), parsed, error)) {
            return false;
        }
    } else if (verb == "ramp") {
        parsed.verb = Verb::Ramp;
        if (!Arguments(words, 3, 3, "ramp GATE STEP MS", error) ||
            !ParseGate(words[1], parsed.gate, error) || !ParseStep(words[2], parsed.step, error) ||
            !ParsePeriod(words[3], parsed.period, error)) {
            return false;
        }
        if (IsBitMemory(parsed.gate.code)) {
            error = "ramp needs a word gate, not '" + words[1] + "'";
            return false;
        }
    } else if (verb == "toggle") {
        parsed.verb = Verb::Toggle;
        if (!Arguments(words, 2, 2, "toggle GATE MS", error) ||
            !ParseGate(words[1], parsed.gate, error) ||
            !ParsePeriod(words[2], parsed.period, error)) {
            return false;
        }
        if (!IsBitMemory(parsed.gate.code)) {
            error = "toggle needs a bit gate, not '" + words[1] + "'";
            return false;
        }
    } else if (verb == "stop") {
        parsed.verb = Verb::Stop;
        if (!Arguments(words, 1, 1, "stop GATE", error) ||
            !ParseGate(words[1], parsed.gate, error)) {
            return false;
        }
    } else if (verb == "stats") {
        parsed.verb = Verb::Stats;
        if (!Arguments(words, 0, 0, "stats", error)) {
            return false;
        }
    } else if (verb == "save") {
        parsed.verb = Verb::Save;
        if (!Arguments(words, 0, 1, "save [NAME]", error)) {
            return false;
        }
        if (words.size() == 2) {
            parsed.file = words[1];
        }
    } else if (verb == "port") {
        parsed.verb = Verb::Port;
        if (!Arguments(words, 0, 0, "port", error)) {
            return false;
        }
    } else if (verb == "restart") {
        parsed.verb = Verb::Restart;
        if (!Arguments(words, 0, 2, "restart [--cold] [STATION]", error)) {
            return false;
        }
        // --cold and a station may each appear once, in either order. A second --cold falls
        // through to station parsing and fails there; a second station short-circuits before
        // ParseStation, leaving error empty, so the usage text is set.
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "--cold" && !parsed.cold) {
                parsed.cold = true;
                continue;
            }
            StationAddress station;
            if (parsed.station || !ParseStation(words[i], station, error)) {
                if (error.empty()) {
                    error = "usage: restart [--cold] [STATION]";
                }
                return false;
            }
            parsed.station = station;
        }
    } else if (verb == "help") {
        // Extra words after help are not checked.
        parsed.verb = Verb::Help;
    } else {
        error = "unknown command '" + verb + "' (" + kHelp + ")";
        return false;
    }
    command = parsed;
    return true;
}

// Builds one line of key=value fields: traffic counts with one refused.NAME per refusal kind,
// fault injections in total and per kind, sums of forced releases, occupations and restarts, then
// the same fields prefixed by each station's address.
std::string StatsText(const Simulation &sim) {
    std::string out = "received=" + std::to_string(sim.traffic.received) +
                      " served=" + std::to_string(sim.traffic.served) +
                      " refused=" + std::to_string(sim.traffic.Refused());
    for (int i = 0; i < static_cast<int>(Refusal::Count); ++i) {
        const Refusal refusal = static_cast<Refusal>(i);
        out += std::string(" refused.") + RefusalName(refusal) + "=" +
               std::to_string(sim.traffic.Refused(refusal));
    }
    // Given a station index it reads that station's counters, otherwise the totals; each group
    // begins with its sum, e.g. faults=3 faults.drop=2 faults.nak=1 and so on.
    auto faults = [&sim](const std::string &prefix, std::optional<size_t> station) {
        std::string fields;
        uint64_t total = 0;
        for (int i = 0; i < kFaultKinds; ++i) {
            const Fault fault = static_cast<Fault>(i);
            const uint64_t count =
                station ? sim.faults.InjectedAt(*station, fault) : sim.faults.Injected(fault);
            total += count;
            fields += " " + prefix + "." + FaultName(fault) + "=" + std::to_string(count);
        }
        return " " + prefix + "=" + std::to_string(total) + fields;
    };
    out += faults("faults", std::nullopt);
    auto sum = [](const std::vector<uint64_t> &counts) {
        uint64_t total = 0;
        for (uint64_t count : counts) {
            total += count;
        }
        return total;
    };
    // A per-station vector shorter than stations prints 0 for the missing entries.
    auto at = [](const std::vector<uint64_t> &counts, size_t i) {
        return std::to_string(i < counts.size() ? counts[i] : 0);
    };
    out += " forced-releases=" + std::to_string(sum(sim.traffic.forcedReleases)) +
           " occupations=" + std::to_string(sum(sim.traffic.occupations)) +
           " restarts=" + std::to_string(sum(sim.traffic.restarts));
    for (size_t i = 0; i < sim.stations.size(); ++i) {
        const std::string name = StationText(sim.stations[i]);
        out += faults(name, i) + " " + name +
               ".forced-releases=" + at(sim.traffic.forcedReleases, i) + " " + name +
               ".occupations=" + at(sim.traffic.occupations, i) + " " + name +
               ".restarts=" + at(sim.traffic.restarts, i);
    }
    return out;
}

// Without a name, writes the --image file; with one, writes only inside --save-dir.
std::string Control::Save(const Command &command, const std::vector<Memory> &memories) const {
    std::string file = sim_.image;
    if (command.file.empty()) {
        if (file.empty()) {
            return Error("no --image to save to (start htsim with --image FILE, or with "
                         "--save-dir DIR and give a name)");
        }
    } else {
        // A name only, in the directory the owner chose: a client of the
        // socket must not pick any path the simulator could write.
        if (sim_.saveDir.empty()) {
            return Error("save NAME needs htsim started with --save-dir DIR (save without a "
                         "name writes the --image file)");
        }
        // Rejects any slash and the two directory names; e.g. ../x and sub/x fail, while x.img is
        // written as saveDir/x.img.
        if (command.file.find('/') != std::string::npos || command.file == "." ||
            command.file == "..") {
            return Error("bad name '" + command.file +
                         "' (a plain file name without /, written in the --save-dir directory)");
        }
        file = sim_.saveDir + "/" + command.file;
    }
    std::string error;
    if (!SaveImageFile(file, sim_.stations, memories, error)) {
        return Error(error);
    }
    return Ok(file);
}

// Parse errors and execution errors both come back as an error answer, never as an exception.
std::string Control::Execute(std::string_view line, Micros now) {
    Command command;
    std::string error;
    if (!ParseCommand(line, command, error)) {
        return Error(error);
    }
    return Execute(command, now);
}

// Gate-carrying verbs are resolved before the switch, so gate.station, an index into
// sim_.stations, is used directly to pick from sim_.memories.
std::string Control::Execute(const Command &command, Micros now) {
    std::string error;
    Gate gate;
    const bool withGate = command.verb == Verb::Get || command.verb == Verb::Set ||
                          command.verb == Verb::Ramp || command.verb == Verb::Toggle ||
                          command.verb == Verb::Stop;
    if (withGate && !ResolveGate(command.gate, command.count, sim_.stations, gate, error)) {
        return Error(error);
    }
    // Checked after resolution, so a double-word gate outside its memory reports the range error
    // first.
    if (command.gate.doubleWord && command.verb != Verb::Get && command.verb != Verb::Set) {
        return Error("double words only with get and set; give the word, e.g. WR0040");
    }
    switch (command.verb) {
    case Verb::Get: {
        const Memory &memory = sim_.memories[gate.station];
        std::string values;
        for (uint32_t i = 0; i < command.count; ++i) {
            values += i == 0 ? "" : " ";
            if (command.gate.doubleWord) {
                uint16_t low = 0;
                uint16_t high = 0;
                // Each double word consumes two elements, i advancing again inside the body; the
                // low word sits at the even address and is printed after the high, e.g. words 5678
                // then 1234 print 12345678. The count is even, so i never passes it.
                memory.GetWord(gate.code, gate.address + i, low);
                memory.GetWord(gate.code, gate.address + ++i, high);
                values += Hex(high, 4) + Hex(low, 4);
            } else if (IsBitMemory(gate.code)) {
                bool bit = false;
                memory.GetBit(gate.code, gate.address + i, bit);
                values += bit ? "1" : "0";
            } else {
                uint16_t word = 0;
                memory.GetWord(gate.code, gate.address + i, word);
                values += Hex(word, 4);
            }
        }
        return Ok(values);
    }
    case Verb::Set: {
        Memory &memory = sim_.memories[gate.station];
        // Writes values to consecutive elements; ResolveGate has already checked that all of them
        // fit.
        for (uint32_t i = 0; i < command.values.size(); ++i) {
            if (IsBitMemory(gate.code)) {
                memory.SetBit(gate.code, gate.address + i, command.values[i] != 0);
            } else {
                memory.SetWord(gate.code, gate.address + i, command.values[i]);
            }
        }
        return Ok();
    }
    case Verb::Fault:
        // The station is looked up by address at execution time; ParseCommand only checked its
        // syntax.
        if (command.station) {
            size_t i = 0;
            while (i < sim_.stations.size() && !(sim_.stations[i] == *command.station)) {
                ++i;
            }
            if (i == sim_.stations.size()) {
                return Error("no station " + StationText(*command.station));
            }
            sim_.faults.SetStationRate(i, command.fault, command.probability);
        } else {
            sim_.faults.SetRate(command.fault, command.probability);
        }
        return Ok();
    case Verb::Ramp:
    case Verb::Toggle:
        // Ramp and toggle both go to movers.Start; ParseCommand sets step only for ramp.
        sim_.movers.Start(gate, command.step, command.period, now);
        return Ok();
    case Verb::Stop:
        return sim_.movers.Stop(gate) ? Ok() : Error("the gate does not move");
    case Verb::Stats:
        return Ok(StatsText(sim_));
    case Verb::Save:
        return Save(command, sim_.memories);
    case Verb::Port:
        return Ok(sim_.port);
    case Verb::Restart: {
        // The restart callback may be absent, in which case restart is refused.
        if (!sim_.restart) {
            return Error("restart is not possible here");
        }
        // No station leaves the index empty, passed on to restart as is.
        std::optional<size_t> index;
        if (command.station) {
            size_t i = 0;
            while (i < sim_.stations.size() && !(sim_.stations[i] == *command.station)) {
                ++i;
            }
            if (i == sim_.stations.size()) {
                return Error("no station " + StationText(*command.station));
            }
            index = i;
        }
        sim_.restart(index, command.cold);
        return Ok();
    }
    case Verb::Help:
        return Ok(kHelp);
    }
    // Reached only for a verb value outside the cases above.
    return Error("unknown command");
}

} // namespace htsim
