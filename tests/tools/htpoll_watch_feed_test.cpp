// The reading of a trace into line statistics: each way a transaction ends,
// in htpoll's words, from lines as the driver writes them; the retries, the
// reply times and the repeat of the open lines in a rotated file.
#include "linestats/line_stats.h"
#include "watch/trace_feed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using htpoll::FailureKind;
using htpoll::linestats::LineStats;
using htpoll::watch::TraceFeed;

// Trace text of a frame: STX, `text`, its checksum, CR.
std::string Framed(const std::string &text) {
    unsigned sum = 0;
    for (char c : text) {
        sum += static_cast<unsigned char>(c);
    }
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFF);
    return "<STX>" + text + checksum + "<CR>";
}

const std::string kTelegram = Framed("0010200004000A000010"); // loop 01 unit 02, read WR 10

// Response of loop 01 unit 02 with response `code` to command 40.
std::string Response(const char *code) {
    return Framed(std::string("00102000") + code + "40" + "0000");
}

// A trace line at `ms` milliseconds into the run.
std::string At(int ms, const std::string &marker, const std::string &text) {
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "2026-12-12T18:04:%02d.%03dZ +%d.%06d pts/3 ",
                  10 + ms / 1000, ms % 1000, 5000 + ms / 1000, (ms % 1000) * 1000);
    return stamp + marker + " " + text;
}

// One attempt: its line, the telegram, then `answer` lines.
std::vector<std::string> Attempt(int number, int ms, const std::vector<std::string> &answer) {
    std::vector<std::string> lines{At(ms, "==", "attempt " + std::to_string(number)),
                                   At(ms + 10, "->", kTelegram)};
    int at = ms + 12;
    for (const std::string &line : answer) {
        lines.push_back(line.rfind("-> ", 0) == 0 ? At(at, "->", line.substr(3))
                                                  : At(at, "<-", line));
        at += 10;
    }
    return lines;
}

struct FeedCase {
    const char *name;
    std::vector<std::vector<std::string>> attempts; // answers of each attempt
    FailureKind failure;                            // None: the transaction succeeded
};

TEST(WatchFeed, EachWayATransactionEndsIsCountedInHtpollsWords) {
    const std::vector<std::string> good{"<ACK><CR>", "-> <ENQ>01<CR>", Response("00")};
    const std::vector<std::string> silent{"[time-out]"};
    const std::vector<FeedCase> cases{
        {"success", {good}, FailureKind::None},
        {"success after a NAK", {{"<NAK>02<CR>"}, good}, FailureKind::None},
        {"no answer to twelve attempts", std::vector<std::vector<std::string>>(12, silent),
         FailureKind::NoAnswer},
        {"NAK", {{"<NAK>02<CR>"}}, FailureKind::Nak},
        {"busy", {{"<ACK><CR>", "-> <ENQ>01<CR>", Response("05")}}, FailureKind::Busy},
        {"occupation lost",
         {{"<ACK><CR>", "-> <ENQ>01<CR>", Response("04")}},
         FailureKind::OccupationLost},
        {"other response code",
         {{"<ACK><CR>", "-> <ENQ>01<CR>", Response("07")}},
         FailureKind::ResponseCode},
        {"bad checksum",
         {{"<ACK><CR>", "-> <ENQ>01<CR>", "<STX>0010200000400000FF<CR>", "-> <NAK>0FF<CR>"}},
         FailureKind::Checksum},
        {"frame cut short",
         {{"<ACK><CR>", "-> <ENQ>01<CR>", "<STX>00102 [time-out +5001.0]"}},
         FailureKind::Length},
        {"EOT to ten polls",
         {{"<ACK><CR>",      "-> <ENQ>01<CR>", "<EOT><CR>",      "-> <ENQ>01<CR>", "<EOT><CR>",
           "-> <ENQ>01<CR>", "<EOT><CR>",      "-> <ENQ>01<CR>", "<EOT><CR>",      "-> <ENQ>01<CR>",
           "<EOT><CR>",      "-> <ENQ>01<CR>", "<EOT><CR>",      "-> <ENQ>01<CR>", "<EOT><CR>",
           "-> <ENQ>01<CR>", "<EOT><CR>",      "-> <ENQ>01<CR>", "<EOT><CR>",      "-> <ENQ>01<CR>",
           "<EOT><CR>"}},
         FailureKind::Busy},
        {"garbage answer", {{"xyz<CR>"}}, FailureKind::Other},
    };
    for (const FeedCase &c : cases) {
        SCOPED_TRACE(c.name);
        LineStats stats;
        TraceFeed feed(stats);
        EXPECT_TRUE(feed.Line(At(0, "==", "open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1.0.0")));
        int ms = 100;
        for (size_t i = 0; i < c.attempts.size(); ++i) {
            for (const std::string &line : Attempt(static_cast<int>(i + 1), ms, c.attempts[i])) {
                EXPECT_TRUE(feed.Line(line)) << line;
            }
            ms += 400;
        }
        // The next transaction ends this one.
        for (const std::string &line : Attempt(1, ms, good)) {
            feed.Line(line);
        }
        const auto &station = stats.Ports().at("pts/3").stations.at("01.02");
        EXPECT_EQ(station.transactions, 2u);
        EXPECT_EQ(station.retries, c.attempts.size() - 1);
        uint64_t failures = 0;
        for (int k = 0; k < htpoll::kFailureKinds; ++k) {
            const uint64_t n = station.failures[static_cast<size_t>(k)];
            failures += n;
            if (n != 0) {
                EXPECT_EQ(static_cast<FailureKind>(k), c.failure)
                    << htpoll::FailureKindName(static_cast<FailureKind>(k));
            }
        }
        EXPECT_EQ(failures, c.failure == FailureKind::None ? 0u : 1u);
        EXPECT_EQ(stats.Ports().at("pts/3").opens, 1u);
    }
}

