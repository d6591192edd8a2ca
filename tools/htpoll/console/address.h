// Where the console listens: "[HOST:]PORT" as typed after --serve.
#pragma once

#include <cstdint>
#include <string>

namespace htpoll {
namespace console {

struct ServeAddress {
    std::string host = "127.0.0.1"; // an IPv4 or IPv6 literal, without brackets
    uint16_t port = 0;              // 0: any free port
    bool loopback = true;           // 127.0.0.0/8 or ::1
    bool v6 = false;
};

// Accepts PORT, HOST:PORT with HOST an IPv4 address, "localhost" (the IPv4
// loopback) or an IPv6 address in brackets ("[::1]:8080"). Names other than
// localhost are refused: the address the console binds is the one that the
// Host header of every request is checked against.
bool ParseServeAddress(const std::string &text, ServeAddress &address, std::string &error);

// "127.0.0.1:8080" or "[::1]:8080": the authority a browser sends as Host.
std::string Authority(const ServeAddress &address);

} // namespace console
} // namespace htpoll
