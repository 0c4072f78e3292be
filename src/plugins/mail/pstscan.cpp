#include "plugins/mail/pstscan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "base/text.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "platform/error.h"
#include "platform/files.h"
#include "plugins/document/rtftotext.h"
#include "plugins/mail/mailcommon.h"
#include "plugins/mail/pstframes.h"

namespace tvx::pst {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

std::mutex g_toolMutex;
fs::path g_toolOverride;

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

fs::path DefaultToolPath() {
    fs::path dir = plat::GetAppDir() / "ext-plugins";
    if constexpr (plat::WINDOWS) return dir / "win32" / "pstdump.exe";
    if constexpr (plat::MAC) return dir / "darwin" / "pstdump";
    return dir / "linux" / "pstdump";
}

fs::path ToolPath() {
    std::lock_guard<std::mutex> lock(g_toolMutex);
    return g_toolOverride.empty() ? DefaultToolPath() : g_toolOverride;
}

void SetToolPathForTests(const fs::path& p) {
    std::lock_guard<std::mutex> lock(g_toolMutex);
    g_toolOverride = p;
}

// ---- Tool process ----------------------------------------------------------------------

namespace {

// One plain name of the dump folder: the tool chooses it and is not trusted.
bool PlainName(const std::string& n) {
    return !n.empty() && n.size() <= 255 && n != "." && n != ".." &&
           n.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// "<item>/<file>" or "<item>/attach/<file>"; empty when it is neither.
std::vector<std::string> DumpedFileParts(const std::string& rel) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t slash = rel.find('/', at);
        parts.push_back(rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    const bool shaped = parts.size() == 2 || (parts.size() == 3 && parts[1] == kAttachFolder);
    if (!shaped || !std::all_of(parts.begin(), parts.end(), PlainName)) return {};
    return parts;
}

// A folder of the dump made by this process, or one it made before.
void MakeDumpFolder(const fs::path& p) {
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (!ec) return;
    }
    if (!ec && fs::is_directory(fs::symlink_status(p, ec))) return;
    throw TvxError(fmt::format("cannot make {}: {}", p.string(),
                               ec ? ec.message() : std::string("not a folder")));
}

}  // namespace

ToolProcess::ToolProcess(const fs::path& tool, const std::string& mode,
                         const std::vector<std::string>& args, const std::string& storePath,
                         const sandbox::Limits& limits, fs::path dumpDir)
    : dumpDir_(std::move(dumpDir)) {
    TVX_FN();
    sandbox::UniqueInput store(storePath);
    // A tool of its own per run: the restart protocol relies on a fresh process.
    conv_ = std::make_unique<sandbox::Converter>(mode, store.handle(), limits, args, true, tool,
                                                 nullptr, true);
}

ToolProcess::~ToolProcess() { Terminate(); }

void ToolProcess::BeginFile(const std::string& rel) {
    if (dumpDir_.empty()) throw sandbox::ConverterError("pstdump sent a file where none was asked for");
    const auto parts = DumpedFileParts(rel);
    if (parts.empty())
        throw sandbox::ConverterError(
            fmt::format("pstdump sent a file named [{}] outside its item folders", SafeText(rel)));
    fs::path p = dumpDir_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        p /= parts[i];
        MakeDumpFolder(p);
    }
    p /= parts.back();
    file_ = platform::CreateNewFile(p, 0600);
    if (!file_) {
        if (errno == EEXIST)
            throw sandbox::ConverterError(
                fmt::format("pstdump sent [{}] twice", SafeText(rel)));
        throw TvxError(fmt::format("cannot write {}: {}", p.string(), std::strerror(errno)));
    }
    filePath_ = p;
}

