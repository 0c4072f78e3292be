#include "cnc/outbox.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <thread>
#include <utility>

#include "cnc/outboxpolicy.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "platform/files.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return OutboxLog(); }

using Clock = std::chrono::steady_clock;

// A file that failed a write is tried again after this long.
constexpr std::chrono::milliseconds kFileRetryEvery{2000};

// Counts the regular files directly in the folder, lock and WAL files included. A listing error
// ends the loop instead of throwing, so a folder that cannot be opened counts as 0.
int64_t FolderBytes(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2)) total += static_cast<int64_t>(it->file_size(ec2));
    }
    return total;
}

}  // namespace

namespace {
std::mutex gLossMu;
OutboxLoss gLoss;
std::function<void(const OutboxLoss&)> gLossForward;
}  // namespace

void NoteOutboxLoss(const OutboxLoss& loss) {
    std::function<void(const OutboxLoss&)> forward;
    {
        std::lock_guard<std::mutex> lk(gLossMu);
        gLoss.lost += loss.lost;
        gLoss.pending += loss.pending;
        forward = gLossForward;
    }
    if (forward) {
        try {
            forward(loss);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Cannot tell the parent process of {} lost records: {}", loss.lost,
                      ErrorMessageText(e));
        }
    }
}

OutboxLoss OutboxLossTotals() {
    std::lock_guard<std::mutex> lk(gLossMu);
    return gLoss;
}

void SetOutboxLossForwarder(std::function<void(const OutboxLoss&)> forward) {
    std::lock_guard<std::mutex> lk(gLossMu);
    gLossForward = std::move(forward);
}

bool OutboxLossForwarded() {
    std::lock_guard<std::mutex> lk(gLossMu);
    return static_cast<bool>(gLossForward);
}

int64_t OutboxMaxBytes(const CfgTree& cfg) {
    return prefs::Int(cfg, "agent", "outbox_max_mb") * 1024 * 1024;
}

OutboxOptions OutboxOptionsFor(const CfgTree& cfg, std::string tag) {
    OutboxOptions o;
    o.folder = OutboxFolder(cfg);
    o.maxBytes = OutboxMaxBytes(cfg);
    o.curve = CurveKeysFor(cfg);
    o.tag = std::move(tag);
    o.memMaxBytes = prefs::Int(cfg, "agent", "outbox_mem_mb") << 20;
    o.stallWait = std::chrono::milliseconds(
        static_cast<int64_t>(prefs::Float(cfg, "agent", "outbox_stall_wait") * 1000));
    if (prefs::Has(cfg, "agent", "test_settle"))
        o.settle = std::chrono::milliseconds(
            static_cast<int64_t>(prefs::Float(cfg, "agent", "test_settle") * 1000));
    return o;
}

fs::path OutboxFolder(const CfgTree& cfg) {
    try {
        fs::path dir = GetDataSubdir(kOutboxFolderName, &cfg, "low");
        platform::SetMode(dir, 0700);  // records wait here; nobody else reads them
        return dir;
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "No outbox folder, records that cannot be sent wait in memory only: {}",
                  ErrorMessageText(e));
        return {};
    }
}

// ---- Outbox ------------------------------------------------------------------

Outbox::Outbox(OutboxOptions opts)
    : opts_(std::move(opts)),
      ctx_(1),
      transport_([this](OutChannel ch) {
          const size_t again = RequeueRecent(ch);
          LOG_INFO(Log(),
                   "Outbox {}: the server's {} connection is gone; {} records sent in the "
                   "last {} s go again",
                   opts_.tag, ch == OutChannel::Hit ? "hit channel" : "command channel", again,
                   std::chrono::duration_cast<std::chrono::seconds>(kResendWindow).count());
      }),
      orphans_(opts_.folder, opts_.settle),
      handoff_(opts_.tag, [this] { wake_.notify_one(); }) {
    const std::string* eps[2] = {&opts_.cmdEndpoint, &opts_.hitEndpoint};
    const SocketRole roles[2] = {opts_.cmdRole, opts_.hitRole};
    for (int i = 0; i < 2; ++i) {
        if (eps[i]->empty()) continue;
        transport_.Open(static_cast<OutChannel>(i), ctx_, roles[i],
                        opts_.curve ? &*opts_.curve : nullptr, *eps[i]);
    }
    if (opts_.pumpThread) pumper_ = std::thread([this] { PumperMain(); });
}

