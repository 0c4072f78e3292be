// Hand-off to the pumping thread, and sealing.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <utility>

#include "cnc/outboxhandoff.h"
#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return OutboxLog(); }

void Wipe(Frames& frames) {
    if (!frames.empty()) OPENSSL_cleanse(frames.back().data(), frames.back().size());
}

}  // namespace

bool OutboxHandOff::SealLast(Frames& frames) {
    if (frames.empty() || !sealer_) {
        Wipe(frames);
        LOG_ERROR(Log(), "Outbox: a record to seal has no sealer; it is dropped");
        return false;
    }
    std::optional<std::string> sealed = sealer_(frames.back());
    Wipe(frames);
    if (!sealed) return false;
    frames.back() = std::move(*sealed);
    return true;
}

std::unique_lock<std::mutex> OutboxHandOff::Slot(OutChannel ch) {
    std::unique_lock<std::mutex> lk;
    if (!allowed_[static_cast<int>(ch)].load(std::memory_order_acquire)) return lk;
    lk = std::unique_lock<std::mutex>(mu_);
    if (records_ >= kMaxRecords || bytes_ >= kMaxBytes) lk.unlock();
    return lk;
}

void OutboxHandOff::Push(std::unique_lock<std::mutex>& lk, Handed h, size_t records,
                         int64_t bytes) {
    const bool first = handed_.empty();
    bytes_ += bytes;
    records_ += records;
    handed_.push_back(std::move(h));
    lk.unlock();
    if (first && wake_) wake_();
}

bool OutboxHandOff::Offer(OutChannel ch, Frames& frames, bool mayStore, bool seal) {
    auto lk = Slot(ch);
    if (!lk.owns_lock()) return false;
    const int64_t bytes = FramesBytes(frames);
    Push(lk, Handed{ch, std::move(frames), mayStore, seal, nullptr}, 1, bytes);
    return true;
}

bool OutboxHandOff::OfferBatch(OutChannel ch, RecordBatch& batch) {
    auto lk = Slot(ch);
    if (!lk.owns_lock()) return false;
    Push(lk, Handed{ch, {}, true, true, &batch}, batch.Records(), batch.Bytes());
    return true;
}

int64_t OutboxHandOff::Count(const OutChannel* ch) const {
    std::lock_guard<std::mutex> lk(mu_);
    int64_t n = 0;
    for (const auto& h : handed_)
        if (!ch || h.ch == *ch) n += h.batch ? static_cast<int64_t>(h.batch->Records()) : 1;
    return n;
}

bool OutboxHandOff::Pending() const {
    std::lock_guard<std::mutex> lk(mu_);
    return !handed_.empty();
}

void OutboxHandOff::DeliverOne(const DeliverFn& deliver, OutChannel ch, Frames& frames,
                               bool mayStore, bool seal) {
    if (seal && !SealLast(frames)) return;
    deliver(ch, frames, mayStore);
}

void OutboxHandOff::Take(const DeliverFn& deliver) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (handed_.empty()) return;
        // The two lists trade places, so neither is allocated again.
        taken_.swap(handed_);
        bytes_ = 0;
        records_ = 0;
    }
    std::vector<Frames> made;
    for (auto& h : taken_) {
        try {
            if (!h.batch) {
                DeliverOne(deliver, h.ch, h.frames, h.mayStore, h.seal);
                continue;
            }
            made.clear();
            try {
                h.batch->Make(made);
            } catch (const std::exception& e) {
                // What was made before the failure still goes.
                LOG_ERROR(Log(), "Outbox {}: records handed over could not all be written: {}",
                          tag_, ErrorMessageText(e));
            }
            RecordBatch* b = std::exchange(h.batch, nullptr);
            b->Release();
            for (auto& f : made) DeliverOne(deliver, h.ch, f, h.mayStore, h.seal);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Outbox {}: a record handed over is lost: {}", tag_,
                      ErrorMessageText(e));
            if (h.batch) std::exchange(h.batch, nullptr)->Release();
            for (auto& f : made) Wipe(f);
        }
    }
    taken_.clear();
}

}  // namespace tvx
