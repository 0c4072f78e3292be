// Delivery of the files of senders that have ended.
#include "cnc/outbox.h"

#include <fmt/format.h>

#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return OutboxLog(); }

using Clock = std::chrono::steady_clock;

}  // namespace

namespace fs = std::filesystem;

void Outbox::SettleLeftovers(OutboxFile& f) {
    auto rows = f.Settling();
    if (rows.empty()) return;
    const int64_t now = WallUs();
    const int64_t settleUs =
        std::chrono::duration_cast<std::chrono::microseconds>(opts_.settle).count();
    std::vector<int64_t> done;
    std::array<std::vector<Frames>, 2> again;
    for (auto& r : rows) {
        // Our connection to the same server, up since before the record went
        // and still up: the server did not go away while it was unread.
        const auto& c = chans_[Idx(r.ch)];
        const bool watched = c.up && c.upSinceUs <= r.sentUs && r.sentUs <= now;
        if (watched && now - r.sentUs < settleUs) continue;  // a later look decides
        if (!watched) again[Idx(r.ch)].push_back(std::move(r.frames));
        done.push_back(r.id);
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) f.Prepend(ch, again[Idx(ch)]);
    f.DropSettling(done);
    const size_t n = again[0].size() + again[1].size();
    if (n > 0)
        LOG_INFO(Log(), "{} records an ended sender's server may not have read go again ({})", n,
                 f.Path().filename().string());
}

int64_t Outbox::DeliverOrphans() {
    std::lock_guard<std::mutex> lk(mu_);
    if (opts_.folder.empty() || closed_) return 0;
    PollMonitors();
    const auto until = Clock::now() + kOrphanBudget;
    orphansWaiting_ = false;
    int64_t handed = 0;
    std::error_code ec;
    std::vector<fs::path> dbs;
    for (fs::directory_iterator it(opts_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        std::error_code ec2;
        if (p.extension() == ".db" && it->is_regular_file(ec2) && !it->is_symlink(ec2))
            dbs.push_back(p);
    }
    for (const auto& p : dbs) {
        if (file_ && p == file_->Path()) continue;
        std::unique_ptr<OutboxFile> f;
        try {
            f = OutboxFile::Adopt(p);
            if (!f) continue;
            auto mark = orphanMarks_.find(p);
            if (mark != orphanMarks_.end()) f->SetSentUpTo(mark->second);
            SettleLeftovers(*f);
            int64_t before = f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit);
            const int64_t skipped = f->Skipped();
            PumpFile(*f, until);
            int64_t n = before - (f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit)) -
                        (f->Skipped() - skipped);
            if (n > 0)
                LOG_INFO(Log(), "Delivered {} of {} records left by an ended sender ({})", n,
                         before, p.filename().string());
            handed += n;
            // Rows that went but could not be deleted (a full disk) are not
            // sent again at the next look.
            const auto& marks = f->SentUpTo();
            if (marks[0] || marks[1])
                orphanMarks_[p] = marks;
            else if (mark != orphanMarks_.end())
                orphanMarks_.erase(mark);
            if (f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit) > 0 &&
                (chans_[Idx(OutChannel::Cmd)].up || chans_[Idx(OutChannel::Hit)].up))
                orphansWaiting_ = true;
            f->Finish();
            if (!fs::exists(p, ec)) orphanMarks_.erase(p);
        } catch (const OutboxDamaged& e) {
            // Damaged past reading row by row: kept aside, never retried.
            if (f) f->SetAside(e);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Cannot deliver outbox file '{}': {}", p.string(),
                      ErrorMessageText(e));
        }
    }
    RefreshHandOffLocked();
    return handed;
}

}  // namespace tvx
