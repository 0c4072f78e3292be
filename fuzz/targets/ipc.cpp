// The inter-process frames, as a process reads them from its child: the
// input is written to one end of a channel pair and read at the other.
// Checked: the reader ends with the channel closed, fails only with
// IpcError, and every queue message it delivers goes through a fresh channel
// unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cnc/ipc.h"
#include "fuzzcommon.h"

namespace {
const char* const kQueues[] = {"progress", "toagent", "reply", "q"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // More than a socket buffer would need a second writer thread.
    if (size > 65536) return 0;
    auto [reader, writer] = tvx::IpcChannel::Pair();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(writer->Native(), data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) fuzz::Fail("cannot write the input to the channel");
        done += static_cast<size_t>(n);
    }
    writer->Close();
    // Every failure consumes at least one frame or the rest of the stream.
    for (size_t round = 0; !reader->Closed(); ++round) {
        fuzz::Check(round <= size + 2, "reader does not reach the end of the stream");
        try {
            reader->Pump();
        } catch (const tvx::IpcError&) {
        }
    }
    (void)reader->IsSet("stop");
    auto [a, b] = tvx::IpcChannel::Pair();
    for (const char* q : kQueues) {
        while (auto m = reader->TryGet(q)) {
            a->Put(q, *m);
            const auto back = b->Get(q, 5.0);
            // Compared as JSON text: a number too large for a double reads as
            // infinity and is written as null.
            fuzz::Check(back.has_value() && back->dump() == m->dump(),
                        "queue message changed on its way");
        }
    }
    return 0;
}
