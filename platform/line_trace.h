// Opt-in trace of the line: QORHT_TRACE=FILE in the environment appends one
// line per frame to FILE, each with a UTC wall-clock time stamp in
// milliseconds and the direction ("->" to the controller, "<-" from it),
// control characters named:
//
//   2026-12-12T18:04:05.123Z == open pts/3 19200 7E1 qorht 1.0.0
//   2026-12-12T18:04:05.140Z -> <STX>0010200004 00A00001001 0A<CR>
//   2026-12-12T18:04:05.152Z <- <ACK><CR>
//   2026-12-12T18:04:06.175Z <- <EOT> [time-out]
//
// A frame is gathered from the transfers of the serial layer (single bytes or
// whole chunks) up to its CR, up to a pause on the line, up to a transfer the
// other way or up to a read that timed out, which is marked " [time-out]"
// (alone when nothing had arrived). Off by default; the driver's own
// messages are unaffected, except one: a trace file that cannot be opened is
// reported once, at level 32, when the first port opens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class TraceDirection { Out, In };

// Bytes that went out or came in, in any chunks.
void TraceBytes(TraceDirection direction, const void *data, size_t count);

// The end of a read; `timedOut` when it ended at its time-out with fewer
// bytes than asked for, which ends the frame that was coming in.
void TraceReadEnd(bool timedOut);

// The serial layer is about to open the port `name` (as the driver names it).
void TracePortOpening(const char *name);

// The line settings applied to the port opened last; writes the header line
// of the port (its name, the settings and the library's version).
void TraceLineSettings(uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity);

// Internal, for tests: closes the trace file and forgets QORHT_TRACE, so that
// the next trace call reads the environment again. Not part of the driver's
// interface (the library exports nothing but QorMain).
void ResetLineTrace();

} // namespace platform
