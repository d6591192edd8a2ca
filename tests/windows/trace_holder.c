/*
 * A reader that holds a file as many Windows programs do: open for reading,
 * sharing reading and writing but not deletion, so that the file can be
 * neither renamed nor deleted while it is open. The Wine tests use it on the
 * driver's trace, whose rotation must then wait without blocking the driver.
 *
 *   trace_holder.exe FILE
 *
 * Prints "held FILE" once the file is open, holds it until standard input
 * ends, then closes it, prints "released" and exits with 0; exits with 1 when
 * the file cannot be opened.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: trace_holder.exe FILE\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    printf("held %s\n", argv[1]);
    fflush(stdout);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, NULL) && got > 0) {
    }
    CloseHandle(file);
    printf("released\n");
    fflush(stdout);
    return 0;
}
