// Listing folders for the directory walk: a folder is opened by its name in
// its parent's open handle, never by its path, so a folder swapped for a link
// since it was listed is not entered, nor is anything below a parent swapped
// since the parent was opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

/// What an entry is, not following a link.
enum class EntryKind { Directory, Regular, Link, Fifo, Socket, CharDevice, BlockDevice, Other };

class FolderListing {
public:
    /// Opens folder `path` (links followed: the walk's root as it is named).
    /// Invalid with errno.
    static FolderListing Open(const std::string& path);

    FolderListing() = default;
    FolderListing(FolderListing&& o) noexcept;
    FolderListing& operator=(FolderListing&& o) noexcept;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    ~FolderListing();

    bool valid() const { return dir_ != nullptr; }
    explicit operator bool() const { return valid(); }

    /// Opens folder `name` of this folder, not through a link. Invalid with
    /// errno (ENOTDIR or ELOOP for a link).
    FolderListing OpenChild(const std::string& name) const;

    /// The next entry other than "." and ".."; false at the end (errno 0)
    /// or on failure (errno set). `kind` is empty when the listing does not
    /// tell (then ask KindOf).
    bool Next(std::string& name, std::optional<EntryKind>& kind);

    /// What entry `name` of this folder is; empty with errno.
    std::optional<EntryKind> KindOf(const std::string& name) const;

private:
    void* dir_ = nullptr;
};

/// The roots of a scan of all fixed drives: on Windows the roots ("C:\\")
/// of the drives of type DRIVE_FIXED whose volume can be named; elsewhere "/".
std::vector<std::string> FixedDrives();

}  // namespace tvx::platform
