#include "platform/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tvx::platform {

namespace {

DIR* D(void* p) { return static_cast<DIR*>(p); }

EntryKind FromMode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::Regular;
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISFIFO(mode)) return EntryKind::Fifo;
    if (S_ISSOCK(mode)) return EntryKind::Socket;
    if (S_ISCHR(mode)) return EntryKind::CharDevice;
    if (S_ISBLK(mode)) return EntryKind::BlockDevice;
    return EntryKind::Other;
}

}  // namespace

FolderListing FolderListing::Open(const std::string& path) {
    FolderListing l;
    errno = 0;
    l.dir_ = ::opendir(path.c_str());
    return l;
}

FolderListing::FolderListing(FolderListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& o) noexcept {
    if (this != &o) {
        if (dir_) ::closedir(D(dir_));
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

FolderListing::~FolderListing() {
    if (dir_) ::closedir(D(dir_));
}

FolderListing FolderListing::OpenChild(const std::string& name) const {
    FolderListing l;
    errno = 0;
    const int fd = ::openat(::dirfd(D(dir_)), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return l;
    l.dir_ = ::fdopendir(fd);
    if (!l.dir_) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return l;
}

bool FolderListing::Next(std::string& name, std::optional<EntryKind>& kind) {
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(D(dir_));
        if (!d) return false;
        const char* n = d->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        name = n;
        switch (d->d_type) {
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_REG: kind = EntryKind::Regular; break;
            case DT_LNK: kind = EntryKind::Link; break;
            case DT_FIFO: kind = EntryKind::Fifo; break;
            case DT_SOCK: kind = EntryKind::Socket; break;
            case DT_CHR: kind = EntryKind::CharDevice; break;
            case DT_BLK: kind = EntryKind::BlockDevice; break;
            default: kind.reset();
        }
        return true;
    }
}

std::optional<EntryKind> FolderListing::KindOf(const std::string& name) const {
    struct stat st {};
    if (::fstatat(::dirfd(D(dir_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FromMode(st.st_mode);
}

std::vector<std::string> FixedDrives() { return {"/"}; }

}  // namespace tvx::platform
