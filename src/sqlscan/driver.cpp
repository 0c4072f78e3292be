#include "sqlscan/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "cnc/jobtable.h"
#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "config/safetext.h"

namespace tvx::sqlscan {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const logging::Logger& Log() { return logging::GetLogger("sqlscan"); }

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

}  // namespace

// The auto configuration file: a JSON object of entries, or empty.
json ReadAutoConfig(const CfgTree& cfg) {
    const std::string data = prefs::Text(cfg, "dirs", "data");
    if (data.empty()) return json::object();
    const std::string path = data + "/" + kAutoConfigFile;
    struct stat st {};
    // Only a regular file of sane size, never through a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20))
        return json::object();
    try {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        json j = json::parse(ss.str());
        return j.is_object() ? j : json::object();
    } catch (const std::exception& e) {
        LOG_WARNING(Log(), "auto configuration file {} not read: {}", path, e.what());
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
        LOG_DEBUG(Log(), "Progress: {}", SafeText(text));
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
    if (!testing_) LOG_INFO(Log(), "[Message {}] {}", mkey, SafeText(txt));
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

void Driver::CloseConnection(SQLScanner& scanner) { scanner.CloseConnection(); }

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
        LOG_DEBUG(Log(), "{}", SafeText(txt));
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
                LOG_ERROR(Log(), "closing the channels failed: {}", e.what());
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
    SQLScanner& sc = *db.scanner;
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

// ---- Table policy -----------------------------------------------------------------------

std::vector<std::string> Driver::PolicyFilterTableNames(
    const std::vector<std::string>& tableNames, const std::string& dbName, bool filedb) {
    TVX_FN();
    auto lowerAll = [](std::vector<std::string> v) {
        for (auto& s : v) s = Lower(s);
        return v;
    };
    const auto bl = lowerAll(prefs::List(allCfg_, "sql_scanner", "bl_tables"));
    const auto blStarts = lowerAll(prefs::List(allCfg_, "sql_scanner", "bl_table_starts"));
    const auto only = lowerAll(prefs::List(allCfg_, "sql_scanner", "only_tables"));
    const auto onlyStarts = lowerAll(prefs::List(allCfg_, "sql_scanner", "only_table_starts"));
    auto startsWithAny = [](const std::string& l, const std::vector<std::string>& prefixes) {
        for (const auto& p : prefixes)
            if (l.rfind(p, 0) == 0) return true;
        return false;
    };

    const size_t before = tableNames.size();
    std::vector<std::string> out;
    for (const auto& t : tableNames) {
        const std::string l = Lower(t);
        if (std::find(bl.begin(), bl.end(), l) != bl.end()) {
            ReportTable(t, "tableskip", "bl_tables user denylist");
            continue;
        }
        if (startsWithAny(l, blStarts)) {
            ReportTable(t, "tableskip", "bl_table_starts user denylist");
            continue;
        }
        out.push_back(t);
    }
    const size_t afterBL = out.size();
    if (!only.empty() || !onlyStarts.empty()) {
        std::vector<std::string> kept;
        for (const auto& t : out) {
            const std::string l = Lower(t);
            if (std::find(only.begin(), only.end(), l) != only.end() ||
                startsWithAny(l, onlyStarts))
                kept.push_back(t);
            else
                ReportTable(t, "tableskip", "not in user allowlists");
        }
        out = std::move(kept);
    }
    const size_t afterONLY = out.size();
    if (!filedb)
        Message(fmt::format("Tablename filters '{}' -  before: {}  after BL_: {}  after ONLY_: {}",
                            dbName, before, afterBL, afterONLY),
                msglvl::DBG, "tablename_filters",
                json{{"before", before}, {"afterBL", afterBL}, {"afterONLY", afterONLY}}.dump());
    return out;
}

bool InStartsWiths(const std::string& name, const std::vector<std::string>& startsWiths) {
    const std::string l = Lower(name);
    for (const auto& p : startsWiths)
        if (l.rfind(Lower(p), 0) == 0) return true;
    return false;
}

// ---- Row scan ---------------------------------------------------------------------------

int ScanInPieces(TextScanner& ts, std::string_view v, const json& fields, size_t piece) {
    int hits = 0;
    while (v.size() > piece) {
        const size_t cut = TextPieceCut(v.substr(0, piece));
        hits += ts.Scan(v.substr(0, cut), fields);
        v.remove_prefix(cut);
    }
    return hits + ts.Scan(v, fields);
}

int Driver::ScanRowValues(Cursor& cur, int nkeys, const std::vector<std::string>& ctxs,
                                     RowHitFields& row) {
    std::string& ctxRef = row.ctx;
    std::string& f0vRef = row.f0v;
    std::string& f1vRef = row.f1v;
    const json& hitFields = row.fields;
    int hits = 0;
    bool keysRead = false;
    auto readKeys = [&] {
        std::string_view kv;
        f0vRef.clear();
        f1vRef.clear();
        if (nkeys >= 1 && cur.ColumnText(0, kv))
            f0vRef.assign(kv.substr(0, Utf8PrefixSize(kv, kKeyValueLen)));
        if (nkeys >= 2 && cur.ColumnText(1, kv))
            f1vRef.assign(kv.substr(0, Utf8PrefixSize(kv, kKeyValueLen)));
        keysRead = true;
    };
    for (size_t n = 0; n < ctxs.size(); ++n) {
        const int col = static_cast<int>(n) + nkeys;
        std::string_view v;
        bool has;
        try {
            has = cur.ColumnText(col, v);
        } catch (const std::exception& e) {
            Message("SQL str conv err: " + ErrorText(e), msglvl::DBG, "str_exc");
            continue;
        }
        if (!has || v.size() < kMinCardDigits) continue;
        // Like a short one, a value without 13 digits holds no number.
        if (!MayHoldCardNumber(v)) continue;
        if (!keysRead) {
            try {
                readKeys();
            } catch (const std::exception&) {
                f0vRef.clear();
                f1vRef.clear();
                keysRead = true;
            }
            // Reading the keys may have moved the value's buffer.
            if (!cur.ColumnText(col, v)) continue;
        }
        ctxRef = ctxs[n];
        hits += ScanInPieces(*textScanner_, v, hitFields);
    }
    return hits;
}

int64_t Driver::ScanTableRows(SQLScanner& scanner, const std::string& dbname,
                                         const std::string& table,
                                         const std::vector<std::string>& fields,
                                         const std::string& f0n, const std::string& f1n,
                                         int64_t limit, const json& TL, TableResume* resume) {
    TVX_FN();
    EnsureTextScanner();
    const std::string progressText = "Scanning " + dbname + "/" + table;
    const int nkeys = f0n.empty() ? 0 : (f1n.empty() ? 1 : 2);
    std::vector<std::string> ctxs;
    for (const auto& f : fields) ctxs.push_back(dbname + "/" + table + "/" + f);
    json hitFields = {{"ctx", ""}, {"job", jobName_}, {"f0n", f0n},
                      {"f0v", ""}, {"f1n", f1n},      {"f1v", ""}};
    if (!TL.is_null()) hitFields["TL"] = TL;
    RowHitFields row{hitFields, hitFields["ctx"].get_ref<std::string&>(),
                     hitFields["f0v"].get_ref<std::string&>(),
                     hitFields["f1v"].get_ref<std::string&>()};

    Cursor* cur = scanner.Cur();
    if (!cur) throw TvxError("the connection to " + dbname + " is closed");
    const int nvals = static_cast<int>(fields.size());
    const size_t norder = resume ? resume->orderCols : 0;
    // Without order keys a retry reads the table again from its first row:
    // the rows an earlier attempt counted are not counted again.
    const bool reread = resume && norder == 0;
    const int64_t counted = resume ? resume->rows : 0;
    int64_t count = reread ? 0 : counted;  // rows of the table read so far
    StopBudget stopCheck;
    while (cur->Next()) {
        ++count;
        if (!reread || count > counted) RowProgress(progressText, 1);
        // A row whose hits went before is not scanned again.
        std::optional<uint64_t> digest;
        if (reread && !resume->hitRows.empty()) digest = RowDigest(*cur, nkeys + nvals);
        const bool sent = digest && resume->Sent(*digest);
        if (!sent && ScanRowValues(*cur, nkeys, ctxs, row) > 0 && reread &&
            !resume->NoteSent(digest ? *digest : RowDigest(*cur, nkeys + nvals)))
            LOG_WARNING(Log(),
                        "{}/{}: more than {} rows with hits; a retry may send the hits of later "
                        "rows again",
                        dbname, table, kMaxHitRowDigests);
        if (resume) {
            if (norder) {
                resume->lastKey.resize(norder);
                for (size_t k = 0; k < norder; ++k) {
                    std::string_view kv;
                    if (!cur->ColumnText(nkeys + nvals + static_cast<int>(k), kv))
                        throw TvxError("an order-key column of " + table + " is NULL");
                    resume->lastKey[k].assign(kv);
                }
            }
            resume->rows = std::max(resume->rows, count);
        }
        if (stopCheck.Due() && StopSet()) {
            count = std::max(count, counted);
            ReportTable(table, "partial", "aborted", count);
            return count;
        }
    }
    count = std::max(count, counted);
    if (limit > 0 && count >= limit)
        ReportTable(table, "partial", "limit/topnrows", count);
    else
        ReportTable(table, "scanned", "", count);
    return count;
}

// ---- Errors -----------------------------------------------------------------------------

bool Driver::ErrorLooksLikeCommsError(const std::string& stre) const {
    for (const auto& f : commsErrors_)
        if (stre.find(f) != std::string::npos) return true;
    return false;
}

bool Driver::HandleScanTableError(const std::exception& exc, SQLScanner& scanner,
                                             const std::string& dbname, const std::string& table) {
    TVX_FN();
    const std::string stre = ErrorText(exc);
    if (!ErrorLooksLikeCommsError(stre)) {
        ReportTable(table, "fileerror", ReportText(stre), std::nullopt, ErrorTrace(exc));
        return true;
    }
    if (table == last_error_path_) {
        const std::string reason = "Two consecutive comms errors, skipping table";
        ReportTable(table, "fileerror", reason, std::nullopt, stre);
        Message(reason, msglvl::ERROR, "two_comms_errs", stre);
        return true;
    }
    last_error_path_ = table;
    const std::string path = dbname + "/" + table;
    Message("Comms error scanning " + path, msglvl::ERROR, "table_scan_comms_err", stre);
    double interval = opts_.timings.firstInterval;
    for (;;) {
        try {
            CloseConnection(scanner);
        } catch (const std::exception& e) {
            if (testing_)
                Out() << "Test Note: CloseConnection failed (but we dont really care): "
                      << ErrorText(e) << "\n";
        }
        interval = std::min(interval * 2, opts_.timings.maxInterval);
        retry_interval_ = interval;
        RowProgress(fmt::format("waiting {} to reconnect database {}",
                                static_cast<int64_t>(interval), path));
        const auto until = Clock::now() + std::chrono::duration<double>(interval);
        while (Clock::now() < until) {
            if (StopSet()) return true;
            std::this_thread::sleep_for(std::chrono::duration<double>(
                std::min(opts_.timings.pollPeriod,
                         std::chrono::duration<double>(until - Clock::now()).count())));
        }
        if (StopSet()) return true;
        RowProgress("retrying connection " + path);
        try {
            scanner.Connect();
            RowProgress("Scan " + path + " (retry scan)");
            return false;
        } catch (const std::exception& e) {
            Message("Comms error reconnecting table " + path, msglvl::ERROR, "table_reconnect_err",
                    ErrorText(e));
            if (testing_) Out() << "  exception calling connect\n" << ErrorTrace(e) << "\n";
        }
    }
}

// ---- Database files met by a file scan -------------------------------------------------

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
    struct stat st {};
    if (::lstat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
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
    auto map = scanner->EnumTableMap(listed);
    if (!map) return;
    EnsureTextScanner();
    for (const auto& [table, cols] : *map) {
        if (table.find("orr") != std::string::npos && HasColumn(cols, "ship_it_in"))
            throw TvxError("File is a tarvex DB, skipping");
        const std::string f0 = scanner->col0names.count(table) ? scanner->col0names[table] : "";
        const std::string f1 =
            f0.empty() ? "" : (scanner->col1names.count(table) ? scanner->col1names[table] : "");
        std::vector<std::string> keys;
        if (!f0.empty()) keys.push_back(f0);
        if (!f1.empty()) keys.push_back(f1);
        const std::string q = scanner->ScanTableQuery(table, keys, cols, limit);
        Cursor* cur = scanner->Cur();
        if (!cur) throw TvxError("the database file " + display_path + " is closed");
        cur->Execute(q);
        ScanTableRows(*scanner, display_path, table, cols, f0, f1, limit, TLinfo);
        if (StopSet()) break;
    }
    scanner->CloseConnection();
}

// ---- Diagnostics ------------------------------------------------------------------------

void Driver::DoDBCounts() {
    TVX_FN();
    if (!testing_) throw TvxError("cant currently be called from the server");
    int64_t total = 0;
    for (auto& db : dbs_) {
        if (!db.scanner) {
            Out() << "Skipping db '" << SafeText(db.name) << "', had connect error\n";
            continue;
        }
        Out() << Hdr("Row counts for " + db.name + ":") << "\n";
        const auto t0 = Clock::now();
        auto counts = db.scanner->EstimateRowCounts();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (counts) {
            for (const auto& [t, n] : *counts) {
                Out() << fmt::format("{:<30} : {}\n", SafeText(t), WithThousands(n));
                total += n;
            }
        } else {
            Out() << " - No information returned\n";
        }
        Out() << "\nTotal: " << WithThousands(total) << fmt::format("   (Took {:.3f})", took)
              << "\n";
    }
    Out() << std::flush;
    Progress("Counts complete", 100.0);
}

void Driver::DoDBDiscover() {
    TVX_FN();
    for (const auto& e : registry_.Entries()) {
        if (!e.available || !e.discovery) {
            if (testing_) Out() << "             - skipping " << e.name << "\n";
            continue;
        }
        const std::string txt = fmt::format("Discovering local databases, engine \"{}\"", e.name);
        Progress(txt);
        Message(txt, msglvl::INFO, "dbdiscover");
        LOG_DEBUG(Log(), "{}", SafeText(txt));
        auto dbe = e.discovery(
            allCfg_, [this](const std::string& s) { Progress(s); }, opts_.out);
        if (testing_)
            CommandlineEnumDiscover(*dbe);
        else
            dbe->EnumAndUpdateConfig();
    }
    Progress("Discover complete", 100.0);
}

void Driver::CommandlineEnumDiscover(DbDiscovery& dbe) {
    TVX_FN();
    // The job of a command line carries its words after the program.
    bool write = false;
    for (const auto& w : TextList(parms_, "argv")) write = write || w == "write";
    const auto lines = write ? dbe.EnumAndUpdateConfig() : dbe.EnumReadOnly();
    for (const auto& l : lines) Out() << "    " << SafeDisplayText(l) << "\n";
    Out() << "\n" << std::flush;
}

// ---- Task module ------------------------------------------------------------------------

void SQLScanModule::ProcMain(TaskArgs& a) {
    if (!TaskHandshake(a)) return;
    std::unique_ptr<Driver> d;
    try {
        TVX_FN();
        PerProcessCpuControlCfg(a.allCfg);
        std::signal(SIGINT, SIG_IGN);
        DriverOptions o;
        IpcEvent stop = a.stopEvent;
        o.stop = [stop] { return stop.IsSet(); };
        o.upQ = a.upQ;
        d = std::make_unique<Driver>(a.allCfg, std::move(o));
        d->ConnectDatabases();
        if (d->StopSet()) {
            d->CloseSenders();
            PutProgress(a.upQ, json{{"pstate", "ABORTED"}, {"ostat", "User Abort"}});
            return;
        }
        PutProgress(a.upQ, json{{"pstate", "RUNNING"}});
    } catch (const std::exception& e) {
        const std::string trail = ExcFnTrail(e);
        PutProgress(a.upQ, json{{"pstate", "STARTFAIL"},
                                {"ostat", "Start Fail"},
                                {"ustat", ErrorText(e) + "\nAT\n" + trail},
                                {"ext", json{{"ret", "STARTFAIL"},
                                             {"stre", ErrorText(e)},
                                             {"mod", trail},
                                             {"tb", ErrorTrace(e)}}
                                            .dump()}});
        LOG_ERROR(Log(), "Sql scanner startup failed:\n{}", ErrorTrace(e));
        if (d) try {
                d->CloseSenders();
            } catch (const std::exception&) {
            }
        return;
    }
    try {
        d->Run();
    } catch (const std::exception& e) {
        try {
            MessageSender ms(a.allCfg);
            ms.SendMessage("Unhandled toplevel exception in sqlscanner Run", msglvl::ERROR,
                           "run_exception", ErrorTrace(e));
            ms.Close(4.0);
        } catch (const std::exception&) {
        }
        LOG_ERROR(Log(), "Unhandled toplevel exception in sqlscanner Run\n{}", ErrorTrace(e));
        PutExitFlag(a.upQ, ErrorMessageText(e));
    }
    if (d->StopSet()) PutProgress(a.upQ, json{{"pstate", "ABORTED"}, {"ostat", "User Abort"}});
}

std::string StashedJobForTestCommand(const std::string& cmd, const std::vector<std::string>& argv) {
    const bool nameAfterOtherWord = argv.size() == 3 && argv[1] != cmd;
    if (argv.size() == 4 || nameAfterOtherWord)
        throw TvxError(
            "Sorry, connection strings cannot be specified on the command line\n"
            "Please edit the .cfg file then run db<command> <dbname>");
    const auto now = std::chrono::system_clock::now();
    json rec = {{"jid", "test_" + cmd},
                {"tmod", "chd_sql"},
                {"prefs", {{"sql_scanner", {{"topnrows", 100}}}}},
                {"parms", {{"cmdline", cmd}}},
                {"start", JobDateTimeJson(now - std::chrono::hours(24))},
                {"end", JobDateTimeJson(now + std::chrono::hours(24 * 7))}};
    if (argv.size() == 3) rec["test_db_name"] = argv[2];
    // Discovery looks for the word "write" among the words.
    if (cmd == "dbdiscover")
        rec["parms"]["argv"] = std::vector<std::string>(argv.begin() + 1, argv.end());
    return json_dumps(rec);
}

// ---- Helpers of the connector interface -------------------------------------------------

std::string SQLScanner::ResumableScanQuery(const std::string&, const std::vector<std::string>&,
                                           const std::vector<std::string>&,
                                           const std::vector<std::string>&, int64_t) {
    throw NotImplementedError("this connector gives no order keys");
}

std::optional<int64_t> SQLScanner::ScanNoSQLTable(const std::string&, int64_t, TableResume*) {
    throw NotImplementedError("this connector scans tables with queries, not documents");
}

namespace {

// `text` between two `q`, every `q` inside doubled.
std::string QuoteWith(std::string_view text, char q) {
    std::string out(1, q);
    for (char c : text) {
        if (c == q) out += q;
        out += c;
    }
    return out + q;
}

}  // namespace

std::string QuoteIdentDouble(std::string_view name) { return QuoteWith(name, '"'); }
std::string QuoteIdentBack(std::string_view name) { return QuoteWith(name, '`'); }
std::string QuoteLiteralSingle(std::string_view text) { return QuoteWith(text, '\''); }

std::string SelectList(const std::vector<std::string>& key_fields,
                       const std::vector<std::string>& val_fields,
                       std::string (*quote)(std::string_view)) {
    std::string q = "SELECT ";
    bool first = true;
    for (const auto* list : {&key_fields, &val_fields})
        for (const auto& c : *list) {
            q += (first ? "" : ", ") + quote(c);
            first = false;
        }
    return q;
}

std::string MaskedEntryText(const json& entry) {
    json masked = entry;
    if (masked.is_object()) {
        auto c = masked.find("connect");
        if (c != masked.end() && c->is_object())
            for (auto& [k, v] : c->items()) v = "***";
        if (masked.contains("connection_string")) masked["connection_string"] = "***";
    }
    return masked.dump(-1, ' ', true);
}

}  // namespace tvx::sqlscan
