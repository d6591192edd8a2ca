/*
 * The host that runs inside the QEMU guest: it dlopen()s the driver, knows
 * only host/records.h and drives one instance over the kernel's 8250 driver
 * on an emulated 16550A, against htsim serving the other end of each UART.
 *
 *   qor_guest_host LIBRARY PORT ALTPORT       (in the guest: ttyS1 ttyS2)
 *
 * PORT's controller serves station A (loop 01 unit 02) and B (loop 01 unit
 * 03 office 04) and holds the values of the image the runner gives it;
 * ALTPORT's controller is another one, serving A only, with WR 0050 = 0ACE.
 * Nobody serves station C (loop 02 unit 09): it is the silent station.
 *
 * Every check prints one line, "PASS [step] what" or "FAIL [step] what", and
 * the run ends with "GUEST SUMMARY checks=N failed=M". The runner outside the
 * guest requires a PASS of every step and no FAIL. Exit status 0 when every
 * check passed.
 */
#define _GNU_SOURCE
#include "host/records.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

typedef int32_t (*QorMainFunction)(DriverRequest *);

enum {
    kTimeout = 100,    /* x 10 ms: 1 s, far beyond what the emulation adds */
    kShortTimeout = 5, /* x 10 ms, for the silent station */
    kWatchdogSeconds = 100,
    kWordBlock = 120,  /* the largest word block a telegram carries */
    kDoubleBlock = 60, /* the largest double-word block */
    kBitBlock = 21
};

static QorMainFunction qorMain;
static int checks;
static int failures;
static const char *step = "start";
/* Set once an exchange that had to succeed failed: with the line down every
 * further exchange would sit through 12 time-outs, so the rest fail at once. */
static int lineDown;

