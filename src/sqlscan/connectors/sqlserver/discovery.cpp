// Discovery of the SQL Server instances of this computer and of their
// databases. Instances are found through the SQL Server Resolution Protocol
// (UDP port 1434 of the local host, answered by the browser service on every
// system) and, on Windows, from the running services as well. Databases are
// listed over an ODBC connection to each instance with integrated
// authentication: no credentials are stored anywhere.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "platform/files.h"
#include "platform/safefs.h"
#include "platform/services.h"
#include "platform/udp.h"
#include "sqlscan/connectors/sqlserver/sqlserver.h"
#include "sqlscan/driver.h"
#include "sqlscan/odbc.h"

namespace tvx::sqlscan {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("sqlserver"); }

class DiscoveryError : public TvxError {
public:
    explicit DiscoveryError(const std::string& m) : TvxError("DiscoveryError", m, false) {}
};

constexpr unsigned char kClntUcastEx = 0x03;
constexpr unsigned char kSvrResp = 0x05;
constexpr size_t kMaxNameLen = 255;

// Server and instance names as SQL Server allows them; anything else in an
// answer (other bytes, other lengths) is not taken into a connection string.
bool PlainName(std::string_view s) {
    return !s.empty() && s.size() <= kMaxNameLen &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c == '-' || c == '.';
           });
}

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<uint16_t> PortOf(std::string_view s) {
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const long n = std::stol(std::string(s));
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<uint16_t>(n);
}

// Running services named MSSQLSERVER (default instance) or MSSQL$<name>.
std::vector<std::string> ServiceInstances(const std::string& computer) {
    std::vector<std::string> out;
    for (const auto& svc : platform::ListServices()) {
        if (!svc.running) continue;
        if (svc.name.find("MSSQL$") != std::string::npos)
            out.push_back(computer + "\\" + svc.name.substr(svc.name.find('$') + 1));
        if (svc.name.find("MSSQLSERVER") != std::string::npos) out.push_back(computer);
    }
    return out;
}

}  // namespace

// ---- Resolution protocol -----------------------------------------------------------------

