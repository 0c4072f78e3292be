// A small file system of the test's own: a tmpfs of a few megabytes mounted
// on a fresh folder (needs root and the right to mount; tests skip without
// it), which the test can fill to the last byte.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace tvxtest {

class SmallFs {
public:
    explicit SmallFs(const std::string& size) : dir_("tvx_smallfs") {
        mnt_ = dir_.path() / "mnt";
        std::filesystem::create_directories(mnt_);
        if (::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("size=" + size + ",mode=0755").c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::string("cannot mount a tmpfs for the test: ") + std::strerror(errno);
    }
    ~SmallFs() {
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& WhyNot() const { return why_; }
    const std::filesystem::path& Path() const { return mnt_; }

    /// Fills the file system to its last byte with one file.
    void Fill() const {
        std::ofstream f(mnt_ / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, '\0');
        while (f.write(block.data(), block.size())) f.flush();
    }
    /// Gives the space back.
    void Unfill() const {
        std::error_code ec;
        std::filesystem::remove(mnt_ / "filler", ec);
    }

private:
    TempDir dir_;
    std::filesystem::path mnt_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tvxtest
