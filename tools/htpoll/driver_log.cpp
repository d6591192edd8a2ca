#include "driver_log.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

namespace htpoll {
namespace {

int g_verbosity = 0;
std::string g_lastMessage;
std::vector<std::string> g_messages;

} // namespace

void SetVerbosity(int verbosity) {
    g_verbosity = verbosity;
}

const std::string &LastDriverMessage() {
    return g_lastMessage;
}

const std::vector<std::string> &DriverMessages() {
    return g_messages;
}

void ClearDriverMessages() {
    g_lastMessage.clear();
    g_messages.clear();
}

} // namespace htpoll

// On Linux the driver imports err under the version TARVEX; the dynamic
// linker binds that import to this unversioned definition because the
// executable is linked with exported symbols and comes first in the global
// lookup scope. On Windows the driver's import names TARVEX.DLL itself, so the
// stand-in TARVEX.DLL that comes with htpoll.exe looks for this export of the
// executable and hands it each line, already formatted, as "%s".
// Level 32 always shows, 8 with -v, 0 with -vv.
#ifdef _WIN32
#define HTPOLL_EXPORT __declspec(dllexport)
#else
#define HTPOLL_EXPORT __attribute__((visibility("default")))
#endif
extern "C" HTPOLL_EXPORT __attribute__((format(printf, 2, 3))) void err(int level,
                                                                        const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    htpoll::g_lastMessage = text;
    // Bounded: a transaction logs a few dozen messages at most.
    if (htpoll::g_messages.size() < 4096) {
        htpoll::g_messages.push_back(text);
    }
    // -q (verbosity below 0) shows none: the failure line says it all.
    int threshold = htpoll::g_verbosity >= 2   ? INT_MIN
                    : htpoll::g_verbosity == 1 ? 8
                    : htpoll::g_verbosity == 0 ? 32
                                               : INT_MAX;
    if (level >= threshold) {
        std::fprintf(stderr, "%d: %s\n", level, text);
    }
}
