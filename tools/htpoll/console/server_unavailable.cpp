// The server of an htpoll built without the Boost headers: --serve says
// which package brings the console in.
#include "console/server.h"

namespace htpoll {
namespace console {

struct Server::Impl {};

Server::Server(State &) {}
Server::~Server() = default;

bool Server::Listen(const ServeAddress &, std::string &error) {
    error = "this htpoll was built without the console; install the Boost headers (Debian: "
            "libboost-dev) and build it again";
    return false;
}

uint16_t Server::Port() const {
    return 0;
}

void Server::Start(const Access &) {}

} // namespace console
} // namespace htpoll
