#include "fsscan/scanengine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "config/errors.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "fsscan/fileinfo.h"
#include "platform/env.h"
#include "platform/fileread.h"
#include "platform/safefs.h"
#include "textscan/textscanner.h"

namespace tvx {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

bool ReadTestingFlag(const CfgTree& cfg) {
    return prefs::Flag(cfg, "job", "testing");
}

// `toplevel_fileinfo` equal to 1 (number or text); 1 when absent.
bool ReadDoTLinfo(const CfgTree& cfg) {
    return prefs::Int(cfg, "fs_scanner", "toplevel_fileinfo") == 1;
}

// A plain string serves as both paths; a list gives the true path, then the display path, the form
// WalkerVisor writes for its agent. So "/data" gives (/data, /data) and ["/mnt/d", "/data"] gives
// (/mnt/d, /data). Entries of another shape are dropped. Nullopt means there was no list at all,
// not an empty one.
std::optional<std::vector<PathPair>> ReadParmsDirs(const CfgTree& cfg) {
    if (!CfgHas(cfg, "PARMS", "dirs")) return std::nullopt;
    const json& v = cfg["PARMS"]["dirs"];
    if (!v.is_array()) return std::nullopt;
    std::vector<PathPair> out;
    for (const auto& e : v) {
        if (e.is_string())
            out.push_back({e.get<std::string>(), e.get<std::string>()});
        else if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string())
            out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
    }
    return out;
}

const char* PlatformName() {
    if constexpr (plat::WINDOWS) return "win32";
    if constexpr (plat::MAC) return "darwin";
    return "linux";
}

// PATH belongs to the whole process, so this guard does too: a second engine must not put the same
// folder in front again.
std::once_flag g_extPathOnce;

}  // namespace

bool PrependExtPluginsPath(const fs::path& appDir) {
    fs::path dir = appDir / "ext-plugins" / PlatformName();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    const auto old = platform::GetEnv("PATH");
    constexpr char sep = plat::WINDOWS ? ';' : ':';
    std::string value = dir.string();
    if (old && !old->empty()) value += sep + *old;
    platform::SetEnv("PATH", value);
    return true;
}

// ---- Text bridge --------------------------------------------------------------------------

char* TextBlockReader::Buffer::Reserve(size_t n) {
    if (n > capacity_) {
        // Grows by doubling, keeping what it holds; never shrinks.
        size_t cap = std::max(n, capacity_ * 2);
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (capacity_) std::memcpy(bigger.get(), data_.get(), capacity_);
        data_ = std::move(bigger);
        capacity_ = cap;
    }
    return data_.get();
}

TextBlockReader::TextBlockReader(IOWrapper& wrapper, size_t blockSize, Buffer* buffer)
    : wrapper_(wrapper), blockSize_(blockSize), buf_(&own_) {
    // A sink's buffer serves one reader at a time; a second one reads into its own.
    if (buffer && !buffer->busy_) {
        buf_ = buffer;
        buf_->busy_ = true;
    }
}

TextBlockReader::~TextBlockReader() {
    if (buf_ != &own_) buf_->busy_ = false;
}

bool TextBlockReader::Next(std::string_view& block) {
    // The rest of the previous block (after its cut) goes first.
    size_t size = carryLen_;
    if (size && carryAt_) std::memmove(buf_->data(), buf_->data() + carryAt_, size);
    carryAt_ = carryLen_ = 0;
    while (!eof_ && size < blockSize_) {
        // A small object only ever touches the start of the buffer; a large
        // one gets full blocks.
        const size_t want =
            std::max(std::min(blockSize_, std::max(size + 65536, size * 2)),
                     std::min(blockSize_, buf_->capacity()));
        char* data = buf_->Reserve(want);
        size_t r = wrapper_.fp().readinto(data + size, want - size);
        if (r == 0) {
            eof_ = true;
            break;
        }
        size += r;
    }
    if (size == 0) return false;
    block = std::string_view(buf_->data(), size);
    if (!eof_) {
        size_t cut = TextPieceCut(block);
        carryAt_ = cut;
        carryLen_ = size - cut;
        block = block.substr(0, cut);
    }
    return true;
}

json TextScanFields(const ScanContext& ctx, const std::string& job) {
    // Built in place: an initializer list would copy the TL record twice more.
    json fields = json::object();
    auto& o = fields.get_ref<json::object_t&>();
    o.emplace("ctx", ctx.path);
    o.emplace("job", job);
    if (ctx.TLinfo)
        o.emplace("TL", *ctx.TLinfo);
    else
        o.emplace("TL", nullptr);
    return fields;
}

