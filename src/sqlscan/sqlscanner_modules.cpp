#include "sqlscan/sqlscanner_modules.h"

#include <algorithm>
#include <stdexcept>

#include "config/errors.h"
#include "config/plat.h"
#include "sqlscan/sqlscanner_mongo.h"
#include "sqlscan/sqlscanner_msaccess.h"
#include "sqlscan/sqlscanner_mysql.h"
#include "sqlscan/sqlscanner_sqlite.h"

namespace tvx::sqlscan {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

ConnectorFactory WindowsOnly() {
    if (!plat::WINDOWS) throw TvxError("Windows only");
    throw NotImplementedError("connector not built into this release");
}

ConnectorFactory NotBuilt(const char* what) {
    throw TvxError(std::string(what) + " connector is not built into this release");
}

// Registration order is part of the listing and of name resolution.
const std::vector<ConnectorLoader>& BuiltInLoaders() {
    static const std::vector<ConnectorLoader> loaders = {
        {"sqlserver", [] { return WindowsOnly(); }},
        {"oracle", [] { return NotBuilt("Oracle"); }},
        {"mysql", [] { return LoadMysqlConnector(); }},
        {"postgresql", [] { return NotBuilt("PostgreSQL"); }},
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
            ModImportOk(l.name, l.load());
        } catch (const std::exception& e) {
            ModImportExc(l.name, e);
        }
    }
}

void ModuleRegistry::ModImportOk(const std::string& name, ConnectorFactory f) {
    entries_.push_back({name, true, "Ok", std::move(f)});
}

void ModuleRegistry::ModImportExc(const std::string& name, const std::exception& failure) {
    std::string msg = failure.what();
    if (msg.size() > 1024) msg = msg.substr(msg.size() - 1024);
    entries_.push_back({name, false, "N/A: (" + msg + ")", nullptr});
}

const ConnectorEntry* ModuleRegistry::Find(const std::string& canonical) const {
    for (const auto& e : entries_)
        if (e.name == canonical) return &e;
    return nullptr;
}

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
                if (padded.size() < 12) padded.resize(12, ' ');
                out += padded + ": " + e.status + "\n";
            }
    return out;
}

}  // namespace tvx::sqlscan