std::optional<std::string> ToolProcess::ReadLine() {
    if (!conv_) return std::nullopt;
    try {
        sandbox::Frame f;
        while (conv_->Next(f)) {
            if (f.type == kFrameLine) {
                if (file_) throw sandbox::ConverterError("pstdump sent a line inside a file");
                if (f.data.size() > kMaxPstToolLine) f.data.resize(kMaxPstToolLine);
                return f.data;
            }
            if (f.type == sandbox::kFrameBegin) {
                if (file_) throw sandbox::ConverterError("pstdump began a file inside a file");
                BeginFile(f.data);
            } else if (f.type == sandbox::kFrameText) {
                if (!file_) throw sandbox::ConverterError("pstdump sent data outside a file");
                if (!platform::WriteAll(file_.get(), f.data))
                    throw TvxError(fmt::format("cannot write {}: {}", filePath_.string(),
                                               std::strerror(errno)));
            } else if (f.type == sandbox::kFrameEnd) {
                if (!file_) throw sandbox::ConverterError("pstdump ended a file it never began");
                file_.reset();
            } else if (f.type == sandbox::kFrameError) {
                throw sandbox::ConverterError(f.data);
            } else {
                throw sandbox::ConverterError(
                    fmt::format("pstdump sent a frame of unknown type {}", int(f.type)));
            }
        }
        if (file_) throw sandbox::ConverterError("pstdump ended inside a file");
    } catch (const sandbox::ConverterError& e) {
        // What it sent of a file stays; the item's meta.txt comes last.
        failure_ = e.what();
        LOG_WARNING(Log(), "pstdump: {}", failure_);
    }
    Terminate();
    return std::nullopt;
}

bool ToolProcess::Write(const std::string& data) {
    if (!conv_) return false;
    try {
        conv_->Send(sandbox::kFrameText, data);
        return true;
    } catch (const sandbox::ConverterError& e) {
        failure_ = e.what();
        return false;
    }
}

void ToolProcess::Terminate() {
    file_.reset();
    conv_.reset();
}

// ---- Protocol -------------------------------------------------------------------------------

int64_t PstDumpCount(const fs::path& tool, const std::string& pstPath,
                     const sandbox::Limits& limits) {
    TVX_FN();
    ToolProcess proc(tool, kModeCount, {}, pstPath, limits);
    while (auto line = proc.ReadLine()) {
        if (line->rfind("Overall Count", 0) == 0) {
            size_t colon = line->find(':');
            std::string num = colon == std::string::npos ? "" : Trim(line->substr(colon + 1));
            try {
                size_t used = 0;
                long long v = std::stoll(num, &used);
                if (used == num.size()) return v;
            } catch (const std::exception&) {
            }
            throw TvxError(fmt::format("pstdump count line without a number: [{}]", *line));
        }
        if (Contains(*line, DONE_M)) {
            LOG_ERROR(Log(), "count tool DONE without printing overall count");
            return 0;
        }
    }
    LOG_ERROR(Log(), "count tool crashed");
    return 0;
}

std::unique_ptr<ToolProcess> RunPstDump(const fs::path& tool, const fs::path& outDir,
                                        const std::string& pstPath, const std::string& header,
                                        int block, int64_t resume,
                                        const sandbox::Limits& limits) {
    TVX_FN();
    std::vector<std::string> args = {"-i", std::to_string(block), "-h", "-a", "-7"};
    if (resume != 0) {
        args.push_back("-r");
        args.push_back(std::to_string(resume));
    }
    auto proc = std::make_unique<ToolProcess>(tool, kModeDump, args, pstPath, limits, outDir);
    auto first = proc->ReadLine();
    std::string err;
    if (!first)
        err = fmt::format("pstdump fail. Recommend agent reinstall/update. (file {}){}", pstPath,
                          proc->Failure().empty() ? "" : ": " + proc->Failure());
    else if (Trim(*first) == "Could not get root record")
        err = "pstdump \"Could not get root record\" error";
    else if (Trim(*first) != header)
        err = fmt::format(
            "pstdump protocol version mismatch. is [{}], we want [{}]. Recommend agent "
            "reinstall/update. (file {})",
            *first, header, pstPath);
    if (!err.empty()) {
        LOG_ERROR(Log(), "{}", err);
        throw TvxError(err);
    }
    auto version = proc->ReadLine();
    LOG_INFO(Log(), "pstdump software version - {}", version ? Trim(*version) : std::string());
    return proc;
}

std::string MessageName(const fs::path& itemDir, const std::string& sep) {
    static const char* const kKeys[] = {"folder", "sender", "sent_to", "sent_date", "subject"};
    const fs::path meta = itemDir / "meta.txt";
    try {
        platform::Handle fd = platform::OpenForRead(meta);
        if (!fd)
            throw TvxError(fmt::format("cannot open {}: {}", meta.string(), std::strerror(errno)));
        // meta.txt holds a few short lines; more than 1 MiB is not read.
        std::string text = platform::ReadUpTo(fd.get(), 1u << 20).value_or(std::string());
        std::map<std::string, std::string> kv;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line =
                text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (Trim(line).empty()) continue;
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                throw TvxError(fmt::format("meta.txt line without a colon: [{}]", line));
            kv[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
        }
        std::string name;
        for (const char* k : kKeys) {
            if (!name.empty() || k != kKeys[0]) name += sep;
            auto it = kv.find(k);
            name += it == kv.end() ? std::string("UNKNOWN") : mail::ToUtf8(it->second);
        }
        return name;
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "failed making synID for {}\n{}", SafeText(itemDir.string()), ErrorTrace(e));
        return "[[" + mail::ToUtf8(itemDir.filename().string()) + "]]";
    }
}

