#include "sqlscan/sqlscanner_modules.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "config/errors.h"
#include "sqlscan/sqlscanner_mongo.h"
#include "sqlscan/sqlscanner_msaccess.h"
#include "sqlscan/sqlscanner_mysql.h"
#include "sqlscan/sqlscanner_oracle.h"
#include "sqlscan/sqlscanner_postgresql.h"
#include "sqlscan/sqlscanner_sqlite.h"
#include "sqlscan/sqlscanner_sqlserver.h"

namespace tvx::sqlscan {
namespace {

// Registration order is part of the listing and of name resolution.
const std::vector<ConnectorLoader>& BuiltInLoaders() {
    static const std::vector<ConnectorLoader> loaders = {
        {"sqlserver", [] { return LoadSqlServerConnector(); }, SqlServerDiscovery()},
        {"oracle", [] { return LoadOracleConnector(); }},
        {"mysql", [] { return LoadMysqlConnector(); }},
        {"postgresql", [] { return ConnectorFactory(MakePostgresScanner); }},
        {"mongo", [] { return LoadMongoConnector(); }},
        {"access", [] { return LoadAccessConnector(); }},
        {"sqlite", [] { return ConnectorFactory(MakeSqliteScanner); }},
    };
    return loaders;
}

}  // namespace

const std::vector<ModAlias>& ModsAliases() {
    static const std::vector<ModAlias> aliases = {
        {"mongo", {"mongodb"}},
        {"access", {"msaccess"}},
        {"sqlserver", {"sqlserver", "mssql"}},
        {"postgresql", {"postgres", "pg"}},
        {"mysql", {"maria", "mariadb", "myisam", "innodb"}},
        {"sqlite", {"sqlite3"}},
    };
    return aliases;
}

const ModuleRegistry& ModuleRegistry::Get() {
    static const ModuleRegistry registry(BuiltInLoaders());
    return registry;
}

ModuleRegistry::ModuleRegistry(const std::vector<ConnectorLoader>& loaders) {
    for (const auto& l : loaders) {
        // One connector failing to load never stops the next.
        try {
            // When load() throws, ModImportOk is never entered, so a connector gets one entry,
            // either good or failed.
            ModImportOk(l.name, l.load(), l.discovery);
        } catch (const std::exception& e) {
            ModImportExc(l.name, e);
        }
    }
}

void ModuleRegistry::ModImportOk(const std::string& name, ConnectorFactory f,
                                 DiscoveryFactory d) {
    entries_.push_back({name, true, "Ok", std::move(f), std::move(d)});
}

void ModuleRegistry::ModImportExc(const std::string& name, const std::exception& failure) {
    std::string msg = failure.what();
    // Keeps the last 1024 characters, so a long message loses its beginning, not its end.
    if (msg.size() > 1024) msg = msg.substr(msg.size() - 1024);
    entries_.push_back({name, false, "N/A: (" + msg + ")", nullptr, nullptr});
}

const ConnectorEntry* ModuleRegistry::Find(const std::string& canonical) const {
    for (const auto& e : entries_)
        if (e.name == canonical) return &e;
    return nullptr;
}

// Success means registered, not usable: a connector that failed to load is found too, so the
// entry's available flag still has to be checked. For example "PG" becomes "pg", then
// "postgresql".
std::string ModuleRegistry::CheckModName(const std::string& name) const {
    std::string n = Lower(name);
    for (const auto& a : ModsAliases())
        for (const char* alias : a.aliases)
            if (n == alias) n = a.canonical;
    if (!Find(n)) throw TvxError("Database type/connector '" + n + "' not found");
    return n;
}

std::string ModuleRegistry::ListingText() const {
    std::string out = "Available database types:\n";
    for (bool avail : {true, false})
        for (const auto& e : entries_)
            if (e.available == avail) {
                std::string padded = e.name;
                // Pads only, never cuts: "mongo" gets seven spaces, and a name of 12 or more
                // characters stays whole.
                if (padded.size() < 12) padded.resize(12, ' ');
                out += padded + ": " + e.status + "\n";
            }
    return out;
}

}  // namespace tvx::sqlscan
