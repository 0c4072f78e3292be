// Logging set-up and filters.
//
// Two choices of ours, also described in docs/logging.md:
//  * syslog_severity is the threshold of the system-log output. It accepts the
//    syslog severity names (emerg, alert, crit, err, warning, notice, info,
//    debug, with or without "LOG_") and the level names used elsewhere in the
//    "logging" section (WARN, ERROR, ...). A syslog severity lets through the
//    records whose own severity is at least as grave: emerg/alert/crit ->
//    CRITICAL, err -> ERROR, warning/notice -> WARNING, info -> INFO,
//    debug -> DEBUG. Records carry the severity of their level in "<PRI>".
//  * An unknown syslog_facility (or syslog_severity) is a configuration error,
//    like an unknown level name: a typo must not silently send records to a
//    facility nobody reads.
#include "config/prefreader.h"
#include "config/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/errors.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/safefs.h"
#include "platform/syslog.h"
#include "config/safetext.h"

namespace tvx::logging {

namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "/src/config/logging.cpp" gives "logging", "a.tar.gz" gives "a.tar", and a leading dot is kept,
// so ".env" stays ".env". A null file gives an empty name.
std::string BaseModule(const char* file) {
    std::string_view f = file ? file : "";
    auto slash = f.find_last_of("/\\");
    if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
    auto dot = f.rfind('.');
    if (dot != std::string_view::npos && dot > 0) f = f.substr(0, dot);
    return std::string(f);
}

// ---- outputs ---------------------------------------------------------------

class Sink {
public:
    virtual ~Sink() = default;
    // Called by Logger::Log with g_mu held, after the threshold and filters have passed the
    // record. `line` has no newline; each sink adds its own framing.
    virtual void Write(const Record& r, const std::string& line) = 0;
};

// InitLogger builds at most one of these per kind, so kind works as a key. Filters are shared so
// that the caller can keep its pointer and hand it to DetachFilter later.
struct Attached {
    Output kind;
    int threshold;
    std::vector<std::shared_ptr<Filter>> filters;
    std::unique_ptr<Sink> sink;
};

std::function<void(const std::string&)> g_consoleSink;  // test hook, under g_mu

class ConsoleSink : public Sink {
public:
    void Write(const Record&, const std::string& line) override {
        std::string text = "  " + line + "\n";
        if (g_consoleSink)
            g_consoleSink(text);
        else
            platform::WriteStderr(text);
    }
};

// Appends whole lines with one write() each on an O_APPEND descriptor, so the
// lines of several processes sharing the file interleave but never mix.
class FileSink : public Sink {
public:
    explicit FileSink(const fs::path& path) {
        // Never through a link, never another account's file: the agent
        // writes as root into a folder chosen by configuration.
        try {
            fd_ = safefs::OpenWrite(path, safefs::kGroupFile, safefs::WriteMode::Append);
        } catch (const FolderError& e) {
            throw std::system_error(
                errno ? errno : EACCES, std::generic_category(),
                std::string(e.what()) + " (log file; check the log folder dirs/log)");
        }
    }
    void Write(const Record&, const std::string& line) override {
        platform::WriteAll(fd_.get(), line + "\n");
    }

private:
    platform::Handle fd_;
};

// Works on ranges, so a value between two named levels takes the severity of the lower one: 35
// gives 4, like WARNING. DEBUG and TRACE both give 7.
int SyslogSeverityOf(int level) {
    if (level >= CRITICAL) return 2;
    if (level >= ERROR) return 3;
    if (level >= WARNING) return 4;
    if (level >= INFO) return 6;
    return 7;
}

class SyslogSink : public Sink {
public:
    SyslogSink(std::string addr, int facility) : addr_(std::move(addr)), facility_(facility) {
        sock_ = std::make_unique<platform::SyslogSocket>(addr_);
    }

