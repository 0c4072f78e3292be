// The Oracle client library's C call interface, reached through function
// pointers looked up at run time: nothing of the client is needed to build
// the agent, and an agent without the client only reports the connector
// unavailable. The prototypes below are the handful of documented calls this
// connector makes.

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "config/errors.h"
#include "platform/dynlib.h"
#include "sqlscan/connectors/oracle/ociclient.h"
#include "sqlscan/connectors/oracle/oracle.h"

namespace tvx::sqlscan {
namespace {

using sword = int32_t;
using sb2 = int16_t;
using sb4 = int32_t;
using sb8 = int64_t;
using ub2 = uint16_t;
using ub4 = uint32_t;
using text = unsigned char;

constexpr sword OCI_SUCCESS = 0;
constexpr sword OCI_SUCCESS_WITH_INFO = 1;
constexpr sword OCI_NO_DATA = 100;
constexpr ub4 OCI_DEFAULT = 0;
constexpr ub4 OCI_THREADED = 1;
constexpr ub4 OCI_HTYPE_ENV = 1;
constexpr ub4 OCI_HTYPE_ERROR = 2;
constexpr ub4 OCI_HTYPE_STMT = 4;
constexpr ub4 OCI_DTYPE_PARAM = 53;
constexpr ub4 OCI_NTV_SYNTAX = 1;
constexpr ub2 OCI_FETCH_NEXT = 2;
constexpr ub4 OCI_ATTR_DATA_SIZE = 1;
constexpr ub4 OCI_ATTR_DATA_TYPE = 2;
constexpr ub4 OCI_ATTR_PREFETCH_ROWS = 11;
constexpr ub4 OCI_ATTR_PARAM_COUNT = 18;
constexpr ub4 OCI_ATTR_STMT_TYPE = 24;
constexpr ub2 OCI_STMT_SELECT = 1;
constexpr ub2 AL32UTF8 = 873;
// External data types.
constexpr ub2 SQLT_CHR = 1;
constexpr ub2 SQLT_LNG = 8;
constexpr ub2 SQLT_BIN = 23;
constexpr ub2 SQLT_LBI = 24;
constexpr ub2 SQLT_AFC = 96;
constexpr ub2 SQLT_CLOB = 112;
constexpr ub2 SQLT_BLOB = 113;
// Column return code of a value cut to the buffer (ORA-01406).
constexpr ub2 kTruncated = 1406;

struct Api {
    sword (*EnvNlsCreate)(void** envhpp, ub4 mode, void* ctxp, void* (*)(void*, size_t),
                          void* (*)(void*, void*, size_t), void (*)(void*, void*), size_t xtramemsz,
                          void** usrmempp, ub2 charset, ub2 ncharset);
    sword (*HandleAlloc)(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz,
                         void** usrmempp);
    sword (*HandleFree)(void* hndlp, ub4 type);
    sword (*ErrorGet)(void* hndlp, ub4 recordno, text* sqlstate, sb4* errcodep, text* bufp,
                      ub4 bufsiz, ub4 type);
    sword (*Logon2)(void* envhp, void* errhp, void** svchp, const text* username, ub4 uname_len,
                    const text* password, ub4 passwd_len, const text* dbname, ub4 dbname_len,
                    ub4 mode);
    sword (*Logoff)(void* svchp, void* errhp);
    sword (*StmtPrepare2)(void* svchp, void** stmtp, void* errhp, const text* stmt, ub4 stmt_len,
                          const text* key, ub4 keylen, ub4 language, ub4 mode);
    sword (*StmtRelease)(void* stmtp, void* errhp, const text* key, ub4 keylen, ub4 mode);
    sword (*StmtExecute)(void* svchp, void* stmtp, void* errhp, ub4 iters, ub4 rowoff,
                         const void* snap_in, void* snap_out, ub4 mode);
    sword (*StmtFetch2)(void* stmtp, void* errhp, ub4 nrows, ub2 orientation, sb4 scrollOffset,
                        ub4 mode);
    sword (*AttrGet)(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep,
                     ub4 attrtype, void* errhp);
    sword (*AttrSet)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                     void* errhp);
    sword (*ParamGet)(const void* hndlp, ub4 htype, void* errhp, void** parmdpp, ub4 pos);
    sword (*DescriptorFree)(void* descp, ub4 type);
    sword (*DefineByPos2)(void* stmtp, void** defnp, void* errhp, ub4 position, void* valuep,
                          sb8 value_sz, ub2 dty, void* indp, ub4* rlenp, ub2* rcodep, ub4 mode);
};

template <typename F>
void Resolve(const platform::DynLib& lib, const char* name, F& fn) {
    std::string e;
    void* p = lib.Symbol(name, e);
    if (!p) throw TvxError(e.empty() ? std::string(name) + ": undefined symbol" : e);
    fn = reinterpret_cast<F>(p);
}

// A library stays loaded once opened: the client keeps threads and handlers
// that must never see their code unmapped.
std::shared_ptr<const Api> OpenLibrary(const std::string& file) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const Api>> loaded;
    std::lock_guard<std::mutex> lock(mu);
    auto it = loaded.find(file);
    if (it != loaded.end()) return it->second;
    std::string e;
    std::unique_ptr<platform::DynLib> owned = platform::DynLib::Open(file, e);
    if (!owned) throw TvxError(e.empty() ? file + ": cannot be loaded" : e);
    owned->KeepLoaded();
    const platform::DynLib& lib = *owned;
    auto api = std::make_shared<Api>();
    Resolve(lib, "OCIEnvNlsCreate", api->EnvNlsCreate);
    Resolve(lib, "OCIHandleAlloc", api->HandleAlloc);
    Resolve(lib, "OCIHandleFree", api->HandleFree);
    Resolve(lib, "OCIErrorGet", api->ErrorGet);
    Resolve(lib, "OCILogon2", api->Logon2);
    Resolve(lib, "OCILogoff", api->Logoff);
    Resolve(lib, "OCIStmtPrepare2", api->StmtPrepare2);
    Resolve(lib, "OCIStmtRelease", api->StmtRelease);
    Resolve(lib, "OCIStmtExecute", api->StmtExecute);
    Resolve(lib, "OCIStmtFetch2", api->StmtFetch2);
    Resolve(lib, "OCIAttrGet", api->AttrGet);
    Resolve(lib, "OCIAttrSet", api->AttrSet);
    Resolve(lib, "OCIParamGet", api->ParamGet);
    Resolve(lib, "OCIDescriptorFree", api->DescriptorFree);
    Resolve(lib, "OCIDefineByPos2", api->DefineByPos2);
    loaded[file] = api;
    return api;
}

