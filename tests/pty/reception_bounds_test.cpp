// The time bounds of reception through QorMain on a real pseudo-terminal, with
// the test playing a controller on the master side that paces its answer at
// the line's character time or writes it at once: a frame that stops after
// its STX fails within the reply time-out of its last character, and a short
// complete answer to a long read is taken as soon as its CR is in.
#include "host/driver.h"
#include "tests/support/frame_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

using testing_support::ClearLog;
using testing_support::Frame;
using testing_support::LogText;
using testing_support::Pty;

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

const std::string kNak = "\x15"
                         "05\r";

// Plays station A: ACK to the first telegram and, to the ENQ after it,
// `answer`, one character every `character` (zero: in one write); every later
// telegram is refused with NAK, so that the transaction's other attempts end
// at once. Notes when the answer's last character went out and when the
// driver's next frame began to arrive.
class Controller {
public:
    Controller(Pty &pty, std::string answer, Clock::duration character)
        : pty_(pty), answer_(std::move(answer)), character_(character),
          thread_([this] { Serve(); }) {}
    ~Controller() { Stop(); }

    // Ends the controller; what it noted may be read after this.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool answered() const { return answered_; }
    bool sawNextFrame() const { return sawNext_; }
    Clock::time_point lastOut() const { return lastOut_; }
    Clock::time_point nextIn() const { return nextIn_; }

private:
    // One frame up to its CR; its first character's arrival in `first`.
    std::string ReadFrame(Clock::time_point &first) {
        std::string frame;
        while (!stop_) {
            const std::string byte = pty_.Read(1, 20);
            if (byte.empty()) {
                continue;
            }
            if (frame.empty()) {
                first = Clock::now();
            }
            frame += byte;
            if (byte == "\r") {
                return frame;
            }
        }
        return frame;
    }

    void Serve() {
        int telegrams = 0;
        bool enqAnswered = false;
        while (!stop_) {
            Clock::time_point first;
            const std::string frame = ReadFrame(first);
            if (frame.empty()) {
                continue;
            }
            if (enqAnswered && !sawNext_) {
                nextIn_ = first;
                sawNext_ = true;
            }
            if (frame[0] == '\x02') {
                pty_.Write(++telegrams == 1 ? std::string("\x06\r") : kNak);
            } else if (frame[0] == '\x05' && !enqAnswered) {
                enqAnswered = true;
                WriteAnswer();
            }
        }
    }

    void WriteAnswer() {
        if (character_ == Clock::duration::zero()) {
            pty_.Write(answer_);
        } else {
            auto next = Clock::now();
            for (char c : answer_) {
                std::this_thread::sleep_until(next);
                pty_.Write(std::string(1, c));
                next += character_;
            }
        }
        lastOut_ = Clock::now();
        answered_ = true;
    }

    Pty &pty_;
    const std::string answer_;
    const Clock::duration character_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::atomic<bool> sawNext_{false};
    Clock::time_point lastOut_;
    Clock::time_point nextIn_;
    std::thread thread_;
};

class ReceptionBoundsTest : public ::testing::Test {
protected:
    void StartDriver(uint16_t baud, int32_t timeout) {
        ClearLog();
        qor::driverEnded = 0;
        ASSERT_TRUE(pty_.ok());
        ColdStartParams params{};
        ASSERT_LT(pty_.name().size(), sizeof params.portName);
        std::memcpy(params.portName, pty_.name().c_str(), pty_.name().size() + 1);
        params.openPort = 1;
        params.timeout = timeout;
        params.baudRate = baud;
        params.dataBits = 7;
        params.parity = 2;
        request_.context = &context_;
        request_.command = QOR_COLD_START;
        request_.params = &params;
        ASSERT_EQ(QorMain(&request_), 0) << LogText();
        // Station A, occupied already: the read is the only transaction.
        context_.stations['A'] = {0x02, 0x01, 0xFF, 1};
        context_.interFrameGap = 10;
        ClearLog();
    }
    void TearDown() override {
        request_.command = QOR_CLOSE_COM;
        request_.params = nullptr;
        QorMain(&request_);
    }

    // A read of word register WR0010: one word, or a block of 120.
    int32_t Read(bool block) {
        IoRequest io{};
        io.gateAddress = {'A', 10, 0x10, -1, 16};
        io.gateType = QOR_GATE_ANALOG16_0;
        io.count = block ? 120 : 1;
        io.data = words_;
        request_.command = block ? QOR_BLOCK_READ : QOR_SINGLE_READ;
        request_.params = &io;
        return QorMain(&request_);
    }

