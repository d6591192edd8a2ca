// Line settings that differ between the two ends. A pseudo-terminal has no
// line speed or parity, so a host set to 9600 baud or odd parity reads the
// simulator's 19200 7E1 without a fault; with --host-line the simulator
// turns what it sends and what it receives into what a UART with the other
// end's settings makes of it, so that a wrong speed or parity can be
// rehearsed on a desk.
#pragma once

#include "line.h"

#include <string>

namespace htsim {

// What a UART set to `receiver` makes of `bytes` sent back to back, from an
// idle line, by one set to `sender`. Each character the receiver frames is
// its data bits; one with a parity or framing error is NUL, as a POSIX tty
// that checks parity (INPCK without PARMRK) hands it on. The receiver finds a
// start bit at each fall of the line from idle, so a faster receiver frames
// more characters than were sent and a slower one fewer.
std::string Misread(const std::string &bytes, const LineFormat &sender, const LineFormat &receiver);

// "9600:7O1" (baud, then data bits, parity N O E M S, stop bits) into
// `format`; false for anything else.
bool ParseHostLine(const std::string &text, LineFormat &format);

} // namespace htsim
