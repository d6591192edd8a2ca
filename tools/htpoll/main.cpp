// htpoll: a command-line host for the H-series driver. It loads libqorht.so
// at run time and calls QorMain with the same records and in the same order
// as a SCADA host. It includes nothing of the driver but the host records.
//
// main.cpp reads the command line; session.cpp runs the driver, output.cpp
// prints, host_posix.cpp holds what depends on the operating system.
#include "driver_log.h"
#include "options.h"
#include "session.h"
#include "trace_decoder.h"
#include "watch/watch_session.h"

#include <cerrno>
#include <cstring>

#include <cstdio>

#ifndef HTPOLL_VERSION
#define HTPOLL_VERSION "unknown"
#endif

int main(int argc, char **argv) {
    using namespace htpoll;
    Options options;
    ParseResult parsed = ParseCommandLine(argc, argv, options);
    if (!parsed.ok) {
        Complain(parsed.error + " (see htpoll --help)");
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("htpoll %s\n", HTPOLL_VERSION);
        return kExitOk;
    }
    if (options.decodePath.has_value()) {
        if (*options.decodePath == "-") {
            return DecodeTrace(stdin, stdout);
        }
        std::FILE *in = std::fopen(options.decodePath->c_str(), "r");
        if (in == nullptr) {
            Complain("cannot read '" + *options.decodePath + "': " + std::strerror(errno));
            return kExitUsage;
        }
        int status = DecodeTrace(in, stdout);
        std::fclose(in);
        return status;
    }
    if (options.watchPath.has_value()) {
        return RunWatch(options);
    }
    SetVerbosity(options.quiet ? -1 : options.verbosity);
    return Run(options);
}
