/*
 * Parses a listening address written as PORT, IPV4:PORT, localhost:PORT or [IPV6]:PORT into a
 * ServeAddress. It checks each host strictly, rewrites an IPv6 host to its canonical text and
 * marks loopback hosts. The port goes through ParseUnsigned from options.h, and the hosts through
 * the two parsers below, which accept no name but localhost. Authority turns a ServeAddress back
 * into host:port text.
 */
#include "console/address.h"

#include "options.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace htpoll {
namespace console {
namespace {

bool ParsePort(const std::string &text, uint16_t &port) {
    uint64_t value = 0;
    // Text longer than five characters is refused before ParseUnsigned sees it.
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
            // An empty part, as in "1..2.3.4" or with a leading or trailing dot, fails here, and
            // so does a fifth part.
            if (digits == 0 || part > 3) {
                return false;
            }
            ++part;
            digits = 0;
            continue;
        }
        char c = text[i];
        // digits == 1 with a value of 0 refuses a digit after a leading zero, so "01" fails while
        // "0" and "10" pass; digits == 3 stops a fourth digit.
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
    // Only 127.x.x.x counts as loopback.
    loopback = parts[0] == 127;
    return true;
}

// Hex groups and colons, at most one "::"; rewritten in the canonical form
// (lower case, no leading zeros, the longest run of zero groups as "::"),
// which is what browsers send in Host and Origin.
bool ParseIpv6(std::string &text, bool &loopback) {
    // 39 is eight groups of four hex digits plus seven colons.
    if (text.size() < 2 || text.size() > 39 || text.find(":::") != std::string::npos) {
        return false;
    }
    size_t gap = text.find("::");
    if (gap != std::string::npos && text.find("::", gap + 1) != std::string::npos) {
        return false;
    }
    auto groupsOf = [](const std::string &part, std::vector<unsigned> &groups) {
        if (part.empty()) {
            return true;
        }
        size_t begin = 0;
        while (true) {
            size_t end = part.find(':', begin);
            // An empty group comes from a colon at either end or a doubled colon. For example, in
            // ":1::2" the head ":1" yields an empty first group and fails.
            std::string group = part.substr(begin, end == std::string::npos ? end : end - begin);
            if (group.empty() || group.size() > 4) {
                return false;
            }
            unsigned value = 0;
            for (char c : group) {
                if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
                    return false;
                }
                value =
                    value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : std::tolower(c) - 'a' + 10);
            }
            groups.push_back(value);
            if (end == std::string::npos) {
                return true;
            }
            begin = end + 1;
        }
    };
    std::vector<unsigned> head, tail;
    if (gap == std::string::npos) {
        if (!groupsOf(text, head) || head.size() != 8) {
            return false;
        }
    } else if (!groupsOf(text.substr(0, gap), head) || !groupsOf(text.substr(gap + 2), tail) ||
               head.size() + tail.size() > 7) {
        return false;
    }
    std::vector<unsigned> groups = head;
    // Fills the gap with zeros: "1::2" becomes 1,0,0,0,0,0,0,2.
    groups.resize(8 - tail.size(), 0);
    groups.insert(groups.end(), tail.begin(), tail.end());

    // Finds the first longest run of two or more zero groups, so a lone zero stays "0". On a tie
    // the earlier run wins because the comparison is strict: 1:0:0:2:0:0:3:4 compresses at index
    // 1.
    size_t runStart = 8, runLength = 0;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > runLength && j - i >= 2) {
            runStart = i;
            runLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string canonical;
    for (size_t i = 0; i < 8; ++i) {
        if (i == runStart) {
            canonical += "::";
            // Skips the rest of the run. The next group follows "::" with no extra colon because
            // canonical then ends in ':'; all zeros give just "::".
            i += runLength - 1;
            continue;
        }
        char group[8];
        std::snprintf(group, sizeof group, "%x", groups[i]);
        canonical += (canonical.empty() || canonical.back() == ':' ? "" : ":") + std::string(group);
    }
    text = canonical;
    // Compared after rewriting, so "0:0:0:0:0:0:0:1" and "::0001" both count as loopback.
    loopback = text == "::1";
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
        // rfind takes the last colon, so a bare IPv6 host without brackets fails the IPv4 check;
        // that is why the message mentions brackets.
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
    // `address` is written only on success; after an error it keeps its earlier value.
    address = result;
    return true;
}

std::string Authority(const ServeAddress &address) {
    // IPv6 hosts get their brackets back so the port colon stays distinct: host ::1 with port 8080
    // gives [::1]:8080.
    std::string host = address.v6 ? "[" + address.host + "]" : address.host;
    return host + ":" + std::to_string(address.port);
}

} // namespace console
} // namespace htpoll
