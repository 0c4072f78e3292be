// The walk over Windows folders (FindFirstFileExW below a handle opened
// without following reparse points) is not written yet: listing says so.
#include "platform/dirwalk.h"

#include <cerrno>
#include <utility>

namespace tvx::platform {

FolderListing FolderListing::Open(const std::string&) {
    errno = ENOSYS;
    return FolderListing();
}
FolderListing::FolderListing(FolderListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
FolderListing& FolderListing::operator=(FolderListing&& o) noexcept {
    dir_ = std::exchange(o.dir_, nullptr);
    return *this;
}
FolderListing::~FolderListing() = default;
FolderListing FolderListing::OpenChild(const std::string&) const {
    errno = ENOSYS;
    return FolderListing();
}
bool FolderListing::Next(std::string&, std::optional<EntryKind>&) {
    errno = ENOSYS;
    return false;
}
std::optional<EntryKind> FolderListing::KindOf(const std::string&) const {
    errno = ENOSYS;
    return std::nullopt;
}

}  // namespace tvx::platform
