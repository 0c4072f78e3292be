// The driver on one database file met by a file scan (the file bridges).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cnc/jobtable.h"
#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "config/sandbox.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sqlscan/driver.h"
#include "sqlscan/driverhelpers.h"

namespace tvx::sqlscan {

using json = nlohmann::json;

namespace {

void EnsureNotTVXFile(const std::vector<std::string>& names) {
    auto has = [&](const char* n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    const bool sosb = std::any_of(names.begin(), names.end(),
                                  [](const std::string& n) { return n.rfind("sosb_", 0) == 0; });
    if (sosb && has("ver") && has("kv") && has("block") && has("blockset"))
        throw TvxError("Skipping Tarvex TVX file");
}

}  // namespace

void Driver::ScanOneFile(const std::string& file_db_type, const std::string& file_path,
                         const std::string& display_path, const json& TLinfo) {
    TVX_FN();
    const int64_t limit = prefs::Int(allCfg_, "sql_scanner", "topnrows");
    const std::string modname = registry_.CheckModName(file_db_type);
    const ConnectorEntry* ce = registry_.Find(modname);
    if (!ce || !ce->available || !ce->factory)
        throw NotImplementedError("'" + modname + "' not currently supported on this OS");
    // Only a regular file on disk, never through a link.
    const auto st = platform::LinkStatus(platform::PathFromUtf8(file_path));
    if (!st || st->kind != platform::FileKind::Regular)
        throw TvxError("not a database file on disk: " + display_path);

    const std::string baseName = display_path.substr(display_path.find_last_of('/') + 1);
    Instance inst{allCfg_, baseName, cfg_, json{{"connect", {{"filename", file_path}}}}, testing_};
    const std::string savedName = tablePathDBName_;
    tablePathDBName_ = display_path;
    struct Restore {
        std::string& ref;
        std::string saved;
        ~Restore() { ref = saved; }
    } restore{tablePathDBName_, savedName};

    auto scanner = ce->factory(fac_, std::move(inst));
    auto names = scanner->EnumTableNames();
    if (!names) return;
    EnsureNotTVXFile(*names);
    auto listed = PolicyFilterTableNames(*names, baseName, true);
    // Every listed table ends with a status of its own: a damaged table is
    // its own "fileerror" and the next one is scanned; when the whole file
    // fails, the tables not reached carry the file's reason.
    std::vector<std::string> pending = listed;
    auto ended = [&pending](const std::string& t) {
        auto it = std::find(pending.begin(), pending.end(), t);
        if (it != pending.end()) pending.erase(it);
    };
    try {
        auto map = scanner->EnumTableMap(listed);
        if (!map) map.emplace();
        for (const auto& t : listed)
            if (std::none_of(map->begin(), map->end(),
                             [&](const auto& p) { return p.first == t; })) {
                ReportTable(t, "tableskip", "no usable columns");
                ended(t);
            }
        EnsureTextScanner();
        for (const auto& [table, cols] : *map) {
            if (table.find("orr") != std::string::npos && HasColumn(cols, "ship_it_in"))
                throw TvxError("File is a tarvex DB, skipping");
            if (StopSet()) {
                ReportTable(table, "partial", "aborted", 0);
                ended(table);
                continue;
            }
            const std::string f0 = scanner->col0names.count(table) ? scanner->col0names[table] : "";
            const std::string f1 =
                f0.empty() ? ""
                           : (scanner->col1names.count(table) ? scanner->col1names[table] : "");
            std::vector<std::string> keys;
            if (!f0.empty()) keys.push_back(f0);
            if (!f1.empty()) keys.push_back(f1);
            try {
                const std::string q = scanner->ScanTableQuery(table, keys, cols, limit);
                Cursor* cur = scanner->Cur();
                if (!cur) throw TvxError("the database file " + display_path + " is closed");
                cur->Execute(q);
                ScanTableRows(*scanner, display_path, table, cols, f0, f1, limit, TLinfo);
            } catch (const sandbox::ConverterError&) {
                throw;  // the reader is gone: the file's error
            } catch (const TvxError& e) {
                if (e.requestShutdown) throw;
                ReportTable(table, "fileerror", ReportText(ErrorText(e)), std::nullopt,
                            ErrorTrace(e));
            }
            ended(table);
        }
    } catch (const std::exception& e) {
        for (const auto& t : pending) ReportTable(t, "fileerror", ReportText(ErrorText(e)));
        throw;
    }
    scanner->CloseConnection();
}

}  // namespace tvx::sqlscan
