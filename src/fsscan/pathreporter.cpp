#include "fsscan/pathreporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "platform/host.h"
#include "platform/safefs.h"
#include "textscan/textscanner.h"

namespace tvx {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("pathrep"); }

// Whether every text value below `v` is valid UTF-8 (what RepairUtf8Texts mends).
bool TextsAreUtf8(const json& v) {
    if (v.is_string()) return IsValidUtf8(v.get_ref<const std::string&>());
    // Iterating an object yields its values, so nested arrays and mappings are searched to their
    // full depth; numbers, booleans and null fall through to true.
    if (v.is_structured())
        for (const auto& e : v)
            if (!TextsAreUtf8(e)) return false;
    return true;
}

// Width in characters of a text (bytes when it is not valid UTF-8).
size_t TextWidth(const std::string& s) { return IsValidUtf8(s) ? Utf8Length(s) : s.size(); }

// Pads on the left and never cuts: "Scanned" at width 12 gets five spaces, while a longer text
// comes back whole. The comparison also keeps the unsigned width - w from wrapping around.
std::string RightAlign(const std::string& s, size_t width) {
    size_t w = TextWidth(s);
    return w >= width ? s : std::string(width - w, ' ') + s;
}

// A value as the printout shows it: texts bare, anything else as JSON.
std::string Shown(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }


// The mono file's name is built from the agent id; keep it to one file name.
std::string FileNamePart(const std::string& s) {
    std::string out;
    for (char c : s) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    return out;
}

}  // namespace

std::string MakePathReporterCookie() { return "pr-" + RandChars(20); }

std::string WithThousands(int64_t n) {
    // Negating the smallest int64_t would overflow, so one is added before the negation and given
    // back afterwards as unsigned: -5 becomes -(-4) + 1 = 5.
    std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ULL : static_cast<uint64_t>(n));
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
        // at i = 1 (six left) and one at i = 4 (three left). The i > 0 test stops 123456 from
        // starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// The two generic names do not tell machines apart, so they are reported as empty. The comparison
// is exact, including case.
std::string PathReporter::HostNameFor(const std::string& systemName) {
    return (systemName == "localhost" || systemName == "localhost.localdomain") ? "" : systemName;
}

// Leaves the status set empty and makes no outbox, so the base Emit would return at its status
// filter and Close has nothing to do.
PathReporter::PathReporter(NoConfig) : out_(&std::cout) {}

PathReporter::PathReporter(const CfgTree& cfg) : out_(&std::cout) {
    TVX_FN();
    testing_ = prefs::Flag(cfg, "job", "testing");
    agentId_ = prefs::Text(cfg, "agent", "agent_id");
    job_ = prefs::Text(cfg, "job", "job_name");
    if (testing_) return;

    cookie_ = MakePathReporterCookie();
    monocount_ = 0;

    if (prefs::Int(cfg, "path_reporter", "local_monofile") == 1) {
        fs::path dir = GetDataSubdir("FileScanner", &cfg);
        fs::path p = dir / fmt::format("monoFile_{}_{}.txt", FileNamePart(agentId_), cookie_);
        // Never through a planted link; private to the agent's account.
        try {
            auto fd = safefs::OpenWrite(p, safefs::kPrivateFile, safefs::WriteMode::Truncate);
            if (!safefs::WriteAll(fd.get(), std::string(80, '=') + "\n"))
                throw std::system_error(errno ? errno : EIO, std::generic_category(), "write");
        } catch (const std::exception& e) {
            throw std::system_error(EIO, std::generic_category(),
                                    fmt::format("cannot create the mono file '{}' ({}); check "
                                                "that the data folder can be written",
                                                p.string(), e.what()));
        }
        monoFile_ = p;
    }

    for (const auto& s : prefs::List(cfg, "path_reporter", "allowed_statuses"))
        allowed_.push_back(Lower(s));
    if (allowed_.empty()) {
        disabled_ = true;
        return;
    }
    allowedSet_.insert(allowed_.begin(), allowed_.end());

    hostName_ = HostNameFor(platform::HostName());

    LOG_INFO(Log(), "  Creating FILES output Queue");
    std::string server = prefs::Text(cfg, "agent", "server");
    OutboxOptions o = OutboxOptionsFor(cfg, "files");
    o.hitEndpoint = TcpEndpoint(server, HitPort(cfg));
    outbox_ = std::make_unique<Outbox>(std::move(o));
}

