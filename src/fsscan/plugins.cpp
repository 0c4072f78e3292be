#include "fsscan/plugins.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/text.h"
#include "config/errors.h"
#include "config/logging.h"
#include "tvx_optional.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// Plugins count as equal by name, not by pointer, and the first one added keeps its place. A file
// "a.bz2" of type application/x-bzip2 gets Bz2Scan from its extension, and the MIME step then adds
// nothing.
void AddDistinct(std::vector<PluginPtr>& out, const std::vector<PluginPtr>& more) {
    for (const auto& p : more)
        if (std::none_of(out.begin(), out.end(),
                         [&](const PluginPtr& q) { return q->name == p->name; }))
            out.push_back(p);
}

// Leaves out every plugin that another chosen plugin replaces.
void DropReplaced(std::vector<PluginPtr>& v) {
    std::set<std::string> replaced;
    for (const auto& p : v) replaced.insert(p->rules.replaces.begin(), p->rules.replaces.end());
    if (replaced.empty()) return;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const PluginPtr& p) { return replaced.count(p->name) > 0; }),
            v.end());
}

}  // namespace

// Gives the I/O level that satisfies the whole list: levels 1 and 3 together need 3. An empty list
// gives 0, which is below each real level.
int strongest_iotype(const std::vector<PluginPtr>& plugins) {
    int best = 0;
    for (const auto& p : plugins) best = std::max(best, p->iotype);
    return best;
}

// ---- Catalogue ----------------------------------------------------------------------

PluginCatalogue& PluginCatalogue::Global() {
    // Built on the first call, so a registrar that runs during static initialisation finds a ready
    // catalogue whatever the order in which source files are initialised.
    static PluginCatalogue cat;
    return cat;
}

void PluginCatalogue::Add(PluginPtr plugin) {
    if (!plugin) return;
    // A second plugin of the same name replaces the first. Reading plugin->name is valid here
    // because std::move is only a cast; the pointer is emptied later, inside the assignment.
    plugins_[plugin->name] = std::move(plugin);
}

// An unknown name gives null, which ApplyRegistrations takes to mean that the plugin is not
// available.
PluginPtr PluginCatalogue::Find(const std::string& name) const {
    auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::string> PluginCatalogue::Names() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : plugins_) out.push_back(n);
    return out;
}

std::vector<PluginPtr> PluginCatalogue::InOrder() const {
    std::vector<PluginPtr> out;
    for (const auto& [n, p] : plugins_) out.push_back(p);
    std::stable_sort(out.begin(), out.end(), [](const PluginPtr& a, const PluginPtr& b) {
        return a->rules.order < b->rules.order;
    });
    return out;
}

PluginRegistrar::PluginRegistrar(const char* name, int iotype, bool container, PluginFn fn,
                                 PluginRules rules) {
    PluginCatalogue::Global().Add(std::make_shared<const Plugin>(
        Plugin{name, iotype, container, std::move(fn), std::move(rules)}));
}

// ---- Selector ------------------------------------------------------------------------

void PluginSelector::register_plugin_mime(const std::string& mime_type, PluginPtr plugin) {
    // Plugins registered under the same key form a list in registration order, and choose_plugins
    // keeps that order. A null plugin is ignored.
    if (plugin) mime_types_[mime_type].push_back(std::move(plugin));
}

void PluginSelector::register_plugin_mime_startswith(const std::string& prefix, PluginPtr plugin) {
    if (plugin) mime_SW_types_[prefix].push_back(std::move(plugin));
}

void PluginSelector::register_plugin_mime_startswith_exception(const std::string& mime_type) {
    // An exception names a whole type and switches off prefix matching for it altogether, not just
    // for one prefix. Extension, exact type and peek tests still apply to it.
    mime_SW_except_for_.insert(mime_type);
}

void PluginSelector::register_plugin_ext(const std::string& ext, PluginPtr plugin) {
    // Keys are stored in lower case because choose_plugins lowers the extension it looks up, so
    // "REPORT.DOCX" finds the ".docx" entry. The keys include the dot.
    if (plugin) extensions_[Lower(ext)].push_back(std::move(plugin));
}

