#include "config/prefreader.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "config/errors.h"

using tvx::CfgTree;
using tvx::ConfigError;
namespace pf = tvx::prefs;

namespace {

CfgTree One(const std::string& section, const std::string& key, CfgTree v) {
    return CfgTree{{section, {{key, std::move(v)}}}};
}

// The ConfigError text of reading section/key as a whole number, or "" when it reads.
std::string IntError(const std::string& section, const std::string& key, const CfgTree& v) {
    try {
        pf::Int(One(section, key, v), section, key);
        return "";
    } catch (const ConfigError& e) {
        return e.what();
    }
}

}  // namespace

TEST(PrefReader, WholeNumbersAreCheckedBeforeTheyAreConverted) {
    struct Case {
        const char* section;
        const char* key;
        CfgTree value;
        int64_t want;  // INT64_MIN: an error naming section and key
    };
    const int64_t kBad = INT64_MIN;
    const Case cases[] = {
        {"text_scanner", "context_length", 60, 60},
        {"text_scanner", "context_length", "200", 200},  // numeric text, as the server sends
        {"text_scanner", "context_length", 1024, 1024},
        {"text_scanner", "context_length", 1025, kBad},
        {"text_scanner", "context_length", 2000000000, kBad},
        {"text_scanner", "context_length", 1e300, kBad},
        {"text_scanner", "context_length", -1, kBad},
        {"text_scanner", "context_length", 12.5, kBad},
        {"text_scanner", "context_length", "lots", kBad},
        {"text_scanner", "context_length", "nan", kBad},
        {"text_scanner", "context_length", "inf", kBad},
        {"text_scanner", "context_length", CfgTree::array({1}), kBad},
        {"fs_scanner", "recurse_limit", 1e20, kBad},
        {"fs_scanner", "recurse_limit", 40.0, 40},
        {"fs_scanner", "max_hits_per_file", "2000", 2000},
        {"fs_scanner", "max_hits_per_file", 18446744073709551615ULL, kBad},
        {"fs_scanner", "max_hits_per_file", INT64_MIN, kBad},
        {"fs_scanner", "files_in_flight", 0, kBad},
        {"fs_scanner", "files_in_flight", 4, 4},
        {"fs_scanner", "scan_agents", 0, kBad},
        {"fs_scanner", "scan_agents", 65, kBad},
        {"fs_scanner", "scan_agents", "4", 4},
        {"fs_scanner", "scan_agents", "Auto", kBad},  // the word exactly as declared
        {"fs_scanner", "scan_agents", "all", kBad},
        {"sql_scanner", "topnrows", 100, 100},
        {"sql_scanner", "topnrows", 2147483648LL, kBad},  // beyond what a dialect's LIMIT takes
        {"sql_scanner", "topnrows", -2147483648LL, kBad},
        {"fs_scanner", "toplevel_fileinfo", true, 1},  // on/off settings take booleans
        {"fs_scanner", "toplevel_fileinfo", 2, kBad},
        {"fs_scanner", "recurse_limit", true, kBad},
        {"agent", "cmd_port", 65536, kBad},
    };
    for (const auto& c : cases) {
        const std::string err = IntError(c.section, c.key, c.value);
        if (c.want == kBad) {
            EXPECT_NE(err.find(std::string("'") + c.key + "' in section [" + c.section + "]"),
                      std::string::npos)
                << c.key << " " << c.value.dump() << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.key << " " << c.value.dump();
            EXPECT_EQ(pf::Int(One(c.section, c.key, c.value), c.section, c.key), c.want)
                << c.key << " " << c.value.dump();
        }
    }
    EXPECT_NE(IntError("text_scanner", "context_length", 5000).find("from 0 to 1024"),
              std::string::npos);
    // A number setting that also takes a word: the word reads as none.
    EXPECT_EQ(pf::IntOrWord(One("fs_scanner", "scan_agents", "auto"), "fs_scanner", "scan_agents"),
              std::nullopt);
    EXPECT_EQ(pf::IntOrWord(One("fs_scanner", "scan_agents", 3), "fs_scanner", "scan_agents"), 3);
    EXPECT_EQ(pf::IntOrWord(CfgTree::object(), "fs_scanner", "scan_agents"), 1);
    EXPECT_THROW(pf::Int(One("text_scanner", "context_length", "auto"), "text_scanner",
                         "context_length"),
                 ConfigError);  // no word where none is declared
}

