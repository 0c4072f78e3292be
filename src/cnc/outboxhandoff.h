// Records a sender hands to the outbox's pumping thread, and their sealing.
// A sender that may hand over (the owner says so per channel) puts a record
// or a batch at the end of one list under a lock of its own and goes on: it
// makes no system call and never waits for a pump. The pumping side takes
// the whole list at once, makes the batches, seals what must be sealed and
// delivers each record in the order it was handed over.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/outboxfile.h"
#include "cnc/wire.h"

namespace tvx {

/// Records written when they are taken rather than when they are handed
/// over (Outbox::HandOverBatch), so that their sender only notes what they
/// hold. The sender owns the batch; the outbox gives it back with Release,
/// so that a batch can be reused by the thread that filled it (memory handed
/// between threads and freed on the other one is slow to allocate again).
class RecordBatch {
public:
    /// Appends the records in their order; each one's last frame is
    /// plaintext to be sealed. Runs at most once, possibly on the pumping
    /// thread.
    virtual void Make(std::vector<Frames>& out) = 0;
    /// The outbox is done with the batch, made or not (called once).
    virtual void Release() = 0;
    virtual size_t Records() const = 0;
    /// About how many bytes the records will take.
    virtual int64_t Bytes() const = 0;

protected:
    ~RecordBatch() = default;
};

class OutboxHandOff {
public:
    /// Seals a record's last frame: the plaintext in, the sealed bytes out;
    /// nothing when sealing failed (the sealer reports it).
    using Sealer = std::function<std::optional<std::string>(std::string_view plaintext)>;
    /// Where taken records go, sealed, in their order.
    using DeliverFn = std::function<void(OutChannel ch, Frames& frames, bool mayStore)>;

    /// Records (and bytes) waiting at most; beyond that Offer refuses.
    static constexpr size_t kMaxRecords = 8192;
    static constexpr int64_t kMaxBytes = 16 * 1024 * 1024;

    /// `tag` names the outbox in logs; `wake` is called when a record lands
    /// in an empty list (the pumping side may be asleep).
    OutboxHandOff(std::string tag, std::function<void()> wake)
        : tag_(std::move(tag)), wake_(std::move(wake)) {}
    OutboxHandOff(const OutboxHandOff&) = delete;
    OutboxHandOff& operator=(const OutboxHandOff&) = delete;

    /// Whether senders may hand records of `ch` over now.
    void Allow(OutChannel ch, bool ok) {
        allowed_[static_cast<int>(ch)].store(ok, std::memory_order_release);
    }
    /// Hands a record over (`seal`: its last frame is plaintext still to be
    /// sealed); false, with `frames` untouched, when it may not be now.
    bool Offer(OutChannel ch, Frames& frames, bool mayStore, bool seal);
    /// Hands a batch over; false, with `batch` still the caller's, when it
    /// may not be now.
    bool OfferBatch(OutChannel ch, RecordBatch& batch);
    /// Records handed over and not taken yet, of `ch` or (null) of both.
    int64_t Count(const OutChannel* ch) const;
    bool Pending() const;

    /// Not synchronised: the caller serialises SetSealer, SealLast and Take.
    void SetSealer(Sealer sealer) { sealer_ = std::move(sealer); }
    /// Seals the last frame in place, wiping the plaintext; false when it
    /// failed (the record is dropped, its plaintext wiped).
    bool SealLast(Frames& frames);
    /// Takes what was handed over and delivers it, oldest first; a record
    /// that cannot be made or sealed is dropped and logged.
    void Take(const DeliverFn& deliver);

private:
    struct Handed {
        OutChannel ch;
        Frames frames;
        bool mayStore;
        bool seal;           // the last frame is plaintext still to be sealed
        RecordBatch* batch;  // in place of frames: records still to make
    };
    /// The lock, held when a record of `ch` may be handed over now.
    std::unique_lock<std::mutex> Slot(OutChannel ch);
    void Push(std::unique_lock<std::mutex>& lk, Handed h, size_t records, int64_t bytes);
    void DeliverOne(const DeliverFn& deliver, OutChannel ch, Frames& frames, bool mayStore,
                    bool seal);

    std::string tag_;
    std::function<void()> wake_;
    Sealer sealer_;
    mutable std::mutex mu_;
    std::vector<Handed> handed_;
    std::vector<Handed> taken_;  // the taking side's list, swapped with handed_
    size_t records_ = 0;
    int64_t bytes_ = 0;
    std::array<std::atomic<bool>, 2> allowed_{};
};

}  // namespace tvx
