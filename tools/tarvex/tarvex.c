/* Stand-in for the host runtime library TARVEX, for the tests and the tools:
 * the driver's log lines go to standard error as "level: text", one line per
 * call, flushed at once so that they interleave correctly with the host's own
 * output. On Linux it is libtarvex.so (exported under version TARVEX, see
 * tarvex.map), and a host that exports err of its own takes precedence over
 * it. On Windows it is TARVEX.DLL, exporting err by name through
 * windows/tarvex.def, the same definition the driver's import library comes
 * from; the host runtime's err is __cdecl there. Windows binds the driver's
 * import to this DLL whatever the program exports, so here a program that
 * exports err of its own (htpoll.exe) gets each line handed on, formatted,
 * and prints it its own way. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define TARVEX_CALL __cdecl
#else
#define TARVEX_CALL
#endif

void TARVEX_CALL err(int level, const char *format, ...);

#ifdef _WIN32
typedef void(__cdecl *ProgramErr)(int level, const char *format, ...);

/* The program's own err, or NULL. Looked up once; the answer cannot change
 * while the program runs. */
static ProgramErr FindProgramErr(void) {
    static volatile LONG looked = 0;
    static ProgramErr found = NULL;
    if (InterlockedCompareExchange(&looked, 0, 0) == 0) {
        FARPROC symbol = GetProcAddress(GetModuleHandleA(NULL), "err");
        ProgramErr candidate = NULL;
        /* The C way of turning a symbol's address into a function pointer. */
        memcpy(&candidate, &symbol, sizeof candidate);
        found = candidate;
        InterlockedExchange(&looked, 1);
    }
    return found;
}
#endif

void TARVEX_CALL err(int level, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
#ifdef _WIN32
    ProgramErr program = FindProgramErr();
    if (program != NULL) {
        program(level, "%s", text);
        return;
    }
#endif
    fprintf(stderr, "%d: %s\n", level, text);
    fflush(stderr);
}