// An exception leaving a destructor would end the process, so it is swallowed. After an explicit
// Close this call does nothing.
PathReporter::~PathReporter() {
    try {
        // Nothing was asked to drain: do not hold the process up on an unreachable server.
        Close(0);
    } catch (...) {
    }
}

ordered_json PathReporter::Record(const std::string& path, const std::string& status,
                                  const std::string& reason, const json& magic, const json& ext,
                                  const json& fields) {
    // Built once, straight into the record; only texts that are not UTF-8
    // (names are bytes on Linux) are repaired, as the wire needs UTF-8.
    auto text = [](const std::string& t) {
        if (IsValidUtf8(t)) return ordered_json(t);
        json j = t;
        RepairUtf8Texts(j);
        return ordered_json(j.get<std::string>());
    };
    auto value = [](const json& v) {
        if (TextsAreUtf8(v)) return ordered_json(v);  // the usual case: no repair copy
        json j = v;
        RepairUtf8Texts(j);
        return ordered_json(std::move(j));
    };
    auto typeField = [&](const char* k) {
        if (!magic.is_object()) return ordered_json("");
        auto it = magic.find(k);
        return it != magic.end() && it->is_string() ? text(it->get<std::string>())
                                                    : ordered_json("");
    };
    ordered_json rec;
    rec["aid"] = agentId_;
    rec["job"] = job_;
    rec["path"] = text(path);
    rec["status"] = text(status);
    rec["reason"] = text(reason);
    if (ext.is_string())
        rec["ext"] = text(ext.get<std::string>());
    else
        rec["ext"] = text(ext.is_null() ? std::string() : json_dumps(ext));
    rec["mime"] = typeField("mime");
    rec["magic"] = typeField("magic");
    rec["menc"] = typeField("menc");
    const bool hasFields = fields.is_object();
    auto tlIt = hasFields ? fields.find("TL") : fields.end();
    ordered_json tl = hasFields && tlIt != fields.end() && tlIt->is_object()
                          ? value(*tlIt)
                          : ordered_json::object();
    tl["hostname"] = hostName_;
    rec["TL"] = std::move(tl);
    if (hasFields)
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it.key() != "TL") rec[it.key()] = value(it.value());
    rec["uscookie"] = cookie_;
    rec["monocount"] = monocount_;
    ++monocount_;  // used up even when the send fails
    return rec;
}

std::optional<std::string> PathReporter::RecordText(const std::string& path,
                                                    const std::string& status,
                                                    const std::string& reason, const json& magic,
                                                    const json& ext, const json& fields) {
    // One record a file scanned: written as Record's keys come, in its order.
    static const std::set<std::string, std::less<>> kOwnKeys = {
        "aid",  "job",   "path", "status", "reason",   "ext",
        "mime", "magic", "menc", "TL",     "uscookie", "monocount"};
    const bool hasFields = fields.is_object();
    if (hasFields)
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it.key() != "TL" && kOwnKeys.count(it.key())) return std::nullopt;
    const int64_t seq = monocount_++;  // used up even when the text cannot be written

    std::string out;
    out.reserve(512 + path.size() + reason.size());
    auto text = [&out](std::string_view t) {
        if (IsValidUtf8(t))
            json_append_string(out, t);
        else
            json_append_string(out, ReplaceInvalidUtf8(t));
    };
    // Written as they stand: a text here that is not UTF-8 fails the record, as in Record.
    auto raw = [&out](std::string_view t) { json_append_string(out, t); };
    auto key = [&out](const char* k, bool first = false) {
        if (!first) out += ", ";
        out += '"';
        out += k;
        out += "\": ";
    };
    auto typeField = [&](const char* k) {
        key(k);
        const json* v = nullptr;
        if (magic.is_object())
            if (auto it = magic.find(k); it != magic.end() && it->is_string()) v = &*it;
        text(v ? std::string_view(v->get_ref<const std::string&>()) : std::string_view());
    };
    out += '{';
    key("aid", true);
    raw(agentId_);
    key("job");
    raw(job_);
    key("path");
    text(path);
    key("status");
    text(status);
    key("reason");
    text(reason);
    key("ext");
    if (ext.is_string())
        text(ext.get_ref<const std::string&>());
    else
        text(ext.is_null() ? std::string() : json_dumps(ext));
    typeField("mime");
    typeField("magic");
    typeField("menc");
    // The file's own TL record with this host's name in it ("hostname"
    // replaced where it stands, else last).
    key("TL");
    out += '{';
    bool hostWritten = false, firstTl = true;
    if (auto tlIt = hasFields ? fields.find("TL") : fields.end();
        hasFields && tlIt != fields.end() && tlIt->is_object())
        for (auto it = tlIt->begin(); it != tlIt->end(); ++it) {
            if (!firstTl) out += ", ";
            firstTl = false;
            json_append_string(out, it.key());
            out += ": ";
            if (it.key() == "hostname") {
                raw(hostName_);
                hostWritten = true;
            } else {
                json_append_repaired(out, it.value());
            }
        }
    if (!hostWritten) {
        if (!firstTl) out += ", ";
        out += "\"hostname\": ";
        raw(hostName_);
    }
    out += '}';
    if (hasFields)
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it.key() == "TL") continue;
            out += ", ";
            json_append_string(out, it.key());
            out += ": ";
            json_append_repaired(out, it.value());
        }
    key("uscookie");
    raw(cookie_);
    key("monocount");
    out += std::to_string(seq);
    out += '}';
    return out;
}

