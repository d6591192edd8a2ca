#include "platform/frame_reception.h"

#include <algorithm>

namespace platform {
namespace {

constexpr unsigned char kCr = 0x0D;

// Moves read-ahead characters into `data` up to the first CR or `room`.
// True when the frame's reception is over (CR stored or room full).
bool TakeReadAheadThroughCr(Port &port, unsigned char *data, uint32_t room, uint32_t &got) {
    while (got < room && port.readFrom < port.readTo) {
        const unsigned char c = port.readAhead[port.readFrom++];
        data[got++] = c;
        if (c == kCr) {
            return true;
        }
    }
    return got == room;
}

FrameEnd EndOf(const unsigned char *data, uint32_t got) {
    return got > 0 && data[got - 1] == kCr ? FrameEnd::Complete : FrameEnd::Full;
}

} // namespace

int64_t NextSlice(int64_t characterNanoseconds, uint32_t missing, int64_t left) {
    // Unknown speed, or at most the last character to come: waiting for it
    // wakes the reader the moment it is in.
    if (characterNanoseconds <= 0 || missing < 2 || left <= 0) {
        return 0;
    }
    const int64_t longest = std::max(kSliceNanoseconds, characterNanoseconds * 3 / 2);
    const int64_t lineTime = static_cast<int64_t>(missing - 1) * characterNanoseconds;
    return std::min({lineTime, longest, left});
}

FrameRest ReceiveFrameRest(Port &port, const FrameLine &line, unsigned char *data, uint32_t room,
                           uint32_t expected) {
    uint32_t got = 0;
    if (TakeReadAheadThroughCr(port, data, room, got)) {
        return {got, EndOf(data, got)};
    }
    const int64_t timeout =
        static_cast<int64_t>(port.timeoutMs.load(std::memory_order_relaxed)) * 1'000'000;
    // When the character read last came in: the STX, or the end of the
    // chunk it came with, is in by now.
    int64_t lastArrival = line.now();
    bool sleeping = true;
    for (;;) {
        const int64_t deadline = lastArrival + timeout;
        const uint32_t missing = expected > got ? expected - got : 0;
        const int64_t sliceStart = line.now();
        const int64_t slice =
            sleeping ? NextSlice(port.characterNanoseconds, missing, deadline - sliceStart) : 0;
        int32_t taken = 0;
        if (slice > 0) {
            line.sleep(slice);
            taken = line.takeQueued(port);
            if (taken == 0) {
                // The slice brought nothing: the line paused or stopped. Wait
                // for the next character with what is left of the time-out.
                sleeping = false;
                continue;
            }
        } else {
            taken = line.awaitQueued(port, deadline);
            sleeping = true;
        }
        if (taken == 0) {
            return {got, FrameEnd::TimedOut};
        }
        if (taken < 0) {
            return {got, FrameEnd::Failed};
        }
        const int64_t now = line.now();
        if (slice > 0) {
            // What a slice brought came at the line's speed: its last
            // character a character time for each after the slice began, or
            // now if that is sooner. A controller that stops within a slice
            // is so waited for the time-out after its last character (at
            // most a character time more), not after the end of the slice
            // that saw it.
            const int64_t paced = sliceStart + taken * port.characterNanoseconds;
            lastArrival = std::max(lastArrival, std::min(now, paced));
        } else {
            lastArrival = now; // the wait ended as it came
        }
        if (TakeReadAheadThroughCr(port, data, room, got)) {
            return {got, EndOf(data, got)};
        }
    }
}

} // namespace platform