void Outbox::PumperMain() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopPumper_) {
        const bool handed = handoff_.Pending();
        // Handed records are collected a batch at a time: the short pause
        // lets a run of them gather, so the I/O thread is woken per batch.
        wake_.wait_for(lk, handed || BackloggedLocked() ? kPumpBacklogEvery : kPumpEvery);
        if (stopPumper_ || closed_) break;
        try {
            PumpLocked();
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Outbox pump failed: {}", ErrorMessageText(e));
        }
    }
}

Outbox::~Outbox() {
    try {
        Close(0);
    } catch (...) {
    }
}

bool Outbox::HaveFileLocked() {
    if (!file_ && !opts_.folder.empty() && FileWritableLocked()) {
        try {
            file_ = OutboxFile::Create(opts_.folder, opts_.tag);
            fileFailed_ = false;
        } catch (const std::exception& e) {
            // Tried again later: a full disk may get room.
            if (!fileFailed_)
                LOG_ERROR(Log(), "Cannot create an outbox file, records wait in memory: {}",
                          ErrorMessageText(e));
            fileFailed_ = true;
            fileRetryAt_ = Clock::now() + kFileRetryEvery;
        }
    }
    return file_ != nullptr;
}

bool Outbox::FileWritableLocked() const { return Clock::now() >= fileRetryAt_; }

void Outbox::RecoverUnwrittenLocked() {
    if (!file_) return;
    auto rows = file_->TakeUnwritten();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        memBytes_ += FramesBytes(it->second);
        mem_[Idx(it->first)].push_front(Held{std::move(it->second), true});
    }
}

void Outbox::FileWriteFailedLocked(const std::exception& e) {
    RecoverUnwrittenLocked();
    fileRetryAt_ = Clock::now() + kFileRetryEvery;
    if (!fileWriteFailing_)
        LOG_ERROR(Log(), "Outbox {}: cannot write the outbox file, records wait in memory: {}",
                  opts_.tag, ErrorMessageText(e));
    fileWriteFailing_ = true;
}

void Outbox::MemoryToFileLocked(OutChannel ch) {
    if (opts_.folder.empty() || !FileWritableLocked()) return;
    if (mem_[Idx(ch)].empty()) return;
    if (!HaveFileLocked()) return;
    try {
        {
            auto& q = mem_[Idx(ch)];
            while (!q.empty() && q.front().mayStore) {
                file_->Append(ch, q.front().frames);
                memBytes_ -= FramesBytes(q.front().frames);
                q.pop_front();
            }
        }
        file_->Commit();
        if (fileWriteFailing_)
            LOG_INFO(Log(), "Outbox {}: the outbox file can be written again", opts_.tag);
        fileWriteFailing_ = false;
    } catch (const std::exception& e) {
        FileWriteFailedLocked(e);
    }
}

bool Outbox::WaitForRoomLocked(std::unique_lock<std::mutex>& lk, int64_t size) {
    auto full = [&] { return memBytes_ + size > opts_.memMaxBytes; };
    if (!full()) return true;
    if (opts_.stallWait.count() <= 0 || overflowing_) return false;
    if (!stallReported_)
        LOG_WARNING(Log(),
                    "Outbox {}: {} bytes wait in memory (the file cannot take them); the sender "
                    "waits up to {} s for the server",
                    opts_.tag, memBytes_,
                    std::chrono::duration_cast<std::chrono::seconds>(opts_.stallWait).count());
    stallReported_ = true;
    const auto deadline = Clock::now() + opts_.stallWait;
    while (full() && !closed_ && Clock::now() < deadline) {
        room_.wait_for(lk, kPumpEvery);
        if (!closed_) PumpLocked();
    }
    if (!full()) return true;
    if (!closed_) {
        overflowing_ = true;
        LOG_CRITICAL(Log(),
                     "Outbox {}: no room for records after waiting {} s; records are being LOST "
                     "until the server is back or the disk has room",
                     opts_.tag,
                     std::chrono::duration_cast<std::chrono::seconds>(opts_.stallWait).count());
    }
    return false;
}

