#include "bench/soak_core.h"

#include <stdlib.h>
#include <string.h>

/* The host's memory model of the controller: what each cell may hold. A
 * write that failed may or may not have reached the controller (its ACK or
 * answer may have been lost after the telegram was executed), so a cell keeps
 * every value it may hold; a successful read settles it. */
enum { kCandidates = 4 };
typedef struct Cell {
    uint32_t value[kCandidates];
    uint8_t count; /* 0: anything (too many possibilities to follow) */
} Cell;

enum { kBits = 256, kWords = 256, kDoubles = 64, kStations = 2 };
enum { kBitBlockMax = 64, kWordBlockMax = 32, kDoubleBlockMax = 16 };
/* The double words lie far from the words, whatever the controller makes of
 * their addresses. */
enum { kDoubleBase = 0x1000 };

typedef struct StationModel {
    Cell bits[kBits];       /* BR 0..255: single bits and bit blocks */
    Cell wordBits[kBits];   /* BM 0..255: the bits of WM 0..15 */
    Cell words[kWords];     /* WR 0..255 */
    Cell doubles[kDoubles]; /* LR 1000, 1002, ... */
} StationModel;

typedef struct Soak {
    SoakEntryPoint entry;
    DriverContext *context;
    uint64_t rng;
    StationModel stations[kStations];
} Soak;

