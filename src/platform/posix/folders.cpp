#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/env.h"

namespace tvx::platform {

namespace fs = std::filesystem;

fs::path CommonAppDataDir() { return {}; }

fs::path SystemTempDir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

std::vector<fs::path> SystemFolders() {
    return {"/private/tmp", "/private/var", "/private/etc", "/var/tmp", "/usr/local", "/var/lib"};
}

std::vector<fs::path> SystemTrees() {
    return {"/etc",     "/usr",     "/bin",     "/sbin",        "/lib",           "/lib32",
            "/lib64",   "/libx32",  "/boot",    "/dev",         "/proc",          "/sys",
            "/var/lib", "/var/log", "/var/spool", "/var/mail",  "/System",        "/Library",
            "/private/etc", "/private/var/db", "/Applications"};
}

std::vector<std::pair<std::string, fs::path>> HomeFolders() {
    std::vector<std::pair<std::string, fs::path>> out;
    if (auto home = GetEnv("HOME"); home && !home->empty()) out.emplace_back("", *home);
    if (std::ifstream pw("/etc/passwd"); pw) {
        std::string line;
        while (std::getline(pw, line)) {
            // name:passwd:uid:gid:gecos:home:shell
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
            if (f.size() < 6 || f[5].empty() || f[5][0] != '/') continue;
            out.emplace_back(f[0], f[5]);
        }
    }
    return out;
}

std::string CloseFolderToOthers(NativeHandle dir) {
    if (::fchmod(dir, 0700) != 0) return std::strerror(errno);
    return "";
}

}  // namespace tvx::platform