int64_t Outbox::Queued() const {
    std::lock_guard<std::mutex> lk(mu_);
    return QueuedLocked();
}

int64_t Outbox::QueuedOn(OutChannel ch) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int64_t>(mem_[Idx(ch)].size()) + (file_ ? file_->Count(ch) : 0) +
           handoff_.Count(&ch);
}

bool Outbox::WaitingLocked(OutChannel ch) const {
    return !resend_[Idx(ch)].empty() || !mem_[Idx(ch)].empty() || (file_ && file_->Count(ch) > 0);
}

bool Outbox::BackloggedLocked() const {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit})
        if (transport_.Up(ch) && WaitingLocked(ch)) return true;
    return false;
}

int64_t Outbox::QueuedLocked() const {
    int64_t n = static_cast<int64_t>(mem_[0].size() + mem_[1].size() + resend_[0].size() +
                                     resend_[1].size());
    n += handoff_.Count(nullptr);
    if (file_) n += file_->Count(OutChannel::Cmd) + file_->Count(OutChannel::Hit);
    return n;
}

void Outbox::Queue(OutChannel ch, const Frames& frames, bool mayStore) {
    // Records already taken (handed over, or from the agent's loop) are not
    // held to the memory bound: the hand-off window bounds them.
    TryQueue(ch, frames, mayStore, true);
}

bool Outbox::TryQueue(OutChannel ch, const Frames& frames, bool mayStore, bool overMemoryOk) {
    const int64_t size = FramesBytes(frames);
    if (!baseKnown_ && !opts_.folder.empty()) {
        // Files of other senders count against the same bound.
        baseKnown_ = true;
        baseBytes_ = FolderBytes(opts_.folder);
    }
    const int64_t used = baseBytes_ + memBytes_ + (file_ ? file_->Bytes() : 0);
    if (used + size > opts_.maxBytes) {
        ++dropped_;
        if (!fullReported_) {
            fullReported_ = true;
            LOG_CRITICAL(Log(),
                         "Outbox is FULL ({} bytes, limit {}): the server has been unreachable "
                         "too long and records are being LOST; raise 'outbox_max_mb' in [agent] "
                         "or bring the server back",
                         used, opts_.maxBytes);
        }
        return true;
    }
    WaitFacts facts;
    facts.connected = transport_.HasSocket(ch) && transport_.Up(ch);
    facts.mayStore = mayStore;
    facts.fileUsable = !opts_.folder.empty() && FileWritableLocked();
    facts.memBytes = memBytes_;
    facts.memMax = opts_.memMaxBytes;
    facts.size = size;
    facts.overMemoryOk = overMemoryOk;
    auto& q = mem_[Idx(ch)];
    switch (WhereToWait(facts)) {
        case WaitIn::File:
            // Memory keeps the order: what it holds of this channel goes first.
            if (!q.empty()) MemoryToFileLocked(ch);
            if (q.empty() && FileWritableLocked() && HaveFileLocked()) {
                try {
                    file_->Append(ch, frames);
                    return true;
                } catch (const std::exception& e) {
                    FileWriteFailedLocked(e);
                }
            }
            if (!overMemoryOk && memBytes_ + size > opts_.memMaxBytes) return false;
            break;
        case WaitIn::Memory:
            break;
        case WaitIn::NoRoom:
            return false;
    }
    q.push_back(Held{frames, mayStore});
    memBytes_ += size;
    return true;
}

