// What the scan engine and plugins know about one object: its scan context
// (name, nesting, top-level file) and the peek record of its first bytes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tvx {

/// The peek record: the object's first bytes and their file type.
struct PeekInfo {
    std::string path;           ///< the scan context's path
    std::string mime_type;      ///< MIME type name from the library's file-type map
    std::string mime_encoding;  ///< always empty
    std::string peek_data;      ///< the bytes the peek read (at most 1024)
    std::string magic_type;     ///< free-text type description; always empty

    /// {"path", "mime", "magic", "menc"}: the type information of path records.
    nlohmann::json toDict() const;
    /// "path [mime]".
    std::string str() const;
};

/// Platform path rules used for object names (slash here, backslash on Windows).
namespace objpath {
/// `base` joined with `name`; an absolute `name` replaces `base`.
std::string Join(const std::string& base, const std::string& name);
/// Last component of a path.
std::string LastComponent(std::string_view path);
/// The path without its last component (trailing separators dropped, a root kept).
std::string DirName(std::string_view path);
/// Extension of a name with its dot (".gz" of "a.tar.gz"); leading dots do not
/// start one, so ".profile" has none. Case is kept.
std::string Extension(std::string_view name);
}  // namespace objpath

/// One object being scanned. Top-level contexts are made by the engine, nested
/// ones by `extend`; a child never outlives the parent it points to.
class ScanContext {
public:
    /// A top-level context (depth 1, no parent).
    explicit ScanContext(std::string path, std::shared_ptr<const nlohmann::json> tlinfo = nullptr);

    /// The context of an object named `name` inside this one.
    ScanContext extend(const std::string& name) const;

    const ScanContext* parent = nullptr;
    std::string path;
    int depth = 1;
    std::optional<PeekInfo> peek_info;
    /// Top-level file information, shared by every object of one top-level file;
    /// null when it was not gathered.
    std::shared_ptr<const nlohmann::json> TLinfo;

    /// TLinfo as a JSON value (null when none).
    nlohmann::json TLjson() const { return TLinfo ? *TLinfo : nlohmann::json(nullptr); }
};

}  // namespace tvx
