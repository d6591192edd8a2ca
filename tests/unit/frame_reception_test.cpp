// The reception of a data frame's rest as every platform runs it (the POSIX
// and the Win32 serial layer hand it their device calls), against a line whose
// characters arrive at given times on a simulated clock: when the reception
// ends after a stall, how soon it takes a frame whose CR is in, and how often
// the reader wakes.
#include "platform/frame_reception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::FrameEnd;
using platform::Port;

constexpr int64_t kMs = 1'000'000;
// Seven data bits, parity, one stop bit: ten bits a character.
constexpr int64_t k19200 = 10 * 1'000'000'000LL / 19200;
constexpr int64_t k1200 = 10 * 1'000'000'000LL / 1200;
constexpr int64_t kStart = 1'000 * kMs; // the STX came in then

// The rest of a 120-word read's answer: 494 characters behind the STX.
constexpr uint32_t kBlockRest = 494;
// The rest of a single read's answer.
constexpr uint32_t kSingleRest = 18;

struct TimedLine {
    std::vector<std::pair<int64_t, unsigned char>> arrivals; // in time order
    size_t next = 0;
    int64_t now = kStart;
    int wakeUps = 0;
    int64_t lastTaken = kStart; // arrival of the last character taken in
};

TimedLine *line = nullptr;

int64_t Now() {
    return line->now;
}

void Sleep(int64_t nanoseconds) {
    ++line->wakeUps;
    line->now += nanoseconds;
}

int32_t TakeQueued(Port &port) {
    unsigned char *chunk = platform::ReadAheadSpace(port);
    uint32_t n = 0;
    while (n < platform::kReadAheadSize && line->next < line->arrivals.size() &&
           line->arrivals[line->next].first <= line->now) {
        line->lastTaken = line->arrivals[line->next].first;
        chunk[n++] = line->arrivals[line->next++].second;
    }
    port.readTo = n;
    return static_cast<int32_t>(n);
}

int32_t AwaitQueued(Port &port, int64_t deadline) {
    ++line->wakeUps;
    if (line->next < line->arrivals.size()) {
        const int64_t at = line->arrivals[line->next].first;
        if (at <= std::max(line->now, deadline)) {
            line->now = std::max(line->now, at);
            return TakeQueued(port);
        }
    }
    line->now = std::max(line->now, deadline);
    return 0;
}

constexpr platform::FrameLine kLine{Now, Sleep, TakeQueued, AwaitQueued};

// `text` paced at `character` from the STX on (0: all at the STX's time),
// then `pause` before `later`, which is paced the same way.
std::vector<std::pair<int64_t, unsigned char>> Arrivals(const std::string &text, int64_t character,
                                                        int64_t pause = 0,
                                                        const std::string &later = "") {
    std::vector<std::pair<int64_t, unsigned char>> arrivals;
    int64_t at = kStart;
    for (unsigned char c : text) {
        at += character;
        arrivals.emplace_back(at, c);
    }
    at += pause;
    for (unsigned char c : later) {
        at += character;
        arrivals.emplace_back(at, c);
    }
    return arrivals;
}

// `text`, one character every `interval` from the STX on.
std::vector<std::pair<int64_t, unsigned char>> Spaced(const std::string &text, int64_t interval) {
    std::vector<std::pair<int64_t, unsigned char>> arrivals;
    for (size_t i = 0; i < text.size(); ++i) {
        arrivals.emplace_back(kStart + static_cast<int64_t>(i + 1) * interval,
                              static_cast<unsigned char>(text[i]));
    }
    return arrivals;
}

std::string Body(size_t count) {
    return std::string(count - 1, 'A') + "\r";
}

struct Case {
    const char *what;
    std::vector<std::pair<int64_t, unsigned char>> arrivals;
    int64_t character;  // the port's character time
    uint32_t timeoutMs; // the reply time-out T
    uint32_t expected;  // characters the engine expects behind the STX
    FrameEnd end;
    uint32_t count;
    // Complete: the latest the frame may be taken after its CR came in.
    // TimedOut: the latest the reception may end after the last character,
    // beyond T.
    int64_t within;
    int maxWakeUps;
};

class FrameReceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        line = &timedLine_;
        port_.handle = 1;
    }
    void TearDown() override { line = nullptr; }

    TimedLine timedLine_;
    Port port_;
    unsigned char data_[511] = {};
};

