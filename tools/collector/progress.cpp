#include "progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "collector.h"
#include "panmask.h"
#include "platform/console.h"

namespace tvx::collector {

namespace {

using nlohmann::json;

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr auto kPlainEvery = std::chrono::seconds(1);

const std::set<std::string> kTableStatuses = {"tablefound", "tableok", "tableskip"};
const std::set<std::string> kFolderStatuses = {"folder", "foldererror"};
// Reports about connections, columns and discovery: neither files nor tables.
const std::set<std::string> kOtherStatuses = {"connected", "connecterror", "colok",
                                              "colskip",   "noinstances",  "instance",
                                              "database",  "listdberror",  "file"};

std::string Elapsed(std::chrono::steady_clock::duration d) {
    long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // 3725 seconds gives "1:02:05"; below an hour the hour part is dropped, so 65 seconds gives
    // "1:05".
    if (s >= 3600) return fmt::format("{}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60);
    return fmt::format("{}:{:02d}", s / 60, s % 60);
}

// A row count the job may report in its progress extra data.
long RowsIn(const json& ext) {
    json e = ext;
    // The extra data may be JSON packed in a string. With exceptions off, bad text yields a
    // discarded value that fails is_object, so the result is -1, meaning no row count.
    if (e.is_string()) e = json::parse(e.get<std::string>(), nullptr, false);
    if (e.is_object() && e.contains("rows") && e["rows"].is_number()) return e["rows"].get<long>();
    return -1;
}

}  // namespace

ProgressView::ProgressView(std::FILE* out, bool terminal, int width)
    : out_(out), terminal_(terminal), width_(width) {}

ProgressView ProgressView::ForStderr() {
    return ProgressView(stderr, platform::StreamIsTerminal(true), platform::StderrColumns());
}

ProgressView::Job& ProgressView::Get(const std::string& jid, Clock::time_point now) {
    auto [it, added] = jobs_.try_emplace(jid);
    // jobs_ sorts by identifier, so order_ remembers the order of first appearance; this keeps
    // terminal lines from changing places when a job is added.
    if (added) {
        it->second.first = now;
        order_.push_back(jid);
    }
    return it->second;
}

void ProgressView::OnProgress(const std::string& jid, const json& f, Clock::time_point now) {
    // The record is created before the fields are checked, so a job gets its line even when its
    // report is not an object.
    Job& j = Get(jid, now);
    if (!f.is_object()) return;
    bool stateChanged = false;
    if (auto it = f.find("pstate"); it != f.end() && it->is_string() && *it != j.pstate) {
        j.pstate = it->get<std::string>();
        stateChanged = true;
        bool final = IsFinalJobState(j.pstate);
        // The finish time is taken only on entering a final state. A repeated final report leaves
        // it alone, and Line then shows a frozen elapsed time.
        if (final && !j.final) j.finished = now;
        j.final = final;
    }
    if (auto it = f.find("ostat"); it != f.end() && it->is_string())
        j.ostat = it->get<std::string>();
    if (auto it = f.find("oprog"); it != f.end() && it->is_number()) j.oprog = it->get<double>();
    if (auto it = f.find("ext"); it != f.end())
        if (long r = RowsIn(*it); r >= 0) j.rows = r;
    Changed(jid, now, stateChanged);
}

void ProgressView::OnPath(const std::string& job, const std::string& status,
                          Clock::time_point now) {
    Job& j = Get(job, now);
    std::string s = Lower(status);
    // Folders are counted apart so that they do not raise the file count. A status found in none
    // of the sets counts as a file.
    if (kFolderStatuses.count(s))
        ++j.folders;
    else if (kTableStatuses.count(s))
        ++j.tables;
    else if (!kOtherStatuses.count(s))
        ++j.files;
    Changed(job, now, false);
}

void ProgressView::OnHit(const std::string& job, Clock::time_point now) {
    ++Get(job, now).hits;
    Changed(job, now, false);
}

std::string ProgressView::Body(const Job& j) const {
    std::string pct = j.oprog >= 0 ? fmt::format("{:5.1f}%", std::min(j.oprog, 100.0)) : "    -";
    std::string count =
        j.tables > 0 ? fmt::format("tables {}", j.tables) : fmt::format("files {}", j.files);
    if (j.rows >= 0) count += fmt::format("  rows {}", j.rows);
    return fmt::format("{:<9} {}  {}  hits {}", j.pstate.empty() ? "?" : j.pstate, pct, count,
                       j.hits) +
           (j.ostat.empty() ? "" : "  " + j.ostat);
}

std::string ProgressView::Line(const std::string& jid, Clock::time_point now) const {
    auto it = jobs_.find(jid);
    if (it == jobs_.end()) return "";
    const Job& j = it->second;
    auto elapsed = (j.final ? j.finished : now) - j.first;
    // Job texts come from the agent: never a card number in the clear.
    return MaskPans(fmt::format("{}  {:>7}  {}", jid, Elapsed(elapsed), Body(j)));
}

void ProgressView::Changed(const std::string& jid, Clock::time_point now, bool stateChanged) {
    if (terminal_) {
        // A zero lastDraw_ makes Tick skip its interval check. While suspended nothing is drawn;
        // Resume shows the new state.
        if (stateChanged) lastDraw_ = {};  // show a new state at once
        Tick(now);
        return;
    }
    Job& j = jobs_[jid];
    std::string body = Body(j);
    // Body leaves out the elapsed time, so the passing of time alone never produces a plain line.
    if (body == j.printed) return;
    // A change held back here is not recorded as printed, so the next change after the interval,
    // or Finish, still writes it.
    if (!stateChanged && now - j.printedAt < kPlainEvery) return;
    j.printed = body;
    j.printedAt = now;
    std::fprintf(out_, "progress %s\n", Line(jid, now).c_str());
    std::fflush(out_);
}

void ProgressView::Clear() {
    if (!drawn_) return;
    // Moves the cursor up over the drawn lines and erases to the end of the screen. drawn_ must
    // then be zero, or the next Draw would climb into the output above.
    std::fprintf(out_, "\x1b[%zuA\r\x1b[J", drawn_);
    drawn_ = 0;
}

void ProgressView::Draw(Clock::time_point now) {
    std::string text;
    // Climbs by the old line count but writes all current jobs, so a block that grew from 2 to 3
    // lines extends downward.
    if (drawn_) text += fmt::format("\x1b[{}A", drawn_);
    for (const auto& jid : order_) {
        std::string line = Line(jid, now);
        // A wrapped line would throw off the cursor arithmetic.
        if (width_ > 1 && line.size() >= static_cast<size_t>(width_)) line.resize(width_ - 1);
        text += "\r\x1b[2K" + line + "\n";
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    drawn_ = order_.size();
    lastDraw_ = now;
}

void ProgressView::Tick(Clock::time_point now) {
    if (!terminal_ || suspended_ || order_.empty()) return;
    if (lastDraw_ != Clock::time_point{} && now - lastDraw_ < kRedrawEvery) return;
    Draw(now);
}

void ProgressView::Suspend() {
    if (!terminal_) return;
    Clear();
    suspended_ = true;
}

void ProgressView::Resume(Clock::time_point now) {
    if (!terminal_) return;
    suspended_ = false;
    if (!order_.empty()) Draw(now);
}

void ProgressView::Finish(Clock::time_point now) {
    if (terminal_) {
        suspended_ = false;
        if (!order_.empty()) Draw(now);
        return;
    }
    for (auto& [jid, j] : jobs_) {
        if (Body(j) == j.printed) continue;
        j.printed = Body(j);
        std::fprintf(out_, "progress %s\n", Line(jid, now).c_str());
    }
    std::fflush(out_);
}

}  // namespace tvx::collector