// Replies are timed from the driver's frame to the start of the answer (an
// answer's last byte changes nothing); a lost port, a frame not sent and a
// purge are events of their own; the open lines that begin a rotated file
// neither count as opens nor end the transaction under way, and a station
// with an office is named with it.
TEST(WatchFeed, RepliesEventsAndARotatedFilesHeader) {
    LineStats stats;
    TraceFeed feed(stats);
    const std::string open = "open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1.0.0";
    const std::string withOffice = Framed("005010200004000A000010");
    std::vector<std::string> lines{
        At(0, "==", open),
        At(100, "==", "attempt 1"),
        At(110, "->", withOffice),
        At(125, "<-", "<NAK>0502<CR>"),
    };
    for (const std::string &line : lines) {
        ASSERT_TRUE(feed.Line(line)) << line;
    }
    feed.NewFile();
    lines = {At(300, "==", open),
             At(300, "==", "attempt 2"),
             At(301, "==", "purge 3 bytes"),
             At(310, "->", withOffice),
             At(330, "<-", "<ACK><CR>"),
             At(340, "->", "<ENQ>0051<CR>"),
             At(342, "<-",
                Framed("00501020000040"
                       "0000")),
             At(351, "==", "last byte"), // the response came over 9 ms
             At(400, "==", "attempt 1"),
             At(410, "->", withOffice),
             At(411, "==", "lost pts/3"),
             At(412, "==", "not sent 22 of 22 bytes"),
             At(600, "==", "attempt 1"),
             "not a trace line"};
    for (const std::string &line : lines) {
        feed.Line(line);
    }
    EXPECT_EQ(feed.skipped(), 1u);
    const auto &port = stats.Ports().at("pts/3");
    EXPECT_EQ(port.opens, 1u);
    EXPECT_EQ(port.purgedBytes, 3u);
    EXPECT_EQ(port.lost, 1u);
    ASSERT_EQ(port.stations.size(), 1u);
    const auto &station = port.stations.at("05.01.02");
    EXPECT_EQ(station.transactions, 2u);
    EXPECT_EQ(station.retries, 1u);
    EXPECT_EQ(station.failures[static_cast<size_t>(FailureKind::PortGone)], 0u);
    EXPECT_EQ(station.failures[static_cast<size_t>(FailureKind::NotSent)], 1u);
    EXPECT_EQ(station.framesSent, 4u);
    EXPECT_EQ(station.framesReceived, 3u);
    // 15, 20 and 2 ms.
    EXPECT_EQ(station.replies, 3u);
    EXPECT_NEAR(station.replySeconds, 0.037, 1e-9);
    EXPECT_EQ(station.replyBuckets[0], 1u); // <= 5 ms
    EXPECT_EQ(station.replyBuckets[2], 2u); // <= 20 ms
    EXPECT_GT(station.lastReplyMs, 0);
}

// The open lines a rotation repeats end with "continued": wherever the
// watcher meets one (a file it began with, or within one it follows without
// having been told of the new file) it is no open of the port, and the
// transaction under way goes on across it.
TEST(WatchFeed, AContinuedOpenLineIsNoNewOpen) {
    const std::string open = "open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1.0.0";
    const std::vector<std::string> good{"<ACK><CR>", "-> <ENQ>01<CR>", Response("00")};
    struct Case {
        const char *name;
        bool begunByTheHost; // the watcher saw the real open first
        uint64_t opens;
    } cases[] = {{"within the trace", true, 1}, {"the first line the watcher reads", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LineStats stats;
        TraceFeed feed(stats);
        std::vector<std::string> lines;
        if (c.begunByTheHost) {
            lines.push_back(At(0, "==", open));
        }
        for (const std::string &line : Attempt(1, 100, {"[time-out]"})) {
            lines.push_back(line);
        }
        lines.push_back(At(450, "==", open + " continued"));
        for (const std::string &line : Attempt(2, 500, good)) {
            lines.push_back(line);
        }
        for (const std::string &line : Attempt(1, 900, good)) {
            lines.push_back(line);
        }
        for (const std::string &line : lines) {
            ASSERT_TRUE(feed.Line(line)) << line;
        }
        const auto &port = stats.Ports().at("pts/3");
        EXPECT_EQ(port.opens, c.opens);
        const auto &station = port.stations.at("01.02");
        EXPECT_EQ(station.transactions, 2u);
        EXPECT_EQ(station.retries, 1u);
        uint64_t failures = 0;
        for (uint64_t n : station.failures) {
            failures += n;
        }
        EXPECT_EQ(failures, 0u);
    }
}

} // namespace
