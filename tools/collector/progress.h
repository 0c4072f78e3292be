// Live view of the jobs the collector hears about: one line per job with its
// state, percentage, files (or tables) done, hits so far and elapsed time.
// On a terminal the lines are redrawn in place; elsewhere a plain line is
// written when a job's state or text changes, or its count moved, at most
// once a second per job (state changes always).
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tvx::collector {

class ProgressView {
public:
    using Clock = std::chrono::steady_clock;

    /// `terminal`: redraw in place (ANSI); `width`: cut lines to this many
    /// characters on a terminal (0: no limit).
    ProgressView(std::FILE* out, bool terminal, int width = 0);

    /// For the collector: writes to standard error, in place when it is a terminal.
    static ProgressView ForStderr();

    void OnProgress(const std::string& jid, const nlohmann::json& fields, Clock::time_point now);
    void OnPath(const std::string& job, const std::string& status, Clock::time_point now);
    void OnHit(const std::string& job, Clock::time_point now);

    /// Redraws the terminal lines (at most every 200 ms, so elapsed times move).
    void Tick(Clock::time_point now);
    /// Around a log line on the same terminal: take the lines away, then back.
    void Suspend();
    void Resume(Clock::time_point now);
    /// Final state of every job (plain line mode writes what it has not yet).
    void Finish(Clock::time_point now);

    /// The text of one job's line (no escape sequences).
    std::string Line(const std::string& jid, Clock::time_point now) const;
    bool terminal() const { return terminal_; }

private:
    struct Job {
        std::string pstate, ostat;
        double oprog = -1;
        long files = 0, tables = 0, folders = 0, hits = 0;
        long rows = -1;  // when the job reports a row count
        Clock::time_point first{}, finished{};
        bool final = false;
        std::string printed;  // last plain line, without the time
        Clock::time_point printedAt{};
    };
    Job& Get(const std::string& jid, Clock::time_point now);
    void Changed(const std::string& jid, Clock::time_point now, bool stateChanged);
    std::string Body(const Job& j) const;
    void Draw(Clock::time_point now);
    void Clear();

    std::FILE* out_;
    bool terminal_;
    int width_;
    std::map<std::string, Job> jobs_;
    std::vector<std::string> order_;
    size_t drawn_ = 0;
    bool suspended_ = false;
    Clock::time_point lastDraw_{};
};

}  // namespace tvx::collector
