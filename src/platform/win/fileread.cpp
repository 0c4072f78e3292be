// Scanning files on Windows (CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT,
// then a check of the handle) is not written yet: these say so.
#include "platform/fileread.h"

#include <cerrno>

namespace tvx::platform {

namespace {

Handle NotYet() {
    errno = ENOSYS;
    return Handle();
}

}  // namespace

bool HasPathHandles() { return false; }
std::string NameOfHandle(NativeHandle) { return {}; }
Handle OpenPathOnly(const std::string&) { return NotYet(); }
Handle ReopenPathHandle(NativeHandle, bool) { return NotYet(); }
Handle OpenFileNoFollow(const std::string&, bool) { return NotYet(); }
Handle OpenFolderHandle(const std::string&) { return NotYet(); }

// Windows owners are SIDs, named by the file-information code itself.
std::optional<std::string> AccountName(uint32_t, int& err) {
    err = ENOSYS;
    return std::nullopt;
}

}  // namespace tvx::platform
