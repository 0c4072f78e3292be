// Delivery of the queue files of senders that have ended (closed with
// records left, or killed): files in the outbox folder whose lock is free
// are adopted, their records sent through a transport, and removed once
// empty. Not thread-safe; its owner serialises the calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>

#include "cnc/outboxfile.h"
#include "cnc/outboxtransport.h"

namespace tvx {

class OrphanDelivery {
public:
    /// `settle`: how long after a record went the server may still not have
    /// read it.
    OrphanDelivery(std::filesystem::path folder, std::chrono::milliseconds settle)
        : folder_(std::move(folder)), settle_(settle) {}

    /// Delivers the ended senders' files in the folder (all but `own`), as
    /// much as `transport` takes until `until`; returns the records sent. A
    /// file's settling records are dropped once the transport's connection
    /// has been up from before they went until they have settled, and go
    /// again when it cannot vouch for that; until then they wait.
    int64_t Deliver(OutboxTransport& transport, const std::filesystem::path& own,
                    std::chrono::steady_clock::time_point until);
    /// A file still held records at the last delivery while a channel was
    /// connected: another delivery soon would move them.
    bool Waiting() const { return waiting_; }

private:
    /// An adopted file's settling records: dropped, kept or queued again.
    void SettleLeftovers(OutboxFile& f, const OutboxTransport& transport);

    std::filesystem::path folder_;
    std::chrono::milliseconds settle_;
    // Rows of adopted files sent but not yet deleted (a full disk).
    std::map<std::filesystem::path, OutboxFile::SentMarks> marks_;
    bool waiting_ = false;
};

}  // namespace tvx
