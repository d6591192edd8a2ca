/*
 * Splits the host's byte stream into frames, checks request telegrams against one station's
 * address, and builds the controller's ACK, EOT, NAK and response frames. FrameAssembler::Push is
 * fed one byte at a time and yields a frame at each CR, at each start character that cuts one
 * short, or at the length limit. A telegram is first matched with AddressedTo, then decoded by
 * ParseTelegram using the same station's header length. ENQ and host NAK frames are read only for
 * the office they name. StationPart writes the station numbers for both AddressedTo and
 * BuildResponse.
 */
#include "frames.h"

#include "hex.h"
#include "memory.h"

namespace htsim {
namespace {

bool IsFrameStart(char c) {
    return c == kStx || c == kEnq || c == kNak;
}

// Push only calls this with a start character, so the default case stands for NAK alone.
FrameKind KindOf(char start) {
    switch (start) {
    case kStx:
        return FrameKind::Telegram;
    case kEnq:
        return FrameKind::Enq;
    default:
        return FrameKind::Nak;
    }
}

// "0" [office] loop unit: the part of the host's header that names the
// station.
std::string StationPart(const StationAddress &station) {
    // Loop 01 and unit 02 without an office give "00102"; with office 2A they give "02A0102".
    std::string out = "0";
    if (station.office >= 0) {
        AppendHex(out, static_cast<uint32_t>(station.office), 2);
    }
    AppendHex(out, station.loop, 2);
    AppendHex(out, station.unit, 2);
    return out;
}

std::string ShortFrame(char control, const StationAddress &station) {
    std::string out(1, control);
    if (station.office >= 0) {
        AppendHex(out, static_cast<uint32_t>(station.office), 2);
    }
    return out;
}

// Office named by a frame of the form control "0" [office] tail CR, where
// the tail has `tailLength` characters.
std::optional<int> OfficeOf(std::string_view frame, char control, size_t tailLength,
                            std::string_view literalTail) {
    // Control, "0", tail and CR make the short form, and an office adds two digits. An ENQ is
    // therefore 4 or 6 characters long, and a host NAK 5 or 7.
    const size_t shortLength = 3 + tailLength;
    if (frame.size() != shortLength && frame.size() != shortLength + 2) {
        return std::nullopt;
    }
    if (frame[0] != control || frame[1] != '0' || frame.back() != kCr) {
        return std::nullopt;
    }
    std::string_view tail = frame.substr(frame.size() - 1 - tailLength, tailLength);
    uint32_t value;
    // With a literal tail the characters must match exactly; otherwise the tail only has to be
    // hex.
    if (literalTail.empty() ? !ParseHex(tail, value) : tail != literalTail) {
        return std::nullopt;
    }
    if (frame.size() == shortLength) {
        // The short form names no office, which fits a station without an office number.
        return -1;
    }
    uint32_t office;
    if (!ParseHex(frame.substr(2, 2), office)) {
        return std::nullopt;
    }
    return static_cast<int>(office);
}

} // namespace

uint8_t Checksum(std::string_view text) {
    // The byte sum wraps at 256: "AB" gives 0x41 + 0x42 = 0x83.
    unsigned sum = 0;
    for (char c : text) {
        sum += static_cast<unsigned char>(c);
    }
    return static_cast<uint8_t>(sum);
}

std::string Visible(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        switch (c) {
        case kStx:
            out += "<STX>";
            break;
        case kEot:
            out += "<EOT>";
            break;
        case kEnq:
            out += "<ENQ>";
            break;
        case kAck:
            out += "<ACK>";
            break;
        case kNak:
            out += "<NAK>";
            break;
        case kCr:
            out += "<CR>";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out.push_back(c);
            } else {
                out += "<" + Hex(static_cast<unsigned char>(c), 2) + ">";
            }
        }
    }
    return out;
}

std::optional<Frame> FrameAssembler::Push(char byte) {
    // A start character always begins a new frame and ends any discard after an overlong frame;
    // the unfinished bytes come back as Noise.
    if (IsFrameStart(byte)) {
        discarding_ = false;
        std::optional<Frame> cut;
        if (!current_.empty()) {
            cut = Frame{FrameKind::Noise, current_};
        }
        current_.assign(1, byte);
        return cut;
    }
    // After an overlong frame, every byte up to the next start character is dropped without
    // producing a Noise frame.
    if (discarding_) {
        return std::nullopt;
    }
    if (current_.empty()) {
        // A byte outside any frame comes back alone, as a one-character Noise frame.
        return Frame{FrameKind::Noise, std::string(1, byte)};
    }
    current_.push_back(byte);
    // The CR test runs before the limit test, so a CR that is the limit-th character still
    // completes a proper frame.
    if (byte == kCr) {
        Frame frame{KindOf(current_[0]), current_};
        current_.clear();
        return frame;
    }
    if (current_.size() >= limit_) {
        Frame frame{FrameKind::Overlong, current_};
        current_.clear();
        discarding_ = true;
        return frame;
    }
    return std::nullopt;
}

