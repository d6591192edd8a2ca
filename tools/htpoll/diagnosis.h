// Why a transaction failed, in plain words, from the driver's own messages of
// that transaction: the engine logs every attempt's trouble ("... NAK
// received, sum check error, retry 3"), and the last attempt's decides the
// result.
#pragma once

#include <string>
#include <vector>

namespace htpoll {

enum class FailureKind {
    None,
    NoAnswer,       // nothing came back within the time-out
    Nak,            // the controller refused with a NAK
    ResponseCode,   // the controller answered a response code other than 0
    OccupationLost, // response code 04: the station is not occupied any more
    Busy,           // response code 05, or EOT to every poll
    Checksum,       // replies with a wrong checksum
    Length,         // replies of the wrong length or form, garbled or overlong
    NotSent,        // the telegram could not be written to the port
    PortGone,       // the device node went away
    Other,
};
constexpr int kFailureKinds = static_cast<int>(FailureKind::Other) + 1;

// The short name of a kind for statistics, CSV and JSON ("no answer", "NAK").
const char *FailureKindName(FailureKind kind);

struct Diagnosis {
    FailureKind kind = FailureKind::None;
    int attempts = 1; // attempts of the transaction, the last one included
    // Attempts (the occupation preamble's included) in which a frame was
    // refused for a bad checksum or broken framing, by the driver or, with
    // NAK 01, 02 or 03, by the controller.
    int damagedAttempts = 0;
    std::string text; // one line, without the gate
};

// What the transaction asked of whom: the failure line names it, since a
// wrong unit number or a gap too short for the controller is what the user
// has to change.
struct Asked {
    char station = '?';
    int timeoutMs = 1000; // the reply time-out
    unsigned ifgMs = 10;  // the inter-frame gap, which also spaces the polls
    // "loop 01, unit 03" or "loop 01, unit 03, office 05"; empty for a
    // station the INT file does not place.
    std::string address;
};

// "loop 01, unit 03[, office 05]" from a station entry's fields (0xFF: none).
std::string StationAddressText(unsigned loop, unsigned unit, unsigned office);

// `messages` are the driver's messages of one transaction, in order;
// `failed` whether its result was not 0.
Diagnosis Diagnose(const std::vector<std::string> &messages, bool failed, const Asked &asked);

} // namespace htpoll
