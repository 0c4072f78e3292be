#include "sqlscan/connectorregistry.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "config/errors.h"
#include "tvx_optional.h"

namespace tvx::sqlscan {
namespace {

std::vector<ConnectorLoader>& Declared() {
    static std::vector<ConnectorLoader> loaders;
    return loaders;
}

}  // namespace

ConnectorRegistrar::ConnectorRegistrar(ConnectorLoader loader) {
    Declared().push_back(std::move(loader));
}

std::vector<ConnectorLoader> DeclaredConnectors() {
    std::vector<ConnectorLoader> out = Declared();
    std::sort(out.begin(), out.end(), [](const ConnectorLoader& a, const ConnectorLoader& b) {
        return a.order != b.order ? a.order < b.order : std::string(a.name) < b.name;
    });
    // The connectors of optional parts this build left out, listed as such.
    static const char* const kNotBuilt[] = TVX_NOT_BUILT_CONNECTORS;
    for (const char* name : kNotBuilt)
        if (name) {
            ConnectorLoader l;
            l.name = name;
            out.push_back(std::move(l));
        }
    return out;
}

const ModuleRegistry& ModuleRegistry::Get() {
    static const ModuleRegistry registry(DeclaredConnectors());
    return registry;
}

ModuleRegistry::ModuleRegistry(const std::vector<ConnectorLoader>& loaders) {
    for (const auto& l : loaders) {
        if (!l.load) {
            entries_.push_back({l.name, l.aliases, false, "N/A: not built", nullptr, nullptr, l.bridge});
            continue;
        }
        // One connector failing to load never stops the next.
        try {
            ModImportOk(l, l.load());
        } catch (const std::exception& e) {
            ModImportExc(l, e);
        }
    }
}

void ModuleRegistry::ModImportOk(const ConnectorLoader& l, ConnectorFactory f) {
    entries_.push_back({l.name, l.aliases, true, "Ok", std::move(f), l.discovery, l.bridge});
}

void ModuleRegistry::ModImportExc(const ConnectorLoader& l, const std::exception& failure) {
    std::string msg = failure.what();
    if (msg.size() > 1024) msg = msg.substr(msg.size() - 1024);
    entries_.push_back(
        {l.name, l.aliases, false, "N/A: (" + msg + ")", nullptr, nullptr, l.bridge});
}

const ConnectorEntry* ModuleRegistry::Find(const std::string& canonical) const {
    for (const auto& e : entries_)
        if (e.name == canonical) return &e;
    return nullptr;
}

std::string ModuleRegistry::CheckModName(const std::string& name) const {
    std::string n = Lower(name);
    for (const auto& e : entries_)
        for (const auto& alias : e.aliases)
            if (n == alias) n = e.name;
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
