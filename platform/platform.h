// What the driver needs of the operating system: the serial port operations,
// a millisecond sleep and the calendar clock in whole seconds. Each platform
// supplies them in one file (posix.cpp, win32.cpp); tests link a scripted
// port and a fake clock in their place. The table of the ports this library
// holds (port_table.cpp) is the same on every platform.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

using PortHandle = uintptr_t; // 0 means no port

struct LineSettings {
    uint16_t baudRate;
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
};

constexpr uint32_t kQueueSize = 4096;

// The record of a port this library holds open (its handle, time-outs, the
// state of its device and the bytes read ahead). Found once per operation;
// its bytes are then taken without further look-ups.
struct Port;

// Opens the device for exclusive use (read and write, existing serial devices
// only) and records it under `name`. Returns 0 when it cannot be opened or no
// record is free. `name` is NUL-terminated.
PortHandle OpenPort(const char *name);
// The record of `port` while this library holds it open; nullptr for 0, for
// a port it closed and for any value it never opened.
Port *FindPort(PortHandle port);
inline bool HoldsPort(PortHandle port) {
    return FindPort(port) != nullptr;
}
// The record of `port` while this library holds it and opened it under
// `name` (compared within the room of a port name, terminated or not);
// nullptr otherwise.
Port *FindPortUnder(PortHandle port, const char *name);
// True when this library holds `port` and its device has gone (hang-up,
// adapter unplugged): only a new open can bring the line back.
bool PortGone(PortHandle port);

// Queue sizes; a device that refuses them keeps its own.
void SetQueues(PortHandle port, uint32_t inputSize, uint32_t outputSize);
// Reads the line configuration, applies the driver's settings and writes it
// back; a setting the device refuses is left as the device has it.
void ConfigureLine(PortHandle port, const LineSettings &settings);
// Read and write total time-outs, both `milliseconds` (already bounded).
void SetTimeouts(PortHandle port, uint32_t milliseconds);
// Aborts pending transfers and discards the input, the bytes read ahead
// included.
void Purge(PortHandle port);
// Closes a port this library holds; any other value is left alone.
void ClosePort(PortHandle port);
// Writes up to `count` bytes within the write time-out; returns the number
// written, or -1 when the write failed or `port` is not held.
int32_t WritePort(PortHandle port, const void *data, uint32_t count);
int32_t WritePort(Port *port, const void *data, uint32_t count);
// Reads up to `count` bytes, returning as soon as all arrived or when the read
// time-out has run out; returns the number read, or -1 when the read failed
// or `port` is not held. Bytes the line delivered beyond `count` wait in the
// port's record for the next read, as they would in the system's queue.
int32_t ReadPort(PortHandle port, void *data, uint32_t count);
int32_t ReadPort(Port *port, void *data, uint32_t count);

// Takes in the rest of a data frame whose first character has just been
// read: characters up to and including the first CR, at most `room` of them,
// into `data`. Returns how many were stored; fewer than `room` without a CR
// at the end means that the read failed or that no character came within the
// read time-out after the one before it. `expected` is the number of
// characters the frame probably still has (0: unknown); on a paced line the
// reader then sleeps while they come instead of waking for each one.
uint32_t ReadFrameRest(Port *port, void *data, uint32_t room, uint32_t expected);

// Opens a file for reading in binary mode, never inherited by a program the
// host starts. nullptr when it cannot be opened.
std::FILE *OpenFileForReading(const char *name);

// Sleeps at least `milliseconds`, measured from the call on a monotonic clock.
void SleepMilliseconds(uint32_t milliseconds);
// The calendar clock in whole seconds since 1970-01-01T00:00:00Z, in 64 bits
// on every platform: it goes on past 2038.
int64_t CalendarSeconds();
// The same clock in milliseconds, for the time stamps of the line trace.
int64_t CalendarMilliseconds();

} // namespace platform
