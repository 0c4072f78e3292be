// The byte streams between the agent's processes: a connected pair of
// duplex streams (a Unix socket pair on POSIX), read and written without
// blocking, and waits on several handles at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

struct StreamPair {
    Handle first, second;
};

/// A connected pair, neither end inherited by a child unless passed to it.
/// Throws std::system_error.
StreamPair MakeStreamPair();
/// The same for whole messages, each read as it was sent (a packet socket).
StreamPair MakePacketPair();

/// A pipe, neither end inherited unless passed; `readRoom` asks the system
/// for that much room in it (0: its default). Throws std::system_error.
struct PipePair {
    Handle read, write;
};
PipePair MakePipe(size_t readRoom = 0);

/// A writer whose reader has gone gets EPIPE instead of ending by SIGPIPE:
/// in the calling thread while this lives (a pending signal is taken off).
class BrokenPipeHeld {
public:
    BrokenPipeHeld();
    ~BrokenPipeHeld();
    BrokenPipeHeld(const BrokenPipeHeld&) = delete;
    BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;

private:
    unsigned char old_[128];
};
/// The same for the rest of the calling thread's life.
void HoldBackBrokenPipeInThisThread();

/// Result of one transfer without waiting.
enum class Transfer {
    Done,        ///< `count` bytes moved (0 read: the peer closed)
    WouldBlock,  ///< nothing can move now
    PeerGone,    ///< the peer closed or reset the stream
    Failed,      ///< another error, in errno
};

/// Sends what fits now; a closed peer is PeerGone, never a signal.
Transfer SendSome(NativeHandle h, const char* data, size_t size, size_t& count);
/// Receives what is waiting now.
Transfer ReceiveSome(NativeHandle h, char* data, size_t size, size_t& count);

/// Reads from a child's pipe what is there, waiting for at least one byte;
/// false with errno on failure, `count` 0 at the end of the stream.
bool ReadFromPipe(NativeHandle h, char* data, size_t size, size_t& count);
/// Writes all of `a` then `b` to a child's pipe, in one call where it can;
/// false with errno on failure (EPIPE: the reader has gone, which never ends
/// this process by a signal).
bool WriteToPipe(NativeHandle h, const char* a, size_t an, const char* b = nullptr,
                 size_t bn = 0);

/// Waits up to `ms` (at most about 11 days) until one of `handles` can be
/// read (or its end or error came); returns how many can, 0 after the time,
/// -1 with errno on failure. Invalid handles are left out.
int WaitReadable(const std::vector<NativeHandle>& handles, int ms);
/// The same, telling which: `ready[i]` for `handles[i]` (false for an
/// invalid one).
int WaitReadable(const std::vector<NativeHandle>& handles, int ms, std::vector<bool>& ready);

/// Sends one whole message with `handles` (the receiver gets copies) on a
/// packet socket; false when the peer has gone, else throws std::system_error.
bool SendWithHandles(NativeHandle sock, std::string_view data, const std::vector<NativeHandle>& handles);
/// Receives one message of at most `max` bytes and the handles that came
/// with it (owned by the caller); false at the end of the stream. Throws
/// std::system_error.
bool ReceiveWithHandles(NativeHandle sock, size_t max, std::string& data,
                    std::vector<NativeHandle>& handles);

/// Waits up to `ms` until `h` can be written; as WaitReadable.
int WaitWritable(NativeHandle h, int ms);

/// Whether programs started from now on receive `h` (they do not unless
/// passed; a child marks its own inherited end so).
void SetInherited(NativeHandle h, bool inherited);

/// The text form of a handle for a child's command line, and back.
std::string HandleText(NativeHandle h);
/// Invalid when `text` names no handle.
NativeHandle HandleFromText(const std::string& text);

}  // namespace tvx::platform