TEST(PrefReader, MissingKeysGiveTheAgentsFallback) {
    const CfgTree none = CfgTree::object();
    EXPECT_EQ(pf::Int(none, "text_scanner", "context_length"), 80);   // the binding's, not 60
    EXPECT_EQ(pf::Int(none, "fs_scanner", "max_hits_per_file"), 0);   // no limit, not 2000
    EXPECT_EQ(pf::Int(none, "tempmanager", "limitmegabytes"), 1024);  // as the schema says
    EXPECT_EQ(pf::Int(none, "fs_scanner", "files_in_flight"), 64);
    EXPECT_EQ(pf::Float(none, "fs_scanner", "large_file_timeout"), 120.0);
    EXPECT_EQ(pf::Text(none, "fs_scanner", "use_vss"), "OFF");
    EXPECT_TRUE(pf::List(none, "fs_scanner", "bl_file_ext").empty());
    EXPECT_EQ(pf::Float(none, "agent", "done_flush_wait", 30.0), 30.0);  // a reader's own
    EXPECT_FALSE(pf::Flag(none, "job", "testing"));
    // A section that is not a mapping counts as missing.
    EXPECT_EQ(pf::Int(CfgTree{{"text_scanner", 5}}, "text_scanner", "context_length"), 80);
    // Reading a key nobody declared is a fault of the program.
    EXPECT_THROW(pf::Int(none, "fs_scanner", "no_such_key"), std::logic_error);
}

TEST(PrefReader, TextsChoicesFlagsAndLists) {
    EXPECT_EQ(pf::Text(One("performance", "cpu_priority", "NORMAL"), "performance",
                       "cpu_priority"),
              "NORMAL");
    // Choices are exact: "normal" is not "NORMAL".
    for (const char* bad : {"HIGH", "normal"})
        EXPECT_THROW(pf::Text(One("performance", "cpu_priority", bad), "performance",
                              "cpu_priority"),
                     ConfigError);
    EXPECT_THROW(pf::Text(One("agent", "server", 5), "agent", "server"), ConfigError);
    EXPECT_THROW(pf::Text(One("agent", "server", std::string(5000, 'x')), "agent", "server"),
                 ConfigError);
    EXPECT_THROW(pf::Flag(One("logging", "file_enable", "yes"), "logging", "file_enable"),
                 ConfigError);
    EXPECT_THROW(pf::Float(One("fs_scanner", "progress_every", 1e300), "fs_scanner",
                           "progress_every"),
                 ConfigError);

    struct ListCase {
        CfgTree value;
        std::vector<std::string> want;
        bool bad;
    };
    const ListCase lists[] = {
        {CfgTree::array({"a", "b"}), {"a", "b"}, false},
        {R"(["x", "y"])", {"x", "y"}, false},  // the JSON text of a list
        {"601435", {"601435"}, false},         // one bare item
        {CfgTree::array({601435}), {"601435"}, false},
        {"", {}, false},
        {"[not json", {}, true},
        {CfgTree::array({CfgTree::object()}), {}, true},
        {CfgTree::object(), {}, true},
    };
    for (const auto& c : lists) {
        const CfgTree cfg = One("text_scanner", "custom_bins", c.value);
        if (c.bad) {
            EXPECT_THROW(pf::List(cfg, "text_scanner", "custom_bins"), ConfigError) << c.value.dump();
        } else {
            EXPECT_EQ(pf::List(cfg, "text_scanner", "custom_bins"), c.want) << c.value.dump();
        }
    }
}

TEST(PrefReader, EveryDeclaredNumberHasARangeAndAFallbackInsideIt) {
    for (auto sections : {pf::PREFS_STRUCTURE(), pf::AGENT_SETTINGS()})
        for (const auto& s : sections)
            for (const auto& r : s.rows) {
                SCOPED_TRACE(std::string(s.name) + "." + std::string(r.key));
                if (r.type == "i" || r.type == "f") {
                    EXPECT_LT(r.lo, r.hi);
                }
                if (r.type == "i") {
                    EXPECT_LE(r.hi, 9007199254740992.0);  // exact as a double
                }
                // The fallback itself reads without error.
                const CfgTree none = CfgTree::object();
                const std::string sec(s.name), key(r.key);
                EXPECT_NO_THROW({
                    if (r.type == "i") pf::Int(none, sec, key);
                    if (r.type == "f") pf::Float(none, sec, key);
                    if (r.type == "s") pf::Text(none, sec, key);
                    if (r.type == "b") pf::Flag(none, sec, key);
                    if (r.type == "l") pf::List(none, sec, key);
                });
            }
}

