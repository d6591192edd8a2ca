// Opening and configuring the serial port, and the port commands CloseCom,
// ReOpenCom and ChangeQorParams.
#pragma once

#include "host/records.h"
#include "platform/platform.h"

#include <cstdint>

namespace qor {

// Opens the port named in the settings and configures queues, line and purge.
// Returns 0 when it cannot be opened (after its level-32 message).
platform::PortHandle OpenCom(const PortSettings &settings);
// Tells the line trace the reply time-out and gap of the instance whose port
// opens next, for the header line of that port.
void TraceInstanceTimes(const DriverContext *context);
// The mark that ColdStart leaves in a context it has started.
constexpr uint16_t kStartMark = 787;
// The port of a started context: its portHandle names a port this library
// holds, its portName names the device that port was opened for, and its
// startMark is ColdStart's. nullptr for anything else, so garbage in a
// context that never saw ColdStart is never taken for a port, whatever port
// of another instance it happens to equal. The one rule for what the port
// commands close and what the link sends on; a context the host moved keeps
// its port by it.
platform::Port *OwnPort(const DriverContext *context);
// Stores a newly opened port in the context. The context's own port that it
// held before (a device that went away and came back) is closed silently:
// nothing else could ever close it.
void TakeNewPort(DriverContext *context, platform::PortHandle port);
// The first step of a repeated ColdStart: closes the context's own port,
// never what portHandle holds otherwise.
void CloseOwnPort(DriverContext *context);
// portName of the settings with a terminator, at most 12 characters.
void TerminatedPortName(const PortSettings &settings, char (&name)[QOR_PORT_NAME_SIZE + 1]);
// The read and write time-out that a `timeout` in units of 10 ms gives:
// formed in 64 bits, 0 or below gives 1000 ms, capped at 2^31-1 ms.
uint32_t PortTimeoutMilliseconds(int32_t timeout);
// The time-out step: sets both total time-outs of the port from `timeout`.
void ApplyTimeouts(platform::PortHandle port, int32_t timeout);

int32_t CloseCom(DriverRequest *request);
int32_t ReOpenCom(DriverRequest *request);
int32_t ChangeQorParams(DriverRequest *request);

} // namespace qor
