// Registry of database connectors: canonical names, aliases, load statuses.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// Makes a connector object, which connects (and throws when it cannot).
using ConnectorFactory = std::function<std::unique_ptr<SQLScanner>(const Facilities&, Instance)>;

/// The local database discovery a connector may offer ("dbdiscover").
class DbDiscovery {
public:
    virtual ~DbDiscovery() = default;
    /// Lists what is found; writes nothing.
    virtual std::vector<std::string> EnumReadOnly() = 0;
    /// Lists and writes the found databases into the auto configuration file.
    virtual std::vector<std::string> EnumAndUpdateConfig() = 0;
};
/// Makes a discovery: configuration, progress callback, testing printout (or null).
using DiscoveryFactory = std::function<std::unique_ptr<DbDiscovery>(
    const CfgTree&, std::function<void(const std::string&)>, std::ostream*)>;

struct ConnectorEntry {
    std::string name;          ///< canonical name
    bool available = false;    ///< loaded on this computer
    std::string status;        ///< "Ok" or "N/A: (...)"
    ConnectorFactory factory;  ///< set when available
    DiscoveryFactory discovery;  ///< set when available and the connector discovers
};

/// One connector's loader: returns its factory or throws with the reason.
struct ConnectorLoader {
    const char* name;
    std::function<ConnectorFactory()> load;
    DiscoveryFactory discovery = nullptr;  ///< kept only when `load` succeeds
};

/// The registry, filled once per process in registration order.
class ModuleRegistry {
public:
    /// The process-wide registry built from the built-in loaders.
    static const ModuleRegistry& Get();

    /// Builds a registry from the given loaders (tests use their own).
    explicit ModuleRegistry(const std::vector<ConnectorLoader>& loaders);

    /// Entries in registration order.
    const std::vector<ConnectorEntry>& Entries() const { return entries_; }
    const ConnectorEntry* Find(const std::string& canonical) const;

    /// Canonical name for a name or alias; throws when not registered.
    std::string CheckModName(const std::string& name) const;

    /// The "dbtypes" listing: available first, then unavailable.
    std::string ListingText() const;

private:
    void ModImportOk(const std::string& name, ConnectorFactory f, DiscoveryFactory d = nullptr);
    void ModImportExc(const std::string& name, const std::exception& failure);

    std::vector<ConnectorEntry> entries_;
};

/// Alias table: canonical name -> accepted aliases.
struct ModAlias {
    const char* canonical;
    std::vector<const char*> aliases;
};
const std::vector<ModAlias>& ModsAliases();

}  // namespace tvx::sqlscan
