#include "sqlscan/driver.h"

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
#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sqlscan/driverhelpers.h"

namespace tvx::sqlscan {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const logging::Logger& DriverLog() { return logging::GetLogger("sqlscan"); }

std::string ReportText(const std::string& s) {
    const size_t cut = Utf8PrefixSize(s, kReportTextLen);
    return cut < s.size() ? s.substr(0, cut) + "..." : s;
}

// Python-like repr of a list of names: ['a', 'b'].
std::string ReprList(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", '" : "'") + v[i] + "'";
    return out + "]";
}

std::vector<std::string> TextList(const json& prefs, const char* key) {
    std::vector<std::string> out;
    auto it = prefs.find(key);
    if (it == prefs.end()) return out;
    if (it->is_string()) {
        if (!it->get<std::string>().empty()) out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

bool HasColumn(const std::vector<std::string>& cols, const char* name) {
    return std::find(cols.begin(), cols.end(), name) != cols.end();
}


// A digest of every column of the current row (NULL told apart from "").
uint64_t RowDigest(Cursor& cur, int ncols) {
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < ncols; ++i) {
        std::string_view v;
        bool has = false;
        try {
            has = cur.ColumnText(i, v);
        } catch (const std::exception&) {
        }
        const uint64_t part = has ? std::hash<std::string_view>{}(v) : 0x9e3779b97f4a7c15ULL;
        h = (h ^ part) * 1099511628211ULL + static_cast<uint64_t>(i);
    }
    return h;
}

// The auto configuration file: a JSON object of entries, or empty.
json ReadAutoConfig(const CfgTree& cfg) {
    const std::string data = prefs::Text(cfg, "dirs", "data");
    if (data.empty()) return json::object();
    const std::string path = data + "/" + kAutoConfigFile;
    // Only a regular file of sane size, never through a link.
    const auto text = platform::ReadSmallFile(path, 16 << 20);
    if (!text) return json::object();
    try {
        json j = json::parse(*text);
        return j.is_object() ? j : json::object();
    } catch (const std::exception& e) {
        LOG_WARNING(DriverLog(), "auto configuration file {} not read: {}", path, e.what());
        return json::object();
    }
}

std::string Hdr(const std::string& msg) { return "\n" + msg + "\n" + std::string(msg.size(), '='); }

Driver::Driver(CfgTree allCfg, DriverOptions opts)
    : allCfg_(std::move(allCfg)),
      opts_(std::move(opts)),
      registry_(opts_.registry ? *opts_.registry : ModuleRegistry::Get()) {
    TVX_FN();
    testing_ = prefs::Flag(allCfg_, "job", "testing");
    cfg_ = allCfg_.contains("sql_scanner") && allCfg_["sql_scanner"].is_object()
               ? allCfg_["sql_scanner"]
               : json::object();
    parms_ = allCfg_.contains("PARMS") && allCfg_["PARMS"].is_object() ? allCfg_["PARMS"]
                                                                       : json::object();
    jobName_ = prefs::Text(allCfg_, "job", "job_name", "NOT_SET");
    if (opts_.ownLogging) logging::InitLogger(&allCfg_, std::string("sqlscanner.log"));
    messageSender_ = std::make_unique<MessageSender>(allCfg_, opts_.out);
    cmd_ = CfgGet<std::string>(allCfg_, "PARMS", "cmdline", "");
    if (cmd_.empty() && !opts_.fileScan)
        throw TvxError(
            "SQL Scanner job has no 'cmdline' parameter (one of dbscan, dbconnect, "
            "dbtables, dbdiscover)");
    if (CfgHas(allCfg_, "path_reporter", "allowed_statuses") &&
        allCfg_["path_reporter"]["allowed_statuses"].is_array()) {
        auto& allowed = allCfg_["path_reporter"]["allowed_statuses"];
        for (const char* s : {"connected", "connecterror"})
            if (std::find(allowed.begin(), allowed.end(), json(s)) == allowed.end())
                allowed.push_back(s);
    }
    pathRep_ = std::make_unique<PathReporter>(allCfg_);
    if (opts_.out) pathRep_->SetPrintStreamForTests(opts_.out);
    lingerTime_ = prefs::Float(allCfg_, "agent", "done_flush_wait", kDefaultDoneFlushWait);
    for (const auto& f : GEN_COMMS_ERRORS) commsErrors_.insert(f);

    fac_.stopIsSet = opts_.stop;
    fac_.reportTable = [this](const std::string& t, const std::string& s, const std::string& r,
                              std::optional<int64_t> size,
                              const std::string& ext) { ReportTable(t, s, r, size, ext); };
    fac_.progressFn = [this](const std::string& o) { Progress(o); };
    fac_.rowProgFn = [this](const std::string& m, int64_t inc) { RowProgress(m, inc); };
    fac_.messageFn = [this](const std::string& t, int l, const std::string& k,
                            const std::string& e) { Message(t, l, k, e); };
}

Driver::~Driver() {
    for (auto& db : dbs_) db.scanner.reset();  // connectors before the facilities
}

std::ostream& Driver::Out() const { return opts_.out ? *opts_.out : std::cout; }

// ---- Channels ---------------------------------------------------------------------------

void Driver::ReportTable(const std::string& table, const std::string& status,
                                    const std::string& reason, std::optional<int64_t> size,
                                    const std::string& ext) {
    const std::string path = tablePathDBName_.empty() ? table : tablePathDBName_ + "/" + table;
    json fields = json::object();
    if (size) fields["TL"] = json{{"fsize", *size}};
    pathRep_->Emit(path, status, reason, nullptr, ext, fields);
}

void Driver::Progress(const std::string& ostat, std::optional<double> oprog,
                                 const std::string& ustat, std::optional<double> uprog,
                                 const std::string& ext) {
    std::string text = ostat;
    if (!oprog && overallProgressTotal_ > 0) {
        const double pct = static_cast<double>(overallProgressCnt_) /
                           static_cast<double>(overallProgressTotal_) * 100.0;
        oprog = pct;
        text = fmt::format("{}   {} / {}  ({:.2f}%)", ostat, WithThousands(overallProgressCnt_),
                           WithThousands(overallProgressTotal_), pct);
    }
    json rec = {{"ostat", text}};
    if (oprog) rec["oprog"] = *oprog;
    if (!ustat.empty()) rec["ustat"] = ustat;
    if (uprog) rec["uprog"] = *uprog;
    if (!ext.empty()) rec["ext"] = ext;
    if (opts_.upQ) PutProgress(*opts_.upQ, rec);
    if (testing_)
        Out() << "[ Progress     ]    " << SafeDisplayText(text) << "\n" << std::flush;
    else
        LOG_DEBUG(DriverLog(), "Progress: {}", SafeText(text));
}

void Driver::RowProgress(const std::string& msg, int64_t increment) {
    overallProgressCnt_ += increment;
    if (testing_) {
        Progress(msg);
        return;
    }
    if (++rowTick_ >= rowProgressEvery_) {
        rowTick_ = 0;
        Progress(msg);
    }
}

void Driver::Message(const std::string& txt, int lvl, const std::string& mkey,
                                const std::string& ext) {
    if (!testing_) LOG_INFO(DriverLog(), "[Message {}] {}", mkey, SafeText(txt));
    messageSender_->SendMessage(txt, lvl, mkey, ext);
}

void Driver::MessageTotals() {
    Message(WithThousands(overallProgressCnt_) + " total rows scanned", msglvl::WARNING,
            "count_rows_scanned");
    Message(WithThousands(textScanner_ ? textScanner_->hit_cnt() : 0) + " hits found",
            msglvl::WARNING, "count_hits_found");
}

void Driver::CloseSenders() {
    if (sendersClosed_) return;
    sendersClosed_ = true;
    messageSender_->Close(lingerTime_);
    pathRep_->Close(lingerTime_);
    if (textScanner_) textScanner_->Close(lingerTime_);
}

void Driver::CloseConnection(Connector& scanner) { scanner.CloseConnection(); }

void Driver::EnsureTextScanner() {
    if (!textScanner_)
        textScanner_ = opts_.makeTextScanner ? opts_.makeTextScanner(allCfg_)
                                             : std::make_unique<TextScanner>(allCfg_);
    fac_.textScanner = textScanner_.get();
}

// ---- Connection and listing phase -------------------------------------------------------

void Driver::ConnectDatabases() {
    TVX_FN();
    if (std::find(DB_COMMANDS.begin(), DB_COMMANDS.end(), cmd_) == DB_COMMANDS.end())
        throw TvxError(fmt::format("SQL Scanner bad command \"{}\"", cmd_));
    if (cmd_ == "dbdiscover") return;

    // Static entries first, then the auto entries (same name: replaced in place).
    std::vector<std::pair<std::string, json>> merged;
    if (allCfg_.contains("db") && allCfg_["db"].is_object())
        for (const auto& [name, v] : allCfg_["db"].items()) merged.emplace_back(name, v);
    json autoEntries = ReadAutoConfig(allCfg_);
    for (auto& [name, v] : autoEntries.items()) {
        // A client library folder is taken from the configuration file only.
        if (v.is_object()) v.erase("instant_client_dir"), v.erase("use_instant_client");
        auto it = std::find_if(merged.begin(), merged.end(),
                               [&name = name](const auto& p) { return p.first == name; });
        if (it != merged.end())
            it->second = v;
        else
            merged.emplace_back(name, v);
    }
    if (merged.empty()) throw SQLScannerNoDatabases("No database scan targets found");

    const bool forceGlobal = prefs::Int(allCfg_, "sql_scanner", "force_global") != 0;
    for (auto& [name, entry] : merged) {
        if (!entry.is_object()) {
            // A text here may well be a connection string: never shown.
            const std::string shown =
                entry.is_string() ? "\"***\"" : entry.dump(-1, ' ', true).substr(0, 120);
            Message(fmt::format("cfg entry {:>20} is not DICT, skipping [{}]", name, shown),
                    msglvl::WARNING);
            continue;
        }
        if (!entry.contains("dbtype") || !entry["dbtype"].is_string()) {
            Message(fmt::format("cfg entry {:>20} has no 'dbtype =', skipping [{}]", name,
                                MaskedEntryText(entry).substr(0, 120)),
                    msglvl::WARNING);
            continue;
        }
        try {
            entry["dbtype"] = registry_.CheckModName(entry["dbtype"].get<std::string>());
        } catch (const std::exception& e) {
            Message("Error in config entry '" + name + "', skipping: " + ErrorText(e),
                    msglvl::WARNING);
            continue;
        }
        json prefs = cfg_;
        if (!forceGlobal)
            for (const auto& [k, v] : entry.items())
                if (k != "connect" && k != "connection_string") prefs[k] = v;
        DbEntry db;
        db.name = name;
        db.cfg = entry;
        db.prefs = std::move(prefs);
        dbs_.push_back(std::move(db));
    }

    if (CfgGet<std::string>(allCfg_, "PARMS", "restype", "all") == "some") {
        const auto wanted = TextList(parms_, "dirs");
        if (wanted.empty())
            throw SQLScannerNoDatabases("Scan These Databases specified, but no names provided");
        std::vector<std::string> before, after;
        for (const auto& db : dbs_) before.push_back(db.name);
        std::erase_if(dbs_, [&](const DbEntry& db) {
            return std::find(wanted.begin(), wanted.end(), db.name) == wanted.end();
        });
        for (const auto& db : dbs_) after.push_back(db.name);
        const std::string txt = fmt::format("UI-filtered DB names before: {}   after: {}",
                                            ReprList(before), ReprList(after));
        Message(txt, msglvl::INFO, "ui_filter_dbs");
        LOG_DEBUG(DriverLog(), "{}", SafeText(txt));
    }
    if (dbs_.empty())
        throw SQLScannerNoDatabases("All configured databases have been skipped (see Messages)");

    Progress("Connecting Databases");
    int ok = 0, failed = 0;
    for (auto& db : dbs_) {
        Instance inst{allCfg_, db.name, db.prefs, db.cfg, testing_};
        try {
            TVX_FN();
            const ConnectorEntry* ce = registry_.Find(db.cfg["dbtype"].get<std::string>());
            if (!ce || !ce->available || !ce->factory)
                throw TvxError(ce ? ce->status : "connector not registered");
            db.scanner = ce->factory(fac_, std::move(inst));
            for (const auto& f : db.scanner->CommsErrors()) commsErrors_.insert(f);
            ReportTable(db.name, "connected", "Connect OK");
            ++ok;
        } catch (const std::exception& e) {
            db.scanner.reset();
            db.connectFailed = true;
            ++failed;
            ReportTable(db.name, "connecterror", ErrorText(e), std::nullopt, ErrorTrace(e));
            if (testing_)
                Out() << ErrorTrace(e) << "\n";
            else
                Message(fmt::format("Error connecting to {} : {}", db.name, ErrorText(e)),
                        msglvl::INFO, "connect_error", ErrorTrace(e));
        }
        db.limit = prefs::Int(prefs::Under("sql_scanner", db.prefs), "sql_scanner", "topnrows");
    }
    if (ok == 0)
        throw SQLScannerNoDatabases(
            "All configured databases have connect errors (check Messages)");
    if (cmd_ == "dbcounts") {
        DoDBCounts();
        return;
    }
    if (cmd_ == "dbconnect") {
        Progress(fmt::format("Databases connected - Ok:{},  Fail:{}", ok, failed), 100.0);
        return;
    }

    std::erase_if(dbs_, [](const DbEntry& db) { return !db.scanner; });
    for (auto& db : dbs_) {
        tablePathDBName_ = db.name;
        Progress("EstimateRowCounts:   " + db.name);
        auto counts = db.scanner->EstimateRowCounts();
        if (StopSet()) return;
        Progress("EnumTableNames:   " + db.name);
        auto names = db.scanner->EnumTableNames();
        if (StopSet() || !names) return;
        std::vector<std::string> listed = PolicyFilterTableNames(*names, db.name);
        TableMap map;
        if (cmd_ == "dbscan") {
            Progress("EnumTableMap " + db.name);
            auto m = db.scanner->EnumTableMap(listed);
            if (StopSet() || !m) return;
            map = std::move(*m);
        } else {
            for (const auto& t : listed) map.emplace_back(t, std::vector<std::string>{});
        }
        Progress("Saving table name meta data " + db.name);
        for (const auto& t : listed) {
            if (StopSet()) return;
            auto it =
                std::find_if(map.begin(), map.end(), [&](const auto& p) { return p.first == t; });
            if (it == map.end()) {
                ReportTable(t, "tableskip", "no usable columns");
                continue;
            }
            int64_t est = 0;
            if (counts)
                for (const auto& [ct, n] : *counts)
                    if (ct == t) est = n;
            ReportTable(t, "tableok", "", est);
            overallProgressTotal_ += db.limit > 0 ? std::min(est, db.limit) : est;
        }
        db.tableMap = std::move(map);
    }
    tablePathDBName_.clear();

    // A Tarvex database is never scanned.
    for (auto& db : dbs_) {
        for (const auto& [t, cols] : db.tableMap) {
            if (t.find("orr") != std::string::npos && HasColumn(cols, "ship_it_in")) {
                Message(fmt::format("{} is Tarvex DB, skipping!", db.name), msglvl::ERROR,
                        "noscan_tarvex_db");
                db.scanner.reset();
                break;
            }
        }
    }
    rowProgressEvery_ = SCAN_ROW_PROGRESS_EVERY;
    if (std::none_of(dbs_.begin(), dbs_.end(), [](const DbEntry& d) { return bool(d.scanner); }))
        throw SQLScannerNoDatabases("All configured databases have been skipped (see Messages)");
    if (cmd_ != "dbscan") {
        Progress("Closing comms");
        CloseSenders();
        Progress("Operation Complete", 100.0);
    }
}

// ---- Scan phase -------------------------------------------------------------------------

void Driver::Run() {
    TVX_FN();
    struct Closer {
        Driver* d;
        ~Closer() {
            try {
                d->CloseSenders();
            } catch (const std::exception& e) {
                LOG_ERROR(DriverLog(), "closing the channels failed: {}", e.what());
            }
        }
    } closer{this};
    if (cmd_ == "dbdiscover") {
        DoDBDiscover();
        return;
    }
    if (cmd_ != "dbscan") return;
    Progress("Creating TextScanner");
    EnsureTextScanner();
    Progress("Scanning databases");
    for (auto& db : dbs_) {
        if (!db.scanner) {
            tablePathDBName_.clear();
            ReportTable(db.name, "blacklisted", "Database Skipped/Error");
            continue;
        }
        tablePathDBName_ = db.name;
        Progress("Scanning " + db.name);
        for (const auto& [table, cols] : db.tableMap) {
            RowProgress("Scan table " + db.name + "/" + table);
            if (StopSet()) return;
            ScanTable(db, table, cols);
            if (StopSet()) return;
        }
    }
    MessageTotals();
    Progress("Scan Complete", 100.0);
}

void Driver::ScanTable(DbEntry& db, const std::string& table,
                                  const std::vector<std::string>& cols) {
    Connector& sc = *db.scanner;
    const std::string path = db.name + "/" + table;
    TableResume resume;
    const auto ok = sc.orderKeys.find(table);
    if (ok != sc.orderKeys.end()) resume.orderCols = ok->second.size();
    for (;;) {
        if (StopSet()) return;
        try {
            TVX_FN();
            if (sc.IsDocumentStore()) {
                sc.ScanNoSQLTable(table, db.limit, &resume);
            } else {
                const std::string f0 = sc.col0names.count(table) ? sc.col0names[table] : "";
                const std::string f1 = sc.col1names.count(table) ? sc.col1names[table] : "";
                std::vector<std::string> keys;
                if (!f0.empty()) keys.push_back(f0);
                if (!f0.empty() && !f1.empty()) keys.push_back(f1);
                std::string q;
                if (resume.orderCols == 0) {
                    q = sc.ScanTableQuery(table, keys, cols, db.limit);
                    Message("Query: " + q, msglvl::INFO, "query");
                } else {
                    // The key values of a continued query come from the
                    // table and may be card data: the message shows the
                    // query without them.
                    Message("Query: " + sc.ResumableScanQuery(table, keys, cols, {}, db.limit) +
                                (resume.rows ? fmt::format(" (continued after {} rows)",
                                                           WithThousands(resume.rows))
                                             : ""),
                            msglvl::INFO, "query");
                    if (db.limit > 0 && resume.rows >= db.limit) {
                        ReportTable(table, "partial", "limit/topnrows", resume.rows);
                        retry_interval_ = 0;
                        return;
                    }
                    q = sc.ResumableScanQuery(table, keys, cols, resume.lastKey,
                                              db.limit > 0 ? db.limit - resume.rows : 0);
                }
                RowProgress("Querying " + path);
                Cursor* cur = sc.Cur();
                if (!cur) throw TvxError("the connection to " + db.name + " is closed");
                cur->Execute(q);
                if (StopSet()) return;
                RowProgress("Processing rows " + path);
                ScanTableRows(sc, db.name, table, cols, f0, f0.empty() ? "" : f1, db.limit,
                              nullptr, &resume);
            }
            retry_interval_ = 0;
            return;
        } catch (const std::exception& e) {
            if (testing_) Out() << "Scan table exception:\n" << ErrorTrace(e) << "\n";
            if (HandleScanTableError(e, sc, db.name, table)) return;
        }
    }
}

}  // namespace tvx::sqlscan