    void Write(const Record& r, const std::string& line) override {
        std::string msg =
            "<" + std::to_string(facility_ * 8 + SyslogSeverityOf(r.level)) + ">" + line;
        if (sock_ && sock_->Send(msg)) return;
        // The local log daemon may have restarted: reconnect once, then give up.
        try {
            sock_.reset();
            sock_ = std::make_unique<platform::SyslogSocket>(addr_);
            sock_->Send(msg);
        } catch (const std::exception&) {
        }
    }

private:
    std::string addr_;
    int facility_;
    std::unique_ptr<platform::SyslogSocket> sock_;
};

// Windows: the records go to the event log as the agent service's entries.
class EventLogSink : public Sink {
public:
    void Write(const Record& r, const std::string& line) override {
        const auto kind = r.level >= ERROR     ? platform::EventKind::Error
                          : r.level >= WARNING ? platform::EventKind::Warning
                                               : platform::EventKind::Information;
        platform::WriteEventLog(platform::kEventSource, kind, line);
    }
};

std::unique_ptr<Sink> MakeSystemLogSink([[maybe_unused]] const std::string& addr,
                                        [[maybe_unused]] int facility) {
#if defined(_WIN32)
    return std::make_unique<EventLogSink>();
#else
    return std::make_unique<SyslogSink>(addr, facility);
#endif
}

// ---- process state ---------------------------------------------------------

std::mutex g_mu;                     // guards outputs, hooks and emission
// Atomic so that IsEnabledFor can read it without g_mu; a disabled LOG_* call then costs neither a
// lock nor formatting.
std::atomic<int> g_master{WARNING};  // before InitLogger: warnings and worse to stderr
// Kept apart from g_outputs being empty: a finished set-up may attach no output at all, and
// records are then dropped instead of going to standard error.
bool g_initialised = false;
std::vector<Attached> g_outputs;
std::function<SysClock::time_point()> g_clock;
std::optional<bool> g_forceConsole;

// The caller must hold g_mu for as long as it uses the pointer, because InitLogger swaps the whole
// vector. Null when the output is not attached.
Attached* FindOutput(Output kind) {
    for (auto& o : g_outputs)
        if (o.kind == kind) return &o;
    return nullptr;
}

struct NameValue {
    const char* name;
    int value;
};

// Names accepted by syslog_severity and the threshold each one sets.
constexpr NameValue kSyslogThresholds[] = {
    {"EMERG", CRITICAL}, {"ALERT", CRITICAL}, {"CRIT", CRITICAL}, {"CRITICAL", CRITICAL},
    {"FATAL", CRITICAL}, {"ERR", ERROR},      {"ERROR", ERROR},   {"WARNING", WARNING},
    {"WARN", WARNING},   {"NOTICE", WARNING}, {"INFO", INFO},     {"DEBUG", DEBUG},
    {"TRACE", TRACE},
};

// Facility numbers as used in the priority. Codes 12 to 15 have no name here and so cannot be
// configured.
constexpr NameValue kFacilities[] = {
    {"KERN", 0},      {"USER", 1},    {"MAIL", 2},    {"DAEMON", 3},  {"AUTH", 4},
    {"SYSLOG", 5},    {"LPR", 6},     {"NEWS", 7},    {"UUCP", 8},    {"CRON", 9},
    {"AUTHPRIV", 10}, {"FTP", 11},    {"LOCAL0", 16}, {"LOCAL1", 17}, {"LOCAL2", 18},
    {"LOCAL3", 19},   {"LOCAL4", 20}, {"LOCAL5", 21}, {"LOCAL6", 22}, {"LOCAL7", 23},
};

// Table names must be upper case and without the prefix, since the input is brought to that form:
// "log_daemon" becomes "LOG_DAEMON", then "DAEMON", and finds 3.
template <size_t N>
std::optional<int> Lookup(const NameValue (&table)[N], std::string_view name) {
    std::string up = Upper(name);
    if (up.rfind("LOG_", 0) == 0) up = up.substr(4);
    for (const auto& nv : table)
        if (up == nv.name) return nv.value;
    return std::nullopt;
}

std::string TextSetting(const CfgTree& cfg, const char* key) {
    return prefs::Text(cfg, "logging", key);
}

int LevelSetting(const CfgTree& cfg, const char* key) {
    std::string v = TextSetting(cfg, key);
    auto lv = LevelFromName(v);
    if (!lv)
        throw ConfigError(fmt::format(
            "Setting {} = \"{}\" of section [logging] names no log level; use TRACE, DEBUG, "
            "INFO, WARNING, ERROR or CRITICAL.",
            key, v));
    return *lv;
}

bool BoolSetting(const CfgTree& cfg, const char* key) { return prefs::Flag(cfg, "logging", key); }

int SyslogThreshold(const std::string& sevName) {
    auto threshold = Lookup(kSyslogThresholds, sevName);
    if (!threshold)
        throw ConfigError(fmt::format(
            "Setting syslog_severity = \"{}\" of section [logging] names no severity; use "
            "emerg, alert, crit, err, warning, notice, info or debug.",
            sevName));
    return *threshold;
}

}  // namespace