// The client's text of the last error on `errhp`.
[[noreturn]] void Fail(const Api& api, void* errhp, sword rc, const char* what) {
    text buf[2048] = {0};
    sb4 code = 0;
    std::string msg;
    if (errhp &&
        api.ErrorGet(errhp, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) == OCI_SUCCESS) {
        msg = reinterpret_cast<const char*>(buf);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    } else {
        msg = std::string(what) + " failed with " + std::to_string(rc);
    }
    throw TvxError(OracleClientErrorText(code, msg));
}

struct Column {
    ub2 dty = SQLT_CHR;
    std::unique_ptr<char[]> buf;
    sb8 size = 0;
    sb2 ind = 0;
    ub4 len = 0;
    ub2 rcode = 0;
};

class OciCursor : public Cursor {
public:
    OciCursor(std::shared_ptr<const Api> api, void* env, void* svc, int64_t maxValue)
        : api_(std::move(api)), svc_(svc), maxValue_(maxValue) {
        if (api_->HandleAlloc(env, &err_, OCI_HTYPE_ERROR, 0, nullptr) != OCI_SUCCESS)
            throw TvxError("cannot allocate an error handle");
    }
    ~OciCursor() override {
        Release();
        api_->HandleFree(err_, OCI_HTYPE_ERROR);
    }