namespace {

// A regular file of the dump folder, opened without following links.
IOWrapperPtr OpenDumped(const fs::path& p) {
    platform::Handle fd = platform::OpenForRead(p);
    if (!fd) throw TvxError(fmt::format("cannot open {}: {}", p.string(), std::strerror(errno)));
    const auto st = platform::StatusOf(fd.get());
    if (!st || st->kind != platform::FileKind::Regular)
        throw TvxError(fmt::format("{} is not a regular file", p.string()));
    return std::make_unique<IOWrapperRewindable>(std::make_unique<DiskFile>(fd.release(), p.string()),
                                                 IO_NAMED_FILE);
}

bool IsRealDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

bool IsRealFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The RTF body as the object to scan: its text, reduced to 7 bits. A body the
// converter refuses goes to the engine as it is, so that the failure is that
// object's status (the RTF plugin meets it again) and the store goes on.
IOWrapperPtr RtfBody(const std::string& rtf) {
    try {
        return mail::MemoryObject(AsciiSmash(rtf_to_text(rtf)));
    } catch (const std::exception& e) {
        LOG_DEBUG(Log(), "pst RTF body not converted: {}", e.what());
        return mail::MemoryObject(rtf);
    }
}

void ReadWhole(const fs::path& p, std::string& out) {
    auto w = OpenDumped(p);
    out = w->fp().readall();
}

// Scans every item folder of the dump folder; returns the bodies scanned.
int64_t ScanBlock(ScanEngine& engine, ScanContext& ctx, const fs::path& outDir,
                  const std::string& sep) {
    int64_t bodies = 0;
    std::error_code ec;
    std::vector<fs::path> items;
    for (fs::directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec))
        if (IsRealDir(it->path())) items.push_back(it->path());
    for (const fs::path& item : items) {
        if (!IsRealFile(item / "meta.txt")) {
            LOG_DEBUG(Log(), "pst item {} has no meta.txt: skipped", SafeText(item.string()));
            continue;
        }
        ScanContext msgCtx = ctx.extend(mail::SafeChildName(MessageName(item, sep)));
        const fs::path attach = item / "attach";
        if (IsRealDir(attach)) {
            std::vector<fs::path> files;
            for (fs::directory_iterator it(attach, ec), end; !ec && it != end; it.increment(ec))
                if (IsRealFile(it->path())) files.push_back(it->path());
            for (const fs::path& f : files) {
                ScanContext a = msgCtx.extend(mail::SafeChildName(f.filename().string()));
                engine.scan(a, OpenDumped(f));
            }
        }
        if (IsRealFile(item / "body.rtf")) {
            std::string rtf;
            ReadWhole(item / "body.rtf", rtf);
            ScanContext r = msgCtx.extend(".rtf");
            engine.scan(r, RtfBody(rtf));
            ++bodies;
        }
        if (IsRealFile(item / "body.txt")) {
            ScanContext t = msgCtx.extend(".txt");
            engine.scan(t, OpenDumped(item / "body.txt"));
            ++bodies;
        }
    }
    return bodies;
}

// Empties the dump folder, deepest entries first; links are removed, not followed.
void CleanDumpFolder(const fs::path& outDir) {
    std::error_code ec;
    std::vector<std::pair<int, fs::path>> entries;
    for (fs::recursive_directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec))
        entries.emplace_back(it.depth(), it->path());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [depth, p] : entries) {
        std::error_code sec;
        bool dir = IsRealDir(p);
        fs::remove(p, sec);
        if (sec && dir)
            LOG_WARNING(Log(), "Problem deleting dir  {} : {}", SafeText(p.string()), sec.message());
        else if (sec)
            LOG_WARNING(Log(), "Problem deleting file {} : {}", SafeText(p.string()), sec.message());
    }
}

