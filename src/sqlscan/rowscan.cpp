// The driver's row scan: a table's rows through the text scanner.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
#include "sqlscan/driver.h"
#include "sqlscan/driverhelpers.h"

namespace tvx::sqlscan {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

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

int64_t Driver::ScanTableRows(Connector& scanner, const std::string& dbname,
                              const std::string& table, const std::vector<std::string>& fields,
                              const std::string& f0n, const std::string& f1n, int64_t limit,
                              const json& TL, TableResume* resume) {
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
            LOG_WARNING(DriverLog(),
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

}  // namespace tvx::sqlscan
