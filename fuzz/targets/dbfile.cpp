// A database file met by a file scan (TVX_FUZZ_DB: "sqlite" or "access"): the
// input is written as TVX_FUZZ_FILE and scanned table by table with the call
// and the driver options of the file bridge, its records printed in testing
// form and read back. The SQLite connector reads in this process; the Access
// connector hands the file to the contained converter (tvx-convert beside
// this executable), as in production.
// Checked: the only failure is a TvxError (the file's status and reason);
// every status is one the database scanner documents; every table found
// ends with a status of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "config/cfgtree.h"
#include "config/errors.h"
#include "fuzzcommon.h"
#include "sqlscan/driver.h"

namespace {

using nlohmann::json;

const std::string kDisplay = std::string("/fuzz/") + TVX_FUZZ_FILE;

struct Harness {
    Harness() {
        fuzz::QuietStdout();
        const auto tmp = fuzz::Scratch() / "tmp";
        std::filesystem::create_directories(tmp);
        tvx::CfgTree cfg = json{{"dirs", {{"app", fuzz::ExeDir().string()}, {"tmp", tmp.string()}}},
                                {"job", {{"job_name", "J1"}, {"testing", true}}},
                                {"agent", {{"agent_id", "0123456789abcdef0123456789abcdef"}}},
                                {"sql_scanner", json::object()}};
        input = (fuzz::Scratch() / TVX_FUZZ_FILE).string();
        tvx::sqlscan::DriverOptions o;
        o.ownLogging = false;
        o.fileScan = true;
        o.out = &out;
        driver = std::make_unique<tvx::sqlscan::Driver>(cfg, std::move(o));
    }
    std::string input;
    std::ostringstream out;
    std::unique_ptr<tvx::sqlscan::Driver> driver;
};

// Table path and status of each printed path record under the file:
// "[ status ]  reason  :  path" and a suffix for a count or an ext.
void CheckRecords(const std::string& printed) {
    static const std::set<std::string> known = {"tablefound", "tableok",    "tableskip",
                                                "scanned",    "partial",    "fileerror",
                                                "connected",  "connecterror", "aborted",
                                                "blacklisted"};
    static const std::string at = "  :  " + kDisplay + "/";
    std::map<std::string, int> open;  // tables found and not yet ended
    std::istringstream lines(printed);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("[ ", 0) != 0) continue;
        const size_t close = line.find(" ]");
        const size_t p = line.rfind(at);
        if (close == std::string::npos || p == std::string::npos) continue;
        std::string status = line.substr(2, close - 2);
        status.erase(0, status.find_first_not_of(' '));
        fuzz::Check(known.count(status) == 1, "unknown table status " + status);
        std::string table = line.substr(p + at.size());
        for (const char* suffix : {"\t\t\t (count ", " (ext len "}) {
            const size_t s = table.rfind(suffix);
            if (s != std::string::npos) table.erase(s);
        }
        if (status == "tablefound")
            ++open[table];
        else if (status != "connected" && open[table] > 0)
            --open[table];
    }
    for (const auto& [table, n] : open)
        if (n != 0) {
            std::fputs(printed.c_str(), stderr);
            fuzz::Fail("table '" + table + "' was found and never ended with a status");
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed: the process's trace storage may be gone by then.
    static Harness& h = *new Harness;
    fuzz::WriteFile(h.input, std::string_view(reinterpret_cast<const char*>(data), size));
    h.out.str("");
    try {
        h.driver->ScanOneFile(TVX_FUZZ_DB, h.input, kDisplay, json{{"fsize", size}});
    } catch (const tvx::TvxError& e) {
        if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "file error: %s\n", e.what());
    } catch (const std::exception& e) {
        fuzz::Fail(std::string("an undocumented error: ") + e.what());
    }
    // FUZZ_VERBOSE=1 shows what an input did (for the findings of fuzz/README.md).
    if (std::getenv("FUZZ_VERBOSE")) std::fputs(h.out.str().c_str(), stderr);
    CheckRecords(h.out.str());
    return 0;
}