TEST(PrefReader, AJobMaySetOnlyDeclaredJobPreferences) {
    // Each of these fails the job's start, naming the key.
    struct Refused {
        CfgTree prefs;
        const char* named;
    };
    const Refused refused[] = {
        {{{"dirs", {{"app", "/tmp/x"}}}}, "'app' in section [dirs]"},
        {{{"dirs", {{"log", "/etc"}}}}, "'log' in section [dirs]"},
        {{{"db", {{"stolen", {{"dbtype", "sqlite"}}}}}}, "'stolen' in section [db]"},
        {{{"logging", {{"syslog_addr", "/tmp/s"}}}}, "'syslog_addr' in section [logging]"},
        {{{"agent", {{"done_flush_wait", 5}}}}, "'done_flush_wait' in section [agent]"},
        {{{"fs_scanner", {{"test_stall_names", {"a"}}}}}, "'test_stall_names' in section [fs_scanner]"},
        {{{"sql_scanner", {{"max_value_bytes", 1 << 30}}}}, "'max_value_bytes' in section [sql_scanner]"},
        {{{"job", {{"testing", true}}}}, "'testing' in section [job]"},
        {{{"text_scanner", {{"context_length", 2000000000}}}}, "'context_length' in section [text_scanner]"},
        {{{"fs_scanner", {{"recurse_limit", 1e20}}}}, "'recurse_limit' in section [fs_scanner]"},
        {{{"performance", 3}}, "section 'performance'"},
    };
    for (const auto& c : refused) {
        try {
            pf::JobPrefs(c.prefs, nullptr);
            ADD_FAILURE() << "accepted " << c.prefs.dump();
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(pf::JobPrefs(CfgTree("text"), nullptr), ConfigError);

    // Unknown sections and keys are left out with a line each; the rest is
    // kept, brought to its plain form. Empty sections of the schema's
    // agent and db pass.
    std::vector<std::string> dropped;
    const CfgTree got = pf::JobPrefs(
        CfgTree{{"fs_scanner", {{"max_hits_per_file", "50"}, {"newer_option", 1}}},
                {"future\nsection", {{"k", 1}}},
                {"agent", CfgTree::object()},
                {"db", CfgTree::object()},
                {"intake", {{"storage_cutoff", "-50"}}},
                {"path_reporter", {{"allowed_statuses", R"(["scanned"])"}}}},
        &dropped);
    EXPECT_EQ(got["fs_scanner"], (CfgTree{{"max_hits_per_file", 50}}));
    EXPECT_EQ(got["intake"]["storage_cutoff"], -50);
    EXPECT_EQ(got["path_reporter"]["allowed_statuses"], CfgTree::array({"scanned"}));
    EXPECT_FALSE(got.contains("future\nsection"));
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_NE(dropped[0].find("'newer_option' in section [fs_scanner]"), std::string::npos);
    // A name from outside is shown escaped, never with a raw line break.
    EXPECT_NE(dropped[1].find("[future\\nsection]"), std::string::npos) << dropped[1];
}

TEST(PrefReader, ValuesAndNamesFromOutsideAreShownEscapedAndMasked) {
    try {
        pf::JobPrefs(CfgTree{{"fs_scanner", {{"max_hits_per_file", 4111111111111111}}}}, nullptr);
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.find("4111111111111111"), std::string::npos) << m;
        EXPECT_NE(m.find("411111******1111"), std::string::npos) << m;
    }
    // A long name cut inside a multi-byte character still makes a message.
    std::vector<std::string> dropped;
    const std::string name = std::string(79, 'k') + "\xc3\xa9\n";
    EXPECT_NO_THROW(pf::JobPrefs(CfgTree{{"fs_scanner", {{name, 1}}}}, &dropped));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].find('\n'), std::string::npos);
}

TEST(PrefReader, TheFilesOwnValuesAreCheckedAtStart) {
    EXPECT_NO_THROW(pf::CheckSettings(CfgTree{{"agent", {{"server", "s"}, {"cmd_port", 5555}}},
                                              {"db", {{"x", {{"dbtype", "sqlite"}}}}},
                                              {"mine", {{"anything", 1}}}}));
    try {
        pf::CheckSettings(CfgTree{{"fs_scanner", {{"files_in_flight", 100000}}}});
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("'files_in_flight' in section [fs_scanner]"),
                  std::string::npos);
        EXPECT_NE(std::string(e.what()).find("from 1 to 256"), std::string::npos);
    }
    try {
        pf::CheckSettings(CfgTree{{"db", {{"shop", {{"dbtype", "sqlite"}, {"topnrows", 1e300}}}}}});
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("[db.shop]: Setting 'topnrows' in section [sql_scanner]"),
                  std::string::npos)
            << e.what();
    }
}
