// The console's own request handling, apart from the HTTP library: who may
// ask (Host, Origin, token), which path means what, and the fields of query
// strings and form bodies, checked before anything reaches the polling
// thread. The fuzzer drives it directly.
#pragma once

#include "console/state.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace htpoll {
namespace console {

// What the console needs of one HTTP request; the server fills it from the
// library's parsed message.
struct Request {
    std::string method;
    std::string target; // path and query as sent
    std::string host;   // Host header
    std::string origin; // Origin header, empty when absent
    // X-Console-Token header, or the token of "Authorization: Bearer TOKEN"
    // as a scraper sends it; empty when absent
    std::string token;
    std::string contentType;
    std::string body;
    std::string peer;   // the client's address, for the write log
    std::string cookie; // Cookie header, empty when absent
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    bool events = false;   // the server starts the event stream instead
    std::string location;  // Location of a redirect
    std::string setCookie; // Set-Cookie, empty for none
};

class LineHealth;

struct Access {
    std::vector<std::string> hosts; // the Host values of this console
    // Bound to every address (0.0.0.0, ::): any IP address with the port,
    // but never a name, which another site's DNS could point here.
    bool anyAddress = false;
    uint16_t port = 0;
    std::string token; // empty: none is asked for
    // The line health behind /metrics; with `healthOnly` (htpoll --watch)
    // its read-only page is all this console serves.
    const LineHealth *lineHealth = nullptr;
    bool healthOnly = false;
};

// The cookie that carries the token of the console on `port`. Browsers keep
// cookies per host, not per port: the port in the name keeps two consoles on
// one machine apart.
std::string TokenCookieName(uint16_t port);
// The value of cookie `name` in a Cookie header, empty when absent.
std::string CookieValue(const std::string &header, const std::string &name);

using Fields = std::map<std::string, std::string>;

// Splits "/path?a=1&b=2" into the path and its decoded fields.
bool SplitTarget(const std::string &target, std::string &path, Fields &fields, std::string &error);
// "a=1&b=x%20y" (application/x-www-form-urlencoded) into fields.
bool ParseForm(const std::string &text, Fields &fields, std::string &error);
// A gate text from the page: 1 to 16 printable ASCII characters. The
// driver's parser decides the rest on the polling thread.
bool CheckGateText(const std::string &text, std::string &error);
// A value to write: sign, then decimal or 0x hex, in range for the kind.
bool ParseWriteValue(const std::string &text, Kind kind, int64_t &value, std::string &error);

class Handler {
public:
    Handler(State &state, Access access) : state_(state), access_(std::move(access)) {}

    // Calls `reply` exactly once: at once, or from the polling thread when
    // the request needs the driver.
    void Handle(const Request &request, const std::function<void(Response)> &reply) const;

private:
    bool HostAllowed(const std::string &host) const;
    bool TokenGiven(const Request &request, const Fields &fields) const;
    void Change(const Request &request, const std::string &path,
                const std::function<void(Response)> &reply) const;
    void Queue(Command command, const std::function<void(Response)> &reply) const;

    State &state_;
    Access access_;
};

} // namespace console
} // namespace htpoll
