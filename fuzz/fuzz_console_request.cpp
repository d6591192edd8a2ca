// The request handling of htpoll's console: Host, Origin and token checks,
// paths, query strings and form bodies, gate texts and values from the page.
// The input is the first byte's flags, then the request's fields one a line
// (method, target, Host, Origin, token header, Content-Type) and the body.
// Whatever comes in, the handler answers exactly once, and nothing reaches
// the polling thread's queue unless every check holds for it; the state's
// JSON stays plain ASCII whatever the page typed.
#include "console/request.h"
#include "console/state.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using htpoll::console::Access;
using htpoll::console::Command;
using htpoll::console::CommandType;
using htpoll::console::Handler;
using htpoll::console::Request;
using htpoll::console::Response;
using htpoll::console::State;

constexpr const char *kAuthority = "127.0.0.1:8080";
constexpr const char *kToken = "0123456789abcdef0123";

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string Line(const uint8_t *&data, const uint8_t *end) {
    std::string line;
    while (data < end && *data != '\n') {
        line += static_cast<char>(*data++);
    }
    if (data < end) {
        ++data;
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *end = data + size;
    uint8_t flags = size > 0 ? *data++ : 0;
    const bool writes = (flags & 1) != 0;
    const bool tokened = (flags & 2) != 0;

    Request request;
    request.method = Line(data, end);
    request.target = Line(data, end);
    request.host = Line(data, end);
    request.origin = Line(data, end);
    request.token = Line(data, end);
    request.contentType = Line(data, end);
    request.body.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(end - data));
    request.peer = "127.0.0.1:1";

    State state(writes);
    Access access;
    access.hosts = {kAuthority, "localhost:8080"};
    access.token = tokened ? kToken : "";
    access.anyAddress = (flags & 4) != 0;
    access.port = 8080;
    Handler handler(state, access);

    int replies = 0;
    Response last;
    handler.Handle(request, [&](Response response) {
        ++replies;
        last = std::move(response);
    });

    Command command;
    bool queued = state.Take(command);
    if (queued) {
        Check(replies == 0);
        const bool change = command.type != CommandType::Explain;
        if (change) {
            Check(request.method == "POST");
            // The Origin is the request's own Host, on every bind; host
            // names compare without regard to case.
            std::string origin = request.origin, host = "http://" + request.host;
            for (std::string *text : {&origin, &host}) {
                for (char &c : *text) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            Check(origin == host);
        }
        if (command.type == CommandType::Write || command.type == CommandType::WarmStart) {
            Check(writes);
        }
        if (command.type != CommandType::RemoveGate) {
            Check(!command.gate.empty() && command.gate.size() <= 16);
            state.AddGate(1, command.gate, command.gate, htpoll::Kind::Word, command.gate[0]);
        }
        command.done(200, "done");
        Check(!state.Take(command));
    }
    Check(replies == 1);
    Check(last.status >= 100 && last.status < 600);
    if (last.status >= 400) {
        Check(!queued);
    }
    std::string json = state.Json();
    for (char c : json) {
        Check(c >= 0x20 && c < 0x7F);
    }
    return 0;
}
