#include "sqlscan/connectors/mongo/mongo.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"
#include "sqlscan/connectors/sqlite/sqlite.h"  // kDefaultMaxValueBytes
#include "textscan/textscanner.h"

namespace tvx::sqlscan {
namespace {

const logging::Logger& Log() { return logging::GetLogger("mongoscan"); }

class MongoError : public TvxError {
public:
    explicit MongoError(const std::string& m) : TvxError("MongoError", m, false) {}
};

std::string BsonErr(const bson_error_t& e) { return e.message; }

// Server selection and connection waits are bounded, whatever the entry says.
constexpr int32_t kDefaultTimeoutMs = 10000;

void AppendValue(std::string& out, const std::string& path, bson_iter_t& it);

void AppendDoc(std::string& out, const std::string& prefix, bson_iter_t& it, bool skipId) {
    while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        if (skipId && prefix.empty() && key == "_id") continue;
        AppendValue(out, prefix.empty() ? key : prefix + "." + key, it);
    }
}

std::string Number(double d) {
    char buf[64];
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18)
        std::snprintf(buf, sizeof buf, "%.0f", d);
    else
        std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

std::string ValueText(bson_iter_t& it, bool& has) {
    has = true;
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8: {
            uint32_t len = 0;
            const char* s = bson_iter_utf8(&it, &len);
            return std::string(s, len);
        }
        case BSON_TYPE_INT32:
            return std::to_string(bson_iter_int32(&it));
        case BSON_TYPE_INT64:
            return std::to_string(bson_iter_int64(&it));
        case BSON_TYPE_DOUBLE:
            return Number(bson_iter_double(&it));
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t d;
            char buf[BSON_DECIMAL128_STRING];
            bson_iter_decimal128(&it, &d);
            bson_decimal128_to_string(&d, buf);
            return buf;
        }
        case BSON_TYPE_BOOL:
            return bson_iter_bool(&it) ? "true" : "false";
        case BSON_TYPE_OID: {
            char buf[25];
            bson_oid_to_string(bson_iter_oid(&it), buf);
            return buf;
        }
        case BSON_TYPE_DATE_TIME:
            return std::to_string(bson_iter_date_time(&it));
        case BSON_TYPE_BINARY: {
            bson_subtype_t sub;
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_binary(&it, &sub, &len, &data);
            return std::string(reinterpret_cast<const char*>(data), len);
        }
        case BSON_TYPE_SYMBOL: {
            uint32_t len = 0;
            const char* s = bson_iter_symbol(&it, &len);
            return std::string(s, len);
        }
        case BSON_TYPE_CODE: {
            uint32_t len = 0;
            const char* s = bson_iter_code(&it, &len);
            return std::string(s, len);
        }
        case BSON_TYPE_REGEX: {
            const char* opts = nullptr;
            return bson_iter_regex(&it, &opts);
        }
        default:
            has = false;
            return {};
    }
}

void AppendValue(std::string& out, const std::string& path, bson_iter_t& it) {
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t child;
        if (bson_iter_recurse(&it, &child)) AppendDoc(out, path, child, false);
        return;
    }
    bool has = false;
    std::string v = ValueText(it, has);
    if (!has) return;
    out += path;
    out += ": ";
    out += v;
    out += '\n';
}

class MongoScanner : public Connector {
public:
    MongoScanner(const Facilities& f, Instance inst) : Connector(f, std::move(inst)) {
        TVX_FN();
        jobName_ = prefs::Text(inst_.allCfg, "job", "job_name", "NOT_SET");
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
        Connect();
    }
    ~MongoScanner() override { CloseConnection(); }

