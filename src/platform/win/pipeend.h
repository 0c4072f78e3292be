// Inside the Windows platform layer only: the overlapped state of a channel
// end (one end of a duplex named pipe). A named pipe has no readiness test,
// so each end keeps one read outstanding into a buffer of its own, whose
// event a wait can watch, and one write in flight, which a send hands over
// and a later send or wait finds finished.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform::detail {

struct PipeEnd {
    HANDLE h = nullptr;

    OVERLAPPED rov{};
    Handle readEvent;
    std::vector<char> rbuf;
    size_t rlen = 0, rpos = 0;  ///< completed bytes in rbuf, and how many were taken
    bool rpending = false;
    bool eof = false;
    DWORD rerr = 0;  ///< a read error other than the peer's end

    OVERLAPPED wov{};
    Handle writeEvent;
    std::string wbuf;
    bool wpending = false;
    bool peerGone = false;
    DWORD werr = 0;

    /// Takes a finished read into the buffer (or its end or error).
    void PollRead();
    /// Starts the next read when the buffer is used up and none is out.
    void IssueRead();
    /// Takes a finished write.
    void PollWrite();
    /// Bytes taken but not yet handed out, or the end or an error: a read
    /// now would not wait.
    bool Readable() const { return rpos < rlen || eof || rerr != 0; }
};

/// The state of channel end `h`, made at first use (in the process that
/// made the pair, or in the child that was handed the end).
PipeEnd& PipeEndOf(HANDLE h);
/// The state of `h` when it has one, else null.
PipeEnd* FindPipeEnd(HANDLE h);
/// Before `h` is closed: lets a write in flight finish (briefly), cancels
/// the outstanding read and drops the state.
void ReleasePipeEnd(HANDLE h);

}  // namespace tvx::platform::detail
