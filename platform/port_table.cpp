/*
 * Keeps a fixed pool of port records under one lock. RecordPort claims a record, reusing one
 * already under the same handle, and ForgetPort frees it by zeroing its handle. FindPort and
 * FindPortUnder look records up, taking the lock only for the search. TakeReadAhead then works on
 * a found record without the lock.
 */
#include "platform/port_table.h"

#include <cstring>

namespace platform {
namespace {

// A record is free exactly when its handle is 0, which is how Find and RecordPort tell used
// records from free ones.
Port ports[kMaxOpenPorts];

class TableLock {
public:
    TableLock() { LockPortTable(); }
    ~TableLock() { UnlockPortTable(); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// The caller must hold the table's lock; the 0 check keeps a lookup of "no port" from matching a
// free record.
Port *Find(PortHandle handle) {
    if (handle == 0) {
        return nullptr;
    }
    for (Port &port : ports) {
        if (port.handle == handle) {
            return &port;
        }
    }
    return nullptr;
}

} // namespace

Port *RecordPort(PortHandle handle, const char *name, int64_t openedBy, uint32_t timeoutMs) {
    // A null name, or one that fills all 12 bytes without a NUL, counts as too long and is
    // refused, so a stored name always has its terminator.
    const size_t length = name != nullptr ? strnlen(name, kPortNameRoom) : kPortNameRoom;
    if (length == kPortNameRoom) {
        return nullptr;
    }
    TableLock lock;
    // A handle value is unique among open ports: one still in the table was
    // closed behind this library's back, and its record is simply reused.
    Port *record = Find(handle);
    if (record == nullptr) {
        for (Port &port : ports) {
            if (port.handle == 0) {
                record = &port;
                break;
            }
        }
    }
    if (record == nullptr) {
        return nullptr;
    }
    record->handle = handle;
    // Zero-filled first so the copy is terminated and the rest of the room compares as NULs in
    // FindPortUnder.
    std::memset(record->name, 0, sizeof record->name);
    std::memcpy(record->name, name, length);
    record->openedBy = openedBy;
    record->timeoutMs.store(timeoutMs, std::memory_order_relaxed);
    record->gone.store(false, std::memory_order_relaxed);
    record->characterNanoseconds = 0;
    // Bytes left from a port this record held before are never handed to the new one.
    DiscardReadAhead(*record);
    return record;
}

bool ForgetPort(PortHandle handle, int64_t *openedBy) {
    TableLock lock;
    Port *record = Find(handle);
    if (record == nullptr) {
        return false;
    }
    if (openedBy != nullptr) {
        *openedBy = record->openedBy;
    }
    // Only the handle is cleared; the other fields stay until RecordPort overwrites them.
    record->handle = 0;
    return true;
}

void ForgetAllPorts(void (*close)(PortHandle, int64_t)) {
    if (!TryLockPortTable()) {
        return;
    }
    for (Port &port : ports) {
        if (port.handle != 0) {
            const PortHandle handle = port.handle;
            port.handle = 0;
            close(handle, port.openedBy);
        }
    }
    UnlockPortTable();
}

Port *FindPort(PortHandle handle) {
    if (handle == 0) {
        return nullptr;
    }
    TableLock lock;
    return Find(handle);
}

Port *FindPortUnder(PortHandle handle, const char *name) {
    if (handle == 0 || name == nullptr) {
        return nullptr;
    }
    TableLock lock;
    Port *record = Find(handle);
    // The recorded name ends within its room, so the comparison never reads
    // more of `name` than that room, terminated or not.
    if (record == nullptr || std::strncmp(record->name, name, kPortNameRoom) != 0) {
        return nullptr;
    }
    return record;
}

bool PortGone(PortHandle handle) {
    const Port *record = FindPort(handle);
    return record != nullptr && record->gone.load(std::memory_order_relaxed);
}

uint32_t TakeReadAhead(Port &port, void *data, uint32_t count) {
    // For example, readFrom 3, readTo 10 and count 4 give available 7 and taken 4, leaving
    // readFrom at 7.
    const uint32_t available = port.readTo - port.readFrom;
    const uint32_t taken = count < available ? count : available;
    if (taken > 0) {
        std::memcpy(data, port.readAhead + port.readFrom, taken);
        port.readFrom += taken;
    }
    return taken;
}

} // namespace platform
