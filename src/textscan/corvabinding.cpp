#include "textscan/corvabinding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "base/text.h"
#include "config/errors.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "platform/paths.h"

namespace tvx {

namespace corva {

namespace fs = std::filesystem;

std::string LibFileName() {
    if constexpr (plat::WINDOWS) return "libcorva.dll";
    if constexpr (plat::MAC) return "libcorva.dylib";
    if constexpr (plat::LINUX) return "libcorva.so";
    throw NotImplementedError(
        "The scanning library libcorva has no build for this operating system; the agent runs "
        "on Windows, macOS and Linux only.");
}

fs::path LibPath(const CfgTree* cfg) {
    std::string app = cfg ? prefs::Text(*cfg, "dirs", "app") : "";
    fs::path dir = app.empty() ? plat::GetAppDir() : fs::path(app);
    return dir / LibFileName();
}

std::shared_ptr<const Lib> load(const CfgTree* cfg, const logging::Logger* log) {
    TVX_FN();
    if constexpr (plat::ARM_FROZEN_WINDOWS) {
        if (log) {
            LOG_WARNING(*log, "!NOTE! Windows amd64-on-ARM = calls to libcorva may hang here.");
            LOG_WARNING(*log,
                        "!NOTE! Disable 'Control Flow Guard' for this process to work "
                        "around this issue.");
        }
    }
    auto lib = std::make_shared<Lib>();
    lib->path = LibPath(cfg);
    LOG_DEBUG(log ? *log : logging::GetLogger("textscan"), "loading libcorva - path '{}'",
              lib->path.string());

    std::string err;
    lib->handle = platform::DynLib::Open(platform::PathUtf8(lib->path), err);
    if (!lib->handle) {
        throw TvxError(fmt::format(
            "Cannot load the scanning library '{}': {}. It must be in the application folder "
            "(section [dirs] entry 'app'); reinstall the agent if it is missing or damaged.",
            lib->path.string(), err));
    }
    // Never unloaded: the library stays loaded for the process's life.
    lib->handle->KeepLoaded();
    std::string loaderError;
    const char* missing = ResolveCorvaFunctions(*lib, [&](const char* name) -> void* {
        void* sym = lib->handle->Symbol(name, loaderError);
        if (sym) loaderError.clear();
        return sym;
    });
    if (missing)
        throw TvxError(fmt::format(
            "The scanning library '{}' lacks the function {} ({}). Install the libcorva that "
            "belongs to this agent version in the application folder.",
            lib->path.string(), missing, loaderError));

    std::string version = call_str(*lib, lib->LibraryVersionStr);
    if (log) LOG_DEBUG(*log, "Libcorva version: {}", version);
    return lib;
}

std::string call_str(const Lib& lib, StrFn func) {
    char* p = func();
    if (!p) return {};
    std::string out(p);
    lib.CFree(p);
    return out;
}

std::map<int, std::string> FileTypeNamesMap(const Lib& lib) {
    TVX_FN();
    const std::string text = call_str(lib, lib.FileTypeNames);
    auto bad = [&](const std::string& why) {
        return TvxError(fmt::format(
            "The file-type map of the scanning library '{}' is unusable: {}. Install the libcorva "
            "that belongs to this agent version.",
            lib.path.string(), why));
    };
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) throw bad("not a JSON object");
    std::map<int, std::string> out;
    for (const auto& [key, value] : j.items()) {
        int num = 0;
        size_t used = 0;
        try {
            num = std::stoi(key, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != key.size()) throw bad("key '" + key + "' is not a number");
        if (!value.is_string()) throw bad("the name of type " + key + " is not text");
        out[num] = value.get<std::string>();
    }
    return out;
}

int FileTypeFromBuffer(const Lib& lib, std::string_view data) {
    const size_t n = std::min<size_t>(data.size(), INT_MAX);
    return lib.FileTypeFromBuffer(data.data(), static_cast<int>(n));
}

}  // namespace corva

std::string HTypeToStrType(int type) {
    switch (type) {
        case HTYPE_PAN:
            return "PAN";
        case HTYPE_TRACK2:
            return "tt_track2";
        default:
            throw TvxError(fmt::format(
                "Textscan error: the scanning library returned a hit of unknown type {}; install "
                "the libcorva that belongs to this agent version.",
                type));
    }
}

void Hack7Bit(std::string& s) {
    for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b > 127) c = '_';
    }
}

void AppendCardDigits(std::string& out, std::string_view match) {
    for (char c : match)
        if (IsAsciiDigit(static_cast<unsigned char>(c))) out += c;
}

HitRecord DecodeHitRecord(const unsigned char* p) {
    auto u32 = [p](int off) {
        return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
               static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
    };
    return HitRecord{p[0], p[1], u32(2), u32(6), u32(10)};
}

namespace {

std::string JoinBins(const CfgTree& cfg, const char* key) {
    const std::vector<std::string> items = prefs::List(cfg, "text_scanner", key);
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        out += item;
    }
    if (std::any_of(out.begin(), out.end(), [](char c) { return c & 0x80; }))
        throw ConfigError(fmt::format(
            "Setting '{}' of section [text_scanner] holds non-ASCII text; give a list of BIN "
            "prefixes such as [\"601435\", \"308326\"].",
            key));
    return out;
}

int OnFlag(const CfgTree& cfg, const char* key) {
    return Lower(prefs::Text(cfg, "text_scanner", key)) == "on" ? 1 : 0;
}

}  // namespace