bool Outbox::Send(OutChannel ch, Frames frames, bool mayStore) {
    if (handoff_.Offer(ch, frames, mayStore, false)) return true;
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) throw TvxError("outbox: Send after Close; the record is not sent");
    transport_.Poll();
    TakeHandedLocked();  // what was handed over is older
    if (WaitingLocked(ch)) {
        // Pump now and then so a long run of records keeps moving.
        if (Clock::now() - lastPump_ > kPumpBacklogEvery) PumpLocked();
    }
    bool ok = true;
    if (WaitingLocked(ch) || !transport_.TrySend(ch, frames, mayStore)) {
        int64_t before = dropped_;
        // Memory full (the file takes nothing): wait, within bounds, for the
        // server to take records; only then is a record dropped.
        while (!TryQueue(ch, frames, mayStore, false)) {
            const int64_t size = FramesBytes(frames);
            if (!WaitForRoomLocked(lk, size) || closed_) {
                if (closed_)
                    throw TvxError("outbox: closed while a Send waited; the record is not sent");
                ++dropped_;
                if (!fullReported_) {
                    fullReported_ = true;
                    LOG_CRITICAL(Log(),
                                 "Outbox {}: {} bytes wait in memory (limit {}) and the file "
                                 "cannot take more: records are being LOST",
                                 opts_.tag, memBytes_, opts_.memMaxBytes);
                }
                break;
            }
        }
        ok = dropped_ == before;
    }
    RefreshHandOffLocked();
    return ok;
}

void Outbox::Pump() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) PumpLocked();
}

void Outbox::PumpLocked() {
    lastPump_ = Clock::now();
    transport_.Poll();
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        auto& q = resend_[Idx(ch)];
        while (!q.empty() && transport_.TrySend(ch, q.front().frames, q.front().mayStore))
            q.pop_front();
    }
    if (file_) {
        try {
            transport_.SendFromFile(*file_);
            file_->Commit();
        } catch (const std::exception& e) {
            if (file_->HasUnwritten())
                FileWriteFailedLocked(e);
            else
                LOG_ERROR(Log(), "Cannot read the outbox file: {}", ErrorMessageText(e));
        }
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        auto& q = mem_[Idx(ch)];
        if (file_ && file_->Count(ch) > 0) continue;  // the file's records go first
        while (!q.empty()) {
            const int64_t size = FramesBytes(q.front().frames);
            if (!transport_.TrySend(ch, q.front().frames, q.front().mayStore)) break;
            memBytes_ -= size;
            q.pop_front();
        }
    }
    TakeHandedLocked();
    // While the server is away, or memory is past its bound, memory goes to
    // the file once it takes writes.
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit})
        if (!mem_[Idx(ch)].empty() &&
            MemoryGoesToFile(transport_.Up(ch), memBytes_, opts_.memMaxBytes))
            MemoryToFileLocked(ch);
    RefreshHandOffLocked();
    if (memBytes_ <= opts_.memMaxBytes / 2) {
        if (overflowing_ || stallReported_)
            LOG_INFO(Log(), "Outbox {}: memory has room again", opts_.tag);
        overflowing_ = false;
        stallReported_ = false;
        fullReported_ = false;
    }
    room_.notify_all();
    if (QueuedLocked() == 0) {
        fullReported_ = false;
        baseKnown_ = false;
    }
}

