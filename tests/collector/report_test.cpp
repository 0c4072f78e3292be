// `tarvex-collector report` on results databases made by a real job and by
// the collector's own writer.
#include "report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "panmask.h"
#include "resultsdb.h"
#include "support/fsjob_run.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tvx::collector;

namespace {

// TVX_BIN_DIR must come from the build as a string literal, since it is turned into a std::string
// before the program name is appended.
const std::string kCollector = std::string(TVX_BIN_DIR) + "/tarvex-collector";

// Published test numbers.
const std::string kVisa = "4111111111111111";
const std::string kMc = "5555555555554444";
// Fifteen digits, so its masked form has five stars where the sixteen-digit numbers have six: the
// first six and last four digits stay, as in 378282*****0005.
const std::string kAmex = "378282246310005";
// Used only as a file name, never as file content, so it can reach a report only through a path.
const std::string kVisa2 = "4012888888881881";

// Runs the real program as a child process, with `extra` placed after the --db argument so that a
// test can add --format or --job. Error messages are read from `out` as well as the report itself.
tvxtest::ProcResult Report(const fs::path& db, std::vector<std::string> extra) {
    std::vector<std::string> argv{kCollector, "report", "--db", db.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tvxtest::RunProcess(argv, {}, 30);
}

// Nothing in `text` is a card number in the clear: the mask finds nothing to
// do, and none of the numbers used appears, in any grouping.
void ExpectNoFullPan(const std::string& text, const std::string& what) {
    // Masking must leave already masked text as it is for this comparison to hold; a difference
    // means that the report still held something to mask.
    EXPECT_EQ(MaskPans(text), text) << what << " holds an unmasked number:\n" << text;
    // Does not depend on MaskPans, so a number that the mask itself fails to recognise is still
    // caught when it stands as one run of digits.
    for (const auto& pan : {kVisa, kMc, kAmex, kVisa2})
        EXPECT_EQ(text.find(pan), std::string::npos) << what;
}

// Splits CSV text (quoted fields, CRLF rows) into rows of fields.
std::vector<std::vector<std::string>> ParseCsv(const std::string& s) {
    // Starting with one empty row keeps rows.back() valid from the first character on.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote, so "a""b" gives a"b; the
            // extra ++i steps over the second one. Commas and line breaks inside quotes fall
            // through to the last branch and stay part of the field.
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"')
                field += s[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            // Only CRLF ends a row. A lone CR or LF outside quotes is kept as field text, so a
            // writer that used bare line feeds would show up as wrong row widths.
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    // The CRLF after the last row has opened one more, empty row, which is dropped here; empty
    // input therefore gives no rows. The text has to end with CRLF, because a field is stored only
    // at a comma or a row end: "a,b" alone would yield just a.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

}  // namespace

// A chd_fs job over a small tree; its results database is reported in all
// three formats. One file's own name is a card number: paths are masked too.
TEST(Report, RealJobInEveryFormat) {
    tvxtest::TempDir tmp("tvx_report");
    fs::path tree = tmp.path() / "tree";
    fs::create_directories(tree / "sub");
    // The number is written in four groups, 4111 1111 1111 1111, yet has to be reported as
    // 411111******1111, so the scan must join digits across blanks.
    std::ofstream(tree / "notes.txt")
        << "customer card " << kVisa.substr(0, 4) << " " << kVisa.substr(4, 4) << " "
        << kVisa.substr(8, 4) << " " << kVisa.substr(12) << " on file\n";
    std::ofstream(tree / "sub" / "payments.csv") << "id,card\n1," << kMc << "\n";
    // The name and the content hold different numbers. The content is one of the three findings;
    // the name adds none, but must come out masked in the path column.
    std::ofstream(tree / "sub" / (kVisa2 + ".txt")) << "amex " << kAmex << "\n";
    // Neither the 13-digit order number nor the digits behind the plus sign may count as a
    // finding. The second has the same digits as kVisa, so only its context sets it apart.
    std::ofstream(tree / "decoy.txt") << "order 1234567890123 and phone +4111111111111111\n";

    tvxtest::FsJobRun run(tmp.path());
    ASSERT_TRUE(run.StartCollector(kCollector, "rep_fs", tree, {"--progress"}))
        << run.CollectorOutput();
    // The agent's root and temp folders lie beside `tree`, not inside it, so the files the agent
    // makes are not scanned and the count of four files stays exact.
    std::ofstream(tmp.path() / "agent.cfg")
        << run.AgentConfig("root = \"" + (tmp.path() / "root").string() + "\"\ntemp = \"" +
                           (tmp.path() / "temp").string() + "\"");
    ASSERT_TRUE(run.RunAgent({TVX_AGENT_EXE, "run"},
                             {{"TARVEX_AGENT_CFG", (tmp.path() / "agent.cfg").string()}}, 120))
        << run.CollectorOutput() << run.AgentOutput();

    // Live progress, as plain lines (the output is a file): the job's end with its counts.
    EXPECT_NE(run.CollectorOutput().find("progress rep_fs"), std::string::npos)
        << run.CollectorOutput();
    // Four files were written and three hold a card number; the folders are not part of the files
    // figure.
    EXPECT_NE(run.CollectorOutput().find("DONE      100.0%  files 4  hits 3"), std::string::npos)
        << run.CollectorOutput();

    // Table: each finding with its masked number, brand and path.
    auto table = Report(run.Db(), {});
    ASSERT_EQ(table.rc, 0) << table.out;
    ExpectNoFullPan(table.out, "table");
    EXPECT_NE(table.out.find("Findings (3;"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("411111******1111"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Mastercard"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("American Express"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("401288******1881.txt"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Job rep_fs: DONE"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Scanned 4"), std::string::npos) << table.out;

    // CSV: one header, the same width on every row, a row per finding.
    auto csv = Report(run.Db(), {"--format", "csv"});
    ASSERT_EQ(csv.rc, 0) << csv.out;
    ExpectNoFullPan(csv.out, "csv");
    auto rows = ParseCsv(csv.out);
    ASSERT_GT(rows.size(), 1u);
    const auto& head = rows[0];
    // Looks a column up by its header name, so the test does not depend on column order. The name
    // has to exist: for an unknown one the result is head.size(), which is past the end of a row.
    auto col = [&](const std::string& name) {
        return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    // Keyed by masked number, so repeated rows for one number would collapse. The comparison below
    // proves the set of numbers and their brands, while the JSON part checks the number of
    // findings.
    std::map<std::string, std::string> brandByNumber;
    size_t statusRows = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        // This must stop the test rather than just record a failure, because the lines below index
        // the row by positions taken from the header.
        ASSERT_EQ(rows[i].size(), head.size()) << "row " << i << " of\n" << csv.out;
        if (rows[i][col("record")] == "hit") {
            brandByNumber[rows[i][col("number")]] = rows[i][col("brand")];
            EXPECT_EQ(rows[i][col("job")], "rep_fs");
            EXPECT_EQ(rows[i][col("kind")], "PAN");
            EXPECT_FALSE(rows[i][col("agent")].empty());
            EXPECT_FALSE(rows[i][col("time")].empty());
        }
        if (rows[i][col("record")] == "status") ++statusRows;
    }
    EXPECT_EQ(brandByNumber,
              (std::map<std::string, std::string>{{"411111******1111", "Visa"},
                                                  {"555555******4444", "Mastercard"},
                                                  {"378282*****0005", "American Express"}}))
        << csv.out;
    // One row per distinct status, not per path: four Scanned and two folder records make two
    // rows.
    EXPECT_EQ(statusRows, 2u) << csv.out;  // Scanned, folder

    // JSON lines: every line an object; hits then one summary.
    auto js = Report(run.Db(), {"--format", "json", "--job", "rep_fs"});
    ASSERT_EQ(js.rc, 0) << js.out;
    ExpectNoFullPan(js.out, "json");
    std::istringstream lines(js.out);
    std::string line;
    int hits = 0, summaries = 0;
    // A line that is not JSON makes parse throw, which fails the test. Whatever is not a hit has
    // to be the summary, so an unexpected record type fails in the else branch.
    while (std::getline(lines, line)) {
        json j = json::parse(line);
        ASSERT_TRUE(j.is_object());
        if (j["record"] == "hit") {
            ++hits;
            EXPECT_TRUE(j.contains("path"));
            EXPECT_TRUE(j["line"].is_number());
        } else {
            ++summaries;
            EXPECT_EQ(j["record"], "summary");
            EXPECT_EQ(j["state"], "DONE");
            EXPECT_EQ(j["findings"], 3);
            EXPECT_EQ(j["statuses"]["Scanned"], 4);
            // The two folders are `tree` itself and `sub`.
            EXPECT_EQ(j["statuses"]["folder"], 2);
        }
    }
    EXPECT_EQ(hits, 3);
    EXPECT_EQ(summaries, 1);

    // A job that is not there, a file that is not a results database, a bad format.
    auto missing = Report(run.Db(), {"--job", "nope"});
    // Exit code 1 stands for a report that could not be made from the given data, and 2 for a
    // wrong command line. The message for an unknown job also names the jobs that are there.
    EXPECT_EQ(missing.rc, 1);
    EXPECT_NE(missing.out.find("job nope is not in"), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("rep_fs"), std::string::npos) << missing.out;
    auto notDb = Report(tmp.path() / "jobs.json", {});
    EXPECT_EQ(notDb.rc, 1) << notDb.out;
    EXPECT_EQ(Report(run.Db(), {"--format", "xml"}).rc, 2);
}

// Database hits, errors of every kind and hostile texts, written with the
// collector's own writer: key fields, error summary, CSV quoting.
TEST(Report, DatabaseHitsErrorsAndHostileText) {
    tvxtest::TempDir tmp("tvx_report");
    fs::path dbFile = tmp.path() / "r.db";
    {
        ResultsDb db(dbFile);
        db.AddJobProgress("a1", "sql1", json{{"pstate", "DONE"}, {"ostat", "SQL Scan Complete"}});
        // As the collector stores it: masked. The key value is a card number too.
        db.AddHit(true,
                  MaskPansInJson(json{{"aid", "a1"},
                                      {"job", "sql1"},
                                      {"typ", "PAN"},
                                      {"subtyp", 0},
                                      {"val", kMc},
                                      {"smatch", kMc},
                                      {"ctx", "shop/dbo.orders/card_no"},
                                      {"lineno", 1},
                                      {"f0n", "id"},
                                      {"f0v", "17"},
                                      {"f1n", "card_no"},
                                      {"f1v", kMc}}),
                  std::nullopt);
        db.AddHit(true,
                  MaskPansInJson(json{{"aid", "a1"},
                                      {"job", "sql1"},
                                      {"typ", "PAN"},
                                      {"val", kAmex},
                                      {"ctx", "crm/crm.people"},
                                      {"f0n", "_id"},
                                      {"f0v", "65a1"},
                                      {"f1n", ""},
                                      {"f1v", ""}}),
                  std::nullopt);
        db.AddHit(true, json::object(), std::string("Error (\"envelope tag mismatch\")"));
        // Path records are stored as sent: a path or reason may hold a number.
        db.AddPath(PathRow(json{{"aid", "a1"},
                                {"job", "sql1"},
                                {"path", "shop/dbo.cards"},
                                {"status", "fileerror"},
                                {"reason", "SqlError (\"bad value " + kVisa + "\")"}}));
        db.AddPath(PathRow(json{{"aid", "a1"},
                                {"job", "sql1"},
                                {"path", "=HYPERLINK(\"x\"),\n" + kAmex},
                                {"status", "FileError"},
                                {"reason", ""}}));
        db.AddPath(PathRow(json{
            {"aid", "a1"}, {"job", "sql1"}, {"path", "shop/dbo.orders"}, {"status", "tableok"}}));
        db.AddJobMessage("a1", json{{"jid", "sql1"},
                                    {"lvl", 3},
                                    {"mkey", "conn"},
                                    {"txt", "cannot connect to pay, \"db\""}});
        db.AddJobMessage("a1",
                         json{{"jid", "sql1"}, {"lvl", 6}, {"mkey", "info"}, {"txt", "fine"}});
    }

    std::ostringstream table, csv, js;
    WriteReport({dbFile.string(), std::nullopt, ReportFormat::Table}, table);
    WriteReport({dbFile.string(), std::nullopt, ReportFormat::Csv}, csv);
    WriteReport({dbFile.string(), std::nullopt, ReportFormat::Json}, js);
    for (const auto& [name, text] :
         {std::pair{"table", table.str()}, {"csv", csv.str()}, {"json", js.str()}})
        ExpectNoFullPan(text, name);

    EXPECT_NE(table.str().find("shop/dbo.orders/card_no [id=17, card_no=555555******4444]"),
              std::string::npos)
        << table.str();
    EXPECT_NE(table.str().find("crm/crm.people [_id=65a1]"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("3 errors"), std::string::npos) << table.str();  // job sql1
    EXPECT_NE(table.str().find("Job (unknown job)"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("tableok 1"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("[job message conn] cannot connect"), std::string::npos)
        << table.str();
    EXPECT_NE(table.str().find("[hit not opened]"), std::string::npos) << table.str();
    EXPECT_EQ(table.str().find("fine"), std::string::npos) << table.str();

    auto rows = ParseCsv(csv.str());
    const auto& head = rows.at(0);
    auto col = [&](const std::string& n) {
        return static_cast<size_t>(std::find(head.begin(), head.end(), n) - head.begin());
    };
    int sawHit = 0;
    bool sawHostile = false;
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), head.size()) << csv.str();
        const auto& r = rows[i];
        if (r[col("record")] == "hit" && r[col("database")] == "crm") {
            ++sawHit;
            EXPECT_EQ(r[col("table")], "crm.people");
            EXPECT_EQ(r[col("column")], "");
            EXPECT_EQ(r[col("key1_name")], "_id");
        } else if (r[col("record")] == "hit") {
            ++sawHit;
            EXPECT_EQ(r[col("database")], "shop");
            EXPECT_EQ(r[col("table")], "dbo.orders");
            EXPECT_EQ(r[col("column")], "card_no");
            EXPECT_EQ(r[col("key1_name")], "id");
            EXPECT_EQ(r[col("key1_value")], "17");
            EXPECT_EQ(r[col("key2_value")], "555555******4444");
            EXPECT_EQ(r[col("brand")], "Mastercard");
        }
        for (const auto& cell : r)
            if (cell.find("HYPERLINK") != std::string::npos) {
                sawHostile = true;
                EXPECT_EQ(cell.rfind("'=HYPERLINK", 0), 0u) << "a formula must not start a cell";
            }
    }
    EXPECT_EQ(sawHit, 2);
    EXPECT_TRUE(sawHostile);

    std::istringstream lines(js.str());
    std::string line;
    json summary;
    while (std::getline(lines, line)) {
        json j = json::parse(line);
        if (j["record"] == "summary" && j["job"] == "sql1") summary = j;
    }
    ASSERT_TRUE(summary.is_object()) << js.str();
    EXPECT_EQ(summary["errors"].size(), 3u) << summary;  // two path errors and the job message
    EXPECT_EQ(summary["state"], "DONE");
}

TEST(Report, BrandFromMaskedNumbers) {
    // The brand comes from the leading digits and the length, with stars counted as digits: 6 + 5
    // + 4 = 15 for American Express. Track data is cut at the equals sign, and separators such as
    // underscores are skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"411111******1111", "Visa"},
        {"555555******4444", "Mastercard"},
        {"222100******0009", "Mastercard"},
        {"378282*****0005", "American Express"},
        {"601111******1117", "Discover"},
        {"353011******0000", "JCB"},
        {"676770******0000", "Maestro UK"},
        {";411111******1111=2912101**********?", "Visa"},
        {"4_1_1_1_1_1_*_*_*_*_*_*_1_1_1_1", "Visa"},
        {"411111******11", ""},    // 14 digits: no Visa length
        {"999999******9999", ""},  // no issuer
        {"", ""},
    };
    for (const auto& [number, brand] : cases) EXPECT_EQ(BrandOf(number), brand) << number;
}
