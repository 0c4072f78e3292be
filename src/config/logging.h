// Per-process logging: named loggers, the fixed line format, thresholds from
// the "logging" section, console/file/system-log outputs and record filters.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/cfgtree.h"

namespace tvx::logging {

enum Level : int { TRACE = 5, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

/// Where a record was made: taken at the call site by the LOG_* macros.
struct SrcLoc {
    const char* file;
    int line;
    const char* func;
};

/// A named logger. Names do not appear in the output.
class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    /// Emit a record. `tmpl` is the message template before its arguments
    /// were filled in (the duplicate filter keys on it).
    void Log(Level level, SrcLoc where, std::string_view tmpl, std::string message) const;

    bool IsEnabledFor(Level level) const;

private:
    std::string name_;
};

/// The process-wide logger of that name (created on first use).
const Logger& GetLogger(const std::string& name);

/// Set the process's logging up from the "logging" section of `allcfg`,
/// writing `logFileName` in the log folder ("dirs"/"log") when given.
/// Replaces every output of a previous call. Throws ConfigError on a bad
/// level name and the system's error when the file or system log fails.
void InitLogger(const CfgTree* allcfg = nullptr,
                const std::optional<std::string>& logFileName = std::nullopt);

/// Level value for a name (case-insensitive; WARN and FATAL accepted).
std::optional<int> LevelFromName(std::string_view name);

/// Name written for a level ("WARNING", ...; "Level N" for other values).
std::string LevelName(int level);

/// One record on its way to the outputs. Filters may change it.
struct Record {
    std::chrono::system_clock::time_point time;
    long pid = 0;
    std::string module;  ///< source file base name without extension
    int line = 0;
    std::string func;
    int level = INFO;
    std::string tmpl;  ///< message template before its arguments
    std::string message;
};

/// The line format: time with milliseconds, pid right 6, module right 18 ":"
/// line left 4, function right 18 + "()", level right 8, " - ", message.
inline constexpr std::string_view kLineFormat =
    "{time} {pid:>6} {module:>18}:{line:<4} {func:>18}() {level:>8} - {message}";

/// A record rendered in the line format (no trailing newline, no console indent).
std::string FormatLine(const Record& r);

/// A record filter attached to one output: returns false to drop the record.
class Filter {
public:
    virtual ~Filter() = default;
    virtual bool Apply(Record& r) = 0;
};

/// Keeps console lines aligned: long module names become "..." + last 15
/// characters, long function names first 15 characters + "...". Always passes.
class TruncFilter : public Filter {
public:
    bool Apply(Record& r) override;
};

/// Suppresses a message (same module, line and template tail) that repeats
/// within `DEFAULT_AWHILE` seconds of its last sighting; the first record after
/// a longer gap carries "     ** (N dupes) **".
class DuplicateFilter : public Filter {
public:
    static constexpr double DEFAULT_AWHILE = 10.0;
    static constexpr double CLEANUP_EVERY = 300.0;  ///< also the maximum age of an entry

    /// `clock` returns seconds on a steady scale (tests pass a fake one).
    explicit DuplicateFilter(std::function<double()> clock = {});
    bool Apply(Record& r) override;
    size_t TrackedCount() const;

private:
    struct Seen {
        long count;
        double last;
    };
    std::function<double()> clock_;
    mutable std::mutex mu_;
    std::map<std::string, Seen> seen_;
    double lastCleanup_;
};

/// The outputs that InitLogger may attach.
enum class Output { Console, File, Syslog };

/// Adds a filter to an output after its own filters. False when the output
/// is not attached now (the filter is then not kept).
bool AttachFilter(Output out, std::shared_ptr<Filter> filter);
/// Removes a filter from an output (no effect when absent).
void DetachFilter(Output out, const std::shared_ptr<Filter>& filter);
/// Whether the output is attached now.
bool HasOutput(Output out);

/// Whether this process has a console (decided once: standard output is a terminal).
bool GotConsole();

// Test hooks -----------------------------------------------------------------

/// Clock for record times (empty function restores the system clock).
void SetClockForTests(std::function<std::chrono::system_clock::time_point()> clock);
/// Overrides the console decision (nullopt restores it).
void ForceConsoleForTests(std::optional<bool> present);
/// Console lines go to `sink` instead of standard error (empty restores it).
void SetConsoleSinkForTests(std::function<void(const std::string&)> sink);

}  // namespace tvx::logging

#define TVX_LOG(logger, level, fmtstr, ...)                                                  \
    do {                                                                                     \
        const auto& tvx_lg_ = (logger);                                                      \
        if (tvx_lg_.IsEnabledFor(level))                                                     \
            tvx_lg_.Log(level, ::tvx::logging::SrcLoc{__FILE__, __LINE__, __func__}, fmtstr, \
                        ::fmt::format(fmtstr __VA_OPT__(, ) __VA_ARGS__));                   \
    } while (0)

#define LOG_TRACE(lg, ...) TVX_LOG(lg, ::tvx::logging::TRACE, __VA_ARGS__)
#define LOG_DEBUG(lg, ...) TVX_LOG(lg, ::tvx::logging::DEBUG, __VA_ARGS__)
#define LOG_INFO(lg, ...) TVX_LOG(lg, ::tvx::logging::INFO, __VA_ARGS__)
#define LOG_WARNING(lg, ...) TVX_LOG(lg, ::tvx::logging::WARNING, __VA_ARGS__)
#define LOG_ERROR(lg, ...) TVX_LOG(lg, ::tvx::logging::ERROR, __VA_ARGS__)
#define LOG_CRITICAL(lg, ...) TVX_LOG(lg, ::tvx::logging::CRITICAL, __VA_ARGS__)
