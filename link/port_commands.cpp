// Opening and configuring the serial port, and the port commands CloseCom,
// ReOpenCom and ChangeQorParams.
#include "link/port_commands.h"

#include "platform/host_log.h"
#include "platform/line_trace.h"

#include <cstring>

namespace qor {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 1000;

bool Started(const DriverContext *context) {
    return context->startMark == kStartMark;
}
constexpr int64_t kLongestTimeoutMs = INT32_MAX;

} // namespace

void TraceInstanceTimes(const DriverContext *context) {
    platform::TraceLinkTimes(PortTimeoutMilliseconds(context->timeout),
                             static_cast<uint32_t>(context->interFrameGap));
}

platform::PortHandle OpenCom(const PortSettings &settings) {
    platform::PortHandle port = 0;
    // A name that fills all 12 bytes has no terminator: reading on would take
    // in the line settings behind it and could name another device, so such a
    // name does not open at all.
    if (std::memchr(settings.portName, '\0', QOR_PORT_NAME_SIZE) != nullptr) {
        port = platform::OpenPort(settings.portName);
    }
    if (port == 0) {
        err(kLogFailure, "QOR%s> OpenCom() exited with error", kDriverId);
        return 0;
    }
    // What the device refuses here goes unnoticed: the port is usable with
    // whatever configuration it accepted.
    platform::SetQueues(port, platform::kQueueSize, platform::kQueueSize);
    platform::ConfigureLine(port, platform::LineSettings{settings.baudRate, settings.dataBits,
                                                         settings.stopBits, settings.parity});
    platform::Purge(port);
    return port;
}

uint32_t PortTimeoutMilliseconds(int32_t timeout) {
    // 0 would mean "wait for ever" to the serial interface and a negative
    // value wraps to almost that; neither is a reply time-out.
    if (timeout <= 0) {
        return kDefaultTimeoutMs;
    }
    int64_t milliseconds = static_cast<int64_t>(timeout) * 10;
    return static_cast<uint32_t>(milliseconds > kLongestTimeoutMs ? kLongestTimeoutMs
                                                                  : milliseconds);
}

void ApplyTimeouts(platform::PortHandle port, int32_t timeout) {
    platform::SetTimeouts(port, PortTimeoutMilliseconds(timeout));
}

platform::Port *OwnPort(const DriverContext *context) {
    if (!Started(context)) {
        return nullptr;
    }
    return platform::FindPortUnder(context->portHandle, context->portSettings.portName);
}

void TakeNewPort(DriverContext *context, platform::PortHandle port) {
    const platform::PortHandle former = context->portHandle;
    const bool formerIsOwn = former != port && OwnPort(context) != nullptr;
    context->portHandle = port;
    if (formerIsOwn) {
        platform::ClosePort(former);
    }
}

void CloseOwnPort(DriverContext *context) {
    if (OwnPort(context) != nullptr) {
        platform::ClosePort(context->portHandle);
    }
}

void TerminatedPortName(const PortSettings &settings, char (&name)[QOR_PORT_NAME_SIZE + 1]) {
    std::memcpy(name, settings.portName, QOR_PORT_NAME_SIZE);
    name[QOR_PORT_NAME_SIZE] = '\0';
}

namespace {

// Before a port is opened again under its own name: a port whose device has
// gone is closed first (silently), so that the adapter that came back under
// that name can be opened. A port whose device is still there stays: its
// exclusive open makes the new open fail, and the port stays in use.
void CloseGonePort(DriverContext *context) {
    if (OwnPort(context) != nullptr && platform::PortGone(context->portHandle)) {
        platform::ClosePort(context->portHandle);
        context->portHandle = QOR_NO_PORT;
    }
}

} // namespace

int32_t CloseCom(DriverRequest *request) {
    DriverContext *context = request != nullptr ? request->context : nullptr;
    if (context == nullptr) {
        err(kLogFailure, "QOR%s> CloseCom() no context", kDriverId);
        return 0;
    }
    // Closes the context's own port wherever the record lives (a host may
    // have moved it); any other value in portHandle is not ours to close.
    CloseOwnPort(context);
    context->portHandle = QOR_NO_PORT;
    err(kLogProgress, "QOR%s> CloseCom() exited 0", kDriverId);
    return 0;
}

int32_t ReOpenCom(DriverRequest *request) {
    DriverContext *context = request != nullptr ? request->context : nullptr;
    if (context == nullptr) {
        err(kLogFailure, "QOR%s> ReOpenCom() no context", kDriverId);
        return 2;
    }
    CloseGonePort(context);
    // A context that never saw ColdStart opens nothing: no command could
    // close a port it held, and the device would stay locked until unload.
    TraceInstanceTimes(context);
    platform::PortHandle port = Started(context) ? OpenCom(context->portSettings) : 0;
    if (port == 0) {
        err(kLogFailure, "QOR%s> ReOpenCom() exited 2", kDriverId);
        return 2;
    }
    TakeNewPort(context, port);
    // Reception relies on reads that end after timeout x 10 ms, so the
    // reopened port gets its time-outs like every other open.
    ApplyTimeouts(port, context->timeout);
    err(kLogProgress, "QOR%s> ReOpenCom() exited 0", kDriverId);
    return 0;
}

int32_t ChangeQorParams(DriverRequest *request) {
    DriverContext *context = request != nullptr ? request->context : nullptr;
    const auto *params =
        request != nullptr ? static_cast<const ChangeParams *>(request->params) : nullptr;
    if (context == nullptr || params == nullptr) {
        err(kLogFailure, "QOR%s> ChangeQorParams() no context or parameters", kDriverId);
        return 2;
    }
    if (params->timeout != 0 && params->timeout != -1) {
        context->timeout = params->timeout;
    }
    PortSettings &settings = context->portSettings;
    if (std::strncmp(params->portName, settings.portName, QOR_PORT_NAME_SIZE) != 0) {
        if (OwnPort(context) != nullptr) {
            CloseCom(request);
        }
    } else {
        CloseGonePort(context);
    }
    PortSettings wanted{};
    std::memcpy(wanted.portName, params->portName, QOR_PORT_NAME_SIZE);
    char name[QOR_PORT_NAME_SIZE + 1];
    TerminatedPortName(wanted, name);
    err(kLogDiagnostic, "Here in - %s ", name);
    std::memcpy(settings.portName, params->portName, QOR_PORT_NAME_SIZE);
    if (params->baudRate != 0) {
        settings.baudRate = params->baudRate;
        settings.dataBits = params->dataBits;
        settings.stopBits = params->stopBits;
        settings.parity = params->parity;
    }
    TraceInstanceTimes(context);
    platform::PortHandle port = Started(context) ? OpenCom(settings) : 0;
    if (port == 0) {
        err(kLogFailure, "QOR%s> ChangeQorParams() exited 2", kDriverId);
        return 2;
    }
    TakeNewPort(context, port);
    err(kLogDiagnostic, "Hf = %X ", static_cast<unsigned>(port));
    ApplyTimeouts(port, context->timeout);
    err(kLogProgress, "QOR%s> ChangeQorParams() exited 0", kDriverId);
    return 0;
}

} // namespace qor
