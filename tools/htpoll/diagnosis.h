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
    Length,         // replies of the wrong length or form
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

// `messages` are the driver's messages of one transaction, in order;
// `failed` whether its result was not 0; `station` its station letter;
// `timeoutMs` the reply time-out.
Diagnosis Diagnose(const std::vector<std::string> &messages, bool failed, char station,
                   int timeoutMs);

} // namespace htpoll
