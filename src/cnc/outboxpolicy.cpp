#include "cnc/outboxpolicy.h"

namespace tvx {

WaitIn WhereToWait(const WaitFacts& f) {
    const bool room = f.memBytes + f.size <= f.memMax;
    // The server reads slower than we send: the disk would make every later
    // record wait behind a file write and read.
    if (f.connected && room) return WaitIn::Memory;
    if (f.mayStore && f.fileUsable) return WaitIn::File;
    if (room || f.overMemoryOk) return WaitIn::Memory;
    return WaitIn::NoRoom;
}

bool MemoryGoesToFile(bool connected, int64_t memBytes, int64_t memMax) {
    return !connected || memBytes > memMax;
}

bool MayHandOver(bool connected, bool fileTakesWrites, bool senderWaits, int64_t memBytes,
                 int64_t memMax) {
    if (!connected) return false;
    return !senderWaits || fileTakesWrites || memBytes <= memMax / 2;
}

}  // namespace tvx
