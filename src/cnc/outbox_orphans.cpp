// Delivery of the files of senders that have ended.
#include <fmt/format.h>

#include "cnc/outboxorphans.h"
#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return OutboxLog(); }

}  // namespace

namespace fs = std::filesystem;

void OrphanDelivery::SettleLeftovers(OutboxFile& f, const OutboxTransport& transport) {
    auto rows = f.Settling();
    if (rows.empty()) return;
    const int64_t now = WallUs();
    const int64_t settleUs = std::chrono::duration_cast<std::chrono::microseconds>(settle_).count();
    std::vector<int64_t> done;
    std::array<std::vector<Frames>, 2> again;
    for (auto& r : rows) {
        // Our connection to the same server, up since before the record went
        // and still up: the server did not go away while it was unread.
        const bool watched =
            transport.Up(r.ch) && transport.UpSinceUs(r.ch) <= r.sentUs && r.sentUs <= now;
        if (watched && now - r.sentUs < settleUs) continue;  // a later look decides
        if (!watched) again[static_cast<int>(r.ch)].push_back(std::move(r.frames));
        done.push_back(r.id);
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit})
        f.Prepend(ch, again[static_cast<int>(ch)]);
    f.DropSettling(done);
    const size_t n = again[0].size() + again[1].size();
    if (n > 0)
        LOG_INFO(Log(), "{} records an ended sender's server may not have read go again ({})", n,
                 f.Path().filename().string());
}

int64_t OrphanDelivery::Deliver(OutboxTransport& transport, const fs::path& own,
                                std::chrono::steady_clock::time_point until) {
    waiting_ = false;
    int64_t handed = 0;
    std::error_code ec;
    std::vector<fs::path> dbs;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        std::error_code ec2;
        if (p.extension() == ".db" && it->is_regular_file(ec2) && !it->is_symlink(ec2))
            dbs.push_back(p);
    }
    for (const auto& p : dbs) {
        if (!own.empty() && p == own) continue;
        std::unique_ptr<OutboxFile> f;
        try {
            f = OutboxFile::Adopt(p);
            if (!f) continue;
            auto mark = marks_.find(p);
            if (mark != marks_.end()) f->SetSentUpTo(mark->second);
            SettleLeftovers(*f, transport);
            int64_t before = f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit);
            const int64_t skipped = f->Skipped();
            transport.SendFromFile(*f, until);
            int64_t n = before - (f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit)) -
                        (f->Skipped() - skipped);
            if (n > 0)
                LOG_INFO(Log(), "Delivered {} of {} records left by an ended sender ({})", n,
                         before, p.filename().string());
            handed += n;
            // Rows that went but could not be deleted (a full disk) are not
            // sent again at the next look.
            const auto& sent = f->SentUpTo();
            if (sent[0] || sent[1])
                marks_[p] = sent;
            else if (mark != marks_.end())
                marks_.erase(mark);
            if (f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit) > 0 &&
                (transport.Up(OutChannel::Cmd) || transport.Up(OutChannel::Hit)))
                waiting_ = true;
            f->Finish();
            if (!fs::exists(p, ec)) marks_.erase(p);
        } catch (const OutboxDamaged& e) {
            // Damaged past reading row by row: kept aside, never retried.
            if (f) f->SetAside(e);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Cannot deliver outbox file '{}': {}", p.string(),
                      ErrorMessageText(e));
        }
    }
    return handed;
}

}  // namespace tvx