    void Execute(const std::string& sql) override {
        Release();
        const Api& a = *api_;
        sword rc =
            a.StmtPrepare2(svc_, &stmt_, err_, reinterpret_cast<const text*>(sql.data()),
                           static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
        if (rc != OCI_SUCCESS) {
            stmt_ = nullptr;
            Fail(a, err_, rc, "OCIStmtPrepare2");
        }
        // Only queries: nothing this connector runs may change the database.
        ub2 type = 0;
        Check(a.AttrGet(stmt_, OCI_HTYPE_STMT, &type, nullptr, OCI_ATTR_STMT_TYPE, err_),
              "OCIAttrGet");
        if (type != OCI_STMT_SELECT) {
            Release();
            throw TvxError("refusing a statement that is not a query");
        }
        ub4 prefetch = 500;
        Check(a.AttrSet(stmt_, OCI_HTYPE_STMT, &prefetch, 0, OCI_ATTR_PREFETCH_ROWS, err_),
              "OCIAttrSet");
        Check(a.StmtExecute(svc_, stmt_, err_, 0, 0, nullptr, nullptr, OCI_DEFAULT),
              "OCIStmtExecute");
        ub4 count = 0;
        Check(a.AttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, err_),
              "OCIAttrGet");
        cols_.resize(count);
        for (ub4 i = 0; i < count; ++i) Define(i);
    }