// ---- records and format ------------------------------------------------------

std::optional<int> LevelFromName(std::string_view name) {
    static constexpr NameValue kLevels[] = {
        {"TRACE", TRACE},  {"DEBUG", DEBUG}, {"INFO", INFO},         {"WARNING", WARNING},
        {"WARN", WARNING}, {"ERROR", ERROR}, {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}};
    // Aliases do not survive a round trip: "fatal" gives 50, which LevelName writes as "CRITICAL".
    std::string up = Upper(name);
    for (const auto& nv : kLevels)
        if (up == nv.name) return nv.value;
    return std::nullopt;
}

std::string LevelName(int level) {
    switch (level) {
        case TRACE:
            return "TRACE";
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO";
        case WARNING:
            return "WARNING";
        case ERROR:
            return "ERROR";
        case CRITICAL:
            return "CRITICAL";
        default:
            return "Level " + std::to_string(level);
    }
}

std::string FormatLine(const Record& r) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(r.time);
    if (secs > r.time) secs -= std::chrono::seconds(1);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(r.time - secs).count());
    std::time_t t = SysClock::to_time_t(secs);
    std::tm tm{};
    platform::LocalTime(t, tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d} {:>6} {:>18}:{:<4} {:>18}() {:>8} - {}", stamp, ms, r.pid,
                       r.module, r.line, r.func, LevelName(r.level), r.message);
}

// 18 is the column width in FormatLine, and 3 dots plus 15 characters fill it exactly.
// "configuration_manager" (21 characters) becomes "...uration_manager" as a module and
// "configuration_m..." as a function; names of exactly 18 stay whole.
bool TruncFilter::Apply(Record& r) {
    if (r.module.size() > 18) r.module = "..." + r.module.substr(r.module.size() - 15);
    if (r.func.size() > 18) r.func = r.func.substr(0, 15) + "...";
    return true;
}

DuplicateFilter::DuplicateFilter(std::function<double()> clock) : clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    // Must come after the default clock is in place, since calling an empty std::function throws.
    lastCleanup_ = clock_();
}

