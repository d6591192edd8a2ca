/*
 * Turns the driver's log messages of one transaction into a Diagnosis: a failure kind, the attempt
 * count, the number of attempts with damaged frames, and one line of text. Diagnose walks the
 * messages in order. Receive() messages and occupation-preamble messages only set state for what
 * follows, while each message carrying "retry N" ends an attempt and sets the kind, so the last
 * attempt decides. Small helpers pull numbers and NAK texts out of the message text. The kind then
 * picks the wording of the final line, which gets any occupation failure as a prefix and wiring
 * advice when frames were damaged.
 */
#include "diagnosis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace htpoll {
namespace {

bool Has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// The attempt number of "..., retry N"; 0 when the message has none.
int RetryOf(const std::string &message) {
    // Uses the last "retry " in the message, so "NAK received, sum check error, retry 3" gives 3.
    // atoi stops at the first non-digit, and text that is not a number gives 0, which means no
    // retry.
    size_t at = message.rfind("retry ");
    return at == std::string::npos ? 0 : std::atoi(message.c_str() + at + 6);
}

// The NAK code texts the driver logs, by code.
const char *const kNakTexts[] = {"(dumy) no error", "parity error",     "sum check error",
                                 "framing error",   "overrun error",    "protocol error",
                                 "ASCII error",     "RCV buffer error", "RCV time-out"};

// "NAK 02 (sum check error)" from the text the driver put in its message.
std::string NakText(const std::string &message, const char *marker) {
    // The text runs from the marker to ", retry": with the marker "received, ", "NAK received, sum
    // check error, retry 3" gives "sum check error". Without ", retry" the text runs to the end of
    // the message.
    size_t start = message.find(marker) + std::strlen(marker);
    size_t end = message.rfind(", retry");
    std::string text =
        message.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (Has(message, "error reading NAK code")) {
        return "a NAK whose code is not readable";
    }
    // The index in kNakTexts is the NAK code, so "sum check error" at index 2 becomes "NAK 02 (sum
    // check error)".
    for (unsigned code = 0; code < sizeof kNakTexts / sizeof kNakTexts[0]; ++code) {
        if (text == kNakTexts[code]) {
            char out[96];
            std::snprintf(out, sizeof out, "NAK %02X (%s)", code, kNakTexts[code]);
            return out;
        }
    }
    // A code the table lacks, logged as "error nr. 12", is shown in hex and in decimal: "NAK 0C
    // (error 12)".
    size_t number = text.find("error nr. ");
    if (number != std::string::npos) {
        char out[64];
        std::snprintf(out, sizeof out, "NAK %02X (error %lu)",
                      static_cast<unsigned>(std::strtoul(text.c_str() + number + 10, nullptr, 10)),
                      std::strtoul(text.c_str() + number + 10, nullptr, 10));
        return out;
    }
    // Anything else keeps the driver's own wording in parentheses.
    return "NAK (" + text + ")";
}

// What a response code other than 0 means, where the code says more than
// its number.
std::string ResponseCodeText(unsigned code, unsigned command) {
    char text[160];
    // Both numbers in two-digit hex: code 3 to command 0x1F gives "response code 03 to command
    // 1F".
    std::snprintf(text, sizeof text, "response code %02X to command %02X", code, command);
    std::string out = text;
    if (code == 2) {
        out += ": the address or memory type lies outside the controller's memory (check the "
               "gate against its memory sizes)";
    }
    return out;
}

unsigned HexAfter(const std::string &message, const char *marker) {
    // Reads the hex digits right after the marker. A missing marker gives 0, the same value as a
    // real code 0.
    size_t at = message.find(marker);
    return at == std::string::npos ? 0
                                   : static_cast<unsigned>(std::strtoul(
                                         message.c_str() + at + std::strlen(marker), nullptr, 16));
}

} // namespace

// Other and any value outside the enum both give "other".
const char *FailureKindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::None:
        return "none";
    case FailureKind::NoAnswer:
        return "no answer";
    case FailureKind::Nak:
        return "NAK";
    case FailureKind::ResponseCode:
        return "response code";
    case FailureKind::OccupationLost:
        return "occupation lost";
    case FailureKind::Busy:
        return "busy";
    case FailureKind::Checksum:
        return "checksum";
    case FailureKind::Length:
        return "length";
    case FailureKind::NotSent:
        return "not sent";
    case FailureKind::PortGone:
        return "port gone";
    case FailureKind::Other:
        break;
    }
    return "other";
}

