// Per-process logging: named loggers, the fixed line format, thresholds from
// the "logging" section, console/file/system-log outputs and record filters.
#pragma once

#include <fmt/format.h>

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

}  // namespace tvx::logging

#define TVX_LOG(logger, level, fmtstr, ...)                                                     \
    do {                                                                                        \
        const auto& tvx_lg_ = (logger);                                                         \
        if (tvx_lg_.IsEnabledFor(level))                                                        \
            tvx_lg_.Log(level, ::tvx::logging::SrcLoc{__FILE__, __LINE__, __func__}, fmtstr,    \
                        ::fmt::format(fmtstr __VA_OPT__(, ) __VA_ARGS__));                      \
    } while (0)

#define LOG_TRACE(lg, ...) TVX_LOG(lg, ::tvx::logging::TRACE, __VA_ARGS__)
#define LOG_DEBUG(lg, ...) TVX_LOG(lg, ::tvx::logging::DEBUG, __VA_ARGS__)
#define LOG_INFO(lg, ...) TVX_LOG(lg, ::tvx::logging::INFO, __VA_ARGS__)
#define LOG_WARNING(lg, ...) TVX_LOG(lg, ::tvx::logging::WARNING, __VA_ARGS__)
#define LOG_ERROR(lg, ...) TVX_LOG(lg, ::tvx::logging::ERROR, __VA_ARGS__)
#define LOG_CRITICAL(lg, ...) TVX_LOG(lg, ::tvx::logging::CRITICAL, __VA_ARGS__)
