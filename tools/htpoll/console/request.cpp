/*
 * Decides every HTTP request the console server receives and turns allowed changes into commands
 * for the polling thread. Handle checks in a fixed order: Host against the bound address, the
 * target split into path and query, the token from Authorization, query or cookie, then line
 * health, the change endpoints and the read-only pages. Change adds the Origin, content-type and
 * form checks every POST must pass. A Command then goes to state_ through Queue, and its reply
 * arrives later through the command's done callback.
 */
#include "console/request.h"

#include "console/address.h"
#include "console/assets.h"
#include "console/line_health.h"
#include "options.h"

#include <cctype>
#include <limits>

namespace htpoll {
namespace console {
namespace {

// ParseForm refuses a 17th field, and Decode refuses any decoded name or value over 256
// characters.
constexpr size_t kMaxFields = 16;
constexpr size_t kMaxFieldLength = 256;
constexpr size_t kMaxGateText = 16;

Response Plain(int status, const std::string &message) {
    Response response;
    response.status = status;
    response.body = message + "\n";
    return response;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes form encoding: '+' becomes a blank and %XX its byte, so "a%41+b" gives "aA b". A %
// without two hex digits after it fails, and the length limit applies to the decoded text.
bool Decode(const std::string &text, std::string &out, std::string &error) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "a % not followed by two hex digits";
                return false;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    if (out.size() > kMaxFieldLength) {
        error = "a field longer than " + std::to_string(kMaxFieldLength) + " characters";
        return false;
    }
    return true;
}

// Equal in time independent of where the texts differ.
bool SameSecret(const std::string &given, const std::string &secret) {
    // A length mismatch already sets a bit, and the loop runs over the whole given text without
    // stopping early. The secret's index wraps so a longer guess never reads past it. The secret
    // is never empty here, because TokenGiven returns earlier when there is no token.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    }
    return difference == 0;
}

bool Field(const Fields &fields, const std::string &name, std::string &value) {
    auto found = fields.find(name);
    if (found == fields.end()) {
        return false;
    }
    value = found->second;
    return true;
}

} // namespace

// Splits on '&' and each pair at its first '='. So "a=1&&b" gives a="1" and b="", with the empty
// pair skipped. A repeated name fails instead of keeping either value.
bool ParseForm(const std::string &text, Fields &fields, std::string &error) {
    fields.clear();
    size_t begin = 0;
    // The empty test makes an empty text give no fields; after a trailing '&', begin reaches
    // size() once, which yields an empty pair and ends the loop.
    while (begin <= text.size() && !text.empty()) {
        size_t end = text.find('&', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string pair = text.substr(begin, end - begin);
        if (!pair.empty()) {
            size_t equals = pair.find('=');
            std::string name, value;
            if (!Decode(pair.substr(0, equals), name, error) ||
                !Decode(equals == std::string::npos ? "" : pair.substr(equals + 1), value, error)) {
                return false;
            }
            if (fields.count(name) != 0) {
                error = "field '" + name + "' given twice";
                return false;
            }
            if (fields.size() == kMaxFields) {
                error = "more than " + std::to_string(kMaxFields) + " fields";
                return false;
            }
            fields[name] = value;
        }
        begin = end + 1;
    }
    return true;
}

bool SplitTarget(const std::string &target, std::string &path, Fields &fields, std::string &error) {
    // Only targets that are paths are taken; an absolute URL or "*" is refused.
    if (target.empty() || target[0] != '/') {
        error = "the request's target is not a path";
        return false;
    }
    size_t question = target.find('?');
    path = target.substr(0, question);
    if (question == std::string::npos) {
        fields.clear();
        return true;
    }
    return ParseForm(target.substr(question + 1), fields, error);
}

bool CheckGateText(const std::string &text, std::string &error) {
    if (text.empty() || text.size() > kMaxGateText) {
        error = "a gate is 1 to " + std::to_string(kMaxGateText) + " characters, e.g. AWR00010";
        return false;
    }
    for (char c : text) {
        // Rejects blanks, control characters and DEL, and also bytes above 127: they fall at or
        // below ' ' when char is signed, and above '~' when it is unsigned.
        if (c <= ' ' || c > '~') {
            error = "a gate holds only printable characters without blanks";
            return false;
        }
    }
    return true;
}

bool ParseWriteValue(const std::string &text, Kind kind, int64_t &value, std::string &error) {
    // At most 12 digits: every such number fits, and the range check below
    // tells a too large one apart from one that is no number.
    int64_t result = 0;
    if (!ParseSignedNumber(text, 12, std::numeric_limits<int64_t>::max(), result)) {
        error = "value '" + text + "' is not a decimal or 0x hex number";
        return false;
    }
    // A word spans both signed and unsigned 16-bit values, and a double word both 32-bit ranges.
    // So "70000" for a word fails with the range message, while 65535 and -1 pass.
    int64_t low = -32768, high = 65535;
    const char *what = "a word takes -32768 to 65535";
    if (kind == Kind::Bit) {
        low = 0;
        high = 1;
        what = "a bit takes 0 or 1";
    } else if (kind == Kind::Dword) {
        low = std::numeric_limits<int32_t>::min();
        high = std::numeric_limits<uint32_t>::max();
        what = "a double word takes -2147483648 to 4294967295";
    }
    if (result < low || result > high) {
        error = "value " + text + " out of range: " + what;
        return false;
    }
    value = result;
    error.clear();
    return true;
}

// The port is part of the name because browsers do not keep cookies apart by port; consoles on
// different ports of one host each keep their own token.
std::string TokenCookieName(uint16_t port) {
    return "htpoll_token_" + std::to_string(port);
}

// Walks the header by ';', skips leading blanks, matches the name only when '=' follows it
// directly, and trims trailing blanks. For "x=1; htpoll_token_8080=abc " and the name
// htpoll_token_8080 it gives "abc"; a missing name gives "".
std::string CookieValue(const std::string &header, const std::string &name) {
    size_t begin = 0;
    while (begin < header.size()) {
        size_t end = header.find(';', begin);
        if (end == std::string::npos) {
            end = header.size();
        }
        size_t first = header.find_first_not_of(' ', begin);
        if (first < end && header.compare(first, name.size(), name) == 0 &&
            first + name.size() < end && header[first + name.size()] == '=') {
            size_t value = first + name.size() + 1;
            size_t last = header.find_last_not_of(' ', end - 1);
            return last >= value ? header.substr(value, last + 1 - value) : "";
        }
        begin = end + 1;
    }
    return "";
}

namespace {

// Host names compare without regard to ASCII case.
bool SameText(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A change comes from the page this very request was addressed to: the
// scheme, host and port of its Origin are those of its Host. On a wildcard
// bind many Hosts are accepted; a page of one of them must not change
// anything through another.
bool OriginIsHost(const std::string &origin, const std::string &host) {
    return SameText(origin, "http://" + host);
}

} // namespace

bool Handler::HostAllowed(const std::string &host) const {
    ServeAddress literal;
    std::string ignored;
    // On a wildcard bind, any address literal with an explicit port equal to the bound one is
    // accepted. The ':' test refuses a bare "8080", which ParseServeAddress would take as a port
    // alone.
    if (access_.anyAddress && ParseServeAddress(host, literal, ignored) &&
        host.find(':') != std::string::npos && literal.port == access_.port) {
        return true;
    }
    // Otherwise the Host must equal one of the listed authorities, ignoring case.
    for (const std::string &allowed : access_.hosts) {
        if (SameText(host, allowed)) {
            return true;
        }
    }
    return false;
}

bool Handler::TokenGiven(const Request &request, const Fields &fields) const {
    if (access_.token.empty()) {
        return true;
    }
    // The Authorization bearer token is tried first, then a token query field, then the per-port
    // cookie; the first non-empty one is compared.
    std::string given = request.token;
    if (given.empty()) {
        Field(fields, "token", given);
    }
    if (given.empty()) {
        given = CookieValue(request.cookie, TokenCookieName(access_.port));
    }
    return SameSecret(given, access_.token);
}

void Handler::Queue(Command command, const std::function<void(Response)> &reply) const {
    // The answer goes out through the command's done callback with its status and message, not
    // from here, unless Submit refuses the command.
    command.done = [reply](int status, const std::string &message) {
        reply(Plain(status, message));
    };
    if (!state_.Submit(std::move(command))) {
        reply(Plain(503, "the console is busy: too many requests wait for the line"));
    }
}

void Handler::Handle(const Request &request, const std::function<void(Response)> &reply) const {
    // A page of another site may make the browser send requests here; such
    // a request names another Host (DNS rebinding) or another Origin.
    if (request.host.empty()) {
        reply(Plain(400, "the request has no Host header"));
        return;
    }
    // Checked before the token, so a request under a foreign Host gets 421 whatever it carries.
    if (!HostAllowed(request.host)) {
        reply(Plain(421, "Host '" + request.host + "' is not this console's address"));
        return;
    }
    std::string path, error;
    Fields query;
    if (!SplitTarget(request.target, path, query, error)) {
        reply(Plain(400, "bad request: " + error));
        return;
    }
    // The token is checked before line health, so /metrics needs it too; that is why its 401 names
    // the Bearer header.
    if (!TokenGiven(request, query)) {
        reply(Plain(401, path == "/metrics"
                             ? "this console needs its token: Authorization: Bearer TOKEN"
                             : "this console needs its token: open it as /?token=TOKEN"));
        return;
    }
    if (HandleLineHealth(request, path, access_, reply)) {
        return;
    }
    const bool get = request.method == "GET" || request.method == "HEAD";
    // Change paths are routed before the GET-only test; Change itself answers 405 to any method
    // but POST.
    if (path == "/api/gates" || path == "/api/gates/remove" || path == "/api/write" ||
        path == "/api/warm-start") {
        Change(request, path, reply);
        return;
    }
    if (!get) {
        reply(Plain(405, "only GET here"));
        return;
    }
    if (path == "/" && !access_.token.empty() && query.count("token") != 0) {
        // The token goes into a cookie that only this console's own pages
        // send, and out of the address, which browsers keep in their
        // history and send on as Referer.
        Response response;
        response.status = 303;
        response.location = "/";
        response.setCookie = TokenCookieName(access_.port) + "=" + access_.token +
                             "; Path=/; HttpOnly; SameSite=Strict";
        response.body = "on to /\n";
        reply(response);
        return;
    }
    if (const Asset *asset = FindAsset(path)) {
        Response response;
        response.contentType = asset->contentType;
        response.body.assign(reinterpret_cast<const char *>(asset->data), asset->size);
        reply(response);
    } else if (path == "/events" && request.method == "GET") {
        Response response;
        response.events = true;
        reply(response);
    } else if (path == "/api/state") {
        Response response;
        response.contentType = "application/json";
        response.body = state_.Json();
        reply(response);
    } else if (path == "/api/explain") {
        std::string gate;
        // A missing gate reports "no gate given"; a bad one reports CheckGateText's reason.
        if (!Field(query, "gate", gate) || !CheckGateText(gate, error)) {
            reply(Plain(400, gate.empty() ? "no gate given" : error));
            return;
        }
        Command command;
        command.type = CommandType::Explain;
        command.gate = gate;
        command.source = request.peer;
        Queue(std::move(command), reply);
    } else {
        reply(Plain(404, "no such page: " + path.substr(0, 64)));
    }
}

void Handler::Change(const Request &request, const std::string &path,
                     const std::function<void(Response)> &reply) const {
    if (request.method != "POST") {
        reply(Plain(405, "only POST here"));
        return;
    }
    // The echoed Origin is cut to 100 characters.
    if (!OriginIsHost(request.origin, request.host)) {
        reply(Plain(403, request.origin.empty()
                             ? "a change needs the Origin header of this console's page"
                             : "Origin '" + request.origin.substr(0, 100) +
                                   "' is not this console's page at " + request.host));
        return;
    }
    static const std::string kForm = "application/x-www-form-urlencoded";
    // Only the start of Content-Type is compared, so a "; charset=..." suffix is accepted.
    if (request.contentType.compare(0, kForm.size(), kForm) != 0) {
        reply(Plain(415, "a change is sent as " + kForm));
        return;
    }
    Fields form;
    std::string error;
    if (!ParseForm(request.body, form, error)) {
        reply(Plain(400, "bad form: " + error));
        return;
    }
    Command command;
    command.source = request.peer;
    if (path == "/api/gates/remove") {
        std::string id;
        // At most 12 digits keeps std::stoull within range, so it never throws on overflow.
        if (!Field(form, "id", id) || id.empty() || id.size() > 12 ||
            id.find_first_not_of("0123456789") != std::string::npos) {
            reply(Plain(400, "no gate id given"));
            return;
        }
        command.type = CommandType::RemoveGate;
        command.id = std::stoull(id);
        Queue(std::move(command), reply);
        return;
    }
    if (path == "/api/warm-start") {
        if (!state_.WritesAllowed()) {
            reply(Plain(403, "warm start is off: start htpoll with --allow-writes to occupy a "
                             "station from the page"));
            return;
        }
        std::string station;
        if (!Field(form, "station", station) || station.size() != 1 ||
            std::isalpha(static_cast<unsigned char>(station[0])) == 0) {
            reply(Plain(400, "no station given: one letter, e.g. station=A"));
            return;
        }
        command.type = CommandType::WarmStart;
        // The station letter travels in command.gate, e.g. station=A.
        command.gate = station;
        Queue(std::move(command), reply);
        return;
    }
    std::string gate;
    if (!Field(form, "gate", gate) || !CheckGateText(gate, error)) {
        reply(Plain(400, gate.empty() ? "no gate given" : error));
        return;
    }
    command.gate = gate;
    // Adding a gate is allowed without --allow-writes; only writes and warm starts need it.
    if (path == "/api/gates") {
        command.type = CommandType::AddGate;
        Queue(std::move(command), reply);
        return;
    }
    if (!state_.WritesAllowed()) {
        reply(
            Plain(403, "writing is off: start htpoll with --allow-writes to write from the page"));
        return;
    }
    std::string value;
    if (!Field(form, "value", value)) {
        reply(Plain(400, "no value given"));
        return;
    }
    // The allowed range follows the kind that KindFromGate reads from the gate text.
    if (!ParseWriteValue(value, KindFromGate(gate), command.value, error)) {
        reply(Plain(400, error));
        return;
    }
    command.type = CommandType::Write;
    Queue(std::move(command), reply);
}

} // namespace console
} // namespace htpoll
