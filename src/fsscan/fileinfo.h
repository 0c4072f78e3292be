// Top-level file information (TL): the file on disk that holds a scanned
// object, with its size, times and owner. Gathered once per file taken from
// disk; every path record and hit of the file and its nested objects carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/files.h"

namespace tvx {

/// The computer's host name, read once per process.
const std::string& TLHostName();

/// The record for this platform, or null on a system that has none. Status
/// and owner come from `truePath`; only `tlpath` / `path` carry `displayPath`.
/// Never fails: errors are folded into the record.
///
/// Linux and macOS: tlpath, fsize, owner, domain (""), sidtype (null), atime,
/// mtime, ctime (whole seconds, fractions dropped), hostname. When the status
/// cannot be read: {path, owner: "ERROR:" + error text, hostname}. An owner id
/// without a user entry gives owner "ERROR: " + error text.
nlohmann::json GetTLinfo(const std::string& truePath, const std::string& displayPath);
#if !defined(_WIN32)
/// The same record from a status already taken (the open file's own).
nlohmann::json GetTLinfo(const platform::FileStatus& st, const std::string& displayPath);
#endif

/// Windows: fsize, atime, mtime, ctime (null when unreadable); empty elsewhere.
nlohmann::json WindowsGetStat(const std::string& truePath);
/// Windows: owner, domain, sidType; empty elsewhere.
nlohmann::json WindowsGetOwner(const std::string& truePath);

#if !defined(_WIN32)
/// Process-wide cache from owner id to user name; failed lookups are not kept.
class OwnerCache {
public:
    /// The user-database lookup: the name, or throws with the reason.
    using Lookup = std::function<std::string(uint32_t)>;

    static OwnerCache& Global();

    /// The user name of `uid`, from the cache or a lookup (which may throw).
    std::string Name(uint32_t uid);

    /// Lookups made so far (each distinct owner once, failures every time).
    int64_t lookups() const { return lookups_; }

    // Test hooks: replace the lookup (empty restores the user database) and
    // forget the cache.
    void SetLookupForTests(Lookup lookup);
    void ResetForTests();

private:
    Lookup lookup_;
    std::map<uint32_t, std::string> names_;
    int64_t lookups_ = 0;
};

/// The system user-database lookup (getpwuid_r); throws TvxError of kind
/// "KeyError" when the id has no entry.
std::string LookupUserName(uint32_t uid);
#endif

}  // namespace tvx