ScanSettingsValues SettingsFromConfig(const CfgTree& cfg) {
    ScanSettingsValues s;
    s.customBins = JoinBins(cfg, "custom_bins");
    s.propCardBins = JoinBins(cfg, "prop_card_bins");
    s.ignoreBins = JoinBins(cfg, "ignore_bins");
    s.overscan = OnFlag(cfg, "overscan");
    s.overscanCustom = OnFlag(cfg, "overscan_custom");
    s.contextLength = static_cast<int>(prefs::Int(cfg, "text_scanner", "context_length"));
    return s;
}

HitContextSpan HitContext(const HitRecord& rec, size_t bufferSize, int contextLength) {
    const size_t ctxLen = static_cast<size_t>(std::max(0, contextLength));
    return {rec.start > ctxLen ? rec.start - ctxLen : 0,
            std::min(bufferSize, size_t{rec.end} + ctxLen)};
}

nlohmann::json HitMapping(const HitRecord& rec, std::string_view buffer, int contextLength) {
    const std::string typ = HTypeToStrType(rec.type);
    const size_t start = rec.start, end = rec.end;
    std::string smatch(buffer.substr(start, end - start));
    std::string val;
    if (rec.type == HTYPE_PAN) AppendCardDigits(val, smatch);
    const auto [s0, e1] = HitContext(rec, buffer.size(), contextLength);
    return nlohmann::json{
        {"typ", typ},
        {"subtyp", rec.subtype},
        {"start", rec.start},
        {"end", rec.end},
        {"lineno", rec.line},
        {"val", val},
        {"smatch", smatch},
        {"snip0", std::string(buffer.substr(s0, start - s0))},
        {"snip1", std::string(buffer.substr(end, e1 - end))},
        {"fh", "Go"},
        {"fx", nlohmann::json::array()},
        {"fxtot", 0},
    };
}

nlohmann::json FullHitMapping(const HitSource& hit) {
    nlohmann::json m = HitMapping(hit.rec, hit.buffer, hit.contextLength);
    if (hit.fields.is_object()) m.update(hit.fields);
    for (const char* key : {"smatch", "snip0", "snip1"}) {
        auto it = m.find(key);
        if (it != m.end() && it->is_string()) Hack7Bit(it->get_ref<std::string&>());
    }
    return m;
}

bool HitSink::SendHit(const HitSource& hit) {
    nlohmann::json m = FullHitMapping(hit);
    return SendHitDict(m);
}

CorvaBinding::CorvaBinding(HitSink& parent, const CfgTree& cfg, bool justTesting)
    : parent_(parent), justTesting_(justTesting) {
    TVX_FN();
    const auto& log = logging::GetLogger("textscan");
    lib_ = corva::load(&cfg, &log);
    settings_ = SettingsFromConfig(cfg);
    result_.assign(MEG_5, 0);
    int skipped = lib_->ScanSettings(settings_.customBins.c_str(), settings_.propCardBins.c_str(),
                                     settings_.ignoreBins.c_str(), settings_.overscan,
                                     settings_.overscanCustom);
    if (skipped != 0) {
        // The result is not part of the contract; the text helps an operator fix a list.
        LOG_WARNING(log, "libcorva did not take every BIN of [text_scanner]: {}",
                    corva::call_str(*lib_, lib_->GetLastErrorStr));
    }
}

int CorvaBinding::Scan(std::string_view buffer, const nlohmann::json& fields) {
    TVX_FN();
    std::string ctx;
    if (fields.is_object()) {
        auto it = fields.find("ctx");
        if (it != fields.end() && !it->is_null())
            ctx = it->is_string() ? it->get<std::string>() : it->dump();
    }
    if (ctx != prevCtx_) {
        lib_->NewFile();
        prevCtx_ = ctx;
    }
    if (buffer.size() > static_cast<size_t>(INT_MAX))
        throw TvxError(fmt::format(
            "Textscan error: a buffer of {} bytes is more than the scanning library takes at "
            "once; pass it in pieces of at most {} bytes.",
            buffer.size(), INT_MAX));

    int used = MEG_5;
    const int status =
        lib_->ScanBuffer(buffer.data(), static_cast<int>(buffer.size()), result_.data(), &used);
    if (status < 0)
        throw TvxError("Textscan error: " + corva::call_str(*lib_, lib_->GetLastErrorStr));
    if (used == 0) return 0;
    // Records index into the caller's buffer: refuse anything that would read
    // outside it or outside the result buffer.
    if (used < 0 || used > MEG_5 || used % static_cast<int>(kHitRecordSize) != 0)
        throw TvxError(fmt::format(
            "Textscan error: the scanning library reported {} result bytes, which is not a "
            "whole number of {}-byte records within {} bytes; install the libcorva that belongs "
            "to this agent version.",
            used, kHitRecordSize, MEG_5));

    int count = 0;
    const uint64_t scan = ++scans_;
    for (size_t off = 0; off < static_cast<size_t>(used); off += kHitRecordSize) {
        const HitRecord rec = DecodeHitRecord(result_.data() + off);
        if (rec.start > rec.end || rec.end > buffer.size())
            throw TvxError(fmt::format(
                "Textscan error: hit record {} of the scanning library spans bytes {} to {} of a "
                "{}-byte buffer; install the libcorva that belongs to this agent version.",
                off / kHitRecordSize, rec.start, rec.end, buffer.size()));
        // An unknown type fails before the hit goes anywhere.
        if (rec.type != HTYPE_PAN && rec.type != HTYPE_TRACK2) HTypeToStrType(rec.type);
        parent_.SendHit(HitSource{rec, buffer, settings_.contextLength, fields, scan});
        ++count;
    }
    if (status > 0)
        throw PartialScanError("Testscan partial: " +
                               corva::call_str(*lib_, lib_->GetLastErrorStr));
    return count;
}

}  // namespace tvx