void TextScannerSink::ScanText(ScanEngine&, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    // Reset first, so a scan that throws leaves the hits of this object's finished blocks and not
    // those of the object before.
    lastHits_ = 0;
    const json fields = TextScanFields(ctx, job_);
    TextBlockReader reader(wrapper, kTextBlock, &buffer_);
    for (std::string_view block; reader.Next(block);) lastHits_ += ts_.Scan(block, fields);
}

PluginPtr MakeTextBridge(std::shared_ptr<TextSink> sink) {
    if (!sink) throw TvxError("MakeTextBridge: no text sink given");
    return std::make_shared<const Plugin>(Plugin{
        "ZScanTextScanBridge", IO_RESTARTABLE, false,
        [sink](ScanEngine& e, ScanContext& ctx, IOWrapper& w) { sink->ScanText(e, ctx, w); },
        // Text of any kind but RTF (which has its own plugin), XML, and the
        // legacy Office files whose text is stored as it stands.
        PluginRules{.mime = {"application/xml", "application/msword"},
                    .mimePrefixes = {"text/"},
                    .mimePrefixExceptions = {"text/rtf"},
                    .extensions = {".doc", ".ppt", ".pub", ".pot", ".pps"}}});
}

// ---- Engine ---------------------------------------------------------------------------------

ScanEngine::ScanEngine(const PluginSelector& plugin_selector, const CfgTree& cfg,
                       PathReporter& pathRep, PluginPtr directBridge)
    : testing(ReadTestingFlag(cfg)),
      inCfg(cfg),
      tempmgr(&cfg, true),
      do_TLinfo(ReadDoTLinfo(cfg)),
      disable_limits(prefs::Text(cfg, "fs_scanner", "disable_limits")),
      log_level_debug(prefs::Text(cfg, "logging", "master_level", "") == "DEBUG"),
      parmsDirs(ReadParmsDirs(cfg)),
      memory_limit_mb(prefs::Int(cfg, "fs_scanner", "agent_memory_limit_mb")),
      blacklists(fsscan::WalkSettings::FromConfig(cfg)),
      selector_(plugin_selector),
      pathRep_(pathRep),
      directBridge_(std::move(directBridge)) {
    TVX_FN();
    std::call_once(g_extPathOnce, [] { PrependExtPluginsPath(plat::GetAppDir()); });
    LOG_DEBUG(Log(), "ScanEngine starting, application folder {}", plat::appDir());
    lib_ = corva::load(&inCfg, &Log());
    filetypeNames_ = corva::FileTypeNamesMap(*lib_);
}

void ScanEngine::emit(const ScanContext& ctx, const std::string& status, const std::string& reason,
                      const json& magic, const std::string& ext, bool passTL) {
    json fields = json::object();
    if (passTL) fields["TL"] = ctx.TLjson();
    pathRep_.Emit(ctx.path, status, reason, magic, ext, fields);
}

PeekInfo ScanEngine::peek(ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    // A negative peek_size is raised to 0 before the cast; as a size_t, -1 would ask for a huge
    // read.
    std::string data = wrapper.fp().read(static_cast<size_t>(std::max(peek_size, 0)));
    int type = corva::FileTypeFromBuffer(*lib_, data);
    auto it = filetypeNames_.find(type);
    if (it == filetypeNames_.end())
        throw TvxError(
            fmt::format("file type number {} of '{}' is not in the scanning library's type table",
                        type, ctx.path));
    PeekInfo pk{ctx.path, it->second, "", std::move(data), ""};
    ctx.peek_info = pk;
    return pk;
}

