/*
 * Plays one or more stations answering the host's telegrams. OnFrame dispatches by frame kind. A
 * telegram for a configured station is parsed and refused with a NAK if faulty; otherwise it is
 * executed at once, its response is held in pending_, and an ACK is sent. A later ENQ for the
 * office of the station acknowledged last gets EOT until scanTime_ has passed and any injected
 * extra EOTs are used up, then the held response. Faults are selected per station and rolled at
 * fixed steps. A new telegram, a host NAK or Restart drops what is held. Every frame sent goes
 * through Answer and counts in traffic_.
 */
#include "controller.h"

#include "hex.h"
#include "image.h"

namespace htsim {
namespace {

uint8_t ResponseCodeOf(Access access) {
    // Every access result other than Ok maps to the bad-address response code.
    return access == Access::Ok ? kResponseOk : kResponseBadAddress;
}

// STX followed by digits drawn from Faults::Below(16) until kMaxFrame characters, never a CR, so
// the host's reader reaches its length limit.
std::string OverlongFrame(Faults &faults) {
    std::string out(1, kStx);
    while (out.size() < kMaxFrame) {
        out += Hex(faults.Below(16), 1);
    }
    return out;
}

} // namespace

const char *RefusalName(Refusal refusal) {
    // The names are looked up by the enum's value, so their order must follow Refusal's.
    static const char *const kNames[] = {"checksum", "ascii", "framing", "command"};
    return kNames[static_cast<int>(refusal)];
}

uint64_t Traffic::Refused() const {
    uint64_t total = 0;
    for (uint64_t count : refused) {
        total += count;
    }
    return total;
}

// Every frame sent counts as served: ACK, NAK, EOT and responses alike.
void Controller::Answer(const std::string &frame, Micros now) {
    ++traffic_.served;
    sender_.Send(frame, now);
}

void Controller::Refuse(const StationAddress &address, Refusal refusal, uint8_t code, Micros now) {
    ++traffic_.refused[static_cast<int>(refusal)];
    trace_.Note(now, "telegram refused: %s", RefusalName(refusal));
    Answer(BuildNak(address, code), now);
}

Controller::Controller(std::vector<StationAddress> stations, std::vector<Memory> &memories,
                       Faults &faults, Sender &sender, Trace &trace, Micros scanTime)
    : memories_(memories), faults_(faults), sender_(sender), trace_(trace), scanTime_(scanTime) {
    for (const StationAddress &address : stations) {
        stations_.push_back(Station{address, false});
    }
    // One memory per station keeps memories_[i] valid for every station index; the per-station
    // counters are sized the same way.
    memories_.resize(stations_.size());
    traffic_.forcedReleases.assign(stations_.size(), 0);
    traffic_.occupations.assign(stations_.size(), 0);
    traffic_.restarts.assign(stations_.size(), 0);
}

void Controller::Restart(std::optional<size_t> station, bool cold) {
    for (size_t i = 0; i < stations_.size(); ++i) {
        // An index outside the station range matches nobody, so no station is restarted, yet the
        // held answer and the last acknowledgement below are still cleared.
        if (station && *station != i) {
            continue;
        }
        stations_[i].readOccupied = false;
        ++traffic_.restarts[i];
        if (cold) {
            memories_[i] = Memory();
        }
    }
    // An answer prepared before the restart is never sent.
    pending_.reset();
    // With no station acknowledged, the next ENQ or host NAK is ignored until a telegram is
    // accepted again.
    lastAcknowledged_.reset();
}

void Controller::OnFrame(const Frame &frame, Micros now) {
    trace_.Frame(now, "in", frame.bytes);
    ++traffic_.received;
    switch (frame.kind) {
    case FrameKind::Telegram:
        OnTelegram(frame.bytes, now);
        break;
    case FrameKind::Enq:
        OnEnq(frame.bytes, now);
        break;
    case FrameKind::Nak:
        OnHostNak(frame.bytes, now);
        break;
    case FrameKind::Noise:
        trace_.Note(now, "not a frame, ignored");
        break;
    case FrameKind::Overlong:
        trace_.Note(now, "frame without CR within %zu characters, discarded", kMaxFrame);
        break;
    }
}

void Controller::OnTelegram(const std::string &bytes, Micros now) {
    // Whatever the host says next, an answer still held back is stale.
    sender_.Abandon();
    // The long header of office 01, loop 02, unit 00 begins like the short
    // header of loop 01, unit 02; a short telegram can never continue like
    // a long one (its command byte is never 00), so long headers go first.
    std::optional<size_t> station;
    for (bool withOffice : {true, false}) {
        // The `!station` test stops at the first match, and in the second pass it skips the scan
        // altogether once a long header has matched.
        for (size_t i = 0; i < stations_.size() && !station; ++i) {
            const StationAddress &address = stations_[i].address;
            if ((address.office >= 0) == withOffice && AddressedTo(bytes, address)) {
                station = i;
            }
        }
    }
    if (!station) {
        trace_.Note(now, "telegram for another station, silent");
        return;
    }
    // The station is selected before any roll, so its own fault rates apply.
    faults_.Select(*station);
    if (faults_.Roll(Fault::Silence)) {
        trace_.Note(now, "fault silence: telegram not heard");
        return;
    }
    const StationAddress &address = stations_[*station].address;
    // Clearing this before parsing means that after a refused telegram there is nothing to answer
    // for, and a following ENQ gets kNakProtocol.
    pending_.reset();
    Request request;
    switch (ParseTelegram(bytes, address, request)) {
    case TelegramFault::Checksum:
        Refuse(address, Refusal::Checksum, kNakChecksum, now);
        return;
    case TelegramFault::Ascii:
        Refuse(address, Refusal::Ascii, kNakAscii, now);
        return;
    case TelegramFault::Framing:
        Refuse(address, Refusal::Framing, kNakFraming, now);
        return;
    case TelegramFault::UnknownCommand:
        Refuse(address, Refusal::Command, kNakProtocol, now);
        return;
    case TelegramFault::None:
        break;
    }
    if (faults_.Roll(Fault::Nak)) {
        // The injected NAK code ranges from 1 to 8.
        const uint8_t code = static_cast<uint8_t>(1 + faults_.Below(8));
        trace_.Note(now, "fault nak: good telegram refused with code %02X", code);
        Answer(BuildNak(address, code), now);
        return;
    }
    Pending pending;
    pending.station = *station;
    // The request is carried out now, so memory changes at acceptance; only its response waits
    // until scanTime_ has passed.
    pending.response = Execute(*station, request, now);
    pending.readyAt = now + scanTime_;
    if (faults_.Roll(Fault::ExtraEot)) {
        // Between one and three extra EOTs are sent before the answer.
        pending.extraEots = 1 + faults_.Below(3);
        trace_.Note(now, "fault extra-eot: %u EOT before the answer", pending.extraEots);
    }
    pending_ = pending;
    lastAcknowledged_ = *station;
    Answer(BuildAck(address), now);
}

std::string Controller::Execute(size_t index, const Request &request, Micros now) {
    Station &station = stations_[index];
    // A busy fault executes nothing, so memory and occupation stay unchanged.
    if (faults_.Roll(Fault::Busy)) {
        trace_.Note(now, "fault busy: request not executed");
        return BuildResponse(station.address, kResponseBusy, request.command, "");
    }
    switch (request.kind) {
    case RequestKind::ForcedRelease:
        ++traffic_.forcedReleases[index];
        station.readOccupied = false;
        return BuildResponse(station.address, kResponseOk, request.command, "");
    case RequestKind::ReleaseOccupation:
        station.readOccupied = false;
        return BuildResponse(station.address, kResponseOk, request.command, "");
    case RequestKind::ReadOccupation:
        ++traffic_.occupations[index];
        station.readOccupied = true;
        return BuildResponse(station.address, kResponseOk, request.command, "");
    case RequestKind::Read:
    case RequestKind::Write:
        break;
    }
    // Commands 0x40 and 0x42 are refused unless a ReadOccupation for this station has been
    // accepted since its last release or restart.
    const bool withOccupation = request.command == 0x40 || request.command == 0x42;
    if (withOccupation && !station.readOccupied) {
        trace_.Note(now, "command %02X without read occupation", request.command);
        return BuildResponse(station.address, kResponseNotOccupied, request.command, "");
    }
    if (request.kind == RequestKind::Read) {
        std::string data;
        const Access access =
            memories_[index].Read(request.memory, request.address, request.count, data);
        if (access != Access::Ok) {
            trace_.Note(now, "read outside the memory: code %02X address %06X count %u",
                        request.memory, request.address, request.count);
            return BuildResponse(station.address, ResponseCodeOf(access), request.command, "");
        }
        return BuildResponse(station.address, kResponseOk, request.command, data);
    }
    const Access access =
        memories_[index].Write(request.memory, request.address, request.count, request.data);
    // A failed write is traced and answered with the code from ResponseCodeOf.
    if (access != Access::Ok) {
        trace_.Note(now, "write outside the memory: code %02X address %06X count %u",
                    request.memory, request.address, request.count);
    }
    return BuildResponse(station.address, ResponseCodeOf(access), request.command, "");
}

std::optional<size_t> Controller::PolledStation(int office) const {
    // Only the station acknowledged last can be polled, and only when its office equals the one
    // the poll names.
    if (lastAcknowledged_ && stations_[*lastAcknowledged_].address.office == office) {
        return lastAcknowledged_;
    }
    return std::nullopt;
}

void Controller::OnEnq(const std::string &bytes, Micros now) {
    std::optional<int> office = EnqOffice(bytes);
    std::optional<size_t> station = office ? PolledStation(*office) : std::nullopt;
    if (!station) {
        trace_.Note(now, "poll not for the station acknowledged last, silent");
        return;
    }
    faults_.Select(*station);
    if (faults_.Roll(Fault::Silence)) {
        trace_.Note(now, "fault silence: poll not heard");
        return;
    }
    const StationAddress &address = stations_[*station].address;
    if (!pending_ || pending_->station != *station) {
        // Nothing accepted to answer for: the host polls out of turn.
        Answer(BuildNak(address, kNakProtocol), now);
        return;
    }
    // Before readyAt every poll gets EOT without using up an extra one. After it, each poll uses
    // one. With two extras, for example, polls after readyAt get EOT, EOT and then the response.
    if (now < pending_->readyAt || pending_->extraEots > 0) {
        if (now >= pending_->readyAt) {
            --pending_->extraEots;
        }
        Answer(BuildEot(address), now);
        return;
    }
    std::string response = pending_->response;
    // The held answer is cleared before sending, so a second ENQ gets kNakProtocol. An overlong
    // fault sends its frame instead, and the real response is lost.
    pending_.reset();
    if (faults_.Roll(Fault::Overlong)) {
        trace_.Note(now, "fault overlong: %zu characters without CR instead of the answer",
                    kMaxFrame);
        response = OverlongFrame(faults_);
    }
    Answer(response, now);
}

void Controller::OnHostNak(const std::string &bytes, Micros now) {
    std::optional<int> office = HostNakOffice(bytes);
    std::optional<size_t> station = office ? PolledStation(*office) : std::nullopt;
    if (!station) {
        trace_.Note(now, "NAK not for the station acknowledged last, ignored");
        return;
    }
    // The sender gives up whatever it still holds, whether or not an answer is pending.
    sender_.Abandon();
    if (pending_) {
        trace_.Note(now, "answer dropped on the host's NAK");
        pending_.reset();
    }
}

} // namespace htsim
