// Where an outbox record waits when its socket cannot take it at once: the
// queue policy, apart from sockets and files. Memory comes first while the
// server is connected (a busy server is not an absent one); the queue file
// takes records while the server is away, once memory is past its bound, and
// when the sender closes. Order is the caller's part: a channel's memory goes
// to the file before any newer record does.
#pragma once

#include <cstdint>

namespace tvx {

enum class WaitIn { Memory, File, NoRoom };

struct WaitFacts {
    bool connected = false;   // the channel's server is connected
    bool mayStore = true;     // the record may reach the disk
    bool fileUsable = false;  // a queue file can take writes now
    int64_t memBytes = 0;     // what memory holds already
    int64_t memMax = 0;       // memory's bound (`outbox_mem_mb`)
    int64_t size = 0;         // the record's bytes
    // Records already taken from their sender (handed over, or from the
    // agent's loop) stay in memory past the bound rather than wait.
    bool overMemoryOk = false;
};

/// Where a record that cannot be sent now waits; NoRoom: its sender waits
/// for room (within bounds) or the record is dropped.
WaitIn WhereToWait(const WaitFacts& f);

/// Whether the records memory holds for a channel go to the file now.
bool MemoryGoesToFile(bool connected, int64_t memBytes, int64_t memMax);

/// Whether a sender may hand records to the pumping thread, which queues them
/// without waiting: only while the server is connected, and not while memory
/// fills with records the file cannot take (the sender must then wait for
/// room, which only its own path does).
bool MayHandOver(bool connected, bool fileTakesWrites, bool senderWaits, int64_t memBytes,
                 int64_t memMax);

}  // namespace tvx