// A new folder "<random>_<base name>" inside `parent`, for this process only.
fs::path MakeOutputFolder(const fs::path& parent, const std::string& base) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = parent / fmt::format("{:08x}_{}", rd(), base);
        if (::mkdir(p.c_str(), 0700) == 0) return p;
        if (errno != EEXIST)
            throw TvxError(fmt::format("cannot make {}: {}", p.string(), std::strerror(errno)));
    }
    throw TvxError("cannot make a unique pst dump folder in " + parent.string());
}

void PSTScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    const fs::path tool = ToolPath();
    std::error_code ec;
    if (!plat::WINDOWS && !fs::exists(tool, ec))
        throw NotImplementedError("No current PST support on non-Windows hosts");
    auto name = wrapper.fp().name();
    if (!name) throw TvxError("PSTScan needs a named file");
    const std::string pstPath = *name;
    const std::string sep =
        prefs::Text(engine.inCfg, "fs_scanner", "email_field_separator");

    const fs::path outDir =
        MakeOutputFolder(engine.tempmgr.Procure(), fs::path(pstPath).filename().string());
    LOG_INFO(Log(), "pst temp path  {}", outDir.string());

    const sandbox::Limits limits = sandbox::LimitsFrom(engine.inCfg);
    const int64_t total = PstDumpCount(tool, pstPath, limits);
    LOG_INFO(Log(), "pst {} items total", total);
    auto proc = RunPstDump(tool, outDir, pstPath, VERHEADER, BLOCK, 0, limits);
    int64_t current = 0, bodies = 0;
    int failures = 0;
    for (;;) {
        LOG_INFO(Log(), "pst  {}  chunk  {:6d} / {:6d},  waiting for pstdump...", SafeText(pstPath), bodies,
                 total);
        std::string last;
        for (;;) {
            auto line = proc->ReadLine();
            if (!line) {
                const std::string why = proc->Failure().empty()
                                            ? std::string("its output ended")
                                            : proc->Failure();
                if (failures >= kRestartLimit) {
                    LOG_ERROR(Log(), "pstdump failed after {} retries, bailing", kRestartLimit);
                    // What the dead runs dumped is still scanned before giving up.
                    proc->Terminate();
                    ScanBlock(engine, ctx, outDir, sep);
                    CleanDumpFolder(outDir);
                    throw TvxError(
                        fmt::format("pstdump failed ({} retries): {}", kRestartLimit, why));
                }
                LOG_WARNING(Log(), "pstdump failed - jumping email block and restarting");
                proc->Terminate();
                current += BLOCK;
                LOG_INFO(Log(), "restarting at {}", current);
                proc = RunPstDump(tool, outDir, pstPath, VERHEADER, BLOCK, current, limits);
                ++failures;
                continue;
            }
            if (Contains(*line, DONE_M) || Contains(*line, CONT_M) || Contains(*line, RESTART_M)) {
                last = *line;
                break;
            }
            LOG_DEBUG(Log(), "pstdump line [{}]", SafeText(*line));
        }
        LOG_DEBUG(Log(), "scanning pstdump output");
        bodies += ScanBlock(engine, ctx, outDir, sep);
        LOG_DEBUG(Log(), "pst cleaning tempdir");
        CleanDumpFolder(outDir);
        if (Contains(last, CONT_M) || Contains(last, RESTART_M)) {
            std::string num = last.substr(0, last.find(' '));
            try {
                current = std::stoll(num);
            } catch (const std::exception&) {
                throw TvxError(fmt::format("pstdump protocol error: no item number in [{}]", last));
            }
            failures = 0;
            if (Contains(last, RESTART_M)) {
                // The run has used much of its CPU time on a sound store: a
                // fresh one goes on where it stopped.
                LOG_DEBUG(Log(), "pst starting a fresh pstdump at item {}", current);
                proc = RunPstDump(tool, outDir, pstPath, VERHEADER, BLOCK, current, limits);
                continue;
            }
            LOG_DEBUG(Log(), "pst telling pstdump to continue - at item {}", current);
            proc->Write(kAnswer);
        }
        if (Contains(last, DONE_M)) {
            LOG_INFO(Log(), "pst scan done.");
            break;
        }
    }
}

}  // namespace

}  // namespace tvx::pst

namespace tvx {
TVX_REGISTER_PLUGIN(PSTScan, IO_NAMED_FILE, true, &pst::PSTScanFn, .extensions = {".pst"},
                    .magic = {"utlook email folder"});
}
