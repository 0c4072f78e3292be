// The plugin framework: what a plugin is, the catalogue of plugins this build
// provides, the registry that chooses plugins for an object, and the
// registration tables (built-in, and the bridges the scan agent process adds).
//
// Calling convention: the engine calls plugin(engine, ctx, wrapper) with the
// wrapper at least at the plugin's level and standing at the object's first
// byte. The plugin does not close the wrapper. It ends by returning (scanned),
// by raising PartialScanError ("Partial"), NotImplementedError
// ("NotImplemented"), NotMyFormatError (the object is not in the plugin's
// format at all: the engine goes on with the plugins its content type picks)
// or any other error ("PluginError"). Nested objects go
// back to the engine through engine.scan(ctx.extend(name), wrapper); errors
// that come back from that call (shutdown requests, failed upgrades) are let
// through.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/errors.h"
#include "fsscan/iowrapper.h"
#include "fsscan/scancontext.h"

namespace tvx {

class ScanEngine;

/// Raised by a plugin, before it hands anything to the engine, when the
/// object's content is not in its format at all: a plugin chosen by a name
/// that lies. A damaged file of the plugin's own format is an ordinary error.
class NotMyFormatError : public TvxError {
public:
    explicit NotMyFormatError(const std::string& message)
        : TvxError("NotMyFormatError", message, false) {}
};

/// First bytes of an OLE compound file.
inline constexpr std::string_view kOleSignature{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8};

/// Ends the plugin with NotMyFormatError("not " + format) unless the object
/// starts with `signature`: read from the engine's peek when the context has
/// one, else from the stream, which is then rewound.
void RequireSignature(const ScanContext& ctx, IOWrapper& wrapper, std::string_view signature,
                      const std::string& format);

using PluginFn = std::function<void(ScanEngine&, ScanContext&, IOWrapper&)>;

/// What chooses a plugin for an object, declared beside the plugin itself.
/// Each key (a MIME type, prefix, extension or magic text) is claimed by one
/// plugin only.
struct PluginRules {
    std::vector<std::string> mime{};                  ///< exact MIME types, case included
    std::vector<std::string> mimePrefixes{};          ///< "text/"
    std::vector<std::string> mimePrefixExceptions{};  ///< whole types no prefix rule takes
    std::vector<std::string> extensions{};            ///< with the dot, any case (".docx")
    std::vector<std::string> magic{};                 ///< text the magic description contains
    std::vector<std::string> replaces{};  ///< plugins left out when this one is chosen too
    /// Registration goes by (order, name): the order magic tests run in.
    int order = 0;
};

/// A plugin and its descriptors.
struct Plugin {
    std::string name;               ///< "ZipScan", ...: also its identity
    int iotype = IO_RESTARTABLE;    ///< weakest stream level it can work on
    bool container_plugin = false;  ///< opens nested objects (descriptive only)
    PluginFn fn;
    PluginRules rules{};

    void operator()(ScanEngine& e, ScanContext& ctx, IOWrapper& w) const { fn(e, ctx, w); }
};
using PluginPtr = std::shared_ptr<const Plugin>;

/// The strongest `iotype` of a list of plugins (0 for none).
int strongest_iotype(const std::vector<PluginPtr>& plugins);

/// Plugins this build provides, by name. Content plugins add themselves from
/// their own source file with TVX_REGISTER_PLUGIN; the library holding them
/// must be linked whole so that their registrations are kept.
class PluginCatalogue {
public:
    static PluginCatalogue& Global();
    /// Adds (or replaces) a plugin under its name.
    void Add(PluginPtr plugin);
    /// The plugin of that name, or null when this build lacks it.
    PluginPtr Find(const std::string& name) const;
    std::vector<std::string> Names() const;
    /// Every plugin, by (rules.order, name).
    std::vector<PluginPtr> InOrder() const;

private:
    std::map<std::string, PluginPtr> plugins_;
};

/// Makes a plugin and adds it to the global catalogue at start-up.
struct PluginRegistrar {
    PluginRegistrar(const char* name, int iotype, bool container, PluginFn fn,
                    PluginRules rules = {});
};

/// In a plugin's source file, the plugin with the rules that choose it:
///   TVX_REGISTER_PLUGIN(ZipScan, IO_RANDOM_ACCESS, true, &ZipScanFn,
///                       .mime = {"application/zip"}, .extensions = {".xps"});
#define TVX_REGISTER_PLUGIN(NAME, IOTYPE, CONTAINER, FN, ...)                               \
    static ::tvx::PluginRegistrar tvx_plugin_registrar_##NAME(#NAME, IOTYPE, CONTAINER, FN, \
                                                              ::tvx::PluginRules{__VA_ARGS__})

