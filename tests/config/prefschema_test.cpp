#include "config/prefschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pf = tvx::prefs;
using tvx::CfgTree;

namespace {

TEST(PrefSchema, SectionsInOrderWithTheirRowCounts) {
    const std::vector<std::pair<std::string, size_t>> want = {
        {"intake", 2},
        {"server", 2},
        {"ui", 4},
        {"update", 2},
        {"job", 1},
        {"agent", 0},
        {"sql_scanner", 6},
        {"db", 0},
        {"fs_scanner", 14},
        {"performance", 2},
        {"path_reporter", 1},
        {"text_scanner", 4},
        {"track_scanner", 2},
        {"inline_filters", 0},
        {"pan_scanner", 0},
        {"tempmanager", 1},
    };
    std::vector<std::pair<std::string, size_t>> got;
    for (const auto& s : pf::PREFS_STRUCTURE()) got.emplace_back(s.name, s.rows.size());
    EXPECT_EQ(got, want);
    std::vector<std::string> names;
    for (const auto& [n, c] : want) names.push_back(n);
    EXPECT_EQ(pf::PrefSectionNames(), names);
    // The JSON rendering keeps the order as well.
    std::vector<std::string> jsonNames;
    const auto schemaJson = pf::PrefsStructureJson();
    for (const auto& [k, v] : schemaJson.items()) jsonNames.push_back(k);
    EXPECT_EQ(schemaJson["performance"][0].dump(),
              R"x(["s","cpu_priority","LOW","[\"LOW\", \"NORMAL\"]",)x"
              R"x("Process scheduling (LOW = IDLE on Windows, nice+10 on Unix)"])x");
    EXPECT_EQ(jsonNames, names);
}

TEST(PrefSchema, EveryRowIsWellFormed) {
    for (const auto& s : pf::PREFS_STRUCTURE())
        for (const auto& r : s.rows) {
            // Names the section and key in failures, which would otherwise give only the line
            // inside the loop.
            SCOPED_TRACE(std::string(s.name) + "/" + std::string(r.key));
            EXPECT_THAT((std::vector<std::string>{"i", "s", "f", "l"}),
                        ::testing::Contains(std::string(r.type)));
            EXPECT_FALSE(r.description.empty());
            if (!r.choices.empty()) {
                CfgTree c = CfgTree::parse(r.choices);
                // Stops the test here, as the membership check below needs a list.
                ASSERT_TRUE(c.is_array());
                // A text default must be one of the allowed values.
                CfgTree d = pf::DefaultValue(r);
                // List rows are left out because their default is itself a list, not one of the
                // choices; defaults that aren't strings are left out too.
                if (r.type != "l" && d.is_string()) {
                    EXPECT_THAT(c, ::testing::Contains(d));
                }
            }
            if (r.type == "l") {
                EXPECT_TRUE(CfgTree::parse(r.defaultValue).is_array());
            }
        }
}

// The quotes in the table matter: "-50" must come back as text, 0 as a whole number and 120.0 as a
// fraction.
TEST(PrefSchema, DefaultsKeepTheirStoredKind) {
    struct Case {
        const char* section;
        const char* key;
        CfgTree value;
    };
    const Case cases[] = {
        {"intake", "storage_cutoff", "-50"},
        {"job", "k_ratio", "30.0"},
        {"sql_scanner", "force_global", 0},
        {"sql_scanner", "bl_tables", "[]"},
        {"fs_scanner", "large_file_timeout", 120.0},
        {"fs_scanner", "progress_every", "10.0"},
        {"fs_scanner", "max_hits_per_file", "2000"},
        {"fs_scanner", "email_field_separator", " | "},
        {"fs_scanner", "recurse_limit", 30},
        {"performance", "cpu_cap", 100},
        {"text_scanner", "context_length", 60},
        {"track_scanner", "tt_track2", R"((;\d{0,19}=\d{7}\w*\?))"},
        {"tempmanager", "limitmegabytes", 1024},
    };
    for (const auto& c : cases) {
        const pf::PrefRow* r = pf::FindPref(c.section, c.key);
        // Must end the test on null, since the next line dereferences the row.
        ASSERT_NE(r, nullptr) << c.key;
        CfgTree d = pf::DefaultValue(*r);
        EXPECT_EQ(d, c.value) << c.key;
        // Compared beside the value because numbers of different kinds can be equal: 120 in place
        // of 120.0 would pass a value check alone.
        EXPECT_EQ(d.type(), c.value.type()) << c.key;
    }
    EXPECT_EQ(pf::FindPref("fs_scanner", "nope"), nullptr);
    // Both names exist in the schema, but swapped; the section comes first, so nothing is found.
    EXPECT_EQ(pf::FindPref("cpu_priority", "performance"), nullptr);
    EXPECT_EQ(pf::FindPref("performance", "cpu_priority")->choices, R"(["LOW", "NORMAL"])");
    EXPECT_EQ(pf::FindPref("intake", "abort_job_on_db_full")->choices, R"(["0","1"])");
}

TEST(PrefSchema, DefaultListsAsJsonTexts) {
    struct Case {
        std::string_view text;
        size_t count;
        const char* first;
        const char* last;
        const char* sep;
    };
    const Case cases[] = {
        {pf::DEFAULT_BLACKLIST_FILE_EXT, 68, "css", "tvx", ", "},
        {pf::DEFAULT_BLACKLIST_FILE_NAMES, 2, "license.rtf", "AllVCLanguageSamples.zip", ", "},
        {pf::DEFAULT_BLACKLIST_PATHS, 54, "winsxs", "/run", ", "},
        {pf::DEFAULT_PROPCARD_BINS, 19, "601435", "782467", ", "},
        {pf::PATH_STATUSES, 23, "scanned", "connecterror", ","},
    };
    for (const auto& c : cases) {
        CfgTree l = CfgTree::parse(c.text);
        ASSERT_TRUE(l.is_array());
        EXPECT_EQ(l.size(), c.count);
        EXPECT_EQ(l.front(), c.first);
        EXPECT_EQ(l.back(), c.last);
        // Written back with the same separator, the text is unchanged.
        std::string joined = "[";
        for (size_t i = 0; i < l.size(); ++i) joined += (i ? c.sep : "") + l[i].dump();
        EXPECT_EQ(joined + "]", c.text);
    }
    CfgTree paths = CfgTree::parse(pf::DEFAULT_BLACKLIST_PATHS);
    EXPECT_EQ(paths[20], "\\tzdata\\");
    EXPECT_EQ(paths[38], "windows\\installer\\$patchcache$");
    EXPECT_EQ(paths[42], "windows\\serviceprofiles\\localservicewindows\\servicing");
    // Six digits each (gtest's regular expressions differ between systems).
    for (const auto& b : CfgTree::parse(pf::DEFAULT_PROPCARD_BINS)) {
        const std::string bin = b.get<std::string>();
        EXPECT_EQ(bin.size(), 6u) << bin;
        EXPECT_EQ(bin.find_first_not_of("0123456789"), std::string::npos) << bin;
    }
    EXPECT_EQ(pf::FindPref("path_reporter", "allowed_statuses")->defaultValue, pf::PATH_STATUSES);
    EXPECT_EQ(pf::FindPref("path_reporter", "allowed_statuses")->choices, pf::PATH_STATUSES);
}

TEST(PrefSchema, EmptySectionsBaseAJobConfiguration) {
    CfgTree base = pf::EmptyPrefSections();
    // Equal size, together with an empty object under each schema name, leaves no room for an
    // extra section.
    EXPECT_EQ(base.size(), pf::PREFS_STRUCTURE().size());
    for (const auto& n : pf::PrefSectionNames()) EXPECT_EQ(base[n], CfgTree::object()) << n;
    EXPECT_FALSE(base.contains("logging"));
}

}  // namespace
