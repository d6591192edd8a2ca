// The ports this library holds open, one record each from a fixed pool, the
// same on every platform. The driver allocates no memory, so the pool is part
// of the library; an open that finds no free record fails like any other.
//
// The table's lock guards which records are in use; it is taken to find,
// record and forget a port, never while bytes move. A record found by one
// thread stays valid while that thread works on it, because one context
// serves one command at a time and only its own commands close its port.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

constexpr size_t kMaxOpenPorts = 256;
// Room for the longest controller message and for a second one behind it.
constexpr uint32_t kReadAheadSize = 1024;

// Room for the device name as the driver names it (at most 11 characters).
constexpr size_t kPortNameRoom = 12;

struct Port {
    PortHandle handle = 0; // 0: the record is free
    // The name the port was opened under, NUL-terminated.
    char name[kPortNameRoom] = {};
    // The process that opened it, where the platform has more than one
    // process sharing a descriptor (fork); 0 otherwise.
    int64_t openedBy = 0;
    // Asked for by another thread's HoldsPort or PortGone, hence atomic.
    std::atomic<uint32_t> timeoutMs{0};
    std::atomic<bool> gone{false};
    // Time one character takes on the line as configured; 0 when unknown.
    int64_t characterNanoseconds = 0;
    // Bytes the line delivered beyond what a read asked for: [readFrom, readTo).
    uint32_t readFrom = 0;
    uint32_t readTo = 0;
    unsigned char readAhead[kReadAheadSize];
};

// The table's lock, supplied by each platform file (a pthread mutex on POSIX,
// an SRW lock on Win32): a real mutex, which puts a waiter to sleep instead
// of letting it spin against a preempted holder.
void LockPortTable();
void UnlockPortTable();
bool TryLockPortTable();

// Records a port that has just been opened under `name` (NUL-terminated; a
// longer one is not recorded) by process `openedBy`; nullptr when no record is
// free.
Port *RecordPort(PortHandle handle, const char *name, int64_t openedBy, uint32_t timeoutMs);
// Takes the port out of the table. True when it was there: of two racing
// closes only one goes on to close the device. `openedBy`, when given,
// receives the process that opened it.
bool ForgetPort(PortHandle handle, int64_t *openedBy = nullptr);
// When the library is unloaded: forgets every port and hands its handle and
// opening process to `close`. Does nothing when another thread holds the
// table's lock, since waiting for it could hang the unload.
void ForgetAllPorts(void (*close)(PortHandle, int64_t openedBy));

// Moves up to `count` bytes read ahead into `data`; returns how many.
uint32_t TakeReadAhead(Port &port, void *data, uint32_t count);
// Room for a fresh chunk: the read-ahead is empty whenever a read needs the
// line, so the chunk always starts at the beginning.
inline unsigned char *ReadAheadSpace(Port &port) {
    port.readFrom = 0;
    port.readTo = 0;
    return port.readAhead;
}
inline void DiscardReadAhead(Port &port) {
    port.readFrom = 0;
    port.readTo = 0;
}

} // namespace platform
