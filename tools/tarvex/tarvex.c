/* Stand-in for the host runtime library TARVEX, for the tests and the tools:
 * the driver's log lines go to standard error as "level: text", one line per
 * call, flushed at once so that they interleave correctly with the host's own
 * output. On Linux it is libtarvex.so (exported under version TARVEX, see
 * tarvex.map), and a host that exports err of its own takes precedence over
 * it. On Windows it is TARVEX.DLL, exporting err by name through
 * windows/tarvex.def, the same definition the driver's import library comes
 * from; the host runtime's err is __cdecl there. */
#include <stdarg.h>
#include <stdio.h>

#ifdef _WIN32
#define TARVEX_CALL __cdecl
#else
#define TARVEX_CALL
#endif

void TARVEX_CALL err(int level, const char *format, ...);

void TARVEX_CALL err(int level, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "%d: %s\n", level, text);
    fflush(stderr);
}
