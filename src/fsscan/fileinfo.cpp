#include "fsscan/fileinfo.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "config/errors.h"
#include "platform/fileread.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#endif

namespace tvx {

using nlohmann::json;

const std::string& TLHostName() {
    static const std::string name = platform::HostName();
    return name;
}

#if defined(_WIN32)

namespace {

struct OwnerEntry {
    std::string name, domain;
    int sidType;
};

std::map<std::string, OwnerEntry>& OwnerCacheWin() {
    static std::map<std::string, OwnerEntry> cache;
    return cache;
}

// Dividing before the cast and subtracting as a signed number lets times before 1970 come out
// negative. For example, 116444736015000000 ticks give 11644473601 seconds, and so the result 1.
int64_t FileTimeToUnix(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // 100 ns ticks since 1601; whole seconds since 1970, fraction dropped.
    return static_cast<int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

std::string WinErrorText(DWORD err, const std::string& what) {
    return ErrorText(std::system_error(static_cast<int>(err), std::system_category(), what));
}

}  // namespace

json WindowsGetStat(const std::string& truePath) {
    json out = {{"fsize", nullptr}, {"atime", nullptr}, {"mtime", nullptr}, {"ctime", nullptr}};
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(platform::LongPath(platform::PathFromUtf8(truePath)).c_str(),
                              GetFileExInfoStandard, &d))
        return out;
    out["fsize"] = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    out["atime"] = FileTimeToUnix(d.ftLastAccessTime);
    out["mtime"] = FileTimeToUnix(d.ftLastWriteTime);
    out["ctime"] = FileTimeToUnix(d.ftCreationTime);
    return out;
}

json WindowsGetOwner(const std::string& truePath) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The wide form with the long prefix: names outside the code page and past 260 characters.
    std::wstring name = platform::LongPath(platform::PathFromUtf8(truePath));
    DWORD rc = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                     &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
        return {{"owner", "ERROR: " + WinErrorText(rc, "GetNamedSecurityInfo '" + truePath + "'")},
                {"domain", ""},
                {"sidType", ""}};
    std::string sidText;
    LPSTR s = nullptr;
    if (ConvertSidToStringSidA(owner, &s)) {
        sidText = s;
        LocalFree(s);
    }
    auto& cache = OwnerCacheWin();
    auto it = sidText.empty() ? cache.end() : cache.find(sidText);
    if (it == cache.end()) {
        wchar_t name[256], domain[256];
        DWORD nn = 256, dn = 256;
        SID_NAME_USE use;
        if (!LookupAccountSidW(nullptr, owner, name, &nn, domain, &dn, &use)) {
            DWORD err = GetLastError();
            LocalFree(sd);
            return {{"owner", "ERROR: " + WinErrorText(err, "LookupAccountSid")},
                    {"domain", ""},
                    {"sidType", ""}};
        }
        it = cache.emplace(sidText, OwnerEntry{platform::Utf8FromWide(name),
                                               platform::Utf8FromWide(domain), static_cast<int>(use)})
                 .first;
    }
    LocalFree(sd);
    return {
        {"owner", it->second.name}, {"domain", it->second.domain}, {"sidType", it->second.sidType}};
}

json GetTLinfo(const std::string& truePath, const std::string& displayPath) {
    json rec = {{"tlpath", displayPath}, {"hostname", TLHostName()}};
    // Each update merges its keys into the record, so a failed status and a failed owner show up
    // independently.
    rec.update(WindowsGetStat(truePath));
    rec.update(WindowsGetOwner(truePath));
    return rec;
}

#else  // Linux and macOS

json WindowsGetStat(const std::string&) { return json::object(); }
json WindowsGetOwner(const std::string&) { return json::object(); }

std::string LookupUserName(uint32_t uid) {
    int err = 0;
    if (auto name = platform::AccountName(uid, err)) return *name;
    if (err != 0)
        throw std::system_error(err, std::generic_category(), fmt::format("getpwuid({})", uid));
    throw TvxError("KeyError", fmt::format("getpwuid(): uid not found: {}", uid), false);
}

OwnerCache& OwnerCache::Global() {
    static OwnerCache cache;
    return cache;
}

std::string OwnerCache::Name(uint32_t uid) {
    if (auto it = names_.find(uid); it != names_.end()) return it->second;
    ++lookups_;
    std::string name = lookup_ ? lookup_(uid) : LookupUserName(uid);
    names_.emplace(uid, name);
    return name;
}

// Names already cached stay in use after the lookup is replaced, until ResetForTests() is called.
void OwnerCache::SetLookupForTests(Lookup lookup) { lookup_ = std::move(lookup); }

// Leaves a replaced lookup in place; only the names and the counter are cleared.
void OwnerCache::ResetForTests() {
    names_.clear();
    lookups_ = 0;
}

json GetTLinfo(const std::string& truePath, const std::string& displayPath) {
#if !defined(__linux__) && !defined(__APPLE__)
    return nullptr;  // no record on other systems
#endif
    const auto st = platform::Status(truePath);
    if (!st) {
        std::system_error err(errno, std::generic_category(), fmt::format("stat '{}'", truePath));
        return {{"path", displayPath},
                {"owner", "ERROR:" + ErrorText(err)},
                {"hostname", TLHostName()}};
    }
    return GetTLinfo(*st, displayPath);
}

json GetTLinfo(const platform::FileStatus& st, const std::string& displayPath) {
#if !defined(__linux__) && !defined(__APPLE__)
    return nullptr;  // no record on other systems
#endif
    std::string owner;
    try {
        owner = OwnerCache::Global().Name(st.ownerId);
    } catch (const std::exception& e) {
        owner = "ERROR: " + ErrorText(e);
    }
    // Field by field: an initializer list would copy every value once more
    // (this runs once per file). JSON objects here keep their keys sorted.
    json rec = json::object();
    auto& o = rec.get_ref<json::object_t&>();
    o.emplace("tlpath", displayPath);
    o.emplace("fsize", static_cast<int64_t>(st.size));
    o.emplace("owner", std::move(owner));
    o.emplace("domain", "");
    o.emplace("sidtype", nullptr);
    o.emplace("atime", st.atime);
    o.emplace("mtime", st.mtime);
    o.emplace("ctime", st.ctime);
    o.emplace("hostname", TLHostName());
    return rec;
}

#endif

}  // namespace tvx