TEST_F(FrameReceptionTest, EveryWaitEndsWithinTheTimeoutAndACompleteFrameIsTakenAtOnce) {
    const std::string stall = "00000";
    const int64_t slice = kMs; // the clock's rounding
    const std::vector<Case> cases = {
        // A controller that stops after the STX and five characters: the
        // reception ends T after the last of them, not T after the slice that
        // saw it or after the sleep for a long frame.
        {"block read stalls, 19200 paced, T 100", Arrivals(stall, k19200), k19200, 100, kBlockRest,
         FrameEnd::TimedOut, 5, slice, 10},
        {"block read stalls, 19200 paced, T 300", Arrivals(stall, k19200), k19200, 300, kBlockRest,
         FrameEnd::TimedOut, 5, slice, 10},
        {"single read stalls, 1200 paced, T 100", Arrivals(stall, k1200), k1200, 100, kSingleRest,
         FrameEnd::TimedOut, 5, slice, 10},
        {"single read stalls, 1200 paced, T 300", Arrivals(stall, k1200), k1200, 300, kSingleRest,
         FrameEnd::TimedOut, 5, slice, 10},
        {"block read stalls, 1200 paced, T 300", Arrivals(stall, k1200), k1200, 300, kBlockRest,
         FrameEnd::TimedOut, 5, slice, 10},
        {"block read stalls, unpaced, T 100", Arrivals(stall, 0), k19200, 100, kBlockRest,
         FrameEnd::TimedOut, 5, 0, 3},
        // A short complete answer (a refusal) to a 120-word read.
        {"short answer to a block read, 19200 paced", Arrivals(Body(15), k19200), k19200, 1000,
         kBlockRest, FrameEnd::Complete, 15, 30 * kMs, 3},
        {"short answer to a block read, 1200 paced", Arrivals(Body(15), k1200), k1200, 1000,
         kBlockRest, FrameEnd::Complete, 15, 30 * kMs, 10},
        {"short answer to a block read, unpaced", Arrivals(Body(15), 0), k19200, 1000, kBlockRest,
         FrameEnd::Complete, 15, 0, 1},
        // The whole expected frame on a paced line: a slice at a time, the
        // last character taken as it arrives.
        {"block read answer, 19200 paced", Arrivals(Body(kBlockRest), k19200), k19200, 300,
         kBlockRest, FrameEnd::Complete, kBlockRest, 2 * k19200, 14},
        {"single read answer, 19200 paced", Arrivals(Body(kSingleRest), k19200), k19200, 300,
         kSingleRest, FrameEnd::Complete, kSingleRest, 2 * k19200, 2},
        {"single read answer, 300 paced", Arrivals(Body(kSingleRest), 4 * k1200), 4 * k1200, 300,
         kSingleRest, FrameEnd::Complete, kSingleRest, 2 * 4 * k1200, 20},
        // An answer split by a pause on an unpaced line, and one whose
        // characters come just inside the time-out of each other: never cut.
        {"answer split by a pause, unpaced", Arrivals("0000", 0, 150 * kMs, Body(11)), k19200, 300,
         kBlockRest, FrameEnd::Complete, 15, 0, 3},
        {"pauses just inside T", Spaced(Body(5), 99 * kMs), k19200, 100, kSingleRest,
         FrameEnd::Complete, 5, 0, 12},
        {"longer than the engine expected", Arrivals(Body(40), k19200), k19200, 300, kSingleRest,
         FrameEnd::Complete, 40, 2 * k19200, 30},
        {"unknown speed takes each chunk as it comes", Arrivals(Body(30), k19200), 0, 300,
         kBlockRest, FrameEnd::Complete, 30, 0, 30},
        {"no CR within the buffer", Arrivals(std::string(600, 'A'), 0), k19200, 300, kBlockRest,
         FrameEnd::Full, 511, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        timedLine_ = TimedLine{};
        timedLine_.arrivals = c.arrivals;
        port_.timeoutMs = c.timeoutMs;
        port_.characterNanoseconds = c.character;
        // The read that brought the STX took in what had come with it.
        TakeQueued(port_);

        const platform::FrameRest rest =
            platform::ReceiveFrameRest(port_, kLine, data_, sizeof data_, c.expected);
        EXPECT_EQ(rest.end, c.end);
        EXPECT_EQ(rest.count, c.count);
        const int64_t after = timedLine_.now - timedLine_.lastTaken;
        if (c.end == FrameEnd::TimedOut) {
            // T after the last character, longer by at most the character
            // time that the slices cannot resolve.
            const int64_t timeout = static_cast<int64_t>(c.timeoutMs) * kMs;
            EXPECT_GE(after, timeout);
            EXPECT_LE(after, timeout + c.character + c.within);
        } else {
            EXPECT_LE(after, c.within);
        }
        EXPECT_LE(timedLine_.wakeUps, c.maxWakeUps);
        if (c.end == FrameEnd::Complete) {
            EXPECT_EQ(data_[rest.count - 1], '\r');
        }
        // What came behind the CR or the full buffer waits for the next read.
        EXPECT_EQ(port_.readTo - port_.readFrom + (timedLine_.arrivals.size() - timedLine_.next),
                  c.arrivals.size() - rest.count);
    }
}

TEST_F(FrameReceptionTest, SlicesFollowTheLineTimeOfWhatIsStillMissing) {
    const struct {
        int64_t character;
        uint32_t missing;
        int64_t left;
        int64_t slice;
    } cases[] = {
        {k19200, 494, 300 * kMs, platform::kSliceNanoseconds}, // a long frame: one slice
        {k19200, 18, 300 * kMs, 17 * k19200},                  // one character less than its rest
        {k19200, 1, 300 * kMs, 0},                             // the last one: wait for it
        {k19200, 0, 300 * kMs, 0},                             // unknown length
        {0, 494, 300 * kMs, 0},                                // unknown speed
        {k19200, 494, 5 * kMs, 5 * kMs},                       // never past the time-out
        {k19200, 494, 0, 0},
        {4 * k1200, 494, 300 * kMs, 4 * k1200 * 3 / 2}, // 300 baud: one and a half characters
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::NextSlice(c.character, c.missing, c.left), c.slice)
            << c.character << " " << c.missing << " " << c.left;
    }
}

} // namespace