/// A peek test: true when the object should get the test's plugin.
using PeekTest = std::function<bool(const PeekInfo&)>;

/// The plugin registry of one scan agent process: filled by registration,
/// then only read by choose_plugins.
class PluginSelector {
public:
    virtual ~PluginSelector() = default;

    // A registration whose plugin is null (not in this build) adds nothing.
    void register_plugin_mime(const std::string& mime_type, PluginPtr plugin);
    void register_plugin_mime_startswith(const std::string& prefix, PluginPtr plugin);
    void register_plugin_mime_startswith_exception(const std::string& mime_type);
    /// `ext` with its dot (".docx"); kept in lower case.
    void register_plugin_ext(const std::string& ext, PluginPtr plugin);
    /// A second registration under the same test name replaces the plugin.
    void register_plugin_peek(const std::string& testName, PeekTest test, PluginPtr plugin);

    /// The distinct plugins for the object: the union of the prefix, extension,
    /// exact-type and peek-test rules, less any plugin that another chosen
    /// plugin replaces. Order: first time chosen.
    std::vector<PluginPtr> choose_plugins(const PeekInfo& peek_info) const;
    /// The plugins the object's content picks: the prefix, exact-type and
    /// peek-test rules without the extension rule (for an object whose
    /// extension-chosen plugin found another format).
    std::vector<PluginPtr> choose_plugins_by_content(const PeekInfo& peek_info) const;

    // The tables, for inspection.
    const std::map<std::string, std::vector<PluginPtr>>& mime_types() const { return mime_types_; }
    const std::map<std::string, std::vector<PluginPtr>>& mime_SW_types() const {
        return mime_SW_types_;
    }
    const std::map<std::string, std::vector<PluginPtr>>& extensions() const { return extensions_; }
    const std::set<std::string>& mime_SW_except_for() const { return mime_SW_except_for_; }

private:
    std::vector<PluginPtr> Choose(const PeekInfo& peek_info, bool byExtension) const;

    struct PeekEntry {
        std::string name;
        PeekTest test;
        PluginPtr plugin;
    };
    std::map<std::string, std::vector<PluginPtr>> mime_types_;
    std::map<std::string, std::vector<PluginPtr>> mime_SW_types_;
    std::map<std::string, std::vector<PluginPtr>> extensions_;
    std::set<std::string> mime_SW_except_for_;
    std::vector<PeekEntry> peek_fns_;  // registration order
};

/// Registers the rules the plugin declares.
void RegisterRules(PluginSelector& sel, const PluginPtr& plugin);

/// The registry made of the rules of every plugin of `catalogue`.
class BuiltinPluginSelector : public PluginSelector {
public:
    explicit BuiltinPluginSelector(const PluginCatalogue& catalogue = PluginCatalogue::Global());
};

/// Adds the scan agent process's bridges with their own rules; `bridges` maps
/// bridge names ("ZScanTextScanBridge", "ZScanAccessFileBridge", ...) to
/// their plugins.
void AddAgentRegistrations(PluginSelector& sel, const std::map<std::string, PluginPtr>& bridges);

}  // namespace tvx
