// Hand-off to the pumping thread, and sealing.
#include "cnc/outbox.h"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>

#include "cnc/outboxpolicy.h"
#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return OutboxLog(); }

using Clock = std::chrono::steady_clock;
// Records handed over at most; beyond that Send queues them itself.
constexpr size_t kMaxHanded = 8192;
constexpr int64_t kMaxHandedBytes = 16 * 1024 * 1024;

}  // namespace

void Outbox::SetSealer(Sealer sealer) {
    std::lock_guard<std::mutex> lk(mu_);
    sealer_ = std::move(sealer);
}

bool Outbox::SealLast(Frames& frames) {
    if (frames.empty() || !sealer_) {
        if (!frames.empty()) OPENSSL_cleanse(frames.back().data(), frames.back().size());
        LOG_ERROR(Log(), "Outbox: a record to seal has no sealer; it is dropped");
        return false;
    }
    std::optional<std::string> sealed = sealer_(frames.back());
    OPENSSL_cleanse(frames.back().data(), frames.back().size());
    if (!sealed) return false;
    frames.back() = std::move(*sealed);
    return true;
}

std::unique_lock<std::mutex> Outbox::HandSlot(OutChannel ch) {
    std::unique_lock<std::mutex> hl;
    if (!handOff_[Idx(ch)].load(std::memory_order_acquire)) return hl;
    hl = std::unique_lock<std::mutex>(handMu_);
    if (handedRecords_ >= kMaxHanded || handedBytes_ >= kMaxHandedBytes) hl.unlock();
    return hl;
}

void Outbox::PushHanded(std::unique_lock<std::mutex>& hl, Handed h, size_t records, int64_t bytes) {
    const bool first = handed_.empty();
    handedBytes_ += bytes;
    handedRecords_ += records;
    handed_.push_back(std::move(h));
    hl.unlock();
    if (first) wake_.notify_one();
}

bool Outbox::HandOver(OutChannel ch, Frames& frames, bool mayStore, bool seal) {
    auto hl = HandSlot(ch);
    if (!hl.owns_lock()) return false;
    const int64_t bytes = FramesBytes(frames);
    PushHanded(hl, Handed{ch, std::move(frames), mayStore, seal, nullptr}, 1, bytes);
    return true;
}

bool Outbox::HandOverBatch(OutChannel ch, RecordBatch& batch) {
    auto hl = HandSlot(ch);
    if (!hl.owns_lock()) return false;
    PushHanded(hl, Handed{ch, {}, true, true, &batch}, batch.Records(), batch.Bytes());
    return true;
}

int64_t Outbox::HandedOn(const OutChannel* ch) const {
    std::lock_guard<std::mutex> hl(handMu_);
    int64_t n = 0;
    for (const auto& h : handed_)
        if (!ch || h.ch == *ch) n += h.batch ? static_cast<int64_t>(h.batch->Records()) : 1;
    return n;
}

bool Outbox::SendSealed(OutChannel ch, Frames frames) {
    if (HandOver(ch, frames, true, true)) return true;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) {
            if (!frames.empty()) OPENSSL_cleanse(frames.back().data(), frames.back().size());
            throw TvxError("outbox: Send after Close; the record is not sent");
        }
        if (!SealLast(frames)) return false;
    }
    return Send(ch, std::move(frames), true);
}

void Outbox::TakeHandedLocked() {
    {
        std::lock_guard<std::mutex> hl(handMu_);
        if (handed_.empty()) return;
        // The two lists trade places, so neither is allocated again.
        taken_.swap(handed_);
        handedBytes_ = 0;
        handedRecords_ = 0;
    }
    std::vector<Frames> made;
    for (auto& h : taken_) {
        try {
            if (!h.batch) {
                DeliverTaken(h.ch, h.frames, h.mayStore, h.seal);
                continue;
            }
            made.clear();
            try {
                h.batch->Make(made);
            } catch (const std::exception& e) {
                // What was made before the failure still goes.
                LOG_ERROR(Log(), "Outbox {}: records handed over could not all be written: {}",
                          opts_.tag, ErrorMessageText(e));
            }
            RecordBatch* b = std::exchange(h.batch, nullptr);
            b->Release();
            for (auto& f : made) DeliverTaken(h.ch, f, h.mayStore, h.seal);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Outbox {}: a record handed over is lost: {}", opts_.tag,
                      ErrorMessageText(e));
            if (h.batch) std::exchange(h.batch, nullptr)->Release();
            for (auto& f : made)
                if (!f.empty()) OPENSSL_cleanse(f.back().data(), f.back().size());
        }
    }
    taken_.clear();
}

void Outbox::DeliverTaken(OutChannel ch, Frames& frames, bool mayStore, bool seal) {
    if (seal && !SealLast(frames)) return;
    const auto& c = chans_[Idx(ch)];
    const bool waiting =
        !c.resend.empty() || !mem_[Idx(ch)].empty() || (file_ && file_->Count(ch) > 0);
    if (!waiting && TrySend(ch, frames, mayStore)) return;
    Queue(ch, frames, mayStore);
}

void Outbox::RefreshHandOffLocked() {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        // While connected, records waiting ahead (the server reads slower
        // than we send) do not stop the hand-off: the pumping thread puts
        // handed records behind them, and the sender never waits for it.
        // While the server is away, Send queues itself and says when the
        // outbox is full.
        const auto& c = chans_[Idx(ch)];
        const bool fileTakesWrites = !opts_.folder.empty() && !fileWriteFailing_ && !fileFailed_;
        const bool ok = opts_.pumpThread && !closed_ && !stopPumper_ && c.sock &&
                        MayHandOver(c.up, fileTakesWrites, opts_.stallWait.count() > 0,
                                    memBytes_, opts_.memMaxBytes);
        handOff_[Idx(ch)].store(ok, std::memory_order_release);
    }
}

}  // namespace tvx