/* splitmix64: the same sequence on every platform. */
static uint64_t Next(Soak *soak) {
    uint64_t z = (soak->rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static uint32_t Below(Soak *soak, uint32_t n) {
    return (uint32_t)(Next(soak) % n);
}

static int32_t Call(Soak *soak, int32_t command, void *params) {
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.context = soak->context;
    request.command = command;
    request.instance = 0;
    request.params = params;
    return soak->entry(&request);
}

static void CellSet(Cell *cell, uint32_t value) {
    cell->value[0] = value;
    cell->count = 1;
}

static void CellAdd(Cell *cell, uint32_t value) {
    if (cell->count == 0) {
        return;
    }
    for (uint8_t i = 0; i < cell->count; ++i) {
        if (cell->value[i] == value) {
            return;
        }
    }
    if (cell->count == kCandidates) {
        cell->count = 0;
        return;
    }
    cell->value[cell->count++] = value;
}

static int CellHolds(const Cell *cell, uint32_t value) {
    if (cell->count == 0) {
        return 1;
    }
    for (uint8_t i = 0; i < cell->count; ++i) {
        if (cell->value[i] == value) {
            return 1;
        }
    }
    return 0;
}

static void ResetModel(Soak *soak) {
    for (int s = 0; s < kStations; ++s) {
        StationModel *model = &soak->stations[s];
        for (int i = 0; i < kBits; ++i) {
            CellSet(&model->bits[i], 0);
            CellSet(&model->wordBits[i], 0);
        }
        for (int i = 0; i < kWords; ++i) {
            CellSet(&model->words[i], 0);
        }
        for (int i = 0; i < kDoubles; ++i) {
            CellSet(&model->doubles[i], 0);
        }
    }
}

static int WriteIntFile(const SoakOptions *options) {
    FILE *file = fopen("QORHT.INT", "w");
    if (file == NULL) {
        return 0;
    }
    int ok = fprintf(file,
                     "* soak: two stations, one of them behind an office\n"
                     "OCCUPATION = YES\n"
                     "IFG = %lu\n"
                     "A : 01 02\n"
                     "B : 01 03 04\n",
                     (unsigned long)options->interFrameGap) > 0;
    return fclose(file) == 0 && ok;
}

double SoakEngineBoundMs(const SoakOptions *options, int isRead) {
    /* One attempt sends at most the telegram, 10 ENQs and a NAK after the
     * ACK and after each answer (22 frames), each after the inter-frame gap;
     * a write to the line returns once its bytes are queued. It takes in at
     * most 11 messages (the ACK and 10 answers). Every read call ends at the
     * reply time-out; one that delivers waited at most for a pause inside a
     * frame, and a message spans at most two frames (a held-back one and the
     * next), so a reception is bounded by one time-out and two pauses. A read
     * answered with response code 5 sleeps 2000 ms before the next attempt.
     * There are 12 attempts. */
    const double timeoutMs = options->timeout * 10.0;
    const double pause = options->splitMs < timeoutMs ? options->splitMs : timeoutMs;
    const double send = options->interFrameGap + (double)options->slackMs;
    const double receive = timeoutMs + 2 * pause + options->slackMs;
    const double attempt = 22 * send + 11 * receive + (isRead ? 2000.0 : 0.0);
    return 12 * attempt;
}

/* One transaction: the gate, what goes into the host's storage, and the
 * cells of the model it covers. */
typedef struct Transaction {
    int kind;
    int isWrite;
    int stationIndex;
    /* The gate's 8 characters, with room for any address: one that came
     * out too wide would be refused by the driver, never cut to another. */
    char text[16];
    int32_t gateType;
    int32_t count; /* elements */
    Cell *cells;   /* the model's cells of the elements */
    uint32_t values[kBitBlockMax];
} Transaction;

enum { kGuard = 16, kStorage = 256 };
typedef union Storage {
    uint32_t align;
    uint8_t bytes[kGuard + kStorage + kGuard];
} Storage;

static int IsDigital(int kind) {
    return kind == SOAK_SINGLE_BIT || kind == SOAK_BIT_IN_WORD || kind == SOAK_BIT_BLOCK;
}

static int IsSingle(int kind) {
    return kind <= SOAK_SINGLE_DOUBLE;
}

/* Bytes of the host's storage the transaction's elements occupy. */
static size_t DataSize(const Transaction *t) {
    switch (t->kind) {
    case SOAK_SINGLE_BIT:
    case SOAK_BIT_IN_WORD:
    case SOAK_SINGLE_WORD:
    case SOAK_SINGLE_DOUBLE:
        return 4;
    case SOAK_BIT_BLOCK:
        return (size_t)(t->count + 7) / 8;
    case SOAK_WORD_BLOCK:
        return (size_t)t->count * 2;
    default:
        return (size_t)t->count * 4;
    }
}

static void Choose(Soak *soak, Transaction *t) {
    memset(t, 0, sizeof *t);
    t->kind = (int)Below(soak, SOAK_KIND_COUNT);
    t->isWrite = (int)Below(soak, 2);
    t->stationIndex = (int)Below(soak, kStations);
    StationModel *model = &soak->stations[t->stationIndex];
    const char station = t->stationIndex == 0 ? 'A' : 'B';
    const char *type = "";
    uint32_t first = 0, address = 0;
    switch (t->kind) {
    case SOAK_SINGLE_BIT:
    case SOAK_BIT_BLOCK:
        t->count = t->kind == SOAK_SINGLE_BIT ? 1 : 2 + (int32_t)Below(soak, kBitBlockMax - 1);
        first = Below(soak, (uint32_t)(kBits - t->count + 1));
        type = "BR";
        address = first;
        t->cells = &model->bits[first];
        t->gateType = QOR_GATE_DIGITAL;
        break;
    case SOAK_BIT_IN_WORD:
        t->count = 1;
        first = Below(soak, kBits);
        type = "BM";
        address = first; /* word first / 16, bit first % 16 */
        t->cells = &model->wordBits[first];
        t->gateType = QOR_GATE_DIGITAL;
        break;
    case SOAK_SINGLE_WORD:
    case SOAK_WORD_BLOCK:
        t->count = t->kind == SOAK_SINGLE_WORD ? 1 : 2 + (int32_t)Below(soak, kWordBlockMax - 1);
        first = Below(soak, (uint32_t)(kWords - t->count + 1));
        type = "WR";
        address = first;
        t->cells = &model->words[first];
        t->gateType = (int32_t)Below(soak, 3); /* 0, 1 and 2 are all 16-bit */
        break;
    default:
        t->count =
            t->kind == SOAK_SINGLE_DOUBLE ? 1 : 2 + (int32_t)Below(soak, kDoubleBlockMax - 1);
        first = Below(soak, (uint32_t)(kDoubles - t->count + 1));
        type = "LR";
        address = kDoubleBase + 2 * first;
        t->cells = &model->doubles[first];
        t->gateType = Below(soak, 2) ? QOR_GATE_ANALOG32_4 : QOR_GATE_ANALOG32_5;
        break;
    }
    snprintf(t->text, sizeof t->text, "%c%s%05lX", station, type, (unsigned long)address);
    if (t->isWrite) {
        for (int32_t i = 0; i < t->count; ++i) {
            const uint64_t r = Next(soak);
            t->values[i] = IsDigital(t->kind) ? (uint32_t)(r & 1)
                           : t->kind == SOAK_SINGLE_WORD || t->kind == SOAK_WORD_BLOCK
                               ? (uint32_t)(r & 0xFFFF)
                               : (uint32_t)r;
        }
    }
}

/* Puts the values into the host's storage layout. */
static void Encode(const Transaction *t, uint8_t *data) {
    switch (t->kind) {
    case SOAK_SINGLE_BIT:
    case SOAK_BIT_IN_WORD:
    case SOAK_SINGLE_WORD: {
        const uint16_t unit = (uint16_t)t->values[0];
        memcpy(data + 2, &unit, 2); /* the second 16-bit unit of the cell */
        break;
    }
    case SOAK_SINGLE_DOUBLE:
        memcpy(data, &t->values[0], 4);
        break;
    case SOAK_BIT_BLOCK:
        for (int32_t i = 0; i < t->count; ++i) {
            if (t->values[i]) {
                data[i / 8] = (uint8_t)(data[i / 8] | (1u << (i % 8)));
            } else {
                data[i / 8] = (uint8_t)(data[i / 8] & ~(1u << (i % 8)));
            }
        }
        break;
    case SOAK_WORD_BLOCK:
        for (int32_t i = 0; i < t->count; ++i) {
            const uint16_t unit = (uint16_t)t->values[i];
            memcpy(data + 2 * i, &unit, 2);
        }
        break;
    default:
        memcpy(data, t->values, (size_t)t->count * 4);
        break;
    }
}

/* Takes the values out of the host's storage layout. */
static void Decode(const Transaction *t, const uint8_t *data, uint32_t *values) {
    for (int32_t i = 0; i < t->count; ++i) {
        uint16_t unit = 0;
        switch (t->kind) {
        case SOAK_SINGLE_BIT:
        case SOAK_BIT_IN_WORD:
        case SOAK_SINGLE_WORD:
            memcpy(&unit, data + 2, 2);
            values[i] = unit;
            break;
        case SOAK_SINGLE_DOUBLE:
        case SOAK_DOUBLE_BLOCK:
            memcpy(&values[i], data + 4 * i, 4);
            break;
        case SOAK_BIT_BLOCK:
            values[i] = (uint32_t)(data[i / 8] >> (i % 8)) & 1u;
            break;
        default:
            memcpy(&unit, data + 2 * i, 2);
            values[i] = unit;
            break;
        }
    }
}

static int ParseGate(Soak *soak, const Transaction *t, GateAddress *gate) {
    ParseRequest parse;
    memset(&parse, 0, sizeof parse);
    parse.addressText = t->text;
    parse.gateType = t->gateType;
    parse.blockSize = IsSingle(t->kind) ? 0 : t->count;
    const int32_t command =
        IsSingle(t->kind) ? QOR_SINGLE_ADDRESS_PARSER : QOR_BLOCK_ADDRESS_PARSER;
    if (Call(soak, command, &parse) != 0) {
        return 0;
    }
    *gate = parse.gateAddress;
    return 1;
}

/* Runs one transaction and checks it; returns 0 when the gate was refused. */
static int RunOne(Soak *soak, SoakClock clock, const SoakOptions *options, SoakFigures *figures) {
    Transaction t;
    Choose(soak, &t);
    GateAddress gate;
    if (!ParseGate(soak, &t, &gate)) {
        fprintf(stderr, "soak: the driver refused the gate %s (type %d, %d elements)\n", t.text,
                (int)t.gateType, (int)t.count);
        return 0;
    }

    Storage storage;
    memset(storage.bytes, 0xA5, sizeof storage.bytes);
    uint8_t *data = storage.bytes + kGuard;
    const size_t size = DataSize(&t);
    if (t.isWrite) {
        Encode(&t, data);
    } else {
        memset(data, 0x5A, size); /* no element of the model ever holds this */
    }
    Storage before = storage;

    IoRequest io;
    memset(&io, 0, sizeof io);
    io.gateAddress = gate;
    io.gateType = t.gateType;
    io.count = t.count;
    io.data = data;
    const int32_t command = t.isWrite ? (IsSingle(t.kind) ? QOR_SINGLE_WRITE : QOR_BLOCK_WRITE)
                                      : (IsSingle(t.kind) ? QOR_SINGLE_READ : QOR_BLOCK_READ);

    /* A station that is not occupied goes through the preamble first: a
     * forced release and (OCCUPATION = YES) a read occupation, each a read
     * transaction of its own. */
    const int preamble = soak->context->stations[(unsigned char)gate.station].occupied
                             ? 0
                             : (soak->context->occupationEnabled ? 2 : 1);
    const double bound =
        SoakEngineBoundMs(options, !t.isWrite) + preamble * SoakEngineBoundMs(options, 1);
    const double started = clock();
    const int32_t result = Call(soak, command, &io);
    const double took = clock() - started;

    figures->transactions++;
    figures->byKind[t.kind][t.isWrite]++;
    if (took > figures->longestMs) {
        figures->longestMs = took;
        figures->longestBoundMs = bound;
    }
    if (took / bound > figures->tightestRatio) {
        figures->tightestRatio = took / bound;
    }
    if (took > bound) {
        figures->overruns++;
        fprintf(stderr, "soak: %s of %s took %.0f ms, over its bound of %.0f ms\n",
                t.isWrite ? "write" : "read", t.text, took, bound);
    }
    if (result != 0 && result != 1 && result != 2) {
        figures->badResults++;
        fprintf(stderr, "soak: %s of %s returned %d\n", t.isWrite ? "write" : "read", t.text,
                (int)result);
    }
    if (result != 0) {
        figures->failed++;
    }

    /* Nothing outside the elements' bytes may change; for a single digital
     * or word gate the first 16-bit unit of the cell is the host's too, and
     * a write changes nothing at all. */
    size_t lowEnd = kGuard, highStart = kGuard + size;
    if (t.kind == SOAK_SINGLE_BIT || t.kind == SOAK_BIT_IN_WORD || t.kind == SOAK_SINGLE_WORD) {
        lowEnd = kGuard + 2;
    }
    if (t.isWrite) {
        highStart = lowEnd = kGuard;
    }
    if (memcmp(storage.bytes, before.bytes, lowEnd) != 0 ||
        memcmp(storage.bytes + highStart, before.bytes + highStart,
               sizeof storage.bytes - highStart) != 0) {
        figures->outsideWrites++;
        fprintf(stderr, "soak: %s of %s changed the host's storage outside its elements\n",
                t.isWrite ? "write" : "read", t.text);
    }

    if (t.isWrite) {
        for (int32_t i = 0; i < t.count; ++i) {
            if (result == 0) {
                CellSet(&t.cells[i], t.values[i]);
            } else {
                CellAdd(&t.cells[i], t.values[i]);
            }
        }
        return 1;
    }
    if (result != 0) {
        if (memcmp(storage.bytes, before.bytes, sizeof storage.bytes) != 0) {
            figures->touchedOnFailure++;
            fprintf(stderr, "soak: the failed read of %s (result %d) changed the host's storage\n",
                    t.text, (int)result);
        }
        return 1;
    }
    uint32_t values[kBitBlockMax];
    Decode(&t, data, values);
    int wrong = 0;
    for (int32_t i = 0; i < t.count; ++i) {
        if (!CellHolds(&t.cells[i], values[i])) {
            if (!wrong) {
                fprintf(stderr,
                        "soak: read of %s (%d elements) gave 0x%lX for element %d, which was "
                        "never written there (expected 0x%lX)\n",
                        t.text, (int)t.count, (unsigned long)values[i], (int)i,
                        (unsigned long)t.cells[i].value[0]);
            }
            wrong = 1;
        }
        CellSet(&t.cells[i], values[i]);
    }
    figures->wrongValues += (unsigned long)wrong;
    return 1;
}

int SoakRun(SoakEntryPoint entry, SoakClock clock, const SoakOptions *options, void (*before)(void),
            void (*after)(void), SoakFigures *figures) {
    memset(figures, 0, sizeof *figures);
    Soak *soak = (Soak *)calloc(1, sizeof(Soak));
    if (soak == NULL) {
        figures->setupFailed = 1;
        return 1;
    }
    soak->entry = entry;
    soak->rng = options->seed;
    ResetModel(soak);

    DriverInfo info;
    memset(&info, 0, sizeof info);
    Call(soak, QOR_GET_INFO, &info);
    soak->context =
        info.contextSize > 0 ? (DriverContext *)calloc(1, (size_t)info.contextSize) : NULL;
    ColdStartParams start;
    memset(&start, 0, sizeof start);
    strncpy(start.portName, options->portName, sizeof start.portName - 1);
    start.openPort = 1;
    start.timeout = options->timeout;
    start.baudRate = 19200;
    start.dataBits = 7;
    start.stopBits = 0;
    start.parity = 2;
    if (soak->context == NULL || !WriteIntFile(options) ||
        Call(soak, QOR_COLD_START, &start) != 0 || soak->context->portHandle == QOR_NO_PORT) {
        fprintf(stderr, "soak: could not start the driver on %s\n", options->portName);
        figures->setupFailed = 1;
        free(soak->context);
        free(soak);
        return 1;
    }

    if (before != NULL) {
        before();
    }
    const double started = clock();
    for (unsigned long n = 0; n < options->transactions; ++n) {
        if (!RunOne(soak, clock, options, figures)) {
            figures->setupFailed = 1;
            break;
        }
        if (options->reportEvery != 0 && (n + 1) % options->reportEvery == 0) {
            printf("soak: %lu transactions, %lu failed, %lu wrong values, %lu over their bound, "
                   "%.0f s\n",
                   n + 1, figures->failed, figures->wrongValues, figures->overruns,
                   (clock() - started) / 1000.0);
            fflush(stdout);
        }
    }
    figures->elapsedMs = clock() - started;
    if (after != NULL) {
        after();
    }
    if (Call(soak, QOR_END, NULL) != 0) {
        fprintf(stderr, "soak: EndQor failed\n");
        figures->setupFailed = 1;
    }
    free(soak->context);
    free(soak);
    return figures->setupFailed || figures->wrongValues || figures->outsideWrites ||
                   figures->touchedOnFailure || figures->badResults || figures->overruns
               ? 1
               : 0;
}

void SoakPrint(FILE *out, const SoakOptions *options, const SoakFigures *figures) {
    static const char *const kNames[SOAK_KIND_COUNT] = {
        "single bit", "bit in word", "single word",      "single double word",
        "bit block",  "word block",  "double-word block"};
    fprintf(out, "transactions: %lu (seed %llu, time-out %ld ms, IFG %lu ms)\n",
            figures->transactions, (unsigned long long)options->seed, (long)options->timeout * 10,
            (unsigned long)options->interFrameGap);
    for (int kind = 0; kind < SOAK_KIND_COUNT; ++kind) {
        fprintf(out, "  %-18s %7lu reads %7lu writes\n", kNames[kind], figures->byKind[kind][0],
                figures->byKind[kind][1]);
    }
    fprintf(out, "failed (result 1 or 2, after the driver's retries): %lu\n", figures->failed);
    fprintf(out, "wrong values with result 0: %lu\n", figures->wrongValues);
    fprintf(out, "storage changed outside the elements: %lu\n", figures->outsideWrites);
    fprintf(out, "failed reads that changed the storage: %lu\n", figures->touchedOnFailure);
    fprintf(out, "results other than 0, 1 and 2: %lu\n", figures->badResults);
    fprintf(out,
            "over their time bound: %lu (longest %.0f ms of its bound %.0f ms; closest to "
            "its bound %.1f %%)\n",
            figures->overruns, figures->longestMs, figures->longestBoundMs,
            100.0 * figures->tightestRatio);
    fprintf(out, "elapsed: %.1f s, %.0f transactions/s\n", figures->elapsedMs / 1000.0,
            figures->elapsedMs > 0 ? 1000.0 * (double)figures->transactions / figures->elapsedMs
                                   : 0.0);
}