bool Outbox::Close(double lingerSec) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopPumper_ = true;
        RefreshHandOffLocked();  // no more hand-offs: the thread is going
    }
    wake_.notify_all();
    if (pumper_.joinable()) pumper_.join();
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return QueuedLocked() == 0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(lingerSec > 0 ? lingerSec : 0));
    PumpLocked();
    // Records on disk are safe: wait for them only while their channel is
    // connected. Records held in memory only get the whole time.
    auto worthWaiting = [&] {
        for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
            bool queued = !mem_[Idx(ch)].empty() || (file_ && file_->Count(ch) > 0);
            if (!queued) continue;
            if (transport_.Up(ch)) return true;
            // Records the file cannot take are lost at the end: they get the time too.
            for (const auto& h : mem_[Idx(ch)])
                if (!h.mayStore || opts_.folder.empty() || fileWriteFailing_ || fileFailed_)
                    return true;
        }
        return false;
    };
    while (QueuedLocked() > 0 && Clock::now() < deadline && worthWaiting()) {
        // A connected socket is refilled as soon as it takes more: a fixed
        // pause would cap the last records at one socket-full per pause.
        const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
        bool waited = false;
        for (OutChannel ch : {OutChannel::Hit, OutChannel::Cmd}) {
            if (transport_.Up(ch) && WaitingLocked(ch)) {
                transport_.WaitWritable(ch, slice);
                waited = true;
                break;
            }
        }
        if (!waited) std::this_thread::sleep_until(slice);
        PumpLocked();
    }
    closed_ = true;
    // Hit-channel records a connected server took lately may still be unread
    // there: they stay in the file, with when they went, and the agent sends
    // them again only if it cannot vouch that the server stayed up until they
    // settled (the server keeps one of each). Command-channel records carry
    // no identifier and count as delivered.
    if (const auto& recent = transport_.Recent(OutChannel::Hit);
        transport_.Up(OutChannel::Hit) && opts_.settle.count() > 0 && !recent.empty()) {
        const auto now = Clock::now();
        const int64_t wallNow = WallUs();
        std::vector<std::pair<const Frames*, int64_t>> keep;
        for (const auto& r : recent)
            if (r.mayStore && r.at > now - opts_.settle)
                keep.emplace_back(
                    &r.frames,
                    wallNow -
                        std::chrono::duration_cast<std::chrono::microseconds>(now - r.at).count());
        if (!keep.empty() && HaveFileLocked()) {
            try {
                file_->AddSettling(OutChannel::Hit, keep);
            } catch (const std::exception& e) {
                LOG_ERROR(Log(), "Cannot keep the last records in the outbox file: {}",
                          ErrorMessageText(e));
            }
        }
    }
    // What still waits in memory is written down for the agent, except
    // records that must never reach the disk.
    int64_t unstorable = 0;
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        auto again = std::move(resend_[Idx(ch)]);
        resend_[Idx(ch)].clear();
        for (auto it = again.rbegin(); it != again.rend(); ++it)
            mem_[Idx(ch)].push_front(Held{std::move(it->frames), it->mayStore});
    }
    // One last try of the file (its retry pause does not apply now).
    fileRetryAt_ = {};
    int64_t unkept = 0;
    if (!opts_.folder.empty() && HaveFileLocked()) {
        try {
            for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
                auto& q = mem_[Idx(ch)];
                for (auto it = q.begin(); it != q.end();) {
                    if (!it->mayStore) {
                        ++it;
                        continue;
                    }
                    file_->Append(ch, it->frames);
                    memBytes_ -= FramesBytes(it->frames);
                    it = q.erase(it);
                }
            }
            file_->Commit();
        } catch (const std::exception& e) {
            FileWriteFailedLocked(e);
        }
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        for (const auto& h : mem_[Idx(ch)])
            ++(h.mayStore && !opts_.folder.empty() ? unkept : unstorable);
        mem_[Idx(ch)].clear();
    }
    memBytes_ = 0;
    if (unstorable > 0)
        LOG_ERROR(Log(), "{} records held in memory only could not be sent and are lost",
                  unstorable);
    if (unkept > 0)
        LOG_CRITICAL(Log(),
                     "Outbox {}: {} records could not be written to the outbox file and are LOST",
                     opts_.tag, unkept);
    const int64_t left = file_ ? file_->Count(OutChannel::Cmd) + file_->Count(OutChannel::Hit) : 0;
    if (left > 0)
        LOG_WARNING(Log(),
                    "{} records could not be sent yet; they stay in the outbox for the agent "
                    "to deliver",
                    left);
    if (dropped_ > 0)
        LOG_CRITICAL(Log(), "{} records were LOST because the outbox was full", dropped_);
    loss_ = OutboxLoss{dropped_ + unstorable + unkept, left};
    if (loss_.lost > 0) NoteOutboxLoss(loss_);
    if (file_) file_->Finish();
    // Connected sockets get the rest of the time for what they already hold.
    double rest = std::chrono::duration<double>(deadline - Clock::now()).count();
    transport_.Close(rest);
    ctx_.close();
    room_.notify_all();
    return left == 0 && loss_.lost == 0;
}