size_t TelegramHeaderLength(const StationAddress &station) {
    // STX, "0", a two-digit loop, a two-digit unit and "0000" make 10 characters; an office adds
    // 2.
    return station.office >= 0 ? 12 : 10;
}

bool AddressedTo(std::string_view telegram, const StationAddress &station) {
    const std::string header = std::string(1, kStx) + StationPart(station) + "0000";
    if (telegram.size() < header.size()) {
        return false;
    }
    for (size_t i = 0; i < header.size(); ++i) {
        const char c = telegram[i];
        // Only a to f are folded to upper case; every other character must match as it is.
        const char upper = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper != header[i]) {
            return false;
        }
    }
    return true;
}

TelegramFault ParseTelegram(std::string_view telegram, const StationAddress &station,
                            Request &request) {
    const size_t header = TelegramHeaderLength(station);
    const size_t n = telegram.size();
    uint32_t sum;
    // The telegram needs at least the header, two checksum digits and CR; the sum covers the
    // characters after STX up to the checksum.
    if (n < header + 3 || telegram[n - 1] != kCr || !ParseHex(telegram.substr(n - 3, 2), sum) ||
        sum != Checksum(telegram.substr(1, n - 4))) {
        return TelegramFault::Checksum;
    }
    // The check runs from after STX to before CR, so lower-case checksum digits are refused as
    // well.
    for (char c : telegram.substr(1, n - 2)) {
        if (c >= 'a' && c <= 'f') {
            return TelegramFault::Ascii;
        }
    }
    // The body lies between the header and the checksum and starts with the two-digit command.
    std::string_view body = telegram.substr(header, n - 3 - header);
    uint32_t command;
    if (body.size() < 2 || !ParseHex(body.substr(0, 2), command)) {
        return TelegramFault::Framing;
    }
    // The reset leaves no field from an earlier request; after any fault the request may already
    // be partly filled and must not be used.
    request = Request{};
    request.command = static_cast<uint8_t>(command);
    switch (command) {
    case 0x16:
    case 0x17:
        if (body.size() != 4) {
            return TelegramFault::Framing;
        }
        // Only these three bodies are known; a well-formed 16 or 17 with any other argument, such
        // as "1700", is an unknown command.
        if (body == "1701") {
            request.kind = RequestKind::ForcedRelease;
        } else if (body == "1601") {
            request.kind = RequestKind::ReadOccupation;
        } else if (body == "1600") {
            request.kind = RequestKind::ReleaseOccupation;
        } else {
            return TelegramFault::UnknownCommand;
        }
        return TelegramFault::None;
    case 0x40:
    case 0xA0:
    case 0x42:
    case 0xA2: {
        const bool write = command == 0x42 || command == 0xA2;
        uint32_t memory, address, count;
        // The body is command, memory (2), address (6) and count (2), followed by the write data,
        // so 12 characters come before the data.
        if (body.size() < 12 || !ParseHex(body.substr(2, 2), memory) ||
            !ParseHex(body.substr(4, 6), address) || !ParseHex(body.substr(10, 2), count)) {
            return TelegramFault::Framing;
        }
        request.kind = write ? RequestKind::Write : RequestKind::Read;
        request.memory = static_cast<uint8_t>(memory);
        request.address = address;
        request.count = count;
        std::string_view data = body.substr(12);
        if (!write) {
            return data.empty() ? TelegramFault::None : TelegramFault::Framing;
        }
        // Data of a memory the controller does not have cannot be measured;
        // the command is taken and refused by its response code.
        if (IsKnownMemory(request.memory) && data.size() != DataLength(request.memory, count)) {
            return TelegramFault::Framing;
        }
        // Every data character must be a hex digit, whether the memory is known or not.
        for (char c : data) {
            uint32_t digit;
            if (!ParseHex(std::string_view(&c, 1), digit)) {
                return TelegramFault::Framing;
            }
        }
        request.data = std::string(data);
        return TelegramFault::None;
    }
    default:
        return TelegramFault::UnknownCommand;
    }
}

std::optional<int> EnqOffice(std::string_view frame) {
    // A poll must end in the literal "1" before CR.
    return OfficeOf(frame, kEnq, 1, "1");
}

std::optional<int> HostNakOffice(std::string_view frame) {
    // A host NAK's tail may be any two hex digits, which form its code.
    return OfficeOf(frame, kNak, 2, "");
}

std::string BuildAck(const StationAddress &station) {
    return ShortFrame(kAck, station) + kCr;
}

std::string BuildEot(const StationAddress &station) {
    return ShortFrame(kEot, station) + kCr;
}

std::string BuildNak(const StationAddress &station, uint8_t code) {
    return ShortFrame(kNak, station) + Hex(code, 2) + kCr;
}

std::string BuildResponse(const StationAddress &station, uint8_t responseCode, uint8_t command,
                          std::string_view data) {
    // For loop 01 and unit 02 without an office the body starts "00102000", so after STX the
    // response code lands at position 9.
    std::string body = StationPart(station) + "000";
    AppendHex(body, responseCode, 2);
    AppendHex(body, command, 2);
    body += data;
    return std::string(1, kStx) + body + Hex(Checksum(body), 2) + kCr;
}

} // namespace htsim
