// How the rest of a data frame is taken in once its STX is in, the same on
// every platform: each platform supplies the few device calls it needs.
//
// On a paced line the characters come one character time apart. Waking for
// each would cost a system call and a context switch per character, so the
// reader sleeps in slices and takes what a slice brought in one read. The
// reply time-out still bounds every wait: no character is waited for longer
// than the time-out after the one before it arrived, sleeps included (what a
// slice brought is taken to have come at the line's speed, which the
// reader resolves to a character time), and a frame whose CR is in is taken
// at the end of the slice it came in, never after the line time of a longer
// frame the engine expected.
#pragma once

#include "platform/port_table.h"

#include <cstdint>

namespace platform {

// The longest sleep between two looks at the line, unless a character takes
// longer (below 600 baud): a CR waits at most this long to be noticed.
constexpr int64_t kSliceNanoseconds = 20'000'000;

struct FrameLine {
    // A monotonic clock in nanoseconds.
    int64_t (*now)();
    // Sleeps for at least `nanoseconds`.
    void (*sleep)(int64_t nanoseconds);
    // Moves what the system has received into the port's read-ahead (which
    // is empty when this is called) without waiting. Returns the count, 0 when
    // nothing was there, -1 when the read failed.
    int32_t (*takeQueued)(Port &port);
    // Waits until something has been received or `deadline` (on `now`'s
    // clock) has come, then takes it in as takeQueued does. 0 when nothing
    // came in time, -1 when the wait or the read failed.
    int32_t (*awaitQueued)(Port &port, int64_t deadline);
};

// How the reception of a frame's rest ended.
enum class FrameEnd {
    Complete, // the CR is stored last
    Full,     // `room` characters stored without a CR
    TimedOut, // no character within the read time-out after the one before
    Failed,   // the read failed
};

struct FrameRest {
    uint32_t count;
    FrameEnd end;
};

// Takes characters up to and including the first CR into `data` (at most
// `room`), first from the port's read-ahead, then from the line. What came
// behind the CR stays read ahead. `expected` is the number of characters the
// frame probably still has, 0 when unknown.
FrameRest ReceiveFrameRest(Port &port, const FrameLine &line, unsigned char *data, uint32_t room,
                           uint32_t expected);

// The sleep before the next look at the line: the line time of the
// characters still expected, one less (the reader then wakes on the last one
// as it arrives), at most a slice and at most `left`. 0 means: do not sleep,
// wait for the next character instead.
int64_t NextSlice(int64_t characterNanoseconds, uint32_t missing, int64_t left);

} // namespace platform