void PluginSelector::register_plugin_peek(const std::string& testName, PeekTest test,
                                          PluginPtr plugin) {
    if (!plugin || !test) return;
    // A test name that is already known gets its test and plugin replaced in place, keeping its
    // position in the order. One test name therefore stands for one plugin.
    for (auto& e : peek_fns_)
        if (e.name == testName) {
            e.test = std::move(test);
            e.plugin = std::move(plugin);
            return;
        }
    peek_fns_.push_back({testName, std::move(test), std::move(plugin)});
}

std::vector<PluginPtr> PluginSelector::choose_plugins(const PeekInfo& peek_info) const {
    return Choose(peek_info, true);
}

std::vector<PluginPtr> PluginSelector::choose_plugins_by_content(const PeekInfo& peek_info) const {
    return Choose(peek_info, false);
}

std::vector<PluginPtr> PluginSelector::Choose(const PeekInfo& peek_info, bool byExtension) const {
    std::vector<PluginPtr> out;
    const std::string& mime = peek_info.mime_type;

    // 1. MIME prefixes, unless the whole type is an exception.
    if (!mime_SW_except_for_.count(mime))
        for (const auto& [prefix, plugins] : mime_SW_types_)
            if (mime.compare(0, prefix.size(), prefix) == 0) AddDistinct(out, plugins);

    // 2. Extension of the last path component, lower-cased.
    std::string ext =
        byExtension ? Lower(objpath::Extension(objpath::LastComponent(peek_info.path))) : "";
    if (!ext.empty())
        if (auto it = extensions_.find(ext); it != extensions_.end()) AddDistinct(out, it->second);

    // 3. Exact MIME type.
    if (auto it = mime_types_.find(mime); it != mime_types_.end()) AddDistinct(out, it->second);

    // 4. Peek tests, in registration order.
    for (const auto& e : peek_fns_)
        if (e.test(peek_info)) AddDistinct(out, {e.plugin});

    // 5. A format built on another (an office package on zip) is read whole by its own plugin.
    DropReplaced(out);
    return out;
}

void RequireSignature(const ScanContext& ctx, IOWrapper& wrapper, std::string_view signature,
                      const std::string& format) {
    std::string head;
    if (ctx.peek_info) {
        head = ctx.peek_info->peek_data.substr(0, signature.size());
    } else {
        head = wrapper.fp().read(signature.size());
        wrapper.rewind();
    }
    if (head != signature) throw NotMyFormatError("not " + format);
}

// ---- Declared rules ----------------------------------------------------------------------

void RegisterRules(PluginSelector& sel, const PluginPtr& plugin) {
    if (!plugin) return;
    const PluginRules& r = plugin->rules;
    for (const auto& m : r.mime) sel.register_plugin_mime(m, plugin);
    for (const auto& m : r.mimePrefixes) sel.register_plugin_mime_startswith(m, plugin);
    for (const auto& m : r.mimePrefixExceptions) sel.register_plugin_mime_startswith_exception(m);
    for (const auto& e : r.extensions) sel.register_plugin_ext(e, plugin);
    for (const auto& text : r.magic)
        sel.register_plugin_peek(
            "magic:" + text,
            [text](const PeekInfo& p) { return p.magic_type.find(text) != std::string::npos; },
            plugin);
}

BuiltinPluginSelector::BuiltinPluginSelector(const PluginCatalogue& catalogue) {
    for (const auto& p : catalogue.InOrder()) RegisterRules(*this, p);
    LOG_DEBUG(Log(), "plugins: {}", fmt::join(catalogue.Names(), ", "));
    static const char* const kNotBuilt[] = TVX_NOT_BUILT_PLUGINS;
    for (const char* n : kNotBuilt)
        if (n) LOG_INFO(Log(), "plugin {}: N/A: not built", n);
}

void AddAgentRegistrations(PluginSelector& sel, const std::map<std::string, PluginPtr>& bridges) {
    std::vector<PluginPtr> ordered;
    for (const auto& [name, p] : bridges)
        if (p) ordered.push_back(p);
    std::stable_sort(ordered.begin(), ordered.end(), [](const PluginPtr& a, const PluginPtr& b) {
        return a->rules.order < b->rules.order;
    });
    for (const auto& p : ordered) RegisterRules(sel, p);
}

}  // namespace tvx
