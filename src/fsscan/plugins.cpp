#include "fsscan/plugins.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

void AddDistinct(std::vector<PluginPtr>& out, const std::vector<PluginPtr>& more) {
    for (const auto& p : more)
        if (std::none_of(out.begin(), out.end(),
                         [&](const PluginPtr& q) { return q->name == p->name; }))
            out.push_back(p);
}

bool Has(const std::vector<PluginPtr>& v, const char* name) {
    return std::any_of(v.begin(), v.end(), [&](const PluginPtr& p) { return p->name == name; });
}

void Drop(std::vector<PluginPtr>& v, const char* name) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](const PluginPtr& p) { return p->name == name; }),
            v.end());
}

}  // namespace

int strongest_iotype(const std::vector<PluginPtr>& plugins) {
    int best = 0;
    for (const auto& p : plugins) best = std::max(best, p->iotype);
    return best;
}

// ---- Catalogue ----------------------------------------------------------------------

PluginCatalogue& PluginCatalogue::Global() {
    static PluginCatalogue cat;
    return cat;
}

void PluginCatalogue::Add(PluginPtr plugin) {
    if (!plugin) return;
    plugins_[plugin->name] = std::move(plugin);
}

PluginPtr PluginCatalogue::Find(const std::string& name) const {
    auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::string> PluginCatalogue::Names() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : plugins_) out.push_back(n);
    return out;
}

PluginRegistrar::PluginRegistrar(const char* name, int iotype, bool container, PluginFn fn) {
    PluginCatalogue::Global().Add(
        std::make_shared<const Plugin>(Plugin{name, iotype, container, std::move(fn)}));
}

// ---- Selector ------------------------------------------------------------------------

void PluginSelector::register_plugin_mime(const std::string& mime_type, PluginPtr plugin) {
    if (plugin) mime_types_[mime_type].push_back(std::move(plugin));
}

void PluginSelector::register_plugin_mime_startswith(const std::string& prefix, PluginPtr plugin) {
    if (plugin) mime_SW_types_[prefix].push_back(std::move(plugin));
}

void PluginSelector::register_plugin_mime_startswith_exception(const std::string& mime_type) {
    mime_SW_except_for_.insert(mime_type);
}

void PluginSelector::register_plugin_ext(const std::string& ext, PluginPtr plugin) {
    if (plugin) extensions_[Lower(ext)].push_back(std::move(plugin));
}