bool DuplicateFilter::Apply(Record& r) {
    // Needed besides g_mu because TrackedCount can be called from a thread that does not hold
    // g_mu. The order is g_mu first, then mu_.
    std::lock_guard lk(mu_);
    double now = clock_();
    if (now - lastCleanup_ > CLEANUP_EVERY) {
        // Bounds the map's growth. An entry unseen for over 300 s goes together with its count, so
        // a message returning after that passes as new, without the dupes note.
        std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.last > CLEANUP_EVERY; });
        lastCleanup_ = now;
    }
    // The key uses the template, not the finished text, so "Cannot open {}" from one line counts
    // as a repeat even when the file name differs.
    std::string_view tail = r.tmpl;
    if (tail.size() > 32) tail.remove_prefix(tail.size() - 32);
    std::string key = r.module + '\x1f' + std::to_string(r.line) + '\x1f' + std::string(tail);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
        seen_.emplace(std::move(key), Seen{0, now});
        return true;
    }
    // The gap is measured from the last sighting, dropped ones included, so a steady repeat stays
    // silent. Seen at 0, 4 and 9 s, a message passes once and is dropped twice; at 20 s the gap is
    // 11 s and it passes with "(2 dupes)". A gap of exactly 10 s still drops it, and a pass
    // without drops in between says "(0 dupes)".
    if (now - it->second.last > DEFAULT_AWHILE) {
        r.message += fmt::format("     ** ({} dupes) **", it->second.count);
        it->second = Seen{0, now};
        return true;
    }
    ++it->second.count;
    it->second.last = now;
    return false;
}

size_t DuplicateFilter::TrackedCount() const {
    std::lock_guard lk(mu_);
    return seen_.size();
}

// ---- loggers -------------------------------------------------------------------

bool Logger::IsEnabledFor(Level level) const { return level >= g_master.load(); }

void Logger::Log(Level level, SrcLoc where, std::string_view tmpl, std::string message) const {
    if (!IsEnabledFor(level)) return;
    Record r;
    r.pid = platform::ProcessId();
    r.module = BaseModule(where.file);
    r.line = where.line;
    r.func = where.func ? where.func : "";
    r.level = level;
    r.tmpl = std::string(tmpl);
    // Whatever a caller passed in, no record carries a card number or a
    // terminal control sequence.
    r.message = SafeLogMessage(message);

    std::lock_guard lk(g_mu);
    r.time = g_clock ? g_clock() : SysClock::now();
    if (!g_initialised) {
        // Nothing set up yet: warnings and worse still reach standard error.
        platform::WriteStderr(FormatLine(r) + "\n");
        return;
    }
    // Outputs run in order (console first); a filter changes the record that
    // the later outputs see, as the console's name shortening does.
    for (auto& o : g_outputs) {
        if (r.level < o.threshold) continue;
        bool pass = true;
        for (auto& f : o.filters)
            if (!f->Apply(r)) {
                pass = false;
                break;
            }
        if (pass) o.sink->Write(r, FormatLine(r));
    }
}

// Has its own mutex, so it does not wait for output in progress. Map nodes never move and no
// logger is removed, so a returned reference stays valid while others are added.
const Logger& GetLogger(const std::string& name) {
    static std::mutex mu;
    static std::map<std::string, Logger> loggers;
    std::lock_guard lk(mu);
    return loggers.try_emplace(name, name).first->second;
}

bool GotConsole() {
    {
        std::lock_guard lk(g_mu);
        if (g_forceConsole) return *g_forceConsole;
    }
#if defined(__linux__) || defined(__APPLE__) || defined(_WIN32)
    static const bool console = platform::HasConsole();
    return console;
#else
    throw TvxError("LogControl only has gotConsole for linux/windows/mac");
#endif
}

