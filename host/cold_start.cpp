// ColdStart: brings an instance into service.
#include "config/int_file.h"
#include "host/driver.h"
#include "link/port_commands.h"
#include "platform/host_log.h"

#include <cstring>

namespace qor {

int32_t ColdStart(DriverRequest *request) {
    err(kLogProgress, "QOR%s> version compiled on Nov 15 1999 at time 10:30:27", kDriverId);
    // The ended state is not touched: ended stays ended for the life of the
    // loaded library, even when another thread's EndQor ran while this
    // ColdStart was under way.
    DriverContext *context = request->context;
    const auto *params = static_cast<const ColdStartParams *>(request->params);
    if (context == nullptr || params == nullptr) {
        err(kLogFailure, "QOR%s> ColdStart() no context or parameters", kDriverId);
        return 1;
    }
    context->timeout = params->timeout;
    // A started context (a repeated ColdStart, also on a record the host has
    // moved) gets its own port closed, so the instance can open the device
    // again; any other value in portHandle is garbage of a fresh context and
    // never touched.
    CloseOwnPort(context);
    context->portHandle = QOR_NO_PORT;
    context->interFrameGap = 10;
    context->occupationEnabled = 1;
    ReadIntFile(request);
    std::memcpy(context->portSettings.portName, params->portName, QOR_PORT_NAME_SIZE);
    context->portSettings.baudRate = params->baudRate;
    context->portSettings.dataBits = params->dataBits;
    context->portSettings.stopBits = params->stopBits;
    context->portSettings.parity = params->parity;
    context->startMark = kStartMark;
    if (params->openPort != 0) {
        TraceInstanceTimes(context);
        platform::PortHandle port = OpenCom(context->portSettings);
        if (port == QOR_NO_PORT) {
            char name[QOR_PORT_NAME_SIZE + 1];
            TerminatedPortName(context->portSettings, name);
            err(kLogFailure, "QOR%s> ColdStart() unable to open %s port", kDriverId, name);
            return 1;
        }
        char name[QOR_PORT_NAME_SIZE + 1];
        TerminatedPortName(context->portSettings, name);
        err(kLogFailure, "QOR%s> ColdStart() port %s opened, file handle %u", kDriverId, name,
            static_cast<unsigned>(port));
        context->portHandle = port;
        ApplyTimeouts(port, context->timeout);
        err(kLogProgress,
            context->occupationEnabled != 0 ? "QOR%s> ColdStart() info: READ OCCUPATION used"
                                            : "QOR%s> ColdStart() info: NO READ OCCUPATION used",
            kDriverId);
    }
    err(kLogProgress, "QOR%s> ColdStart() exited, 0", kDriverId);
    return 0;
}

} // namespace qor