void PathReporter::Emit(const std::string& path, const std::string& status,
                        const std::string& reason, const json& magic, const json& ext,
                        const json& fields) {
    if (testing_) {
        PrintRecord(path, status, reason, ext, fields);
        return;
    }
    if (disabled_) return;
    if (!allowedSet_.count(Lower(status))) return;

    try {
        // Never blocks; what cannot go now waits in the outbox.
        auto rec = RecordText(path, status, reason, magic, ext, fields);
        if (!rec) rec = json_dumps(Record(path, status, reason, magic, ext, fields));
        outbox_->Send(OutChannel::Hit, {std::string(msgtype::FILE_V307), std::move(*rec)});
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Error sending FILE to server!\n{}", ErrorTrace(e));
    }

    if (monoFile_ && status == "Scanned") {
        // One line per path, whatever its name holds.
        try {
            auto fd =
                safefs::OpenWrite(*monoFile_, safefs::kPrivateFile, safefs::WriteMode::Append);
            if (!safefs::WriteAll(fd.get(), SafeText(path) + "\n"))
                throw std::system_error(errno ? errno : EIO, std::generic_category(), "write");
        } catch (const std::exception& e) {
            throw std::system_error(EIO, std::generic_category(),
                                    fmt::format("cannot append to the mono file '{}' ({})",
                                                monoFile_->string(), e.what()));
        }
    }
}

void PathReporter::PrintRecord(const std::string& path, const std::string& status,
                               std::string reason, const json& ext, const json& fields) {
    // Reasons quote member names and library texts; backslashes are a
    // Windows path's or an instance name's own on the console.
    reason = SafeDisplayText(reason);
    auto widen = [](size_t& width, size_t len) {
        if (len > width && len - width < 25) width = len;
    };
    widen(statusWidth_, TextWidth(status));
    std::string suffix;
    if (fields.is_object() && fields.contains("TL") && fields["TL"].is_object() &&
        fields["TL"].contains("fsize")) {
        const json& fs = fields["TL"]["fsize"];
        std::string n = fs.is_number_integer() ? WithThousands(fs.get<int64_t>()) : Shown(fs);
        if (!reason.empty())
            suffix = "\t\t\t (count " + n + ")";
        else
            reason = "  " + n;
    }
    widen(reasonWidth_, TextWidth(reason));
    std::string line = "[ " + RightAlign(status, statusWidth_) + " ]  " +
                       RightAlign(reason, reasonWidth_) + "  :  " + SafeDisplayText(path) + suffix;
    if (ext.is_object()) {
        if (ext.contains("typ")) line += " (typ " + Shown(ext["typ"]) + ") ";
        if (ext.contains("sz")) line += " (sz " + Shown(ext["sz"]) + ") ";
    } else if (ext.is_string() && !ext.get<std::string>().empty()) {
        line += fmt::format(" (ext len {}) ", TextWidth(ext.get<std::string>()));
    }
    (*out_) << line << std::endl;
}

void PathReporter::Close(double lingerTime) {
    if (testing_ || disabled_ || closed_ || !outbox_) return;
    // Set before the outbox is closed, so if that throws, the destructor does not try a second
    // time.
    closed_ = true;
    LOG_DEBUG(Log(), "trying to close our FILES zmq ctx...");
    auto t0 = std::chrono::steady_clock::now();
    outbox_->Close(lingerTime);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    LOG_DEBUG(Log(), "...back from closing, took {:2.5f}", took);
}

}  // namespace tvx