void PluginSelector::register_plugin_peek(const std::string& testName, PeekTest test,
                                          PluginPtr plugin) {
    if (!plugin || !test) return;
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

    // 5. Office documents are zip files that their own plugin reads whole.
    if (Has(out, "ZipScan") && Has(out, "DocxScan")) Drop(out, "ZipScan");
    if (Has(out, "ZipScan") && Has(out, "XlsxScan")) Drop(out, "ZipScan");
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

// ---- Registration tables ---------------------------------------------------------------

const std::vector<Registration>& BuiltinRegistrations() {
    static const std::vector<Registration> rows = {
        {RegKind::Ext, ".docx", "DocxScan", nullptr},
        {RegKind::Ext, ".xlsx", "XlsxScan", nullptr},
        {RegKind::Ext, ".xlsm", "XlsxScan", nullptr},
        {RegKind::Ext, ".xlsb", "XlsbScan", nullptr},
        {RegKind::Mime, "application/zip", "ZipScan", nullptr},
        {RegKind::Mime, "application/x-zip", "ZipScan", nullptr},
        {RegKind::Mime, "application/x-gzip", "GzScan", nullptr},
        {RegKind::Mime, "application/x-bzip2", "Bz2Scan", nullptr},
        {RegKind::Ext, ".bz2", "Bz2Scan", nullptr},
        {RegKind::Mime, "application/x-tar", "TarScan", nullptr},
        {RegKind::Mime, "application/x-7z-compressed", "SevenzipScan", nullptr},
        {RegKind::Mime, "application/pdf", "PdfScan", nullptr},
        {RegKind::Mime, "text/x-mail", "MboxScan", nullptr},
        {RegKind::Mime, "text/rtf", "RtfScan", nullptr},
        {RegKind::Ext, ".rtf", "RtfScan", nullptr},
        {RegKind::Ext, ".bkf", "BkfScan", nullptr},
        {RegKind::Ext, ".dbf", "DbfScan", nullptr},
        {RegKind::Ext, ".xps", "ZipScan", nullptr},
        {RegKind::Ext, ".msg", "OutlookMsgScan", nullptr},
        {RegKind::Mime, "application/x-rar", "RarScan", "RAR plugin not available :("},
        {RegKind::Ext, ".pst", "PSTScan", "PST plugin not available :("},
        {RegKind::Ext, ".xls", "ExcelScan", "Excel plugin not available :("},
        {RegKind::Peek, "CheckPSTExt", "PSTScan", nullptr},
        // Lone xz and zstd files are opened like gzip files.
        {RegKind::Mime, "application/x-xz", "XzScan", nullptr},
        {RegKind::Mime, "application/zstd", "ZstdScan", nullptr},
    };
    return rows;
}

const std::vector<Registration>& AgentBridgeRegistrations() {
    static const std::vector<Registration> rows = {
        {RegKind::MimePrefix, "text/", "ZScanTextScanBridge", nullptr},
        {RegKind::MimePrefixException, "text/rtf", "", nullptr},
        {RegKind::Mime, "application/xml", "ZScanTextScanBridge", nullptr},
        {RegKind::Mime, "application/x-msaccess", "ZScanAccessFileBridge", nullptr},
        {RegKind::Ext, ".accdb", "ZScanAccessFileBridge", nullptr},
        {RegKind::Mime, "application/vnd.sqlite3", "ZScanSqliteFileBridge", nullptr},
        {RegKind::Ext, ".doc", "ZScanTextScanBridge", nullptr},
        {RegKind::Mime, "application/msword", "ZScanTextScanBridge", nullptr},
        {RegKind::Ext, ".ppt", "ZScanTextScanBridge", nullptr},
        {RegKind::Ext, ".pub", "ZScanTextScanBridge", nullptr},
        {RegKind::Ext, ".pot", "ZScanTextScanBridge", nullptr},
        {RegKind::Ext, ".pps", "ZScanTextScanBridge", nullptr},
    };
    return rows;
}

bool CheckPSTExt(const PeekInfo& peek_info) {
    return peek_info.magic_type.find("utlook email folder") != std::string::npos;
}

const std::map<std::string, PeekTest>& PeekTests() {
    static const std::map<std::string, PeekTest> tests = {{"CheckPSTExt", &CheckPSTExt}};
    return tests;
}

void ApplyRegistrations(PluginSelector& sel, const std::vector<Registration>& rows,
                        const std::function<PluginPtr(const std::string&)>& find) {
    for (const auto& r : rows) {
        if (r.kind == RegKind::MimePrefixException) {
            sel.register_plugin_mime_startswith_exception(r.key);
            continue;
        }
        PluginPtr p = find(r.plugin);
        if (!p) {
            if (r.missing)
                LOG_WARNING(Log(), "{}", r.missing);
            else
                LOG_DEBUG(Log(), "plugin {} not in this build: registration {} skipped", r.plugin,
                          r.key);
            continue;
        }
        switch (r.kind) {
            case RegKind::Mime:
                sel.register_plugin_mime(r.key, p);
                break;
            case RegKind::MimePrefix:
                sel.register_plugin_mime_startswith(r.key, p);
                break;
            case RegKind::Ext:
                sel.register_plugin_ext(r.key, p);
                break;
            case RegKind::Peek: {
                auto t = PeekTests().find(r.key);
                if (t == PeekTests().end())
                    throw TvxError(std::string("registration table names an unknown peek test: ") +
                                   r.key);
                sel.register_plugin_peek(r.key, t->second, p);
                break;
            }
            case RegKind::MimePrefixException:
                break;
        }
    }
}

BuiltinPluginSelector::BuiltinPluginSelector(const PluginCatalogue& catalogue) {
    ApplyRegistrations(*this, BuiltinRegistrations(),
                       [&](const std::string& n) { return catalogue.Find(n); });
}

void AddAgentRegistrations(PluginSelector& sel, const std::map<std::string, PluginPtr>& bridges) {
    ApplyRegistrations(sel, AgentBridgeRegistrations(), [&](const std::string& n) -> PluginPtr {
        auto it = bridges.find(n);
        return it == bridges.end() ? nullptr : it->second;
    });
}

}  // namespace tvx