// ---- The parts wired together --------------------------------------------------

void Outbox::AttachSocket(OutChannel ch, zmq::context_t* ctx, zmq::socket_t* sock) {
    std::lock_guard<std::mutex> lk(mu_);
    // The old socket is closed by its owner: what it may still hold goes again.
    if (transport_.Attach(ch, ctx, sock)) RequeueRecent(ch);
    RefreshHandOffLocked();
}

size_t Outbox::RequeueRecent(OutChannel ch) {
    // What went lately may still have been in flight: again, first.
    auto again = transport_.TakeRecent(ch, Clock::now() - kResendWindow);
    if (again.empty()) return 0;
    bool storable = true;
    for (const auto& s : again) storable = storable && s.mayStore;
    auto& resend = resend_[Idx(ch)];
    // On disk they outlive this process; records that must not be stored,
    // or a file that cannot be had, keep them in memory.
    if (storable && resend.empty() && !opts_.folder.empty()) {
        if (HaveFileLocked()) {
            std::vector<Frames> records;
            records.reserve(again.size());
            for (auto& s : again) records.push_back(std::move(s.frames));
            try {
                file_->Prepend(ch, records);
                return records.size();
            } catch (const std::exception& e) {
                FileWriteFailedLocked(e);
                for (size_t i = 0; i < again.size(); ++i) again[i].frames = std::move(records[i]);
            }
        }
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) resend.push_front(std::move(*it));
    return again.size();
}

void Outbox::SetSealer(Sealer sealer) {
    std::lock_guard<std::mutex> lk(mu_);
    handoff_.SetSealer(std::move(sealer));
}

bool Outbox::HandOverBatch(OutChannel ch, RecordBatch& batch) {
    return handoff_.OfferBatch(ch, batch);
}

bool Outbox::SendSealed(OutChannel ch, Frames frames) {
    if (handoff_.Offer(ch, frames, true, true)) return true;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) {
            if (!frames.empty()) OPENSSL_cleanse(frames.back().data(), frames.back().size());
            throw TvxError("outbox: Send after Close; the record is not sent");
        }
        if (!handoff_.SealLast(frames)) return false;
    }
    return Send(ch, std::move(frames), true);
}

void Outbox::TakeHandedLocked() {
    handoff_.Take([this](OutChannel ch, Frames& frames, bool mayStore) {
        if (!WaitingLocked(ch) && transport_.TrySend(ch, frames, mayStore)) return;
        Queue(ch, frames, mayStore);
    });
}

void Outbox::RefreshHandOffLocked() {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        // While connected, records waiting ahead (the server reads slower
        // than we send) do not stop the hand-off: the pumping thread puts
        // handed records behind them, and the sender never waits for it.
        // While the server is away, Send queues itself and says when the
        // outbox is full.
        const bool fileTakesWrites = !opts_.folder.empty() && !fileWriteFailing_ && !fileFailed_;
        const bool ok = opts_.pumpThread && !closed_ && !stopPumper_ && transport_.HasSocket(ch) &&
                        MayHandOver(transport_.Up(ch), fileTakesWrites, opts_.stallWait.count() > 0,
                                    memBytes_, opts_.memMaxBytes);
        handoff_.Allow(ch, ok);
    }
}

int64_t Outbox::DeliverOrphans() {
    std::lock_guard<std::mutex> lk(mu_);
    if (opts_.folder.empty() || closed_) return 0;
    transport_.Poll();
    const int64_t handed = orphans_.Deliver(transport_, file_ ? file_->Path() : fs::path(),
                                            Clock::now() + kOrphanBudget);
    RefreshHandOffLocked();
    return handed;
}

}  // namespace tvx