std::string StationAddressText(unsigned loop, unsigned unit, unsigned office) {
    // Loop and unit both 0xFF give empty text. An office of 0xFF is left out, so loop 1, unit 3,
    // office 0xFF gives "loop 01, unit 03".
    if (loop == 0xFF && unit == 0xFF) {
        return "";
    }
    char text[48];
    if (office == 0xFF) {
        std::snprintf(text, sizeof text, "loop %02X, unit %02X", loop, unit);
    } else {
        std::snprintf(text, sizeof text, "loop %02X, unit %02X, office %02X", loop, unit, office);
    }
    return text;
}

Diagnosis Diagnose(const std::vector<std::string> &messages, bool failed, const Asked &asked) {
    Diagnosis result;
    int lastRetry = 0;
    FailureKind kind = FailureKind::None;
    FailureKind received = FailureKind::None; // what Receive() said since the last attempt's end
    std::string receivedDetail;
    std::string detail;
    std::string preamble;
    std::string lastMessage;
    const char station = asked.station;
    const std::string name = std::string("station ") + station;
    // Damage is counted once per attempt; the attempt numbers start again
    // with each transaction of the occupation preamble.
    std::set<std::pair<int, int>> damaged;
    // A new preamble transaction begins when the retry number falls, for example 1, 2, 3 and then
    // 1. The (transaction, retry) pairs then tell apart attempts with the same number. The set
    // counts each damaged attempt once, however many messages report damage in it.
    int transaction = 0;
    // Set by a Receive() damage message, which comes before its attempt's end; the next message
    // with a retry number files the damage under that attempt.
    bool damagePending = false;
    for (const std::string &message : messages) {
        lastMessage = message;
        int retry = RetryOf(message);
        if (retry > 0) {
            if (retry < lastRetry) {
                ++transaction;
            }
            lastRetry = retry;
            if (damagePending || Has(message, "parity error") || Has(message, "sum check error") ||
                Has(message, "framing error")) {
                damaged.insert({transaction, retry});
            }
            damagePending = false;
        }
        // A Receive() message only notes what was wrong with the reply. The end message that
        // follows takes that kind where it would otherwise say no answer or an unexpected reply.
        if (Has(message, "Receive() sum check error") ||
            Has(message, "Receive() error reading sum check")) {
            received = FailureKind::Checksum;
            damagePending = true;
            continue;
        }
        if (Has(message, "Receive() error in rcv")) {
            received = FailureKind::Length;
            receivedDetail.clear();
            damagePending = true;
            continue;
        }
        if (Has(message, "Receive() message too long")) {
            // The line ran on without a CR until the driver's buffer was full:
            // no silence, whatever the attempt's end says next.
            received = FailureKind::Length;
            receivedDetail = "replies from " + name +
                             " too long: no end of frame (CR) before the driver's receive "
                             "buffer was full";
            continue;
        }
        if (Has(message, "Receive() received char")) {
            // A character where a frame should begin: the reply is garbled.
            received = FailureKind::Length;
            receivedDetail = "replies from " + name + " garbled (characters outside a frame)";
            damagePending = true;
            continue;
        }
        // A failed occupation is kept as a prefix of the final text, whatever the later attempt
        // ends say.
        if (Has(message, "forced release failed for station")) {
            preamble = "occupying " + name + " failed (forced release): ";
            continue;
        }
        if (Has(message, "read occupation failed for station")) {
            preamble = "occupying " + name + " failed (read occupation): ";
            continue;
        }
        // A message without a retry number ends no attempt and changes nothing more.
        if (retry == 0) {
            continue;
        }
        // An attempt ended, or a poll of it failed: the last one decides.
        detail.clear();
        if (Has(message, "Send task code error") || Has(message, "error sending ENQ")) {
            kind = FailureKind::NotSent;
            detail = "the port took no data (telegram not sent)";
        } else if (Has(message, "Read task code ACK error") || Has(message, "Read response/EOT")) {
            // A read error that follows a Receive() complaint reports that complaint, for example
            // Checksum, instead of NoAnswer.
            kind = received == FailureKind::None ? FailureKind::NoAnswer : received;
            detail = receivedDetail;
        } else if (Has(message, "NAK received after ENQ, ") || Has(message, "NAK received, ")) {
            kind = FailureKind::Nak;
            detail = NakText(message, Has(message, "after ENQ, ") ? "after ENQ, " : "received, ");
        } else if (Has(message, "received > 10 EOT")) {
            kind = FailureKind::Busy;
            // The polls follow one another at the gap, so a longer reply
            // time-out does not give the controller more time.
            detail = "had no response ready: EOT to all 10 polls (the polls are IFG = " +
                     std::to_string(asked.ifgMs) +
                     " ms apart; a controller that needs longer needs a larger IFG in the INT "
                     "file)";
        } else if (Has(message, "timeout waiting for response")) {
            kind = FailureKind::Busy;
            detail = "no response within the time-out";
        } else if (Has(message, "resp comm ")) {
            // Codes 04 and 05 have kinds of their own. Any other code, such as 02, becomes
            // ResponseCode with the code's text.
            unsigned code = HexAfter(message, "resp comm ");
            unsigned command = HexAfter(message, "command ");
            if (code == 4) {
                kind = FailureKind::OccupationLost;
            } else if (code == 5) {
                kind = FailureKind::Busy;
                detail = "busy (response code 05)";
            } else {
                kind = FailureKind::ResponseCode;
                detail = ResponseCodeText(code, command);
            }
        } else if (Has(message, "response too short") || Has(message, "wrong length") ||
                   Has(message, "err reading response code")) {
            kind = FailureKind::Length;
        } else if (Has(message, "illegal msg")) {
            kind = received == FailureKind::None ? FailureKind::Other : received;
            detail = received == FailureKind::None ? "an unexpected reply" : receivedDetail;
        }
        // What Receive() reported applies only to the attempt end that directly follows it.
        received = FailureKind::None;
        receivedDetail.clear();
    }
    // A failure takes the attempt count from the last retry number, or 1 when no message had one.
    // A success counts one more than the last retry number: ends at retry 1 and 2 and then success
    // give 3, and no messages give 1.
    result.attempts = failed ? (lastRetry > 0 ? lastRetry : 1) : lastRetry + 1;
    result.damagedAttempts = static_cast<int>(damaged.size());
    // A success comes back with kind None and empty text, but with its attempt and damage counts.
    if (!failed) {
        return result;
    }
    // A failure whose messages matched no branch is reported as Other.
    result.kind = kind == FailureKind::None ? FailureKind::Other : kind;
    std::string attempts =
        std::to_string(result.attempts) + (result.attempts == 1 ? " attempt" : " attempts");
    // Only the no-answer line names the station's address.
    std::string where = asked.address.empty() ? "" : " (" + asked.address + ")";
    std::string text;
    switch (result.kind) {
    case FailureKind::NoAnswer:
        text = "no answer from " + name + where + ": " + attempts + ", each waiting " +
               std::to_string(asked.timeoutMs) + " ms for a reply";
        break;
    case FailureKind::Nak:
        text = name + " refused the request with " + detail + ", " + attempts;
        break;
    case FailureKind::ResponseCode:
        text = name + " answered " + detail;
        break;
    case FailureKind::OccupationLost:
        text = name +
               " is not occupied any more (response code 04): the controller was "
               "restarted or released it; occupy it anew with --warm-start " +
               std::string(1, station);
        break;
    case FailureKind::Busy:
        text = name + " " + (detail.empty() ? "stayed busy" : detail) + ", " + attempts;
        break;
    case FailureKind::Checksum:
        text = "replies from " + name + " with a wrong checksum, " + attempts;
        break;
    case FailureKind::Length:
        text = (detail.empty() ? "replies from " + name + " incomplete or of the wrong length"
                               : detail) +
               ", " + attempts;
        break;
    case FailureKind::NotSent:
        text = detail + ", " + attempts;
        break;
    // Other, and any kind without a case of its own, shows the last driver message as it was
    // logged.
    default:
        text = (detail.empty() ? "failed" : detail) +
               (lastMessage.empty() ? "" : " (driver: " + lastMessage + ")");
        break;
    }
    result.text = preamble + text;
    // The damage advice is added for every kind except PortGone.
    if (result.damagedAttempts > 0 && result.kind != FailureKind::PortGone) {
        result.text += "; damaged frames (bad checksum or framing) in " +
                       std::to_string(result.damagedAttempts) +
                       (result.damagedAttempts == 1 ? " attempt" : " attempts") +
                       ": check line speed and parity on both ends, wiring and termination";
    }
    return result;
}

} // namespace htpoll
