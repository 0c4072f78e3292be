/*
 * Holds the job preference schema as compile-time constants and answers questions about it: which
 * sections exist, which row belongs to a section and key, and what a default is as a typed value.
 * The row arrays are gathered in kSchema, and the functions walk that one array, so its order is
 * also the order of the name list and of the JSON export. DefaultValue turns a row's stored text
 * into a string or a number, and the export relies on it. Nothing here changes at run time, so
 * calls may come in any order.
 */
#include "config/prefschema.h"

namespace tvx::prefs {

namespace {

using K = DefaultKind;

// Host named in the description of the updater's download channels.
#define TVX_UPDATE_HOST "updates.brinvale.com"

// Default of list rows without preset items. Such rows have kind Text, so the value handed out is
// the two-character string "[]", not an empty JSON array.
constexpr std::string_view kEmptyList = "[]";
// The items are JSON strings even where a row's default is a number: force_global yields the
// number 0 beside the choices "0" and "1".
constexpr std::string_view kOnOff = R"(["0","1"])";

// The type letter and the DefaultKind are independent. storage_cutoff has type "i" but kind Text,
// so DefaultValue returns the string "-50"; changing the kind changes the JSON type that readers
// of the schema receive.
constexpr PrefRow kIntake[] = {
    {"i", "storage_cutoff", K::Text, "-50", "",
     "PAN hits with a score lower than this setting, will not be written to the results DB."},
    {"i", "abort_job_on_db_full", K::Text, "1", kOnOff,
     "If enabled (1), signal the server to abort the running job if data insertion encounters a "
     "DB full or ERROR condition."},
};

constexpr PrefRow kServer[] = {
    {"i", "agent_age_out", K::Text, "0", "",
     "Maximum time in hours for an agent to be inactive before it is removed from the database. "
     "(0=disable)(default: 16 weeks)"},
    {"i", "create_autogroups", K::Text, "1", kOnOff,
     "Auto-create agent groups for single agents as they check in (useful for fleets of "
     "laptops)"},
};

constexpr PrefRow kUi[] = {
    {"i", "hide_agents_older_than", K::Text, "0", "",
     "Time in hours for an agent to be inactive before it is hidden on the All Agents page. "
     "(0=show "
     "all agents)(default: 4 weeks)"},
    {"i", "default_job_window_interval", K::Text, "72", "",
     "Number of hours to add to 'now' to get the default end-window time when creating or cloning "
     "jobs. (default: 8 hours)"},
    {"s", "auto_refresh", K::Text, "1m", R"(["off","5s","30s","1m","5m"])",
     "Auto refresh interval for pages relating to job progress (jobs, active agents, etc)"},
    {"i", "show_updater", K::Text, "0", kOnOff,
     "Show the software updater UI pages in the web console"},
};

// One choice may contain a comma: "Release, Hotfix" is a single item, so choices have to be parsed
// as JSON, not split at commas. The host is a macro because only adjacent string literals join at
// compile time; a string_view constant would not.
constexpr PrefRow kUpdate[] = {
    {"s", "download_channels", K::Text, "Release, Hotfix",
     R"(["Off","Release","Release, Hotfix","Release, Hotfix, Beta"])",
     "Which sets of updates to download from " TVX_UPDATE_HOST
     " (note: this does not APPLY updates)"},
    {"i", "download_days", K::Text, "0", "",
     "(0 = Only latest package) How far back to download update packages for, in days"},
};

constexpr PrefRow kJob[] = {
    {"f", "k_ratio", K::Text, "30.0", "",
     "Percentage of agents that need to have a problem before the job-as-a-whole is considered to "
     "have a problem, when performing the 'fuzzy' job-completion tests."},
};

constexpr PrefRow kSqlScanner[] = {
    {"i", "force_global", K::Integer, "0", kOnOff,
     "0 = DB-specific settings override global prefs, 1 = DB-specific settings are ignored."},
    {"i", "topnrows", K::Integer, "0", "",
     "0 = disable, N (>0) = Only scan the first N rows. Support and disabled-defaults are db "
     "module specific."},
    {"l", "bl_tables", K::Text, kEmptyList, "",
     "Dont scan tables with these names (case insensitive)"},
    {"l", "bl_table_starts", K::Text, kEmptyList, "",
     "Dont scan tables that start with any of these (case insensitive)"},
    {"l", "only_tables", K::Text, kEmptyList, "",
     "Only scan tables with these names (case insensitive)"},
    {"l", "only_table_starts", K::Text, kEmptyList, "",
     "Only scan tables that start with any of these (case insensitive)"},
};

// large_file_timeout is the schema's one Float row and yields the number 120.0, while
// progress_every, also of type "f", stays the string "10.0".
constexpr PrefRow kFsScanner[] = {
    {"i", "max_hits_per_file", K::Text, "2000", "",
     "Maximum # of hits to emit from a single file before moving to next file. 0=no maximum"},
    {"s", "use_vss", K::Text, "OFF", R"(["OFF","HARD"])",
     "OFF=do not use, HARD=use & abort scan if VSS init fails."},
    {"i", "toplevel_fileinfo", K::Integer, "1", kOnOff,
     "Capture information about the filesystem-level file. (e.g. the zipfile containing .... "
     "containing CHD.) Pros: more/better reports, Cons: significant increase in data "
     "storage/processing needed."},
    {"f", "large_file_timeout", K::Float, "120.0", "",
     "Seconds. Max time spent on any one file before it is marked Partial and continued"},
    {"f", "progress_every", K::Text, "10.0", "",
     "Seconds. How often to send progress updates to the server when a scan is in progress"},
    {"l", "bl_file_names", K::Text, DEFAULT_BLACKLIST_FILE_NAMES, "",
     "List of file names to avoid scanning"},
    {"l", "bl_file_ext", K::Text, DEFAULT_BLACKLIST_FILE_EXT, "",
     "List of file extensions to avoid scanning"},
    {"l", "bl_paths", K::Text, DEFAULT_BLACKLIST_PATHS, "",
     "List of path fragments to remove from the file list before commencing file scanning"},
    {"l", "bl_only_ext", K::Text, kEmptyList, "",
     "List of file extensions to ONLY scan, ignoring all other extensions"},
    {"s", "disable_limits", K::Text, "NONE", R"(["NONE","TOP LEVEL","ALL"])",
     "disable large_file and hits limiting on large-container-files (e.g. PST) none-never "
     "disable, all-any file encountered in filesystem, toplevel-only disable for files in root "
     "folder of scan (e.g. big PST scans)"},
    {"s", "email_field_separator", K::Text, " | ", "",
     "Separator to use when adding email fields (from, to, subject etc) to the File Path for email "
     "scans. (PST only)"},
    {"i", "recurse_limit", K::Integer, "30", "", "Maximum number of folders deep to go"},
};

constexpr PrefRow kPerformance[] = {
    {"s", "cpu_priority", K::Text, "LOW", R"(["LOW", "NORMAL"])",
     "Process scheduling (LOW = IDLE on Windows, nice+10 on Unix)"},
    {"i", "cpu_cap", K::Integer, "100", "", "Limit maximum CPU usage of scanner to this %"},
};

// Default and choices share one constant, so a status added to PATH_STATUSES becomes selectable
// and part of the default at once.
constexpr PrefRow kPathReporter[] = {
    {"l", "allowed_statuses", K::Text, PATH_STATUSES, PATH_STATUSES,
     "Only log FILE info for selected statuses. WARNING: scanned/unknown/blacklisted options will "
     "consume a LARGE amount of DB space for mass-scan jobs and are intended for Pilot scans "
     "only."},
};

constexpr PrefRow kTextScanner[] = {
    {"i", "context_length", K::Integer, "60", "",
     "Maximum length of before & after context data chunks"},
    {"l", "custom_bins", K::Text, kEmptyList, "",
     "If these BINs are found while scanning, the results go to the 'custom bins' table instead "
     "of the PAN tables."},
    {"l", "prop_card_bins", K::Text, DEFAULT_PROPCARD_BINS, "",
     "If these BINs are found while scanning, the results go to the 'prop cards' table instead of "
     "the PAN tables."},
    {"l", "ignore_bins", K::Text, kEmptyList, "",
     "If these BINs are found while scanning, the results are dropped silently and not stored."},
};

// In the raw string the outer parentheses are delimiters and the inner pair is the regex's group.
// For example ";1234=9912101?" matches: four digits, seven after the equals sign, no further word
// characters, then the question mark.
constexpr PrefRow kTrackScanner[] = {
    {"i", "min_length", K::Integer, "20", "",
     "Minimum length a string has to be before it will be track-scanned. Optimum is just lower "
     "than minlen of smallest track format."},
    {"s", "tt_track2", K::Text, R"((;\d{0,19}=\d{7}\w*\?))", "",
     "Track2 magstripe format regex for scanner"},
};

constexpr PrefRow kTempManager[] = {
    {"i", "limitmegabytes", K::Integer, "1024", "",
     "Per-process limit in megabytes for temp space usage."},
};

// Sections given as {} have no rows but still count: they appear in the name list, as empty
// objects in EmptyPrefSections and as empty arrays in the export. A new row array takes effect
// only once it is entered here.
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
