// The path reporter: one "file_v307" record per path a scan met (folders,
// files, nested objects, database tables), filtered by the job's allowed
// statuses and sent on the hit channel. Optionally keeps the mono file of
// scanned paths; in testing mode prints each record instead of sending it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "cnc/outbox.h"
#include "config/cfgtree.h"
#include "config/safetext.h"

namespace tvx {

/// "pr-" + 20 pronounceable letters: identifies one reporter, not a secret.
std::string MakePathReporterCookie();

/// Thousands separated by commas: 1234567 -> "1,234,567".
std::string WithThousands(int64_t n);

class PathReporter {
public:
    /// Builds the reporter from the job configuration. Throws when the mono
    /// file is switched on and cannot be created.
    explicit PathReporter(const CfgTree& cfg);
    virtual ~PathReporter();
    PathReporter(const PathReporter&) = delete;
    PathReporter& operator=(const PathReporter&) = delete;

    /// Reports one path. `magic` is the type information mapping (or null);
    /// `ext` is text or a mapping (sent as JSON text); `fields` are further
    /// named fields of the record (usually "TL"). Send failures are logged and
    /// the record dropped; a failure to append to the mono file is thrown.
    virtual void Emit(const std::string& path, const std::string& status,
                      const std::string& reason = "", const nlohmann::json& magic = nullptr,
                      const nlohmann::json& ext = "",
                      const nlohmann::json& fields = nlohmann::json::object());

    /// The record Emit sends for these arguments (uses up a monocount).
    nlohmann::ordered_json Record(const std::string& path, const std::string& status,
                                  const std::string& reason, const nlohmann::json& magic,
                                  const nlohmann::json& ext, const nlohmann::json& fields);

    /// The JSON text of Record(...) for these arguments, written straight
    /// from them without building the mapping: the same bytes as json_dumps
    /// of Record (uses up a monocount). Nothing (and no monocount) when
    /// `fields` names a field of the record itself; Record then builds it.
    std::optional<std::string> RecordText(const std::string& path, const std::string& status,
                                          const std::string& reason, const nlohmann::json& magic,
                                          const nlohmann::json& ext, const nlohmann::json& fields);
    /// Ends the reporter, letting queued records drain for at most `lingerTime` seconds.
    void Close(double lingerTime);

    bool testing() const { return testing_; }
    bool disabled() const { return disabled_; }
    const std::string& uscookie() const { return cookie_; }
    int64_t monocount() const { return monocount_; }
    const std::string& host_name() const { return hostName_; }
    const std::optional<std::filesystem::path>& mono_file() const { return monoFile_; }
    const std::vector<std::string>& allowed_statuses() const { return allowed_; }
    /// Whether a socket was opened.
    bool has_socket() const { return outbox_ != nullptr; }

    /// Where the testing printout goes (standard output by default).
    void SetPrintStreamForTests(std::ostream* out) { out_ = out; }
    /// The host name used in records (tests of the "localhost" rule).
    static std::string HostNameFor(const std::string& systemName);

protected:
    /// Used by subclasses that record instead of sending (no configuration read).
    struct NoConfig {};
    explicit PathReporter(NoConfig);

private:
    void PrintRecord(const std::string& path, const std::string& status, std::string reason,
                     const nlohmann::json& ext, const nlohmann::json& fields);

    bool testing_ = false;
    std::string agentId_;
    std::string job_;
    size_t statusWidth_ = 12;
    size_t reasonWidth_ = 12;
    std::string cookie_;
    int64_t monocount_ = 0;
    std::optional<std::filesystem::path> monoFile_;
    std::vector<std::string> allowed_;
    std::set<std::string> allowedSet_;
    bool disabled_ = false;
    std::string hostName_;
    std::unique_ptr<Outbox> outbox_;
    bool closed_ = false;
    std::ostream* out_;
};

}  // namespace tvx