void ScanEngine::scan(ScanContext& ctx, IOWrapperPtr iowrapper) {
    TVX_FN();
    // Owned from here: the wrapper is closed however this ends.
    IOWrapperPtr w = std::move(iowrapper);
    if (!w) throw TvxError(fmt::format("scan of '{}' was given no stream", ctx.path));

    // Inner blacklists: the walk's rule; a nested name without extension passes
    // the only-extension list.
    const char* blReason = nullptr;
    if (const char* list = blacklists.file_blacklisted(objpath::LastComponent(ctx.path), true)) {
        const std::string l = list;
        blReason = l == "!bl_only_ext"    ? "inner !ext"
                   : l == "bl_file_names" ? "inner file name"
                                          : "inner file ext";
    }
    if (blReason) {
        w->close();
        emit(ctx, "blacklisted", blReason, nullptr, "", false);
        return;
    }

    if (ctx.depth > recursion_limit) {
        w->close();
        PartialScanError e(
            fmt::format("nesting limit of {} levels reached: object not scanned", recursion_limit));
        emit(ctx, "Partial", ErrorText(e), nullptr, "", true);
        return;
    }

    PeekInfo pk;
    try {
        pk = peek(ctx, *w);
    } catch (const std::exception& e) {
        emit(ctx, "PeekError", ErrorText(e), nullptr, ErrorTrace(e), true);
        w->close();
        return;
    }
    const json typeInfo = pk.toDict();

    std::vector<PluginPtr> plugins = selector_.choose_plugins(pk);
    if (plugins.empty()) {
        w->close();
        emit(ctx, "Unknown", "", typeInfo, "", false);
        return;
    }

    // Upgrade errors go to the caller: no status for this object. A copy that
    // would pass the temporary space limit is the object's own "Partial": its
    // container goes on with its next object.
    std::string_view peeked = pk.peek_data;
    auto ensureLevel = [&](int required) {
        if (required <= w->iotype()) return true;
        try {
            if (required >= IO_NAMED_FILE)
                w = w->upgrade_to_named_file(peeked);
            else
                w = w->upgrade_to_random_access(inmem_limit, peeked);
        } catch (const CopyLimitError& e) {
            LOG_WARNING(Log(), "{}: {}", SafeText(ctx.path), SafeText(e.message()));
            w->close();
            emit(ctx, "Partial", ErrorText(e), typeInfo, ErrorTrace(e), true);
            return false;
        }
        return true;
    };
    if (!ensureLevel(strongest_iotype(plugins))) return;

    // A plugin that finds another format than the object's name promised
    // stands aside; the plugins of the content type take its place, and the
    // object's status is theirs.
    size_t returned = 0;
    std::optional<NotMyFormatError> refusal;
    for (size_t i = 0; i < plugins.size(); ++i) {
        const PluginPtr plugin = plugins[i];
        if (plugin->iotype > w->iotype()) {
            // Only a content plugin added below can need more than the first upgrade gave.
            w->rewind();
            peeked = {};
            if (!ensureLevel(plugin->iotype)) return;
        }
        w->rewind();  // a rewind failure goes to the caller
        try {
            (*plugin)(*this, ctx, *w);
            ++returned;
        } catch (const NotMyFormatError& e) {
            LOG_DEBUG(Log(), "{} stands aside for {}: {}", plugin->name, SafeText(ctx.path),
                      SafeText(e.message()));
            if (!refusal) refusal = e;
            for (const auto& p : selector_.choose_plugins_by_content(pk))
                if (std::none_of(plugins.begin(), plugins.end(),
                                 [&](const PluginPtr& q) { return q->name == p->name; }))
                    plugins.push_back(p);
        } catch (const PartialScanError& e) {
            if (log_level_debug)
                LOG_DEBUG(Log(), "Partial       (req shutdown {})\n{}",
                          e.requestShutdown ? "YES" : "no", ErrorTrace(e));
            emit(ctx, "Partial", ErrorText(e), typeInfo, ErrorTrace(e), true);
            if (e.requestShutdown) throw;
            return;
        } catch (const std::bad_alloc&) {
            // The object's own scan asked for more than the process may have;
            // what it took is freed by now and the container goes on.
            memoryExhausted_ = true;
            LOG_WARNING(Log(), "{}: {}", SafeText(ctx.path), OutOfMemoryReason());
            emit(ctx, "Partial", OutOfMemoryReason(), typeInfo, "", true);
            return;
        } catch (const NotImplementedError& e) {
            if (log_level_debug) LOG_DEBUG(Log(), "NotImplemented - {}", SafeText(ctx.path));
            emit(ctx, "NotImplemented", ErrorText(e), typeInfo, ErrorTrace(e), true);
            return;
        } catch (const std::exception& e) {
            bool shutdown = RequestsShutdown(e);
            if (log_level_debug)
                LOG_DEBUG(Log(), "PluginError   (req shutdown {})\n{}", shutdown ? "YES" : "no",
                          ErrorTrace(e));
            emit(ctx, "PluginError", ErrorText(e), typeInfo, ErrorTrace(e), true);
            if (shutdown) throw;
            return;
        }
    }
    if (returned == 0 && refusal) {
        // Nothing fits the content: an object of no known type, with the reason.
        w->close();
        emit(ctx, "Unknown", ErrorText(*refusal), typeInfo, "", false);
        return;
    }
    emit(ctx, "Scanned", "", typeInfo, "", true);
    w->close();
}

