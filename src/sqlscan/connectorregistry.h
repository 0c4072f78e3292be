// Registry of database connectors: canonical names, aliases, load statuses.
// Each connector declares itself in its own folder with a ConnectorRegistrar;
// nothing here names one.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "fsscan/plugins.h"
#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// Makes a connector object, which connects (and throws when it cannot).
using ConnectorFactory = std::function<std::unique_ptr<Connector>(const Facilities&, Instance)>;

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

/// A database that is also a file: the plugin name the file scan knows it by
/// ("ZScanSqliteFileBridge") and the rules that choose it.
struct FileBridge {
    std::string name{};  ///< empty: the connector bridges no file type
    PluginRules rules{};
};

struct ConnectorEntry {
    std::string name;                  ///< canonical name
    std::vector<std::string> aliases;  ///< other names a job may use
    bool available = false;            ///< loaded on this computer
    std::string status;                ///< "Ok", "N/A: (...)" or "N/A: not built"
    ConnectorFactory factory;          ///< set when available
    DiscoveryFactory discovery;        ///< set when available and the connector discovers
    FileBridge bridge;
};

/// One connector's loader: returns its factory or throws with the reason.
struct ConnectorLoader {
    const char* name;
    /// Empty for a connector this build left out ("N/A: not built").
    std::function<ConnectorFactory()> load;
    DiscoveryFactory discovery = nullptr;  ///< kept only when `load` succeeds
    /// Place in the listing and in name resolution (lower first, then by name).
    int order = 0;
    std::vector<std::string> aliases{};
    FileBridge bridge{};
};

/// Declares a connector at start-up, in the connector's own source file:
///   const ConnectorRegistrar kRegistrar{{.name = "sqlite", .load = ..., .order = 70}};
/// The library holding the connectors is linked whole so that it is kept.
struct ConnectorRegistrar {
    explicit ConnectorRegistrar(ConnectorLoader loader);
};

/// Every declared connector, by (order, name).
std::vector<ConnectorLoader> DeclaredConnectors();

/// The registry, filled once per process in registration order.
class ModuleRegistry {
public:
    /// The process-wide registry built from the declared connectors.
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
    void ModImportOk(const ConnectorLoader& l, ConnectorFactory f);
    void ModImportExc(const ConnectorLoader& l, const std::exception& failure);

    std::vector<ConnectorEntry> entries_;
};

}  // namespace tvx::sqlscan
