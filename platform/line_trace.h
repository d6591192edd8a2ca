// Opt-in trace of the line: QORHT_TRACE=FILE in the environment appends one
// line per frame to FILE. Each line has the UTC wall-clock time in
// milliseconds, the monotonic clock in microseconds ("+seconds.micros", the
// same clock for every process of the machine), the port, and the direction
// ("->" to the controller, "<-" from it) or "==" for an event; control
// characters are named and every other byte outside printable ASCII, and "<"
// itself, is written <XX>:
//
//   2026-12-12T18:04:05.123Z +5123.456789 pts/3 == open pts/3 19200 7E1 ...
//   2026-12-12T18:04:05.139Z +5123.472001 pts/3 == attempt 1
//   2026-12-12T18:04:05.139Z +5123.472010 pts/3 == purge 3 bytes
//   2026-12-12T18:04:05.140Z +5123.473120 pts/3 -> <STX>001020000400A...<CR>
//   2026-12-12T18:04:05.152Z +5123.485002 pts/3 <- <ACK><CR>
//   2026-12-12T18:04:05.163Z +5123.496010 pts/3 -> <ENQ>01<CR>
//   2026-12-12T18:04:05.164Z +5123.497140 pts/3 <- <STX>0010200000400...<CR>
//   2026-12-12T18:04:05.241Z +5123.574208 pts/3 == last byte
//   2026-12-12T18:04:06.175Z +5124.508311 pts/3 <- <EOT> [time-out +5124.508311]
//   2026-12-12T18:04:06.175Z +5124.508311 pts/3 <- [time-out]
//
// The open line goes on "timeout 1000 ifg 10 qorht 1.0.0": the reply
// time-out and the gap of the instance, and the library's version.
//
// A frame is gathered from the transfers of the serial layer (single bytes or
// whole chunks) up to its CR, up to a pause on the line longer than two
// character times, up to a transfer the other way or up to a read that timed
// out, which is marked " [time-out +T]" with the time-out's own time (alone
// when nothing had arrived). A frame that came in over a while (a paced line
// delivers an answer a character at a time) is followed by "== last byte",
// stamped with the arrival of its last byte, so that a replay can spread the
// answer as it came; it is written only when the last byte's stamps differ
// from the first's, in the same write as the frame's line (the two are never
// apart, and it costs no system call), and as an event line of its own, which
// a reader that does not know it passes over. Bytes are stamped with the time
// they arrived: while the driver pauses (the gap before a frame, the pause
// after a busy answer, the wait for a frame's rest) the serial layer watches
// the line.
// QORHT_TRACE_MAX=SIZE (bytes, or with K, M or G) rotates the file once it
// has passed SIZE, at the start of the next attempt: FILE becomes FILE.1,
// older ones move up to FILE.N for QORHT_TRACE_KEEP=N (default 2), and the
// new FILE begins with the open line of every port of this process that is
// open, so that each file decodes and replays alone. These repeated open
// lines end with " continued": the port was not opened again, its session
// goes on from the file before, where the driver occupied the stations it
// has used (the forced release "1701" and the read occupation "1601" that
// came before a station's first transaction):
//
//   2026-12-12T19:10:00.001Z +9118.334102 pts/3 == open pts/3 19200 7E1 ... continued
//
// Readers count no new open for it; htsim --replay answers a host's
// occupation of a station that such a file has not shown yet. Only a
// regular file is rotated. One process writes one trace file: a second one
// is refused. A rename that fails (a Windows reader holds the file without
// delete sharing) leaves the lines going to the file there is, and the next
// attempt goes on with that rename.
//
// A process that forks with the trace open is two processes writing it: the
// child lets go of the descriptor it inherited (the lock stays with the
// parent) and opens the file anew at its first trace line, refused while the
// parent has it open. It never writes into or rotates the parent's files.
//
// Off by default; the driver's own messages are unaffected, except one: a
// trace that cannot be written (the file cannot be opened, another process
// writes it, a setting is wrong) is reported once, at level 32, when the
// first port opens (in a forked child, at its first trace line).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class TraceDirection { Out, In };

// True when QORHT_TRACE names a trace file that is open.
bool LineTraceOn();

// Bytes that went out or came in, in any chunks, at this moment.
void TraceBytes(TraceDirection direction, const void *data, size_t count);

// Bytes that came in while the driver slept, taken from the system's queue
// where the serial layer cannot see when they arrived (Win32): they go on the
// frame that is coming in, since the pause before them was the driver's own
// sleep, not one on the line.
void TraceQueuedBytes(TraceDirection direction, const void *data, size_t count);

// The end of a read; `timedOut` when it ended at its time-out with fewer
// bytes than asked for, which ends the frame that was coming in.
void TraceReadEnd(bool timedOut);

// The reply time-out and the inter-frame gap of the instance about to open
// a port, for the header line of that port.
void TraceLinkTimes(uint32_t replyTimeoutMs, uint32_t interFrameGapMs);

// The serial layer is about to open the port `name` (as the driver names it).
void TracePortOpening(const char *name);

// The line settings applied to the port opened last; writes the header line
// of the port (its name, the settings, the time-out, the gap and the
// library's version).
void TraceLineSettings(uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity);

// A transaction's attempt `attempt` (from 1) begins: its telegram follows.
// A retry sends the same telegram, so the trace says which attempt it is.
void TraceAttempt(int32_t attempt);

// A purge discarded `count` bytes of input (written only when not 0).
void TracePurge(size_t count);

// A write that the port did not take whole: `count - sent` bytes of `count`
// were not sent (written only when not 0).
void TraceNotSent(size_t sent, size_t count);

// The serial layer found the port `name` gone (an adapter unplugged): said
// once per port.
void TracePortLost(const char *name);

// The port `name` was closed: the files a rotation begins no longer name it.
void TracePortClosed(const char *name);

// Internal, for tests: closes the trace file and forgets QORHT_TRACE, so that
// the next trace call reads the environment again. Not part of the driver's
// interface (the library exports nothing but QorMain).
void ResetLineTrace();

} // namespace platform
