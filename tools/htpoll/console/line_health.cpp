/*
 * Keeps the line statistics behind one mutex, so the trace-reading thread can feed them while the
 * server's thread renders them, and answers the line-health HTTP requests. Line and NewFile pass
 * through to the trace feed, which updates stats_; Metrics, Summary and Page read stats_ under the
 * same lock. The request handler calls HandleLineHealth only after Host and token have passed, and
 * it returns false for any request it leaves to the rest of the console. BearerToken and
 * AllowHostNames prepare the token and the accepted Host list for those checks.
 */
#include "console/line_health.h"

#include <cctype>
#include <chrono>
#include <cstdio>

namespace htpoll {
namespace console {

void LineHealth::Line(const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    feed_.Line(line);
}

void LineHealth::NewFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    feed_.NewFile();
}

std::string LineHealth::Metrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return linestats::PrometheusText(stats_);
}

std::string LineHealth::Summary(int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return linestats::SummaryLine(stats_, nowMs);
}

namespace {

// Escapes the four characters that could end a tag or an attribute value, so port names, station
// names and the summary are shown as text.
std::string Html(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Cell(const std::string &text) {
    return "<td>" + Html(text) + "</td>";
}

// Numbers need no escaping; the "n" class marks them for the style sheet.
std::string Count(uint64_t value) {
    return "<td class=\"n\">" + std::to_string(value) + "</td>";
}

} // namespace

std::string LineHealth::Page(int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The page reloads itself every 2 seconds.
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"2\"><title>htpoll: line health</title>"
        "<link rel=\"stylesheet\" href=\"/style.css\"></head><body>\n<h1>Line health</h1>\n<p>" +
        Html(linestats::SummaryLine(stats_, nowMs)) +
        "</p>\n<table><tr><th>port</th><th>station</th><th>transactions</th>"
        "<th>attempts beyond the first</th><th>failures</th><th>replies</th>"
        "<th>mean reply ms</th><th>silent since</th><th>re-occupations</th></tr>\n";
    for (const auto &[port, portStats] : stats_.Ports()) {
        for (const auto &[station, s] : portStats.stations) {
            std::string failures;
            // Only kinds from 1 up with a nonzero count are listed, as name and count joined by ",
            // "; kind 0 is never shown, and with none listed the cell reads "none".
            for (int k = 1; k < kFailureKinds; ++k) {
                const uint64_t n = s.failures[static_cast<size_t>(k)];
                if (n > 0) {
                    failures += (failures.empty() ? "" : ", ") +
                                std::string(FailureKindName(static_cast<FailureKind>(k))) + " " +
                                std::to_string(n);
                }
            }
            char mean[32] = "-";
            if (s.replies > 0) {
                // replySeconds is a sum, so the mean in milliseconds is 1000 times it over the
                // count: 3 replies taking 0.45 s in all show 150.0.
                std::snprintf(mean, sizeof mean, "%.1f", 1000 * s.replySeconds / s.replies);
            }
            // A last reply time of 0 marks a station that never answered; otherwise the age is
            // shown in whole seconds, truncated.
            const std::string silent =
                s.lastReplyMs > 0 ? std::to_string((nowMs - s.lastReplyMs) / 1000) + " s ago"
                                  : "never answered";
            page += "<tr>" + Cell(port) + Cell(station) + Count(s.transactions) + Count(s.retries) +
                    Cell(failures.empty() ? "none" : failures) + Count(s.replies) + Cell(mean) +
                    Cell(silent) + Count(s.reoccupations) + "</tr>\n";
        }
    }
    page += "</table>\n<p>Ports: ";
    for (const auto &[port, portStats] : stats_.Ports()) {
        page += Html(port) + " opened " + std::to_string(portStats.opens) + ", " +
                std::to_string(portStats.purgedBytes) + " bytes purged, lost " +
                std::to_string(portStats.lost) + " times. ";
    }
    page += "</p>\n<p><a href=\"/metrics\">/metrics</a></p>\n</body></html>\n";
    return page;
}

void AllowHostNames(const Options &options, Access &access) {
    for (const std::string &name : options.allowHosts) {
        access.hosts.push_back(name + ":" + std::to_string(access.port));
    }
}

std::string BearerToken(const std::string &authorization) {
    static const std::string kScheme = "Bearer ";
    // The scheme is matched without regard to case, and a header of only "Bearer " yields "". So
    // "bearer abc" gives "abc" and "Basic abc" gives "".
    if (authorization.size() <= kScheme.size()) {
        return "";
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
            std::tolower(static_cast<unsigned char>(kScheme[i]))) {
            return "";
        }
    }
    return authorization.substr(kScheme.size());
}

bool HandleLineHealth(const Request &request, const std::string &path, const Access &access,
                      const std::function<void(Response)> &reply) {
    // In full console mode only /metrics is taken here; with healthOnly every path is, except
    // /style.css below.
    if (access.lineHealth == nullptr || (path != "/metrics" && !access.healthOnly)) {
        return false;
    }
    Response response;
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.body =
            access.healthOnly ? "this console only shows the line's health\n" : "only GET here\n";
    } else if (path == "/metrics") {
        // The Prometheus text format, version 0.0.4.
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = access.lineHealth->Metrics();
    } else if (path == "/" || path == "/index.html") {
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        response.contentType = "text/html; charset=utf-8";
        response.body = access.lineHealth->Page(nowMs);
    } else if (path == "/style.css") {
        // Left to the asset lookup in Handle, which runs after this returns false.
        return false; // the console's own style sheet
    } else {
        response.status = 404;
        // The echoed path is cut to its first 64 characters.
        response.body = "no such page: " + path.substr(0, 64) + "\n";
    }
    reply(response);
    return true;
}

} // namespace console
} // namespace htpoll