std::vector<SsrpInstance> ParseSsrpResponse(std::string_view d) {
    if (d.size() < 3) throw SsrpError(fmt::format("answer of {} bytes is too short", d.size()));
    if (static_cast<unsigned char>(d[0]) != kSvrResp)
        throw SsrpError(fmt::format("answer starts with 0x{:02x}, not a server response",
                                    static_cast<unsigned char>(d[0])));
    const size_t len =
        static_cast<unsigned char>(d[1]) | (static_cast<size_t>(static_cast<unsigned char>(d[2])) << 8);
    if (len > d.size() - 3)
        throw SsrpError(fmt::format("answer holds {} bytes, its length field says {}",
                                    d.size() - 3, len));
    std::string_view body = d.substr(3, len);
    while (!body.empty() && body.back() == '\0') body.remove_suffix(1);

    std::vector<std::string_view> tokens;
    for (size_t start = 0;;) {
        const size_t semi = body.find(';', start);
        tokens.push_back(body.substr(start, semi == std::string_view::npos ? body.npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    // key;value pairs; an empty key (";;") ends one instance's record.
    std::vector<SsrpInstance> out;
    SsrpInstance cur;
    bool any = false;
    auto finish = [&] {
        if (any && PlainName(cur.serverName) && PlainName(cur.instanceName))
            out.push_back(cur);
        else if (any)
            LOG_WARNING(Log(), "resolution answer: a record without a usable server or "
                               "instance name was left out");
        cur = {};
        any = false;
    };
    for (size_t i = 0; i < tokens.size();) {
        if (tokens[i].empty()) {
            finish();
            ++i;
            continue;
        }
        if (i + 1 >= tokens.size()) break;  // a key without its value: cut short
        const std::string_view key = tokens[i], value = tokens[i + 1];
        any = true;
        if (IEquals(key, "ServerName"))
            cur.serverName = std::string(value);
        else if (IEquals(key, "InstanceName"))
            cur.instanceName = std::string(value);
        else if (IEquals(key, "tcp"))
            cur.tcpPort = PortOf(value);
        else if (IEquals(key, "Version") && value.size() <= 64 && PlainName(value))
            cur.version = std::string(value);
        i += 2;
    }
    // A record not closed by ";;" was cut short: not taken.
    return out;
}

std::vector<SsrpInstance> QuerySsrp(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout) {
    std::string error;
    const auto answer =
        platform::UdpAsk(host, port, std::string(1, static_cast<char>(kClntUcastEx)), timeout, error);
    if (!error.empty()) throw SsrpError(error);
    if (!answer) return {};  // no answer in time, or nothing listens there
    return ParseSsrpResponse(*answer);
}

// ---- Auto configuration file -------------------------------------------------------------

std::string AutoConfigText(const json& entries) {
    // nlohmann's objects keep their keys sorted; ensure_ascii gives \u escapes.
    return entries.dump(4, ' ', true, json::error_handler_t::replace);
}

void WriteAutoConfig(const CfgTree& cfg, const json& entries) {
    TVX_FN();
    const std::string data = prefs::Text(cfg, "dirs", "data");
    if (data.empty()) throw DiscoveryError("no data folder configured for " + std::string(kAutoConfigFile));
    const fs::path shown = fs::path(data) / kAutoConfigFile;
    safefs::UniqueFd dir = safefs::OpenDir(data);
    const std::string tmp = std::string(kAutoConfigFile) + ".new";
    {
        safefs::UniqueFd f =
            safefs::OpenWriteAt(dir.get(), tmp, safefs::kPrivateFile, safefs::WriteMode::Truncate,
                                fs::path(data) / tmp);
        if (!platform::WriteAll(f.get(), AutoConfigText(entries)) || !platform::SyncFile(f.get())) {
            const int err = errno;
            f.reset();
            safefs::UnlinkAt(dir.get(), tmp);
            throw DiscoveryError("cannot write " + shown.string() + ": " + std::strerror(err));
        }
    }
    // Replaced in one step: a job starting meanwhile reads the old or the new
    // file, and a link planted under the name is replaced, never followed.
    if (!safefs::RenameAt(dir.get(), tmp, kAutoConfigFile)) {
        const int err = errno;
        safefs::UnlinkAt(dir.get(), tmp);
        throw DiscoveryError("cannot replace " + shown.string() + ": " + std::strerror(err));
    }
}

// ---- HostDBEnumerator --------------------------------------------------------------------

const std::vector<std::string>& DiscoveryStatuses() {
    static const std::vector<std::string> s = {"NoInstances", "instance", "ConnectError",
                                               "ListDBError", "database"};
    return s;
}

DiscoverOptions DiscoverOptions::FromConfig(const CfgTree& cfg) {
    DiscoverOptions o;
    // The host goes into connection strings: a plain name or address only.
    const std::string host = prefs::Text(cfg, "sql_scanner", "discover_host", o.host);
    if (PlainName(host) || (!host.empty() && host.find_first_not_of("0123456789abcdefABCDEF:.") ==
                                                 std::string::npos))
        o.host = host;
    else
        LOG_WARNING(Log(), "discover_host '{}' is no host name or address, kept {}", host, o.host);
    o.port = static_cast<uint16_t>(prefs::Int(cfg, "sql_scanner", "discover_port", o.port));
    o.timeout = std::chrono::milliseconds(
        static_cast<int64_t>(prefs::Float(cfg, "sql_scanner", "discover_timeout") * 1000));
    return o;
}

HostDBEnumerator::HostDBEnumerator(const CfgTree& allCfg, DiscoverProgress progress,
                                   PathReporter* pathRep, DiscoverOptions opts)
    : allCfg_(allCfg), progress_(std::move(progress)), opts_(std::move(opts)), pathRep_(pathRep) {
    if (!pathRep_) InitPathRep();
}

HostDBEnumerator::~HostDBEnumerator() = default;

void HostDBEnumerator::InitPathRep() {
    CfgTree copy = allCfg_;
    if (!copy.contains("path_reporter") || !copy["path_reporter"].is_object())
        copy["path_reporter"] = json::object();
    copy["path_reporter"]["allowed_statuses"] = DiscoveryStatuses();
    ownPathRep_ = std::make_unique<PathReporter>(copy);
    if (opts_.out) ownPathRep_->SetPrintStreamForTests(opts_.out);
    pathRep_ = ownPathRep_.get();
}

void HostDBEnumerator::Report(const std::string& path, const std::string& status,
                              const std::string& reason, const json& ext) {
    pathRep_->Emit(path, status, reason, nullptr, ext);
}

std::vector<std::string> HostDBEnumerator::EnumInstances() {
    TVX_FN();
    instances_.clear();
    ports_.clear();
    const std::string computer = platform::ComputerName();
    if (plat::WINDOWS) instances_ = ServiceInstances(computer);
    std::string ssrpError;
    std::vector<SsrpInstance> answered;
    try {
        answered = QuerySsrp(opts_.host, opts_.port, opts_.timeout);
    } catch (const SsrpError& e) {
        ssrpError = e.what();
        LOG_WARNING(Log(), "resolution protocol at {}:{}: {}", opts_.host, opts_.port, ssrpError);
    }
    for (const auto& a : answered) {
        const std::string name = IEquals(a.instanceName, "MSSQLSERVER")
                                     ? a.serverName
                                     : a.serverName + "\\" + a.instanceName;
        if (std::find(instances_.begin(), instances_.end(), name) == instances_.end())
            instances_.push_back(name);
        if (a.tcpPort) ports_[name] = *a.tcpPort;
    }
    if (instances_.empty())
        Report(computer, "NoInstances", "No MS SQL instances found",
               ssrpError.empty() ? json("") : json(json{{"ssrp", ssrpError}}.dump()));
    return instances_;
}

std::string HostDBEnumerator::ConnectionStringFor(const std::string& instance,
                                                  const std::string& db) const {
    if (db.find_first_of(";{}") != std::string::npos)
        throw DiscoveryError("the database name holds ';', '{' or '}', which an ODBC connection "
                             "string cannot carry");
    if (plat::WINDOWS)
        return fmt::format(
            "DRIVER={{SQL Server}};SERVER={};Network Library=DBMSSOCN;Trusted_Connection=yes;"
            "DATABASE={}",
            instance, db);
    // FreeTDS reaches the instance by the port the browser announced;
    // integrated log-in needs a Kerberos ticket of the agent's account.
    auto port = ports_.find(instance);
    if (port == ports_.end())
        throw DiscoveryError("the instance announces no TCP port (TCP/IP disabled?)");
    return fmt::format(
        "DRIVER={};SERVER={};PORT={};Trusted_Connection=yes;ClientCharset=UTF-8;DATABASE={}",
        mssql::DiscoveryDriver(), opts_.host, port->second, db);
}

InstanceDatabases HostDBEnumerator::EnumDatabases() {
    TVX_FN();
    databases_.clear();
    for (const auto& inst : instances_) {
        Report("MSSQL:" + inst, "instance", "MS SQL Instance found");
        if (progress_) progress_("Checking instance " + inst);
        databases_.emplace_back(inst, std::vector<std::string>{});
        std::unique_ptr<odbc::Connection> conn;
        std::unique_ptr<odbc::OdbcCursor> cur;
        try {
            TVX_FN();
            conn = std::make_unique<odbc::Connection>(ConnectionStringFor(inst, "master"),
                                                      opts_.loginTimeout);
            cur = std::make_unique<odbc::OdbcCursor>(*conn, 4096);
            cur->Execute("SELECT @@VERSION");
            if (!cur->Next()) throw DiscoveryError("the server gave no version");
        } catch (const std::exception& e) {
            Report(inst, "ConnectError", ErrorText(e), json{{"tb", ErrorTrace(e)}}.dump());
            continue;
        }
        try {
            TVX_FN();
            cur->Execute(
                "select name from dbo.sysdatabases where NOT name='master' AND NOT name='tempdb' "
                "AND NOT name='model' AND NOT name='msdb'");
            while (cur->Next()) databases_.back().second.push_back(cur->Text(0));
        } catch (const std::exception& e) {
            databases_.back().second.clear();
            Report(inst, "ListDBError", ErrorText(e), json{{"tb", ErrorTrace(e)}}.dump());
        }
    }
    return databases_;
}

std::vector<std::string> HostDBEnumerator::EnumReadOnly() {
    EnumInstances();
    EnumDatabases();
    std::vector<std::string> out;
    for (const auto& [inst, dbs] : databases_)
        for (const auto& db : dbs) out.push_back(fmt::format("{} : {} : {}", engine, inst, db));
    return out;
}

std::vector<std::string> HostDBEnumerator::UpdateCfg() {
    TVX_FN();
    std::vector<std::string> names;
    json found = json::object();
    for (const auto& [inst, dbs] : databases_)
        for (const auto& db : dbs) {
            const std::string name = fmt::format("{}:{}:{}", engine, inst, db);
            std::string cs;
            try {
                cs = ConnectionStringFor(inst, db);
            } catch (const std::exception& e) {
                Report(name, "ListDBError", ErrorText(e));
                continue;
            }
            Report(name, "database", "Database found");
            found[name] = {{"dbtype", "sqlserver"},
                           {"connection_string", cs},
                           {"connect", json::object()}};
            names.push_back(name);
        }
    json all = ReadAutoConfig(allCfg_);
    for (auto& [k, v] : found.items()) all[k] = v;
    WriteAutoConfig(allCfg_, all);
    return names;
}

DiscoveryFactory SqlServerDiscovery() {
    return [](const CfgTree& cfg, std::function<void(const std::string&)> progress,
              std::ostream* out) -> std::unique_ptr<DbDiscovery> {
        DiscoverOptions o = DiscoverOptions::FromConfig(cfg);
        o.out = out;
        return std::make_unique<HostDBEnumerator>(cfg, std::move(progress), nullptr, o);
    };
}

std::vector<std::string> HostDBEnumerator::EnumAndUpdateConfig() {
    EnumInstances();
    EnumDatabases();
    auto names = UpdateCfg();
    if (ownPathRep_) ownPathRep_->Close(1.0);
    return names;
}

}  // namespace tvx::sqlscan