void ScanEngine::scan_file(const PathPair& pathPair) {
    TVX_FN();
    if (!testing) LOG_DEBUG(Log(), "Scanning file: {}", SafeText(pathPair.displayPath));
    const std::string root = WalkRootOf(pathPair.truePath);
    auto fp = DiskFile::OpenBelow(RootFd(root, pathPair.truePath), root, pathPair.truePath);
    std::shared_ptr<const json> tl;
    if (do_TLinfo) {
        // From the status the open already took: no second look at the path.
#if defined(_WIN32)
        json rec = GetTLinfo(pathPair.truePath, pathPair.displayPath);
#else
        json rec = GetTLinfo(fp->stat_at_open(), pathPair.displayPath);
#endif
        if (!rec.is_null()) tl = std::make_shared<const json>(std::move(rec));
    }
    ScanContext ctx(pathPair.displayPath, tl);
    scan(ctx, std::make_unique<IOWrapperRewindable>(std::move(fp), IO_NAMED_FILE));
    tempmgr.Clean();
}

namespace {

#if defined(_WIN32)
bool IsRootSep(char c) { return c == '/' || c == '\\'; }
// "C:\" (or "/"), the part of a path that is its own root; 0 for none.
size_t RootLen(std::string_view p) {
    if (p.size() >= 3 && p[1] == ':' && IsRootSep(p[2])) return 3;
    return !p.empty() && IsRootSep(p[0]) ? 1 : 0;
}
#else
bool IsRootSep(char c) { return c == '/'; }
size_t RootLen(std::string_view p) { return !p.empty() && p[0] == '/' ? 1 : 0; }
#endif

}  // namespace

std::string ScanEngine::WalkRootOf(const std::string& path) const {
    // The longest root the path lies in; without one, the whole path is
    // checked for links from its system root (or the working folder).
    std::string_view best;
    if (parmsDirs)
        for (const auto& r : *parmsDirs) {
            std::string_view root = r.truePath;
            if (!root.empty() && root.back() == '*') {  // a prefix root walks its folder
                size_t sep = root.size();
                while (sep > 0 && !IsRootSep(root[sep - 1])) --sep;
                root = root.substr(0, sep);
            }
            // Trailing separators do not count, but a system root keeps its own.
            while (root.size() > std::max<size_t>(RootLen(root), 1) && IsRootSep(root.back()))
                root.remove_suffix(1);
            if (root.empty() || root.size() <= best.size() ||
                path.compare(0, root.size(), root) != 0)
                continue;
            if (IsRootSep(root.back()) || path.size() == root.size() ||
                IsRootSep(path[root.size()]))
                best = root;
        }
    if (best.empty()) best = std::string_view(path).substr(0, RootLen(path));
    return std::string(best);
}

platform::NativeHandle ScanEngine::RootFd(const std::string& root, const std::string& forPath) {
    // Opened once per process and root, as it is named: a root that is a link
    // was resolved at the job's start.
    auto it = rootFds_.find(root);
    if (it != rootFds_.end()) return it->second.get();
    safefs::UniqueFd fd = platform::OpenFolderHandle(root.empty() ? "." : root);
    if (!fd)
        throw std::system_error(errno, std::generic_category(),
                                fmt::format("cannot open '{}' for reading", forPath));
    return rootFds_.emplace(root, std::move(fd)).first->second.get();
}

std::string ScanEngine::OutOfMemoryReason() const {
    if (memory_limit_mb > 0)
        return fmt::format("out of memory: the scan process's limit of {} MiB was reached",
                           memory_limit_mb);
    return "out of memory";
}

bool ScanEngine::LimitsAreDisabled(const ScanContext& ctx) const {
    // The top-level file's display path, against the display form of the roots.
    const ScanContext* top = &ctx;
    while (top->parent) top = top->parent;
    // Without a top-level path there is nothing to match against a root, so the limits stay on.
    if (top->path.empty()) return false;
    std::vector<std::string> roots;
    if (parmsDirs)
        for (const auto& r : *parmsDirs) roots.push_back(r.displayPath);
    return fsscan::LimitsDisabledFor(disable_limits, top->path, roots);
}

// Runs the bridge from the stream's current position, without the rewind and error handling of
// scan(): what the bridge throws goes to the caller.
void ScanEngine::DirectBridge(ScanContext& ctx, IOWrapper& wrapper) {
    if (!directBridge_) throw TvxError(fmt::format("no text bridge to scan '{}' with", ctx.path));
    (*directBridge_)(*this, ctx, wrapper);
}

}  // namespace tvx