void InitLogger(const CfgTree* allcfg, const std::optional<std::string>& logFileName) {
    TVX_FN();
    const CfgTree none = CfgTree::object();
    const CfgTree& cfg = allcfg ? *allcfg : none;

    // Read every setting and open every output before replacing the old ones,
    // so a failed call leaves the previous set-up working.
    int master = LevelSetting(cfg, "master_level");
    bool fileEnable = BoolSetting(cfg, "file_enable");
    int fileLevel = LevelSetting(cfg, "file_level");
    bool syslogEnable = BoolSetting(cfg, "syslog_enable");

    // System log settings (Linux and macOS only), checked before anything is opened.
    std::string syslogAddr;
    int facility = 0, syslogThreshold = WARNING;
#if defined(__linux__) || defined(__APPLE__)
    if (syslogEnable) {
        syslogAddr = TextSetting(cfg, "syslog_addr");
        std::string facName = TextSetting(cfg, "syslog_facility");
        std::string sevName = TextSetting(cfg, "syslog_severity");
        auto fac = Lookup(kFacilities, facName);
        if (!fac)
            throw ConfigError(fmt::format(
                "Setting syslog_facility = \"{}\" of section [logging] names no syslog facility; "
                "use kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, authpriv, ftp "
                "or local0 to local7.",
                facName));
        facility = *fac;
        syslogThreshold = SyslogThreshold(sevName);
    }
#elif defined(_WIN32)
    // The system's own log here is the event log: only the threshold applies.
    if (syslogEnable) syslogThreshold = SyslogThreshold(TextSetting(cfg, "syslog_severity"));
#else
    syslogEnable = false;
#endif
    std::string logDir;
    if (logFileName && fileEnable) {
        logDir = prefs::Text(cfg, "dirs", "log");
        if (logDir.empty())
            throw ConfigError(fmt::format(
                "No log folder for log file {}: section dirs has no \"log\" entry; set the "
                "folders up (InitDirs) before starting logging.",
                *logFileName));
    }

    std::vector<Attached> outs;
    if (GotConsole())
        outs.push_back(Attached{Output::Console,
                                master,
                                {std::make_shared<TruncFilter>()},
                                std::make_unique<ConsoleSink>()});

    if (!logDir.empty())
        outs.push_back(Attached{Output::File,
                                fileLevel,
                                {},
                                std::make_unique<FileSink>(fs::path(logDir) / *logFileName)});

    if (syslogEnable)
        outs.push_back(Attached{Output::Syslog,
                                syslogThreshold,
                                {},
                                MakeSystemLogSink(syslogAddr, facility)});

    std::vector<Attached> old;
    {
        std::lock_guard lk(g_mu);
        old.swap(g_outputs);
        g_outputs = std::move(outs);
        // A record no output would take is not even built (a debug line per
        // scanned file costs its formatting and masking otherwise).
        int gate = master;
        if (!g_outputs.empty()) {
            int lowest = g_outputs.front().threshold;
            for (const auto& o : g_outputs) lowest = std::min(lowest, o.threshold);
            gate = std::max(master, lowest);
        }
        g_master = gate;
        g_initialised = true;
    }
    // `old` closes its files and sockets here, outside the lock.
}

bool AttachFilter(Output out, std::shared_ptr<Filter> filter) {
    std::lock_guard lk(g_mu);
    Attached* o = FindOutput(out);
    if (!o || !filter) return false;
    // On the console this places it behind TruncFilter, so a DuplicateFilter there builds its keys
    // from shortened module names.
    o->filters.push_back(std::move(filter));
    return true;
}

void DetachFilter(Output out, const std::shared_ptr<Filter>& filter) {
    std::lock_guard lk(g_mu);
    // Compares pointers, not contents, and removes every copy if the same filter was attached
    // twice.
    if (Attached* o = FindOutput(out)) std::erase(o->filters, filter);
}

bool HasOutput(Output out) {
    std::lock_guard lk(g_mu);
    return FindOutput(out) != nullptr;
}

void SetClockForTests(std::function<SysClock::time_point()> clock) {
    std::lock_guard lk(g_mu);
    g_clock = std::move(clock);
}

// Matters at the next InitLogger; a console output already attached stays as it is.
void ForceConsoleForTests(std::optional<bool> present) {
    std::lock_guard lk(g_mu);
    g_forceConsole = present;
}

// Takes effect from the next console line, which arrives with its two-space indent and newline.
// Records logged before InitLogger bypass it.
void SetConsoleSinkForTests(std::function<void(const std::string&)> sink) {
    std::lock_guard lk(g_mu);
    g_consoleSink = std::move(sink);
}

}  // namespace tvx::logging