    static Clock::duration CharacterTime(uint16_t baud) {
        // Seven data bits, parity and one stop bit: ten bits a character.
        return std::chrono::nanoseconds(10 * 1'000'000'000LL / baud);
    }

    Pty pty_;
    DriverContext context_{};
    DriverRequest request_{};
    alignas(4) uint16_t words_[240] = {};
};

struct StallCase {
    const char *what;
    bool block;
    bool paced;
    uint16_t baud;
    int32_t timeoutMs;
    size_t charactersAfterStx;
};

// The controller stops after the STX and k characters of its answer: the
// driver gives up and sends its next frame (the NAK) within the reply
// time-out T of the last character, and some slack for the inter-frame gap
// and a loaded machine, never after twice T or after the line time of the
// frame it expected.
TEST_F(ReceptionBoundsTest, StalledFrameFailsWithinTheTimeoutOfItsLastCharacter) {
    const StallCase cases[] = {
        {"single read, paced 1200, T 100", false, true, 1200, 100, 1},
        {"single read, paced 1200, T 300", false, true, 1200, 300, 1},
        {"single read, unpaced 1200, T 100", false, false, 1200, 100, 5},
        {"single read, unpaced 1200, T 300", false, false, 1200, 300, 5},
        {"single read, paced 19200, T 100", false, true, 19200, 100, 5},
        {"block read, paced 19200, T 100", true, true, 19200, 100, 5},
        {"block read, paced 19200, T 300", true, true, 19200, 300, 5},
        {"block read, unpaced 19200, T 100", true, false, 19200, 100, 5},
        {"block read, unpaced 19200, T 300", true, false, 19200, 300, 5},
        {"block read, paced 1200, T 300", true, true, 1200, 300, 5},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        StartDriver(c.baud, c.timeoutMs / 10);
        // The answer's first characters: STX and the station header.
        const std::string answer =
            std::string("\x02") + std::string("00000000").substr(0, c.charactersAfterStx);
        double waited = 0;
        {
            Controller controller(pty_, answer,
                                  c.paced ? CharacterTime(c.baud) : Clock::duration::zero());
            EXPECT_NE(Read(c.block), 0);
            controller.Stop();
            ASSERT_TRUE(controller.answered());
            ASSERT_TRUE(controller.sawNextFrame());
            waited = MillisecondsBetween(controller.lastOut(), controller.nextIn());
        }
        const double bound = c.timeoutMs + std::max(50.0, c.timeoutMs / 4.0);
        std::printf("[ measured ] %s: next frame %.1f ms after the last character (bound %.0f)\n",
                    c.what, waited, bound);
        EXPECT_GE(waited, c.timeoutMs);
        EXPECT_LE(waited, bound);
    }
}

// A refusal (response code 01, 16 characters) to a 120-word read: the read
// returns as soon as the answer's CR is in, not after the line time of the
// 120 words it asked for.
TEST_F(ReceptionBoundsTest, ShortCompleteAnswerToABlockReadIsTakenAtOnce) {
    const struct {
        const char *what;
        bool paced;
        uint16_t baud;
    } cases[] = {
        {"paced 19200", true, 19200},
        {"unpaced 19200", false, 19200},
        {"paced 1200", true, 1200},
    };
    const std::string refusal = Frame("00000000"
                                      "01"
                                      "40");
    ASSERT_EQ(refusal.size(), 16u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        StartDriver(c.baud, 100);
        double taken = 0;
        {
            Controller controller(pty_, refusal,
                                  c.paced ? CharacterTime(c.baud) : Clock::duration::zero());
            EXPECT_EQ(Read(true), 1) << LogText();
            const auto returned = Clock::now();
            controller.Stop();
            ASSERT_TRUE(controller.answered());
            taken = MillisecondsBetween(controller.lastOut(), returned);
        }
        // 30 ms of the CR, or two character times where those are longer,
        // and some slack for a loaded machine.
        const double characterMs =
            std::chrono::duration<double, std::milli>(CharacterTime(c.baud)).count();
        const double bound = std::max(30.0, 2 * characterMs) + 10;
        std::printf("[ measured ] short answer, %s: taken %.1f ms after its CR (bound %.0f)\n",
                    c.what, taken, bound);
        EXPECT_LE(taken, bound);
    }
}

} // namespace
