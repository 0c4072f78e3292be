// The database file bridges of the file scan: an SQLite or Access file met by
// a "chd_fs" scan is scanned as a database by the scan agent process's own
// database driver, its tables and rows reported under the file's path. The
// bridges read the file by its path, not through the engine's stream.
#include "cnc/taskmodule.h"
#include "config/errors.h"
#include "fsscan/scanagent.h"
#include "sqlscan/connectorregistry.h"
#include "sqlscan/driver.h"

namespace tvx::sqlscan {
namespace {

class DbFileBridges : public DatabaseBridges {
public:
    explicit DbFileBridges(CfgTree& cfg) {
        DriverOptions o;
        o.ownLogging = false;  // the scan agent process keeps "fs_scanner.log"
        o.fileScan = true;
        driver_ = std::make_unique<Driver>(cfg, std::move(o));
        // The driver widened its copy of the allowed statuses; the process's
        // own path reporter passes them too.
        if (CfgHas(cfg, "path_reporter", "allowed_statuses"))
            for (const char* s : {"connected", "connecterror"}) {
                auto& allowed = cfg["path_reporter"]["allowed_statuses"];
                if (allowed.is_array() &&
                    std::find(allowed.begin(), allowed.end(), nlohmann::json(s)) == allowed.end())
                    allowed.push_back(s);
            }
    }

    // One bridge for each connector that reads a file type.
    std::map<std::string, PluginPtr> Bridges() override {
        std::map<std::string, PluginPtr> out;
        for (const auto& e : ModuleRegistry::Get().Entries())
            if (!e.bridge.name.empty()) out[e.bridge.name] = Bridge(e.bridge, e.name);
        return out;
    }

    void CloseSenders(double) override { driver_->CloseSenders(); }

private:
    PluginPtr Bridge(const FileBridge& bridge, const std::string& kind) {
        Driver* d = driver_.get();
        return std::make_shared<const Plugin>(
            Plugin{bridge.name, IO_NAMED_FILE, false,
                   [d, kind](ScanEngine&, ScanContext& ctx, IOWrapper& w) {
                       auto file = w.fp().name();
                       if (!file)
                           throw TvxError("a database bridge needs a named file: " + ctx.path);
                       d->ScanOneFile(kind, *file, ctx.path, ctx.TLjson());
                   },
                   bridge.rules});
    }

    std::unique_ptr<Driver> driver_;
};

// The file scan's bridges, declared at start-up (this library is linked whole).
[[maybe_unused]] const bool kRegistered = [] {
    SetDatabaseBridgesFactory([](CfgTree& cfg) -> std::unique_ptr<DatabaseBridges> {
        return std::make_unique<DbFileBridges>(cfg);
    });
    return true;
}();

}  // namespace

}  // namespace tvx::sqlscan