    void Connect() override {
        TVX_FN();
        CloseConnection();
        const auto& c = inst_.cfg.contains("connect") && inst_.cfg["connect"].is_object()
                            ? inst_.cfg["connect"]
                            : nlohmann::json::object();
        bson_error_t err;
        mongoc_uri_t* uri = nullptr;
        if (c.contains("uri") && c["uri"].is_string()) {
            uri = mongoc_uri_new_with_error(c["uri"].get<std::string>().c_str(), &err);
            // The URI may hold a password: its parse error is not repeated.
            if (!uri)
                throw MongoError("the 'uri' of the entry's connect table is not a MongoDB URI");
        } else {
            const std::string host = c.value("host", std::string("localhost"));
            const int port = c.value("port", 27017);
            uri = mongoc_uri_new_for_host_port(host.c_str(), static_cast<uint16_t>(port));
            if (!uri) throw MongoError("cannot make a MongoDB address of host " + host);
        }
        for (const auto& [k, v] : c.items()) {
            if (k == "uri" || k == "host" || k == "port") continue;
            if (k == "username" && v.is_string())
                mongoc_uri_set_username(uri, v.get<std::string>().c_str());
            else if (k == "password" && v.is_string())
                mongoc_uri_set_password(uri, v.get<std::string>().c_str());
            else if ((k == "authSource" || k == "authsource") && v.is_string())
                mongoc_uri_set_auth_source(uri, v.get<std::string>().c_str());
            else if (v.is_boolean())
                mongoc_uri_set_option_as_bool(uri, k.c_str(), v.get<bool>());
            else if (v.is_number_integer())
                mongoc_uri_set_option_as_int32(uri, k.c_str(), v.get<int32_t>());
            else if (v.is_string())
                mongoc_uri_set_option_as_utf8(uri, k.c_str(), v.get<std::string>().c_str());
        }
        for (const char* t : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS})
            if (!mongoc_uri_has_option(uri, t))
                mongoc_uri_set_option_as_int32(uri, t, kDefaultTimeoutMs);
        client_ = mongoc_client_new_from_uri_with_error(uri, &err);
        mongoc_uri_destroy(uri);
        if (!client_) throw MongoError("cannot make a MongoDB client: " + BsonErr(err));
        mongoc_client_set_appname(client_, "tarvexagent");
        bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
        bson_t reply;
        const bool ok = mongoc_client_command_simple(client_, "admin", ping, nullptr, &reply, &err);
        bson_destroy(ping);
        bson_destroy(&reply);
        if (!ok) {
            CloseConnection();
            throw MongoError("ping failed: " + BsonErr(err));
        }
        LOG_DEBUG(Log(), "connected {}", inst_.db_name);
    }

    void CloseConnection() override {
        if (client_) mongoc_client_destroy(client_);
        client_ = nullptr;
    }
    Cursor* Cur() override { return nullptr; }
    bool IsDocumentStore() const override { return true; }

    std::vector<std::string> Databases() {
        Need();
        bson_error_t err;
        char** names = mongoc_client_get_database_names_with_opts(client_, nullptr, &err);
        if (!names) throw MongoError("listing databases failed: " + BsonErr(err));
        std::vector<std::string> out;
        for (char** p = names; *p; ++p) out.emplace_back(*p);
        bson_strfreev(names);
        return out;
    }

    // Collection names of a database; throws with the server's error.
    std::vector<std::string> Collections(const std::string& db) {
        mongoc_database_t* d = mongoc_client_get_database(client_, db.c_str());
        bson_error_t err;
        char** names = mongoc_database_get_collection_names_with_opts(d, nullptr, &err);
        mongoc_database_destroy(d);
        if (!names) throw MongoError(BsonErr(err));
        std::vector<std::string> out;
        for (char** p = names; *p; ++p) out.emplace_back(*p);
        bson_strfreev(names);
        return out;
    }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        RowCounts counts;
        for (const auto& db : Databases()) {
            std::vector<std::string> cols;
            try {
                cols = Collections(db);
            } catch (const std::exception&) {
                continue;
            }
            for (const auto& c : cols) {
                mongoc_collection_t* coll =
                    mongoc_client_get_collection(client_, db.c_str(), c.c_str());
                bson_error_t err;
                const int64_t n = mongoc_collection_estimated_document_count(coll, nullptr, nullptr,
                                                                             nullptr, &err);
                mongoc_collection_destroy(coll);
                counts.emplace_back(TablePath(db, c), n < 0 ? -1 : n);
            }
        }
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        if (!inst_.testing) fac_.Progress("Listing database and collection names");
        std::vector<std::string> out;
        for (const auto& db : Databases()) {
            if (fac_.StopRequested()) return std::nullopt;
            std::vector<std::string> cols;
            try {
                cols = Collections(db);
            } catch (const std::exception& e) {
                fac_.ReportTable(db, "connecterror", ErrorText(e));
                continue;
            }
            for (const auto& c : cols) {
                if (fac_.StopRequested()) return std::nullopt;
                const std::string path = TablePath(db, c);
                fac_.ReportTable(path, "tablefound");
                if (!inst_.testing) fac_.RowProgress("Listing collection names - " + path);
                if (c.rfind("system.", 0) == 0) {
                    fac_.ReportTable(path, "tableskip", "system. namespace collection");
                    continue;
                }
                out.push_back(path);
            }
        }
        return out;
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TableMap map;
        for (const auto& t : tableNames) {
            col0names[t] = "_id";
            col1names[t] = "";
            map.emplace_back(t, std::vector<std::string>{});
        }
        return map;
    }

    std::string ScanTableQuery(const std::string&, const std::vector<std::string>&,
                               const std::vector<std::string>&, int64_t) const override {
        throw NotImplementedError("MongoDB collections are scanned as documents, not by query");
    }

    std::optional<int64_t> ScanNoSQLTable(const std::string& table, int64_t limit,
                                          TableResume* resume) override {
        TVX_FN();
        TextScanner* ts = fac_.textScanner;
        if (!ts) throw MongoError("no text scanner to scan with");
        fac_.RowProgress("Querying collection " + table + "...");
        const auto dot = table.find('.');
        if (dot == std::string::npos) throw MongoError("collection path without a dot: " + table);
        const std::string ctx = inst_.db_name + "/" + table;
        if (fac_.StopRequested()) return std::nullopt;
        Need();
        mongoc_collection_t* coll = mongoc_client_get_collection(
            client_, table.substr(0, dot).c_str(), table.substr(dot + 1).c_str());
        bson_t* filter = bson_new();
        bson_t* opts = limit > 0 ? BCON_NEW("limit", BCON_INT64(limit)) : nullptr;
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
        struct Free {
            mongoc_collection_t* c;
            bson_t* f;
            bson_t* o;
            mongoc_cursor_t* k;
            ~Free() {
                mongoc_cursor_destroy(k);
                if (o) bson_destroy(o);
                bson_destroy(f);
                mongoc_collection_destroy(c);
            }
        } guard{coll, filter, opts, cur};
        // A retry reads the collection again: documents counted before are
        // not counted again, and one whose hits were sent is not scanned again.
        const int64_t counted = resume ? resume->rows : 0;
        int64_t count = 0;
        StopBudget stopCheck;
        const bson_t* doc = nullptr;
        const std::string progress = "Scanning " + ctx;
        while (mongoc_cursor_next(cur, &doc)) {
            ++count;
            fac_.RowProgress(progress, count > counted ? 1 : 0);
            auto digest = [doc] {
                return std::hash<std::string_view>{}(std::string_view(
                    reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
            };
            const bool sent = resume && !resume->hitRows.empty() && resume->Sent(digest());
            if (!sent && ScanMongoDocument(*ts, doc, ctx, jobName_, maxValueBytes_) > 0 &&
                resume && !resume->NoteSent(digest()))
                LOG_WARNING(Log(), "{}: more than {} documents with hits; a retry may send the "
                            "hits of later ones again", ctx, kMaxHitRowDigests);
            if (resume) resume->rows = std::max(resume->rows, count);
            if (stopCheck.Due() && fac_.StopRequested()) {
                count = std::max(count, counted);
                fac_.ReportTable(table, "partial", "aborted", count);
                return count;
            }
        }
        count = std::max(count, counted);
        bson_error_t err;
        if (mongoc_cursor_error(cur, &err)) throw MongoError("find failed: " + BsonErr(err));
        if (limit > 0 && count >= limit)
            fac_.ReportTable(table, "partial", "limit/topnrows", count);
        else
            fac_.ReportTable(table, "scanned", "", count);
        return count;
    }

private:
    void Need() {
        if (!client_) throw MongoError("the MongoDB client is closed");
    }

    mongoc_client_t* client_ = nullptr;
    std::string jobName_;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
};

}  // namespace