static void Check(int ok, const char *format, ...) {
    va_list args;
    ++checks;
    failures += ok ? 0 : 1;
    printf("%s [%s] ", ok ? "PASS" : "FAIL", step);
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

static int64_t NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* A run that hangs (a read without time-out, a lost line) ends with a clear
 * failure instead of leaving it to the runner's deadline. */
static void Watchdog(int signal) {
    static const char text[] = "FAIL [watchdog] the guest host did not finish in time\n"
                               "GUEST SUMMARY checks=0 failed=1\n";
    (void)signal;
    if (write(STDOUT_FILENO, text, sizeof text - 1) < 0) {
        _exit(3);
    }
    _exit(3);
}

static int32_t Call(DriverContext *context, int32_t command, void *params) {
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.context = context;
    request.command = command;
    request.instance = 0;
    request.params = params;
    return qorMain(&request);
}

static int32_t ColdStart(DriverContext *context, const char *port) {
    ColdStartParams start;
    memset(&start, 0, sizeof start);
    strncpy(start.portName, port, sizeof start.portName - 1);
    start.openPort = 1;
    start.timeout = kTimeout;
    start.baudRate = 19200;
    start.dataBits = 7;
    start.stopBits = 0;
    start.parity = 2;
    return Call(context, QOR_COLD_START, &start);
}

static int32_t ChangePort(DriverContext *context, const char *port, int32_t timeout,
                          uint16_t baudRate) {
    ChangeParams change;
    memset(&change, 0, sizeof change);
    strncpy(change.portName, port, sizeof change.portName - 1);
    change.timeout = timeout;
    change.baudRate = baudRate;
    change.dataBits = 7;
    change.stopBits = 0;
    change.parity = 2;
    return Call(context, QOR_CHANGE_PARAMS, &change);
}

static int Parse(DriverContext *context, const char *text, int32_t gateType, int32_t blockSize,
                 GateAddress *gate) {
    ParseRequest parse;
    memset(&parse, 0, sizeof parse);
    parse.addressText = text;
    parse.gateType = gateType;
    parse.blockSize = blockSize;
    int32_t result = Call(
        context, blockSize == 0 ? QOR_SINGLE_ADDRESS_PARSER : QOR_BLOCK_ADDRESS_PARSER, &parse);
    *gate = parse.gateAddress;
    if (result != 0) {
        Check(0, "gate %s (type %d, block %d) refused by the parser", text, (int)gateType,
              (int)blockSize);
    }
    return result == 0;
}

static int32_t Io(DriverContext *context, int32_t command, const GateAddress *gate,
                  int32_t gateType, int32_t count, void *data) {
    if (lineDown) {
        return -1;
    }
    IoRequest io;
    memset(&io, 0, sizeof io);
    io.gateAddress = *gate;
    io.gateType = gateType;
    io.count = count;
    io.data = data;
    return Call(context, command, &io);
}

static void MustWork(int32_t result, const char *what) {
    if (result != 0 && !lineDown) {
        lineDown = 1;
        printf("exchange %s failed with %d: the remaining exchanges fail at once\n", what,
               (int)result);
    }
}

/* The file descriptor behind the driver's port handle. */
static int PortFd(const DriverContext *context) {
    return context->portHandle == QOR_NO_PORT ? -1 : (int)context->portHandle;
}

/* Bytes the UART of ttyS<index> has sent and received, from the serial
 * driver's own counters. */
static int UartCounters(int index, long *tx, long *rx) {
    FILE *file = fopen("/proc/tty/driver/serial", "r");
    char line[256];
    int found = 0;
    if (file == NULL) {
        return 0;
    }
    while (!found && fgets(line, sizeof line, file) != NULL) {
        char *end;
        long number = strtol(line, &end, 10);
        const char *txText = strstr(line, " tx:");
        const char *rxText = strstr(line, " rx:");
        if (end != line && *end == ':' && number == index && txText != NULL && rxText != NULL) {
            *tx = strtol(txText + 4, NULL, 10);
            *rx = strtol(rxText + 4, NULL, 10);
            found = 1;
        }
    }
    fclose(file);
    return found;
}

static int PortIndex(const char *port) {
    const char *digits = port + strlen(port);
    while (digits > port && digits[-1] >= '0' && digits[-1] <= '9') {
        --digits;
    }
    return atoi(digits);
}

/* What a pseudo-terminal cannot show: the line configuration as the 8250
 * driver holds it, and the modem lines. */
static void CheckLine(const DriverContext *context, speed_t speed, int baud) {
    int fd = PortFd(context);
    struct serial_struct serial;
    memset(&serial, 0, sizeof serial);
    /* Calls first: the order in which arguments are evaluated is unspecified. */
    const int serialKnown = fd > 2 && ioctl(fd, TIOCGSERIAL, &serial) == 0;
    Check(serialKnown && serial.type == PORT_16550A,
          "%s is a 16550A UART of the serial driver (type %d)", context->portSettings.portName,
          serial.type);
    struct termios line;
    memset(&line, 0, sizeof line);
    if (fd < 0 || tcgetattr(fd, &line) != 0) {
        Check(0, "tcgetattr on the driver's port: %s", strerror(errno));
        return;
    }
    Check(cfgetospeed(&line) == speed && cfgetispeed(&line) == speed, "line speed %d", baud);
    Check((line.c_cflag & CSIZE) == CS7 && (line.c_cflag & PARENB) != 0 &&
              (line.c_cflag & PARODD) == 0 && (line.c_cflag & CSTOPB) == 0 &&
              (line.c_iflag & INPCK) != 0,
          "7 data bits, even parity checked, one stop bit (cflag %o iflag %o)",
          (unsigned)line.c_cflag, (unsigned)line.c_iflag);
    Check((line.c_cflag & CRTSCTS) != 0 && (line.c_iflag & (IXON | IXOFF)) == 0,
          "CTS holds transmission, no XON/XOFF");
    Check((line.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (line.c_oflag & OPOST) == 0 &&
              (line.c_iflag & (ICRNL | ISTRIP)) == 0,
          "raw bytes both ways");
    int modem = 0;
    const int modemKnown = ioctl(fd, TIOCMGET, &modem) == 0;
    Check(modemKnown && (modem & TIOCM_DTR) && (modem & TIOCM_RTS),
          "DTR and RTS on (modem lines 0x%X)", (unsigned)modem);
    Check(modemKnown && (modem & TIOCM_CTS) != 0, "CTS on, so the line may send");
}

/* Whether this process can take the device for itself: open it and take
 * the same lock the driver holds while the port is open. */
static int CanTakeDevice(const char *port) {
    char path[32];
    snprintf(path, sizeof path, "/dev/%s", port);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    int taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
}

static int WriteIntFile(void) {
    static const char text[] = "* two stations on the first line, one that never answers\n"
                               "OCCUPATION = YES\n"
                               "IFG = 2\n"
                               "A : 01 02\n"
                               "B : 01 03 04\n"
                               "C : 02 09\n";
    FILE *file = fopen("QORHT00.INT", "w");
    if (file == NULL) {
        return 0;
    }
    int ok = fputs(text, file) >= 0;
    return fclose(file) == 0 && ok;
}

/* Host storage: a single digital or word value travels in the second 16-bit
 * unit of a 32-bit cell, whose first unit belongs to the host. */
typedef struct GateCase {
    const char *text;
    int32_t gateType;
    uint32_t value;
} GateCase;

static int IsDouble(const GateAddress *gate) {
    return gate->width == 32;
}

static int32_t ReadSingle(DriverContext *context, const GateCase *c, uint32_t *value,
                          int *hostUnitIntact) {
    GateAddress gate;
    if (!Parse(context, c->text, c->gateType, 0, &gate)) {
        return -1;
    }
    uint16_t cell[2] = {0xBEEF, 0x5A5A};
    uint32_t wide = 0xA5A5A5A5u;
    void *data = IsDouble(&gate) ? (void *)&wide : (void *)cell;
    int32_t result = Io(context, QOR_SINGLE_READ, &gate, c->gateType, 1, data);
    *value = IsDouble(&gate) ? wide : cell[1];
    *hostUnitIntact = IsDouble(&gate) || cell[0] == 0xBEEF;
    return result;
}

static int32_t WriteSingle(DriverContext *context, const GateCase *c, uint32_t value) {
    GateAddress gate;
    if (!Parse(context, c->text, c->gateType, 0, &gate)) {
        return -1;
    }
    uint16_t cell[2] = {0xBEEF, (uint16_t)value};
    uint32_t wide = value;
    return Io(context, QOR_SINGLE_WRITE, &gate, c->gateType, 1,
              IsDouble(&gate) ? (void *)&wide : (void *)cell);
}

/* Values the controller held before the host touched them, from the image
 * the runner gave htsim: decoding on its own, without the encoding. */
static void CheckReads(DriverContext *context) {
    static const GateCase cases[] = {
        {"ABY02015", 6, 1},      {"ABY02014", 6, 0},          {"ABR00010", 6, 1},
        {"ADN00203", 6, 1},      {"AWX00100", 0, 0x1234},     {"ATC00100", 1, 0x4321},
        {"AWL00103", 2, 0xDEF0}, {"ALX00200", 4, 0x12345678}, {"ALM00208", 5, 0x00010002},
        {"BWR00030", 0, 0xB0B0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint32_t value = 0;
        int intact = 0;
        int32_t result = ReadSingle(context, &cases[i], &value, &intact);
        MustWork(result, cases[i].text);
        Check(result == 0 && value == cases[i].value && intact,
              "read %s: 0x%X, controller holds 0x%X (result %d)", cases[i].text, (unsigned)value,
              (unsigned)cases[i].value, (int)result);
    }
    enum { kCount = 6 };
    GateAddress gate;
    uint16_t words[kCount + 1];
    memset(words, 0xEE, sizeof words);
    if (Parse(context, "AWR00300", 0, kCount, &gate)) {
        int32_t result = Io(context, QOR_BLOCK_READ, &gate, 0, kCount, words);
        MustWork(result, "AWR00300");
        int ok = result == 0 && words[kCount] == 0xEEEE;
        for (int i = 0; i < kCount; ++i) {
            ok = ok && words[i] == i + 1;
        }
        Check(ok, "read block AWR00300 of %d words: 1 to %d, nothing behind it (result %d)", kCount,
              kCount, (int)result);
    }
}

/* Every memory type of every gate kind written and read back: bits set and
 * cleared again, words and double words with all bits of both halves. */
static void CheckGates(DriverContext *context) {
    static const GateCase cases[] = {
        /* bit in a word */
        {"ABX00105", 6, 1},
        {"ABY01115", 6, 1},
        {"ABL00120", 6, 1},
        {"ABM0013A", 6, 1},
        /* one-bit memories */
        {"ABR00041", 6, 1},
        {"ABT00043", 6, 1},
        {"ADF00104", 6, 1},
        {"ADN00202", 6, 1},
        /* words, with the three 16-bit host types */
        {"AWX00140", 0, 0x1234},
        {"AWY00141", 1, 0xFEDC},
        {"AWR00050", 2, 0x5A5A},
        {"AWL00143", 0, 0x8001},
        {"AWM00144", 1, 0x0F0F},
        {"ATC00045", 2, 0x7FFF},
        /* double words, with both 32-bit host types */
        {"ALX00150", 4, 0x12345678},
        {"ALY00152", 5, 0x80000001},
        {"ALR00154", 4, 0xFFFF0000},
        {"ALL00156", 5, 0x0000FFFF},
        {"ALM00158", 4, 0xCAFEBABE},
        /* the station with an office */
        {"BWR00020", 0, 0xA5C3},
        {"BLM00022", 4, 0x01020304},
        {"BBR00007", 6, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const GateCase *c = &cases[i];
        /* A bit is set and then cleared; other values go in once. */
        for (int pass = 0; pass < (c->gateType == 6 ? 2 : 1); ++pass) {
            const uint32_t wanted = pass == 0 ? c->value : 0;
            int32_t result = WriteSingle(context, c, wanted);
            MustWork(result, c->text);
            uint32_t value = ~wanted;
            int intact = 0;
            int32_t readResult = ReadSingle(context, c, &value, &intact);
            MustWork(readResult, c->text);
            Check(result == 0 && readResult == 0 && value == wanted && intact,
                  "write %s = 0x%X, read back 0x%X (results %d, %d)", c->text, (unsigned)wanted,
                  (unsigned)value, (int)result, (int)readResult);
        }
    }
}

static void CheckBlocks(DriverContext *context, const char *port) {
    const int index = PortIndex(port);
    GateAddress gate;
    uint16_t words[kWordBlock + 1], back[kWordBlock + 1];
    for (int i = 0; i < kWordBlock; ++i) {
        words[i] = (uint16_t)(0x0101 * i + 0x8003);
    }
    long txBefore = 0, rxBefore = 0, txAfter = 0, rxAfter = 0;
    int counted = UartCounters(index, &txBefore, &rxBefore);
    if (Parse(context, "AWM00200", 0, kWordBlock, &gate)) {
        int32_t result = Io(context, QOR_BLOCK_WRITE, &gate, 0, kWordBlock, words);
        MustWork(result, "AWM00200 block write");
        Check(result == 0, "write block AWM00200 of %d words (result %d)", kWordBlock, (int)result);
        counted = counted && UartCounters(index, &txAfter, &rxAfter);
        /* The telegram alone is 507 characters. */
        Check(counted && txAfter - txBefore >= 507,
              "the UART of %s sent the telegram: %ld characters out, %ld in", port,
              txAfter - txBefore, rxAfter - rxBefore);
        memset(back, 0xEE, sizeof back);
        result = Io(context, QOR_BLOCK_READ, &gate, 0, kWordBlock, back);
        MustWork(result, "AWM00200 block read");
        Check(result == 0 && memcmp(words, back, sizeof words[0] * kWordBlock) == 0 &&
                  back[kWordBlock] == 0xEEEE,
              "read block AWM00200 of %d words back (result %d, first 0x%04X last 0x%04X)",
              kWordBlock, (int)result, back[0], back[kWordBlock - 1]);
        UartCounters(index, &txBefore, &rxBefore);
        Check(rxBefore - rxAfter >= 4 * kWordBlock, "the UART of %s received %ld characters", port,
              rxBefore - rxAfter);
    }

    uint32_t doubles[kDoubleBlock + 1], doublesBack[kDoubleBlock + 1];
    for (int i = 0; i < kDoubleBlock; ++i) {
        doubles[i] = 0x9E3779B9u * (uint32_t)(i + 1);
    }
    if (Parse(context, "ALR00400", 4, kDoubleBlock, &gate)) {
        int32_t result = Io(context, QOR_BLOCK_WRITE, &gate, 4, kDoubleBlock, doubles);
        MustWork(result, "ALR00400 block write");
        memset(doublesBack, 0xEE, sizeof doublesBack);
        int32_t readResult = Io(context, QOR_BLOCK_READ, &gate, 4, kDoubleBlock, doublesBack);
        MustWork(readResult, "ALR00400 block read");
        Check(result == 0 && readResult == 0 &&
                  memcmp(doubles, doublesBack, sizeof doubles[0] * kDoubleBlock) == 0 &&
                  doublesBack[kDoubleBlock] == 0xEEEEEEEEu,
              "write and read back block ALR00400 of %d double words (results %d, %d)",
              kDoubleBlock, (int)result, (int)readResult);
    }

    /* 21 one-bit elements in three packed bytes, the first in the least
     * significant bit; the byte behind them is not the driver's. */
    uint8_t bits[4] = {0xA5, 0x3C, 0x15, 0x77};
    uint8_t bitsBack[4] = {0x00, 0x00, 0xE0, 0x77};
    if (Parse(context, "ADF00300", 6, kBitBlock, &gate)) {
        int32_t result = Io(context, QOR_BLOCK_WRITE, &gate, 6, kBitBlock, bits);
        MustWork(result, "ADF00300 block write");
        int32_t readResult = Io(context, QOR_BLOCK_READ, &gate, 6, kBitBlock, bitsBack);
        MustWork(readResult, "ADF00300 block read");
        Check(result == 0 && readResult == 0 && bitsBack[0] == 0xA5 && bitsBack[1] == 0x3C &&
                  (bitsBack[2] & 0x1F) == 0x15 && bitsBack[3] == 0x77,
              "write and read back block ADF00300 of %d bits (results %d, %d, bytes %02X %02X "
              "%02X %02X)",
              kBitBlock, (int)result, (int)readResult, bitsBack[0], bitsBack[1], bitsBack[2],
              bitsBack[3]);
    }
}

static uint32_t ReadWord(DriverContext *context, const char *text, int32_t *result) {
    GateCase c = {text, 0, 0};
    uint32_t value = 0;
    int intact = 0;
    *result = ReadSingle(context, &c, &value, &intact);
    return value;
}

/* The silent station, on the second line with a short time-out: every one
 * of its attempts ends with the read time-out of the real UART. */
static void CheckSilentStation(DriverContext *context) {
    GateAddress gate;
    if (!Parse(context, "CWR00010", 0, 0, &gate)) {
        return;
    }
    uint16_t cell[2] = {0xBEEF, 0x7777};
    const int64_t started = NowMs();
    int32_t result = Io(context, QOR_SINGLE_READ, &gate, 0, 1, cell);
    const int64_t elapsed = NowMs() - started;
    Check(result != 0 && result != -1 && cell[0] == 0xBEEF && cell[1] == 0x7777,
          "read from the silent station C fails and leaves the storage alone (result %d)",
          (int)result);
    /* 12 attempts, each waiting at least one read time-out. */
    Check(elapsed >= 12 * kShortTimeout * 10 * 9 / 10 && elapsed < 15000,
          "silent station gave up after %lld ms (12 read time-outs of %d ms)", (long long)elapsed,
          kShortTimeout * 10);
}

static void CheckPortCommands(DriverContext *context, const char *port, const char *altPort) {
    int32_t result;
    result = ChangePort(context, altPort, kShortTimeout, 9600);
    Check(result == 0 && context->portHandle != QOR_NO_PORT &&
              strcmp(context->portSettings.portName, altPort) == 0 &&
              context->timeout == kShortTimeout,
          "ChangeQorParams to %s at 9600 with a %d0 ms time-out (result %d)", altPort,
          kShortTimeout, (int)result);
    Check(CanTakeDevice(port), "%s is free again once the driver moved to %s", port, altPort);
    CheckLine(context, B9600, 9600);
    /* Station A is occupied on the first line's controller, not yet on this
     * one: the host asks for it anew, as after any change of line. */
    WarmStartParams warm = {'A'};
    result = Call(context, QOR_WARM_START, &warm);
    Check(result == 0 && context->stations['A'].occupied == 1, "WarmStart A on %s (result %d)",
          altPort, (int)result);
    /* The other controller holds 0ACE where the first one holds 5A5A. */
    uint32_t value = ReadWord(context, "AWR00050", &result);
    Check(result == 0 && value == 0x0ACE,
          "read AWR00050 on %s: 0x%04X from the second controller (result %d)", altPort,
          (unsigned)value, (int)result);
    CheckSilentStation(context);

    result = ChangePort(context, "ttyS9", kTimeout, 0);
    Check(result == 2 && context->portHandle == QOR_NO_PORT,
          "ChangeQorParams to the missing ttyS9 gives 2 and no port (result %d)", (int)result);
    result = ChangePort(context, port, kTimeout, 19200);
    Check(result == 0 && context->portHandle != QOR_NO_PORT && context->timeout == kTimeout,
          "ChangeQorParams back to %s at 19200 (result %d)", port, (int)result);
    CheckLine(context, B19200, 19200);
    value = ReadWord(context, "AWR00050", &result);
    MustWork(result, "AWR00050 after the move back");
    Check(result == 0 && value == 0x5A5A, "read AWR00050 on %s: 0x%04X again (result %d)", port,
          (unsigned)value, (int)result);
    Check(Call(context, QOR_CLOSE_COM, NULL) == 0 && context->portHandle == QOR_NO_PORT,
          "CloseCom closes the port");
    Check(CanTakeDevice(port), "%s is free after CloseCom", port);
    Check(Call(context, QOR_CLOSE_COM, NULL) == 0, "a second CloseCom also returns 0");
    result = Call(context, QOR_REOPEN_COM, NULL);
    Check(result == 0 && context->portHandle != QOR_NO_PORT, "ReOpenCom opens %s again (%d)", port,
          (int)result);
    CheckLine(context, B19200, 19200);
    value = ReadWord(context, "AWR00050", &result);
    MustWork(result, "AWR00050 after ReOpenCom");
    Check(result == 0 && value == 0x5A5A, "read AWR00050 after ReOpenCom: 0x%04X (result %d)",
          (unsigned)value, (int)result);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY PORT ALTPORT\n", argv[0]);
        return 2;
    }
    const char *port = argv[2];
    const char *altPort = argv[3];
    setvbuf(stdout, NULL, _IOLBF, 0);
    signal(SIGALRM, Watchdog);
    alarm(kWatchdogSeconds);
    const int64_t started = NowMs();

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    Check(library != NULL, "dlopen %s: %s", argv[1], library != NULL ? "ok" : dlerror());
    if (library == NULL) {
        printf("GUEST SUMMARY checks=%d failed=%d\n", checks, failures);
        return 1;
    }
    *(void **)&qorMain = dlsym(library, "QorMain");
    int32_t result;
    DriverInfo info;
    memset(&info, 0, sizeof info);
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.command = QOR_GET_INFO;
    request.params = &info;
    result = qorMain != NULL ? qorMain(&request) : -1;
    Check(result == 0 && info.contextSize >= (int32_t)sizeof(DriverContext),
          "GetQorInfo: context of %d bytes", (int)info.contextSize);
    if (failures != 0) {
        printf("GUEST SUMMARY checks=%d failed=%d\n", checks, failures);
        return 1;
    }

    step = "coldstart";
    Check(WriteIntFile(), "INT file QORHT00.INT written");
    /* The host hands over uninitialised memory of contextSize bytes. */
    DriverContext *context = malloc((size_t)info.contextSize);
    DriverContext *second = malloc((size_t)info.contextSize);
    if (context == NULL || second == NULL) {
        return 2;
    }
    memset(context, 0xCD, (size_t)info.contextSize);
    memset(second, 0xCD, (size_t)info.contextSize);
    result = ColdStart(context, port);
    Check(result == 0 && context->portHandle != QOR_NO_PORT, "ColdStart on %s (result %d)", port,
          (int)result);
    Check(context->stations['B'].loop == 1 && context->stations['B'].unit == 3 &&
              context->stations['B'].office == 4 && context->interFrameGap == 2,
          "stations and IFG from the INT file");
    if (result != 0) {
        printf("GUEST SUMMARY checks=%d failed=%d\n", checks, failures + 1);
        return 1;
    }
    CheckLine(context, B19200, 19200);
    printf("step coldstart done at %lld ms\n", (long long)(NowMs() - started));

    step = "read";
    CheckReads(context);
    step = "gates";
    CheckGates(context);
    step = "blocks";
    CheckBlocks(context, port);
    printf("step blocks done at %lld ms\n", (long long)(NowMs() - started));

    step = "exclusive";
    result = ColdStart(second, port);
    Check(result == 1 && second->portHandle == QOR_NO_PORT,
          "a second instance's ColdStart on %s is refused while the first holds it (result %d)",
          port, (int)result);
    Check(!CanTakeDevice(port), "nor can %s be opened and locked beside it", port);
    {
        const uintptr_t open = context->portHandle;
        result = Call(context, QOR_REOPEN_COM, NULL);
        Check(result == 2 && context->portHandle == open,
              "ReOpenCom on the open port gives 2 and keeps it (result %d)", (int)result);
        uint32_t value = ReadWord(context, "AWR00050", &result);
        Check(result == 0 && value == 0x5A5A, "the first instance still reads %s (result %d)", port,
              (int)result);
    }
    step = "ports";
    CheckPortCommands(context, port, altPort);
    printf("step ports done at %lld ms\n", (long long)(NowMs() - started));

    step = "end";
    WarmStartParams warm = {'A'};
    result = lineDown ? -1 : Call(context, QOR_WARM_START, &warm);
    Check(result == 0 && context->stations['A'].occupied == 1, "WarmStart A (result %d)",
          (int)result);
    result = Call(context, QOR_END, NULL);
    Check(result == 0 && context->portHandle == QOR_NO_PORT, "EndQor returns 0, port closed");
    Check(CanTakeDevice(port), "%s is free after EndQor", port);
    {
        DriverInfo untouched;
        memset(&info, 0x5A, sizeof info);
        untouched = info;
        Check(Call(context, QOR_GET_INFO, &info) == 0 &&
                  memcmp(&info, &untouched, sizeof info) == 0,
              "after EndQor GetQorInfo returns 0 and writes nothing");
        Check(ColdStart(second, port) == 0 && second->portHandle == QOR_NO_PORT,
              "after EndQor a ColdStart returns 0 and opens nothing");
    }
    free(context);
    free(second);
    printf("guest host ran %lld ms\n", (long long)(NowMs() - started));
    printf("GUEST SUMMARY checks=%d failed=%d\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