    bool Next() override {
        if (!stmt_) return false;
        const sword rc = api_->StmtFetch2(stmt_, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
        if (rc == OCI_NO_DATA) {
            Release();
            return false;
        }
        if (rc != OCI_SUCCESS && rc != OCI_SUCCESS_WITH_INFO)
            Fail(*api_, err_, rc, "OCIStmtFetch2");
        for (const auto& c : cols_)
            if (c.ind != -1 && c.rcode == kTruncated)
                throw TvxError("a value is longer than " + std::to_string(c.size) + " bytes");
        return true;
    }

    int ColumnCount() const override { return static_cast<int>(cols_.size()); }

    bool ColumnText(int i, std::string_view& out) override {
        const Column& c = cols_.at(static_cast<size_t>(i));
        if (c.ind == -1) return false;
        out = std::string_view(c.buf.get(), c.len);
        return true;
    }

private:
    void Check(sword rc, const char* what) {
        if (rc != OCI_SUCCESS && rc != OCI_SUCCESS_WITH_INFO) Fail(*api_, err_, rc, what);
    }

    // Every value is fetched as text (numbers, dates), as its bytes (RAW,
    // BLOB, LONG RAW) or as its characters (CLOB, LONG), into a buffer sized
    // from the column's description; large objects up to the value bound.
    void Define(ub4 i) {
        const Api& a = *api_;
        void* param = nullptr;
        Check(a.ParamGet(stmt_, OCI_HTYPE_STMT, err_, &param, i + 1), "OCIParamGet");
        ub2 type = 0, size = 0;
        const sword r1 =
            a.AttrGet(param, OCI_DTYPE_PARAM, &type, nullptr, OCI_ATTR_DATA_TYPE, err_);
        const sword r2 =
            a.AttrGet(param, OCI_DTYPE_PARAM, &size, nullptr, OCI_ATTR_DATA_SIZE, err_);
        a.DescriptorFree(param, OCI_DTYPE_PARAM);
        Check(r1, "OCIAttrGet");
        Check(r2, "OCIAttrGet");
        Column& c = cols_[i];
        switch (type) {
            case SQLT_BIN:
                c.dty = SQLT_BIN;
                c.size = size ? size : 2000;
                break;
            case SQLT_BLOB:
            case SQLT_LBI:
                c.dty = SQLT_LBI;
                c.size = maxValue_;
                break;
            case SQLT_CLOB:
            case SQLT_LNG:
                c.dty = SQLT_LNG;
                c.size = maxValue_;
                break;
            case SQLT_CHR:
            case SQLT_AFC:
                // Declared in bytes or characters of the database's set: up
                // to four bytes each in UTF-8.
                c.dty = SQLT_CHR;
                c.size = std::max<sb8>(64, static_cast<sb8>(size) * 4);
                break;
            default:  // numbers, dates, times, intervals, row ids
                c.dty = SQLT_CHR;
                c.size = 256;
        }
        c.buf.reset(new char[static_cast<size_t>(c.size)]);
        void* def = nullptr;
        Check(a.DefineByPos2(stmt_, &def, err_, i + 1, c.buf.get(), c.size, c.dty, &c.ind, &c.len,
                             &c.rcode, OCI_DEFAULT),
              "OCIDefineByPos2");
    }

    void Release() {
        if (stmt_) api_->StmtRelease(stmt_, err_, nullptr, 0, OCI_DEFAULT);
        stmt_ = nullptr;
        cols_.clear();
    }

    std::shared_ptr<const Api> api_;
    void* svc_;
    void* err_ = nullptr;
    void* stmt_ = nullptr;
    int64_t maxValue_;
    std::vector<Column> cols_;
};

class OciConnection : public OracleConnection {
public:
    OciConnection(std::shared_ptr<const Api> api, const OracleConnectArgs& args)
        : api_(std::move(api)) {
        const Api& a = *api_;
        if (a.EnvNlsCreate(&env_, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           AL32UTF8, AL32UTF8) != OCI_SUCCESS)
            throw TvxError("the Oracle client could not create its environment");
        if (a.HandleAlloc(env_, &err_, OCI_HTYPE_ERROR, 0, nullptr) != OCI_SUCCESS) {
            a.HandleFree(env_, OCI_HTYPE_ENV);
            throw TvxError("cannot allocate an error handle");
        }
        const auto* u = reinterpret_cast<const text*>(args.user.data());
        const auto* p = reinterpret_cast<const text*>(args.password.data());
        const auto* d = reinterpret_cast<const text*>(args.dsn.data());
        const sword rc = a.Logon2(env_, err_, &svc_, u, static_cast<ub4>(args.user.size()), p,
                                  static_cast<ub4>(args.password.size()), d,
                                  static_cast<ub4>(args.dsn.size()), OCI_DEFAULT);
        if (rc != OCI_SUCCESS && rc != OCI_SUCCESS_WITH_INFO) {
            try {
                Fail(a, err_, rc, "OCILogon2");
            } catch (...) {
                Free();
                throw;
            }
        }
    }
    ~OciConnection() override {
        if (svc_) api_->Logoff(svc_, err_);
        Free();
    }

    std::unique_ptr<Cursor> OpenCursor(int64_t maxValueBytes) override {
        return std::make_unique<OciCursor>(api_, env_, svc_, maxValueBytes);
    }

private:
    void Free() {
        if (err_) api_->HandleFree(err_, OCI_HTYPE_ERROR);
        if (env_) api_->HandleFree(env_, OCI_HTYPE_ENV);
        err_ = env_ = nullptr;
        svc_ = nullptr;
    }

    std::shared_ptr<const Api> api_;
    void* env_ = nullptr;
    void* err_ = nullptr;
    void* svc_ = nullptr;
};

class OciClient : public OracleClient {
public:
    explicit OciClient(std::shared_ptr<const Api> api) : api_(std::move(api)) {}
    std::unique_ptr<OracleConnection> Connect(const OracleConnectArgs& args) override {
        return std::make_unique<OciConnection>(api_, args);
    }

private:
    std::shared_ptr<const Api> api_;
};

}  // namespace

std::shared_ptr<OracleClient> LoadOracleClient(const std::string& dir) {
    std::string file = kOracleClientLibrary;
    if (!dir.empty()) file = dir + (dir.back() == '/' ? "" : "/") + file;
    return std::make_shared<OciClient>(OpenLibrary(file));
}

}  // namespace tvx::sqlscan