std::string MongoIdText(const bson_iter_t& id) {
    bson_iter_t it = id;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
        std::string out;
        bson_iter_t child;
        if (bson_iter_recurse(&it, &child)) AppendDoc(out, "", child, false);
        return out;
    }
    bool has = false;
    return ValueText(it, has);
}

std::string FlattenDocument(const bson_t* doc) {
    std::string out;
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) AppendDoc(out, "", it, true);
    return out;
}

int ScanMongoDocument(TextScanner& ts, const bson_t* doc, const std::string& ctx,
                      const std::string& job, int64_t maxValueBytes) {
    bson_iter_t id;
    if (!bson_iter_init_find(&id, doc, "_id")) throw MongoError("document without an _id field");
    auto tooBig = [&](const char* what, size_t n) {
        return MongoError(fmt::format("string or blob too big: the {} of document {} is {} bytes, "
                                      "more than {} (max_value_bytes)",
                                      what, MongoIdText(id), n, maxValueBytes));
    };
    // The document is checked before it is flattened, its text after.
    if (static_cast<int64_t>(doc->len) > maxValueBytes) throw tooBig("encoding", doc->len);
    const std::string text = FlattenDocument(doc);
    if (static_cast<int64_t>(text.size()) > maxValueBytes) throw tooBig("text", text.size());
    const nlohmann::json fields = {{"ctx", ctx},   {"job", job},
                                   {"f0n", "_id"}, {"f0v", MongoIdText(id)},
                                   {"f1n", ""},    {"f1v", ""}};
    return ts.Scan(text, fields);
}

ConnectorFactory LoadMongoConnector() {
    static const bool inited = [] {
        mongoc_init();
        return true;
    }();
    (void)inited;
    return [](const Facilities& f, Instance inst) -> std::unique_ptr<Connector> {
        return std::make_unique<MongoScanner>(f, std::move(inst));
    };
}

// libmongoc sets itself up when it is loaded and keeps counters in a /dev/shm
// file named by pid; a killed process leaves it behind, and a later process
// given the same pid warns on stderr. Child processes (which the watchdog may
// kill) inherit this, set before main() starts any, and keep their counters in
// memory.
[[maybe_unused]] const bool kNoSharedCounters = [] {
    ::setenv("MONGOC_DISABLE_SHM", "1", 0);
    return true;
}();

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{.name = "mongo",
                                                    .load = [] { return LoadMongoConnector(); },
                                                    .order = 50,
                                                    .aliases = {"mongodb"}});

}  // namespace tvx::sqlscan
