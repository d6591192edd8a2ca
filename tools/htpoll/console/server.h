// The console's HTTP server on a thread of its own, on Boost.Beast: the
// library parses every request; Handler decides what it means. Requests that
// need the driver are queued in State for the polling thread, whose answers
// come back to this thread's event loop.
#pragma once

#include "console/address.h"
#include "console/request.h"
#include "console/state.h"

#include <memory>
#include <string>

namespace htpoll {
namespace console {

class Server {
public:
    explicit Server(State &state);
    ~Server(); // stops the thread; commands still queued are dropped
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens; the port is known afterwards (a port of 0 asks for
    // any free one).
    bool Listen(const ServeAddress &address, std::string &error);
    uint16_t Port() const;
    // Serves on a new thread until the destructor.
    void Start(const Access &access);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace console
} // namespace htpoll
