/*
 * Counts line events per port and station and renders them as a one-line summary and as Prometheus
 * text. Each event method reaches its counters through PortOf and StationOf, which create entries
 * on first use and send names beyond kMaxPorts or kMaxStationsPerPort to a shared "other" entry.
 * SummaryLine and PrometheusText only read the maps through Ports(). The summary adds a port's
 * stations together, while the exposition writes one family at a time, with a sample per port and
 * station in the maps' name order.
 */
#include "linestats/line_stats.h"

#include <cstdio>

namespace htpoll {
namespace linestats {

const char *const kOtherPort = "other";
const char *const kOtherStation = "other";

PortStats &LineStats::PortOf(const std::string &port) {
    auto found = ports_.find(port);
    if (found != ports_.end()) {
        return found->second;
    }
    // Only new names are redirected, and ports already held keep counting. The "other" entry is
    // itself a map element, so up to 17 ports can appear. A port actually named "other" shares its
    // counters.
    if (ports_.size() >= kMaxPorts) {
        return ports_[kOtherPort];
    }
    return ports_[port];
}

StationStats &LineStats::StationOf(const std::string &port, const std::string &station) {
    PortStats &stats = PortOf(port);
    auto found = stats.stations.find(station);
    if (found != stats.stations.end()) {
        return found->second;
    }
    // Same rule within a port: 64 named stations plus the shared one. The "other" port also gets
    // its own first 64 station names.
    if (stats.stations.size() >= kMaxStationsPerPort) {
        return stats.stations[kOtherStation];
    }
    return stats.stations[station];
}

void LineStats::Open(const std::string &port) {
    ++PortOf(port).opens;
}

void LineStats::Transaction(const std::string &port, const std::string &station, int64_t wallMs) {
    StationStats &stats = StationOf(port, station);
    ++stats.transactions;
    stats.lastTransactionMs = wallMs;
}

void LineStats::Retry(const std::string &port, const std::string &station) {
    ++StationOf(port, station).retries;
}

void LineStats::Failure(const std::string &port, const std::string &station, FailureKind kind) {
    ++StationOf(port, station).failures[static_cast<size_t>(kind)];
}

void LineStats::FrameSent(const std::string &port, const std::string &station) {
    ++StationOf(port, station).framesSent;
}

void LineStats::FrameReceived(const std::string &port, const std::string &station) {
    ++StationOf(port, station).framesReceived;
}

void LineStats::Reply(const std::string &port, const std::string &station, double seconds,
                      int64_t wallMs) {
    StationStats &stats = StationOf(port, station);
    size_t bucket = 0;
    // Picks the first bound not below seconds, so a value equal to a bound falls in that bucket,
    // as Prometheus "le" means. 0.015 s goes to index 2 (0.02), and 12 s to index 11, the bucket
    // above 10 s.
    while (bucket < kReplyBounds.size() && seconds > kReplyBounds[bucket]) {
        ++bucket;
    }
    ++stats.replyBuckets[bucket];
    ++stats.replies;
    stats.replySeconds += seconds;
    stats.lastReplyMs = wallMs;
}

void LineStats::Purge(const std::string &port, uint64_t bytes) {
    PortOf(port).purgedBytes += bytes;
}

void LineStats::Reoccupation(const std::string &port, const std::string &station) {
    ++StationOf(port, station).reoccupations;
}

void LineStats::PortLost(const std::string &port) {
    ++PortOf(port).lost;
}

namespace {

// Formats value with a printf format. The default %.6g prints the bounds as "0.005" or "10".
std::string Number(double value, const char *format = "%.6g") {
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The upper bound of the bucket that holds the median reply, in ms; -1
// without replies, and the last bound's double above it.
double MedianReplyMs(const StationStats &stats) {
    uint64_t seen = 0;
    for (size_t i = 0; i < stats.replyBuckets.size(); ++i) {
        seen += stats.replyBuckets[i];
        // The first bucket where the running count reaches half. With 10 replies and buckets 3, 2,
        // ..., the second bucket gives 2 x 5 >= 10, so 10 ms. A median past the last bound is
        // reported as 20000 ms.
        if (stats.replies > 0 && 2 * seen >= stats.replies) {
            return 1000 * (i < kReplyBounds.size() ? kReplyBounds[i] : 2 * kReplyBounds.back());
        }
    }
    return -1;
}

} // namespace

std::string SummaryLine(const LineStats &stats, int64_t nowMs) {
    if (stats.Ports().empty()) {
        return "no port in the trace yet";
    }
    std::string line;
    for (const auto &[port, portStats] : stats.Ports()) {
        // Only the fields the line shows are summed. replySeconds and the frame counters are left
        // at zero, since the median comes from the buckets alone.
        StationStats total;
        std::string silentStation;
        int64_t silentMs = -1;
        double medianMs = -1;
        for (const auto &[station, s] : portStats.stations) {
            total.transactions += s.transactions;
            total.retries += s.retries;
            for (size_t k = 0; k < s.failures.size(); ++k) {
                total.failures[k] += s.failures[k];
            }
            for (size_t b = 0; b < s.replyBuckets.size(); ++b) {
                total.replyBuckets[b] += s.replyBuckets[b];
            }
            total.replies += s.replies;
            // Stations without transactions are passed over. silentMs stays -1 when no station
            // qualifies. It becomes -2 for a station that has transactions but has never replied,
            // which the line shows as "never answered".
            const int64_t since = s.lastReplyMs > 0 ? s.lastReplyMs : 0;
            if (s.transactions > 0 && nowMs - since > silentMs) {
                silentMs = since > 0 ? nowMs - since : -2;
                silentStation = station;
            }
        }
        medianMs = MedianReplyMs(total);
        if (!line.empty()) {
            line += "; ";
        }
        line += port + ": " + std::to_string(total.transactions) + " transactions, " +
                std::to_string(total.retries) + " attempts beyond the first";
        if (total.transactions > 0) {
            // Share of attempts beyond the first: 3 retries on 60 transactions print "(5.0 %)".
            line += " (" + Number(100.0 * total.retries / total.transactions, "%.1f") + " %)";
        }
        std::string failures;
        // Kinds are listed from index 1. Index 0 is not shown here and not exported below.
        for (int k = 1; k < kFailureKinds; ++k) {
            if (total.failures[static_cast<size_t>(k)] > 0) {
                failures += (failures.empty() ? "" : ", ") +
                            std::string(FailureKindName(static_cast<FailureKind>(k))) + " " +
                            std::to_string(total.failures[static_cast<size_t>(k)]);
            }
        }
        line += ", failures: " + (failures.empty() ? std::string("none") : failures);
        if (medianMs >= 0) {
            line += ", half the replies within " + Number(medianMs, "%.0f") + " ms";
        }
        if (silentMs == -2) {
            line += ", station " + silentStation + " never answered";
        } else if (silentMs >= 1000) {
            line += ", station " + silentStation + " silent for " +
                    std::to_string(silentMs / 1000) + " s";
        }
        if (portStats.purgedBytes > 0) {
            line += ", " + std::to_string(portStats.purgedBytes) + " bytes purged";
        }
        if (portStats.lost > 0) {
            line += ", port lost " + std::to_string(portStats.lost) + " times";
        }
    }
    return line;
}

namespace {

// A label value in the text format: backslash, quote and newline escaped.
std::string Escaped(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// extra is placed before the closing brace, so it must begin with a comma, as the le label below
// does.
std::string Labels(const std::string &port, const std::string *station,
                   const std::string &extra = "") {
    std::string labels = "{port=\"" + Escaped(port) + "\"";
    if (station != nullptr) {
        labels += ",station=\"" + Escaped(*station) + "\"";
    }
    return labels + extra + "}";
}

void Family(std::string &out, const std::string &name, const char *type, const char *help) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

using StationCounter = uint64_t (*)(const StationStats &);

// Writes one counter family with a sample for every port and station pair, the value taken by
// counter. The capture-less lambdas below convert to this function pointer type.
void StationFamily(std::string &out, const LineStats &stats, const std::string &name,
                   const char *help, StationCounter counter) {
    Family(out, name, "counter", help);
    for (const auto &[port, portStats] : stats.Ports()) {
        for (const auto &[station, s] : portStats.stations) {
            out += name + Labels(port, &station) + " " + std::to_string(counter(s)) + "\n";
        }
    }
}

// The metric name part of a failure kind: "no answer" -> "no_answer".
std::string KindPart(FailureKind kind) {
    std::string part;
    for (const char *c = FailureKindName(kind); *c != '\0'; ++c) {
        // Only ASCII capitals are lowered and spaces become underscores; other characters pass
        // unchanged.
        part += *c == ' ' ? '_' : static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    }
    return part;
}

} // namespace

std::string PrometheusText(const LineStats &stats) {
    std::string out;
    StationFamily(out, stats, "qorht_transactions_total", "Transactions begun with the station.",
                  [](const StationStats &s) { return s.transactions; });
    StationFamily(out, stats, "qorht_retries_total",
                  "Attempts beyond the first of the station's transactions.",
                  [](const StationStats &s) { return s.retries; });
    // One family per failure kind, each listing every station with zeros included, so a series
    // exists before its first failure.
    for (int k = 1; k < kFailureKinds; ++k) {
        const auto kind = static_cast<FailureKind>(k);
        const std::string name = "qorht_failures_" + KindPart(kind) + "_total";
        const std::string help =
            std::string("Transactions that failed with ") + FailureKindName(kind) + ".";
        Family(out, name, "counter", help.c_str());
        for (const auto &[port, portStats] : stats.Ports()) {
            for (const auto &[station, s] : portStats.stations) {
                out += name + Labels(port, &station) + " " +
                       std::to_string(s.failures[static_cast<size_t>(k)]) + "\n";
            }
        }
    }
    StationFamily(out, stats, "qorht_frames_sent_total", "Frames the driver sent to the station.",
                  [](const StationStats &s) { return s.framesSent; });
    StationFamily(out, stats, "qorht_frames_received_total",
                  "Frames the driver received while it addressed the station.",
                  [](const StationStats &s) { return s.framesReceived; });
    StationFamily(out, stats, "qorht_reoccupations_total",
                  "Read occupations of the station after its first.",
                  [](const StationStats &s) { return s.reoccupations; });

    Family(out, "qorht_reply_seconds", "histogram",
           "Time from a frame of the driver to the start of the station's answer.");
    for (const auto &[port, portStats] : stats.Ports()) {
        for (const auto &[station, s] : portStats.stations) {
            uint64_t cumulative = 0;
            // replyBuckets holds counts per bucket, while the format wants running totals: buckets
            // 3 and 2 give le 0.005 as 3 and le 0.01 as 5. The +Inf sample uses replies, which
            // Reply raises together with a bucket, including the one above the last bound.
            for (size_t b = 0; b < kReplyBounds.size(); ++b) {
                cumulative += s.replyBuckets[b];
                out += "qorht_reply_seconds_bucket" +
                       Labels(port, &station, ",le=\"" + Number(kReplyBounds[b]) + "\"") + " " +
                       std::to_string(cumulative) + "\n";
            }
            out += "qorht_reply_seconds_bucket" + Labels(port, &station, ",le=\"+Inf\"") + " " +
                   std::to_string(s.replies) + "\n";
            out += "qorht_reply_seconds_sum" + Labels(port, &station) + " " +
                   Number(s.replySeconds, "%.6f") + "\n";
            out += "qorht_reply_seconds_count" + Labels(port, &station) + " " +
                   std::to_string(s.replies) + "\n";
        }
    }
    Family(out, "qorht_last_reply_timestamp_seconds", "gauge",
           "UTC time of the station's last answer, in seconds since 1970.");
    for (const auto &[port, portStats] : stats.Ports()) {
        for (const auto &[station, s] : portStats.stations) {
            // Stations that never replied have lastReplyMs 0, and they get no sample rather than a
            // 1970 timestamp.
            if (s.lastReplyMs > 0) {
                out += "qorht_last_reply_timestamp_seconds" + Labels(port, &station) + " " +
                       Number(s.lastReplyMs / 1000.0, "%.3f") + "\n";
            }
        }
    }
    struct PortFamily {
        const char *name;
        const char *help;
        // A pointer to member lets the three port counters share one emission loop.
        uint64_t PortStats::*field;
    };
    const PortFamily portFamilies[] = {
        {"qorht_port_opens_total", "Times the port was opened.", &PortStats::opens},
        {"qorht_purged_bytes_total", "Bytes of input that purges before attempts discarded.",
         &PortStats::purgedBytes},
        {"qorht_port_lost_total", "Times the port's device was found gone.", &PortStats::lost},
    };
    for (const PortFamily &family : portFamilies) {
        Family(out, family.name, "counter", family.help);
        for (const auto &[port, portStats] : stats.Ports()) {
            // A null station gives only the port label.
            out += std::string(family.name) + Labels(port, nullptr) + " " +
                   std::to_string(portStats.*family.field) + "\n";
        }
    }
    return out;
}

} // namespace linestats
} // namespace htpoll
