/*
 * Names scanned objects and links them into a nesting chain, using string work alone and no file
 * system access. Extending a context joins the nested name to the parent's path, then sets the
 * parent link and depth and shares the same top-level information. The path rules exist in two
 * variants, picked at compile time by _WIN32, while the extension rule serves both.
 */
#include "fsscan/scancontext.h"

#include <fmt/format.h>

namespace tvx {

// Leaves out peek_data, whose raw bytes need not be the valid UTF-8 that JSON text requires.
nlohmann::json PeekInfo::toDict() const {
    return {{"path", path}, {"mime", mime_type}, {"magic", magic_type}, {"menc", mime_encoding}};
}

std::string PeekInfo::str() const { return fmt::format("{} [{}]", path, mime_type); }

namespace objpath {

#if defined(_WIN32)
namespace {
bool IsSep(char c) { return c == '\\' || c == '/'; }
// Length of the drive part ("C:") of a Windows path.
size_t DriveLen(std::string_view p) { return p.size() >= 2 && p[1] == ':' ? 2 : 0; }
}  // namespace

std::string Join(const std::string& base, const std::string& name) {
    if (!name.empty() && (IsSep(name[0]) || DriveLen(name) > 0)) return name;
    // A bare drive gets no separator: "C:" and "a" give "C:a", which stays relative to that
    // drive's current directory.
    if (base.empty() || IsSep(base.back()) || base.size() == DriveLen(base)) return base + name;
    return base + "\\" + name;
}

std::string LastComponent(std::string_view path) {
    size_t start = DriveLen(path);
    for (size_t i = start; i < path.size(); ++i)
        if (IsSep(path[i])) start = i + 1;
    return std::string(path.substr(start));
}

std::string DirName(std::string_view path) {
    size_t drive = DriveLen(path);
    size_t cut = drive;
    for (size_t i = drive; i < path.size(); ++i)
        if (IsSep(path[i])) cut = i + 1;
    std::string_view head = path.substr(0, cut);
    size_t end = head.size();
    while (end > drive && IsSep(head[end - 1])) --end;
    if (end == drive) return std::string(head);  // root (with its separators) stays
    return std::string(head.substr(0, end));
}
#else
std::string Join(const std::string& base, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string LastComponent(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    std::string_view head = path.substr(0, slash + 1);
    // A head made only of slashes is the root, so "/a" gives "/", whereas "/a//b" is trimmed to
    // "/a".
    if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
    return std::string(head);
}
#endif

// Expects a bare name: given "a.d/file" it would return ".d/file".
std::string Extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    // Dots at the very start of the name do not begin an extension.
    size_t firstNonDot = name.find_first_not_of('.');
    if (firstNonDot == std::string_view::npos || dot < firstNonDot) return "";
    return std::string(name.substr(dot));
}

}  // namespace objpath

ScanContext::ScanContext(std::string p, std::shared_ptr<const nlohmann::json> tlinfo)
    : path(std::move(p)), TLinfo(std::move(tlinfo)) {}

ScanContext ScanContext::extend(const std::string& name) const {
    ScanContext child(objpath::Join(path, name), TLinfo);
    // The child keeps this object's address, so the parent must stay in place while the child is
    // used.
    child.parent = this;
    child.depth = depth + 1;
    return child;
}

}  // namespace tvx
