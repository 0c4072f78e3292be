#include "config/prefschema.h"

namespace tvx::prefs {

namespace {

using K = DefaultKind;

// Host named in the description of the updater's download channels.
#define TVX_UPDATE_HOST "updates.brinvale.com"

constexpr std::string_view kEmptyList = "[]";
// Ranges: a job's numbers stay within what the agent can carry out in bounded
// time and memory.
constexpr double kMaxRows = 2147483647;  // a row limit every SQL dialect takes as a literal
constexpr double kWeek = 7 * 86400;
// Each hit carries this many bytes on either side of the match.
constexpr double kMaxContext = 1024;
constexpr double kMaxMegabytes = 1 << 20;  // 1 TiB
// The items are JSON strings even where a row's default is a number: force_global yields the
// number 0 beside the choices "0" and "1".
constexpr std::string_view kOnOff = R"(["0","1"])";

constexpr PrefRow kIntake[] = {
    {"i", "storage_cutoff", K::Text, "-50", "",
     "PAN hits with a score lower than this setting, will not be written to the results DB.", -1000000, 1000000},
    {"i", "abort_job_on_db_full", K::Text, "1", kOnOff,
     "If enabled (1), signal the server to abort the running job if data insertion encounters a "
     "DB full or ERROR condition.", 0, 1},
};

constexpr PrefRow kServer[] = {
    {"i", "agent_age_out", K::Text, "0", "",
     "Maximum time in hours for an agent to be inactive before it is removed from the database. "
     "(0=disable)(default: 16 weeks)", 0, 1000000},
    {"i", "create_autogroups", K::Text, "1", kOnOff,
     "Auto-create agent groups for single agents as they check in (useful for fleets of "
     "laptops)", 0, 1},
};

constexpr PrefRow kUi[] = {
    {"i", "hide_agents_older_than", K::Text, "0", "",
     "Time in hours for an agent to be inactive before it is hidden on the All Agents page. "
     "(0=show "
     "all agents)(default: 4 weeks)", 0, 1000000},
    {"i", "default_job_window_interval", K::Text, "72", "",
     "Number of hours to add to 'now' to get the default end-window time when creating or cloning "
     "jobs. (default: 8 hours)", 0, 1000000},
    {"s", "auto_refresh", K::Text, "1m", R"(["off","5s","30s","1m","5m"])",
     "Auto refresh interval for pages relating to job progress (jobs, active agents, etc)"},
    {"i", "show_updater", K::Text, "0", kOnOff,
     "Show the software updater UI pages in the web console", 0, 1},
};

constexpr PrefRow kUpdate[] = {
    {"s", "download_channels", K::Text, "Release, Hotfix",
     R"(["Off","Release","Release, Hotfix","Release, Hotfix, Beta"])",
     "Which sets of updates to download from " TVX_UPDATE_HOST
     " (note: this does not APPLY updates)"},
    {"i", "download_days", K::Text, "0", "",
     "(0 = Only latest package) How far back to download update packages for, in days", 0, 100000},
};

constexpr PrefRow kJob[] = {
    {"f", "k_ratio", K::Text, "30.0", "",
     "Percentage of agents that need to have a problem before the job-as-a-whole is considered to "
     "have a problem, when performing the 'fuzzy' job-completion tests.", 0, 100},
};

constexpr PrefRow kSqlScanner[] = {
    {"i", "force_global", K::Integer, "0", kOnOff,
     "0 = DB-specific settings override global prefs, 1 = DB-specific settings are ignored.", 0, 1},
    {"i", "topnrows", K::Integer, "0", "",
     "0 = disable, N (>0) = Only scan the first N rows. Support and disabled-defaults are db "
     "module specific.", 0, kMaxRows},
    {"l", "bl_tables", K::Text, kEmptyList, "",
     "Dont scan tables with these names (case insensitive)"},
    {"l", "bl_table_starts", K::Text, kEmptyList, "",
     "Dont scan tables that start with any of these (case insensitive)"},
    {"l", "only_tables", K::Text, kEmptyList, "",
     "Only scan tables with these names (case insensitive)"},
    {"l", "only_table_starts", K::Text, kEmptyList, "",
     "Only scan tables that start with any of these (case insensitive)"},
};

constexpr PrefRow kFsScanner[] = {
    {"i", "max_hits_per_file", K::Text, "2000", "",
     "Maximum # of hits to emit from a single file before moving to next file. 0=no maximum", 0, 10000000, "0"},
    {"s", "use_vss", K::Text, "OFF", R"(["OFF","HARD"])",
     "OFF=do not use, HARD=use & abort scan if VSS init fails."},
    {"i", "toplevel_fileinfo", K::Integer, "1", kOnOff,
     "Capture information about the filesystem-level file. (e.g. the zipfile containing .... "
     "containing CHD.) Pros: more/better reports, Cons: significant increase in data "
     "storage/processing needed.", 0, 1},
    {"f", "large_file_timeout", K::Float, "120.0", "",
     "Seconds. Max time spent on any one file before it is marked Partial and continued", 0.1, kWeek},
    {"i", "converter_memory_mb", K::Integer, "512", "",
     "MiB of address space of the contained process that reads a legacy spreadsheet, a PDF, "
     "an Outlook message or an Access file", 64, 65536, {}, SetBy::File},
    {"i", "converter_cpu_seconds", K::Integer, "60", "",
     "CPU seconds of the contained process that reads a legacy spreadsheet, a PDF, an Outlook "
     "message or an Access file",
     1, 86400, {}, SetBy::File},
    {"f", "progress_every", K::Text, "10.0", "",
     "Seconds. How often to send progress updates to the server when a scan is in progress", 0, 86400},
    {"l", "bl_file_names", K::Text, DEFAULT_BLACKLIST_FILE_NAMES, "",
     "List of file names to avoid scanning", 0, 0, kEmptyList},
    {"l", "bl_file_ext", K::Text, DEFAULT_BLACKLIST_FILE_EXT, "",
     "List of file extensions to avoid scanning", 0, 0, kEmptyList},
    {"l", "bl_paths", K::Text, DEFAULT_BLACKLIST_PATHS, "",
     "List of path fragments to remove from the file list before commencing file scanning", 0, 0, kEmptyList},
    {"l", "bl_only_ext", K::Text, kEmptyList, "",
     "List of file extensions to ONLY scan, ignoring all other extensions"},
    {"s", "disable_limits", K::Text, "NONE", R"(["NONE","TOP LEVEL","ALL"])",
     "disable large_file and hits limiting on large-container-files (e.g. PST) none-never "
     "disable, all-any file encountered in filesystem, toplevel-only disable for files in root "
     "folder of scan (e.g. big PST scans)"},
    {"s", "email_field_separator", K::Text, " | ", "",
     "Separator to use when adding email fields (from, to, subject etc) to the File Path for email "
     "scans. (PST only)"},
    {"i", "recurse_limit", K::Integer, "30", "", "Maximum number of folders deep to go", 0, 1000},
};

constexpr PrefRow kPerformance[] = {
    {"s", "cpu_priority", K::Text, "LOW", R"(["LOW", "NORMAL"])",
     "Process scheduling (LOW = IDLE on Windows, nice+10 on Unix)"},
    {"i", "cpu_cap", K::Integer, "100", "", "Limit maximum CPU usage of scanner to this %", 0, 100, "0"},
};

constexpr PrefRow kPathReporter[] = {
    {"l", "allowed_statuses", K::Text, PATH_STATUSES, PATH_STATUSES,
     "Only log FILE info for selected statuses. WARNING: scanned/unknown/blacklisted options will "
     "consume a LARGE amount of DB space for mass-scan jobs and are intended for Pilot scans "
     "only.", 0, 0, kEmptyList},
};

constexpr PrefRow kTextScanner[] = {
    {"i", "context_length", K::Integer, "60", "",
     "Maximum length of before & after context data chunks", 0, kMaxContext, "80"},
    {"l", "custom_bins", K::Text, kEmptyList, "",
     "If these BINs are found while scanning, the results go to the 'custom bins' table instead "
     "of the PAN tables."},
    {"l", "prop_card_bins", K::Text, DEFAULT_PROPCARD_BINS, "",
     "If these BINs are found while scanning, the results go to the 'prop cards' table instead of "
     "the PAN tables.", 0, 0, kEmptyList},
    {"l", "ignore_bins", K::Text, kEmptyList, "",
     "If these BINs are found while scanning, the results are dropped silently and not stored."},
};

constexpr PrefRow kTrackScanner[] = {
    {"i", "min_length", K::Integer, "20", "",
     "Minimum length a string has to be before it will be track-scanned. Optimum is just lower "
     "than minlen of smallest track format.", 0, 1000},
    {"s", "tt_track2", K::Text, R"((;\d{0,19}=\d{7}\w*\?))", "",
     "Track2 magstripe format regex for scanner"},
};

constexpr PrefRow kTempManager[] = {
    {"i", "limitmegabytes", K::Integer, "1024", "",
     "Per-process limit in megabytes for temp space usage.", 0, kMaxMegabytes},
};

constexpr PrefSection kSchema[] = {
    {"intake", kIntake},
    {"server", kServer},
    {"ui", kUi},
    {"update", kUpdate},
    {"job", kJob},
    {"agent", {}},
    {"sql_scanner", kSqlScanner},
    {"db", {}},
    {"fs_scanner", kFsScanner},
    {"performance", kPerformance},
    {"path_reporter", kPathReporter},
    {"text_scanner", kTextScanner},
    {"track_scanner", kTrackScanner},
    {"inline_filters", {}},
    {"pan_scanner", {}},
    {"tempmanager", kTempManager},
};

// ---- The agent's own settings -------------------------------------------------------
// Types as above, plus "b" (true or false). "s" rows hold texts; "l" rows lists of texts.
// The test timings are read only when set; their defaults are never used.

constexpr auto F = SetBy::File;
constexpr double kPort = 65535;
constexpr double kDay = 86400;

constexpr PrefRow kAgentOwn[] = {
    {"s", "server", K::Text, "", "", "Host name or IPv4 address of the server", 0, 0, {}, F},
    {"i", "cmd_port", K::Integer, "55555", "", "Command channel port of the server", 1, kPort, {},
     F},
    {"i", "hit_port", K::Integer, "55559", "", "Hit channel port of the server", 1, kPort, {}, F},
    {"f", "done_flush_wait", K::Float, "20.0", "",
     "Seconds a job's senders may take to deliver queued records when they close", 0, 3600, {},
     F},
    {"s", "hit_passphrase_file", K::Text, "", "",
     "File holding the passphrase that seals every hit (default: hitkey in the certs folder)", 0,
     0, {}, F},
    {"i", "outbox_max_mb", K::Integer, "1024", "",
     "Megabytes of records the outbox may keep on disk while the server is away", 1,
     kMaxMegabytes, {}, F},
    {"i", "outbox_mem_mb", K::Integer, "64", "",
     "Megabytes of records a sender may hold in memory: for a connected server that reads "
     "slower than they come, and while its outbox file cannot be written",
     1, kMaxMegabytes, {}, F},
    {"f", "outbox_stall_wait", K::Float, "60", "",
     "Seconds a sender waits for room in memory before records are dropped (and counted)", 0,
     3600, {}, F},
    {"i", "max_running_jobs", K::Integer, "4", "", "Job processes running at once", 1, 256, {}, F},
    {"s", "server_public_key", K::Text, "", "",
     "The server's CURVE public key (Z85) or a file holding it; empty: CURVE off", 0, 0, {}, F},
    {"i", "set_error_mode", K::Integer, "3", "", "Windows process error mode", 0, 0xFFFF, {}, F},
    {"s", "agent_id", K::Text, "", "", "The agent identifier (set by the agent)", 0, 0, {}, F},
    {"s", "host_name", K::Text, "", "", "The computer's host name (set by the agent)", 0, 0, {},
     F},
    {"s", "tAID", K::Text, "", "", "Test agent identifier", 0, 0, {}, F},
    {"s", "tName", K::Text, "", "", "Test agent name", 0, 0, {}, F},
    {"f", "tHiberTime", K::Float, "0", "", "Simulated hibernation, seconds", 0, kDay, {}, F},
    {"f", "test_pong_timeout", K::Float, "1", "", "Test: seconds without PONG before reopening",
     0.001, kDay, {}, F},
    {"f", "test_ping_interval", K::Float, "1", "", "Test: seconds between PINGs", 0.001, kDay, {},
     F},
    {"f", "test_sched_tick", K::Float, "1", "", "Test: schedule tick, seconds", 0.001, kDay, {},
     F},
    {"f", "test_minute_tick", K::Float, "1", "", "Test: minute tick, seconds", 0.001, kDay, {}, F},
    {"f", "test_resolve_timeout", K::Float, "1", "", "Test: name resolution wait, seconds", 0.001,
     kDay, {}, F},
    {"f", "test_tick", K::Float, "1", "", "Test: loop tick, seconds", 0.001, kDay, {}, F},
    {"f", "test_settle", K::Float, "0", "", "Test: outbox settling time, seconds", 0, 3600, {},
     F},
};

// Folders: set by the file or by the agent itself, never by a job.
constexpr PrefRow kDirsOwn[] = {
    {"s", "root", K::Text, "", "", "Root data folder", 0, 0, {}, F},
    {"s", "temp", K::Text, "", "", "Temporary folder", 0, 0, {}, F},
    {"s", "tmp", K::Text, "", "", "Temporary folder (set by the agent)", 0, 0, {}, F},
    {"s", "data", K::Text, "", "", "Data folder", 0, 0, {}, F},
    {"s", "log", K::Text, "", "", "Log folder", 0, 0, {}, F},
    {"s", "certs", K::Text, "", "", "Certificate folder", 0, 0, {}, F},
    {"s", "lowdata", K::Text, "", "", "Low-security data folder", 0, 0, {}, F},
    {"s", "defaultdata", K::Text, "", "", "Default-security data folder", 0, 0, {}, F},
    {"s", "highdata", K::Text, "", "", "High-security data folder", 0, 0, {}, F},
    {"s", "app", K::Text, "", "", "Application folder (set by the agent)", 0, 0, {}, F},
    {"s", "cfgfile", K::Text, "", "", "Configuration file read (set by the agent)", 0, 0, {}, F},
};

constexpr PrefRow kLoggingOwn[] = {
    {"s", "master_level", K::Text, "DEBUG", "", "Console threshold", 0, 0, {}, F},
    {"b", "file_enable", K::Text, "true", "", "Write the process's log file", 0, 0, {}, F},
    {"s", "file_level", K::Text, "WARNING", "", "Log file threshold", 0, 0, {}, F},
    {"b", "syslog_enable", K::Text, "false", "", "Also write to the system log", 0, 0, {}, F},
    {"s", "syslog_addr", K::Text, "/dev/log", "", "System log socket", 0, 0, {}, F},
    {"s", "syslog_facility", K::Text, "daemon", "", "System log facility", 0, 0, {}, F},
    {"s", "syslog_severity", K::Text, "WARN", "", "System log threshold", 0, 0, {}, F},
};

constexpr PrefRow kJobOwn[] = {
    {"s", "job_name", K::Text, "", "", "The job identifier (set by the agent)", 0, 0, {}, F},
    {"b", "testing", K::Text, "false", "", "Run-job mode (set by the agent)", 0, 0, {}, F},
};

constexpr PrefRow kFsScannerOwn[] = {
    {"i", "files_in_flight", K::Integer, "64", "",
     "Files handed to each scan agent process ahead of its answers", 1, 256},
    {"i", "scan_agents", K::Integer, "1", R"(["auto"])",
     "Scan agent processes of a file-system job, each scanning one file at a time "
     "(auto = one per core the job may use)", 1, 64},
    {"f", "agent_idle_timeout", K::Float, "3.0", "",
     "Seconds the scan agent process waits for work before it ends", 0.1, 3600},
    {"f", "test_pause_between_files", K::Float, "0", "", "Test: pause between files, seconds", 0,
     60, {}, F},
    {"l", "test_stall_names", K::Text, kEmptyList, "", "Test: file names whose scan stalls", 0, 0,
     {}, F},
    {"b", "test_stall_ignores_stop", K::Text, "false", "", "Test: a stalled scan ignores stop", 0,
     0, {}, F},
    {"i", "agent_memory_limit_mb", K::Integer, "2048", "",
     "MiB of address space a scan agent process may use (0 = no limit)", 0, 1 << 20, {}, F},
    {"l", "test_hog_names", K::Text, kEmptyList, "",
     "Test: file names whose scan keeps asking for memory", 0, 0, {}, F},
};

constexpr PrefRow kSqlScannerOwn[] = {
    {"i", "max_value_bytes", K::Integer, "67108864", "",
     "Bytes of one database value that are scanned", 1, 1 << 30, {}, F},
    {"i", "blacklist_views", K::Integer, "1", "", "1 = views are not scanned (-1 counts as 1)",
     -1, 1},
    {"i", "tables_testing_cutoff", K::Integer, "0", "", "0 = all tables, N = only the first N",
     0, kMaxRows},
    {"s", "discover_host", K::Text, "", "", "Test: host of the SQL Server browser", 0, 0, {}, F},
    {"i", "discover_port", K::Integer, "1434", "", "Test: port of the SQL Server browser", 1,
     kPort, {}, F},
    {"f", "discover_timeout", K::Float, "1.0", "", "Seconds to wait for the SQL Server browser",
     0.001, 60, {}, F},
};

constexpr PrefRow kPathReporterOwn[] = {
    {"i", "local_monofile", K::Integer, "0", kOnOff,
     "1 = also list every reported path in a file of the data folder", 0, 1},
};

constexpr PrefRow kTextScannerOwn[] = {
    {"s", "overscan", K::Text, "off", "",
     "on (any case) = also report Luhn-valid numbers that no issuer claims"},
    {"s", "overscan_custom", K::Text, "off", "",
     "on (any case) = also report custom-BIN numbers that fail the Luhn check"},
};

constexpr PrefSection kAgentSettings[] = {
    {"agent", kAgentOwn},         {"dirs", kDirsOwn},
    {"logging", kLoggingOwn},     {"job", kJobOwn},
    {"fs_scanner", kFsScannerOwn}, {"sql_scanner", kSqlScannerOwn},
    {"path_reporter", kPathReporterOwn}, {"text_scanner", kTextScannerOwn},
};

#undef TVX_UPDATE_HOST

}  // namespace

std::span<const PrefSection> PREFS_STRUCTURE() { return kSchema; }

std::vector<std::string> PrefSectionNames() {
    std::vector<std::string> out;
    for (const auto& s : kSchema) out.emplace_back(s.name);
    return out;
}

CfgTree EmptyPrefSections() {
    CfgTree out = CfgTree::object();
    for (const auto& s : kSchema) out[std::string(s.name)] = CfgTree::object();
    return out;
}

// std::stoll and std::stod throw on text that does not start with a number and ignore what follows
// one, so "30.0" under Integer would become 30. A row's text must therefore fit its kind.
CfgTree DefaultValue(const PrefRow& row) {
    std::string v(row.defaultValue);
    switch (row.defaultKind) {
        case DefaultKind::Integer:
            return std::stoll(v);
        case DefaultKind::Float:
            return std::stod(v);
        case DefaultKind::Text:
            break;
    }
    return v;
}

// Compares exactly, case included. An unknown section, an unknown key and a section without rows
// such as "agent" all give nullptr. The pointer leads into the static table, so it stays valid and
// must not be freed.
const PrefRow* FindPref(std::string_view section, std::string_view key) {
    for (const auto& s : kSchema)
        if (s.name == section)
            for (const auto& r : s.rows)
                if (r.key == key) return &r;
    return nullptr;
}

std::span<const PrefSection> AGENT_SETTINGS() { return kAgentSettings; }

const PrefRow* FindSetting(std::string_view section, std::string_view key) {
    if (const PrefRow* r = FindPref(section, key)) return r;
    for (const auto& s : kAgentSettings)
        if (s.name == section)
            for (const auto& r : s.rows)
                if (r.key == key) return &r;
    return nullptr;
}

nlohmann::ordered_json PrefsStructureJson() {
    // ordered_json keeps insertion order; the default nlohmann::json sorts its keys and would put
    // "agent" before "intake".
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& s : kSchema) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        // The default passes from CfgTree to ordered_json by way of JSON text, which keeps its
        // type: the string "72" stays a string and 1024 a number. Choices go out as their JSON
        // text, not as an array.
        for (const auto& r : s.rows)
            rows.push_back(nlohmann::ordered_json::array(
                {std::string(r.type), std::string(r.key),
                 nlohmann::ordered_json::parse(DefaultValue(r).dump()), std::string(r.choices),
                 std::string(r.description)}));
        out[std::string(s.name)] = std::move(rows);
    }
    return out;
}

}  // namespace tvx::prefs
