/*
 * The soak: many reads and writes of every kind of gate through QorMain
 * against a controller simulator that injects faults, checking every value
 * read against what was written and every transaction's duration against the
 * longest the transaction engine can take.
 *
 * Plain C, so that the Linux soak program (bench/soak.cpp) and the Windows
 * test host (tests/windows/test_host.c) run the very same transactions and
 * checks; each supplies the driver's entry point, a millisecond clock and its
 * own process figures.
 *
 * The controller must serve station A as loop 01 unit 02 and station B as
 * loop 01 unit 03 office 04, with zeroed memory at the start.
 */
#ifndef QORHT_BENCH_SOAK_CORE_H
#define QORHT_BENCH_SOAK_CORE_H

#include "host/records.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*SoakEntryPoint)(DriverRequest *request);
/* Milliseconds of a monotonic clock. */
typedef double (*SoakClock)(void);

enum {
    SOAK_SINGLE_BIT,    /* one-bit gate (BR), digital */
    SOAK_BIT_IN_WORD,   /* bit of a word (BM), digital */
    SOAK_SINGLE_WORD,   /* WR, 16-bit analog */
    SOAK_SINGLE_DOUBLE, /* LR, 32-bit analog */
    SOAK_BIT_BLOCK,     /* BR, packed bits */
    SOAK_WORD_BLOCK,    /* WR, 16-bit units */
    SOAK_DOUBLE_BLOCK,  /* LR, 32-bit cells */
    SOAK_KIND_COUNT
};

typedef struct SoakOptions {
    const char *portName;
    unsigned long transactions;
    uint64_t seed;
    int32_t timeout;           /* reply time-out in 10 ms units, as ColdStart takes it */
    uint32_t interFrameGap;    /* ms; written into the INT file */
    uint32_t splitMs;          /* the simulator's longest pause inside a frame */
    uint32_t slackMs;          /* allowance per frame for scheduling on a loaded machine */
    unsigned long reportEvery; /* progress line every so many transactions; 0 none */
} SoakOptions;

typedef struct SoakFigures {
    unsigned long transactions;
    unsigned long byKind[SOAK_KIND_COUNT][2]; /* [kind][0 read, 1 write] */
    unsigned long failed;                     /* result 1 or 2: the driver gave up, allowed */
    unsigned long wrongValues;                /* result 0 with a value that was never written */
    unsigned long outsideWrites;              /* storage changed outside the requested cells */
    unsigned long touchedOnFailure;           /* a failed read that changed the host's cells */
    unsigned long badResults;                 /* a result other than 0, 1 or 2 */
    unsigned long overruns;                   /* longer than the computed bound */
    double longestMs;                         /* the longest transaction */
    double longestBoundMs;                    /* its bound */
    double tightestRatio;                     /* largest duration / bound */
    double elapsedMs;
    int setupFailed; /* GetQorInfo, ColdStart, the INT file or a gate failed */
} SoakFigures;

/* Writes QORHT.INT into the working directory, starts instance 0 on
 * options->portName and runs the transactions. Ends the driver with EndQor
 * unless keepOpen. Returns 0 when nothing was wrong (no wrong value, no
 * outside write, no overrun, no bad result), 1 otherwise. `before` and
 * `after` (may be NULL) are called with the port open, around the
 * transactions, so the caller can take its process figures there. */
int SoakRun(SoakEntryPoint entry, SoakClock clock, const SoakOptions *options, void (*before)(void),
            void (*after)(void), SoakFigures *figures);

/* The longest one engine run (one read or write transaction, without its
 * occupation preamble) may take, in ms. */
double SoakEngineBoundMs(const SoakOptions *options, int isRead);

void SoakPrint(FILE *out, const SoakOptions *options, const SoakFigures *figures);

#ifdef __cplusplus
}
#endif

#endif
