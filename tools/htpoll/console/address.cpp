#include "console/address.h"

#include "options.h"

#include <cctype>

namespace htpoll {
namespace console {
namespace {

bool ParsePort(const std::string &text, uint16_t &port) {
    uint64_t value = 0;
    if (text.size() > 5 || !ParseUnsigned(text, 0, 65535, value)) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// Four decimal parts of 0 to 255, no leading zeros beyond a lone 0.
bool ParseIpv4(const std::string &text, bool &loopback) {
    unsigned parts[4] = {};
    size_t part = 0, digits = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || part > 3) {
                return false;
            }
            ++part;
            digits = 0;
            continue;
        }
        char c = text[i];
        if (part > 3 || c < '0' || c > '9' || digits == 3 || (digits == 1 && parts[part] == 0)) {
            return false;
        }
        parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
        ++digits;
        if (parts[part] > 255) {
            return false;
        }
    }
    if (part != 4) {
        return false;
    }
    loopback = parts[0] == 127;
    return true;
}

// Hex groups and colons, at most one "::"; the socket library parses it
// again at bind time, so this only keeps out what could never be one.
bool ParseIpv6(const std::string &text, bool &loopback) {
    if (text.size() < 2 || text.size() > 39) {
        return false;
    }
    size_t colons = 0;
    for (char c : text) {
        if (c == ':') {
            ++colons;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    if (colons < 2 || colons > 7 || text.find(":::") != std::string::npos) {
        return false;
    }
    size_t first = text.find("::");
    if (first != std::string::npos && text.find("::", first + 1) != std::string::npos) {
        return false;
    }
    loopback = text == "::1" || text == "0:0:0:0:0:0:0:1";
    return true;
}

} // namespace

bool ParseServeAddress(const std::string &text, ServeAddress &address, std::string &error) {
    ServeAddress result;
    std::string portText = text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + text + "' is not [IPv6]:PORT";
            return false;
        }
        result.host = text.substr(1, close - 1);
        result.v6 = true;
        if (!ParseIpv6(result.host, result.loopback)) {
            error = "'" + result.host + "' is not an IPv6 address";
            return false;
        }
        portText = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            std::string host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (host == "localhost") {
                host = "127.0.0.1";
            }
            if (!ParseIpv4(host, result.loopback)) {
                error = "host '" + host +
                        "' is not an IPv4 address, localhost or an IPv6 address in brackets";
                return false;
            }
            result.host = host;
        }
    }
    if (!ParsePort(portText, result.port)) {
        error = "port '" + portText + "' is not a number from 0 to 65535";
        return false;
    }
    address = result;
    return true;
}

std::string Authority(const ServeAddress &address) {
    std::string host = address.v6 ? "[" + address.host + "]" : address.host;
    return host + ":" + std::to_string(address.port);
}

} // namespace console
} // namespace htpoll
