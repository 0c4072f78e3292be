// tvx-oscalls: finds operating-system calls outside the platform layer.
//     tvx-oscalls <root> <allowed-list>
// reads every C and C++ source below <root>/src, <root>/tools and
// <root>/corva, except <root>/src/platform, and prints each call of a POSIX
// or Linux function ("path:line: name") and each "/proc/" in a string
// literal. Comments are not code; string and character literals are not
// calls; a member call (x.open(), p->stat()), a call qualified by a
// namespace or class other than std (zmq::poll) and a declaration (int
// read(...)) are not the system's. The allowed list holds "path name"
// lines ('#' starts a comment); an entry that allows nothing is reported
// too, so the list cannot outlive its reason. Exit code 0 when nothing was
// found, 1 when something was, 2 on a usage or read error.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The calls that belong behind the platform layer.
const std::set<std::string_view> kNames = {
    // processes and signals
    "fork", "vfork", "execl", "execle", "execlp", "execv", "execve", "execvp", "execvpe", "fexecve",
    "posix_spawn", "posix_spawnp", "wait", "wait3", "wait4", "waitpid", "waitid", "kill", "killpg",
    "tgkill", "signal", "sigaction", "sigprocmask", "pthread_sigmask", "sigemptyset", "sigfillset",
    "sigaddset", "sigdelset", "sigismember", "sigwait", "sigwaitinfo", "sigtimedwait", "sigsuspend",
    "sigqueue", "prctl", "ptrace", "setrlimit", "getrlimit", "prlimit",
    // descriptors and waiting
    "pipe", "pipe2", "socketpair", "poll", "ppoll", "fileno", "fdopen", "fdopendir", "mkfifo",
    "mknod",
    // files and rights
    "open", "open64", "openat", "openat2", "creat", "stat", "stat64", "fstat", "fstat64", "fstatat",
    "fstatat64", "lstat", "lstat64", "statx", "statvfs", "fstatvfs", "flock", "lockf", "chmod",
    "fchmod", "fchmodat", "lchmod", "chown", "fchown", "lchown", "fchownat",
    // libraries, accounts, the system
    "dlopen", "dlsym", "dlclose", "dlerror", "getuid", "geteuid", "getgid", "getegid", "setuid",
    "seteuid", "setgid", "setegid", "setresuid", "setresgid", "setgroups", "uname", "gethostname",
    "isatty", "ioctl", "syslog", "vsyslog", "openlog", "closelog"};

// Families: epoll_create, getpwnam_r, memfd_create ...
const std::vector<std::string_view> kPrefixes = {"epoll_",   "getpw",  "getgr",    "memfd_",
                                                 "timerfd_", "pidfd_", "inotify_", "fanotify_"};

// Words after which a name and "(" are a call, not a declaration.
const std::set<std::string_view> kKeywords = {
    "return",   "throw", "case",   "else", "do",  "co_return", "co_await",
    "co_yield", "new",   "delete", "not",  "and", "or",        "sizeof"};

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsSystemName(std::string_view n) {
    if (kNames.count(n)) return true;
    for (auto p : kPrefixes)
        if (n.substr(0, p.size()) == p) return true;
    // Any lower-case name ending in fd: eventfd, signalfd, dirfd ...
    if (n.size() > 2 && n.substr(n.size() - 2) == "fd" &&
        std::all_of(n.begin(), n.end(),
                    [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '_'; }))
        return true;
    return false;
}

struct Literal {
    int line;
    std::string text;
};

// The source with comments and the contents of literals blanked (newlines
// kept, so lines still count), and the string literals on the side.
std::string Blank(const std::string& src, std::vector<Literal>& strings) {
    std::string out = src;
    const size_t n = src.size();
    int line = 1;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    auto countLines = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k)
            if (src[k] == '\n') ++line;
    };
    size_t i = 0;
    while (i < n) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            size_t e = src.find('\n', i);
            if (e == std::string::npos) e = n;
            blank(i, e);
            i = e;
        } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            size_t e = src.find("*/", i + 2);
            e = e == std::string::npos ? n : e + 2;
            blank(i, e);
            countLines(i, e);
            i = e;
        } else if (c == '"' && i > 0 && src[i - 1] == 'R' &&
                   (i < 2 || !IsIdentChar(src[i - 2]) || src[i - 2] == '8' || src[i - 2] == 'u' ||
                    src[i - 2] == 'U' || src[i - 2] == 'L')) {
            // R"delim( ... )delim"
            const size_t open = src.find('(', i + 1);
            if (open == std::string::npos) break;
            const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
            size_t e = src.find(close, open + 1);
            e = e == std::string::npos ? n : e + close.size();
            strings.push_back({line, src.substr(open + 1, e - open - 1)});
            blank(i + 1, e - 1);
            countLines(i, e);
            i = e;
        } else if (c == '"' ||
                   (c == '\'' &&
                    !(i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]))))) {
            // A quote after a digit is a digit separator (1'000), not a literal.
            size_t e = i + 1;
            while (e < n && src[e] != c && src[e] != '\n') e += src[e] == '\\' ? 2 : 1;
            e = std::min(e + 1, n);
            if (c == '"') strings.push_back({line, src.substr(i + 1, e - i - 2)});
            blank(i + 1, e - 1);
            i = e;
        } else {
            ++i;
        }
    }
    return out;
}

struct Finding {
    std::string path;
    int line;
    std::string name;
};

// The calls of system functions in blanked code.
void FindCalls(const std::string& code, const std::string& path, std::vector<Finding>& out) {
    const size_t n = code.size();
    std::vector<int> lineAt(n + 1, 1);
    for (size_t k = 0; k < n; ++k) lineAt[k + 1] = lineAt[k] + (code[k] == '\n');
    auto skipBack = [&](size_t k) {  // index of the last non-space before k, or npos
        while (k > 0 && std::isspace(static_cast<unsigned char>(code[k - 1]))) --k;
        return k == 0 ? std::string::npos : k - 1;
    };
    auto identBefore = [&](size_t end) {  // the identifier ending at end (inclusive)
        size_t b = end + 1;
        while (b > 0 && IsIdentChar(code[b - 1])) --b;
        return std::string_view(code).substr(b, end + 1 - b);
    };
    size_t i = 0;
    while (i < n) {
        if (!IsIdentChar(code[i]) || (i > 0 && IsIdentChar(code[i - 1]))) {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < n && IsIdentChar(code[e])) ++e;
        const std::string_view name = std::string_view(code).substr(i, e - i);
        size_t k = e;
        while (k < n && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
        const size_t start = i;
        i = e;
        if (k >= n || code[k] != '(' || std::isdigit(static_cast<unsigned char>(name[0])) ||
            !IsSystemName(name))
            continue;
        const size_t p = skipBack(start);
        bool call = true;
        if (p != std::string::npos) {
            const char b = code[p];
            if (b == '.' || b == '~' || (b == '>' && p > 0 && code[p - 1] == '-')) {
                call = false;  // a member, a destructor
            } else if (b == ':' && p > 0 && code[p - 1] == ':') {
                // ::name is the global one (also after return ...); ns::name
                // only for std.
                const size_t q = skipBack(p - 1);
                if (q != std::string::npos && IsIdentChar(code[q])) {
                    const std::string_view ns = identBefore(q);
                    call = ns == "std" || kKeywords.count(ns) > 0;
                }
            } else if (IsIdentChar(b)) {
                call = kKeywords.count(identBefore(p)) > 0;  // else a declaration
            }
        }
        if (call) out.push_back({path, lineAt[start], std::string(name)});
    }
}

bool IsSource(const fs::path& p) {
    static const std::set<std::string> kExt = {".c", ".cc", ".cpp", ".cxx",
                                               ".h", ".hh", ".hpp", ".inl"};
    return kExt.count(p.extension().string()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tvx-oscalls <root> <allowed-list>\n");
        return 2;
    }
    const fs::path root = argv[1];
    std::map<std::pair<std::string, std::string>, int> allowed;  // (path, name) -> uses
    {
        std::ifstream in(argv[2]);
        if (!in) {
            std::fprintf(stderr, "tvx-oscalls: cannot read %s\n", argv[2]);
            return 2;
        }
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string path, name;
            if (words >> path >> name) allowed[{path, name}] = 0;
        }
    }
    std::vector<fs::path> files;
    for (const char* top : {"src", "tools", "corva"}) {
        std::error_code ec;
        if (!fs::is_directory(root / top, ec)) continue;
        for (fs::recursive_directory_iterator it(root / top, ec), end; it != end && !ec;
             it.increment(ec)) {
            const fs::path rel = it->path().lexically_relative(root);
            if (it->is_directory() && rel == fs::path("src/platform")) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && IsSource(it->path())) files.push_back(it->path());
        }
        if (ec) {
            std::fprintf(stderr, "tvx-oscalls: %s: %s\n", (root / top).c_str(),
                         ec.message().c_str());
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "tvx-oscalls: no sources below %s\n", root.c_str());
        return 2;
    }
    std::sort(files.begin(), files.end());
    std::vector<Finding> found;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "tvx-oscalls: cannot read %s\n", f.c_str());
            return 2;
        }
        const std::string rel = f.lexically_relative(root).generic_string();
        std::vector<Literal> strings;
        const std::string code = Blank(text.str(), strings);
        FindCalls(code, rel, found);
        for (const auto& s : strings)
            if (s.text.find("/proc/") != std::string::npos)
                found.push_back({rel, s.line, "/proc/"});
    }
    int bad = 0;
    for (const auto& f : found) {
        if (auto a = allowed.find({f.path, f.name}); a != allowed.end()) {
            ++a->second;
            continue;
        }
        std::printf("%s:%d: %s\n", f.path.c_str(), f.line, f.name.c_str());
        ++bad;
    }
    for (const auto& [key, uses] : allowed)
        if (uses == 0) {
            std::printf("%s: %s allowed but not found (remove it from the list)\n",
                        key.first.c_str(), key.second.c_str());
            ++bad;
        }
    if (bad) std::printf("%d finding(s) outside src/platform\n", bad);
    return bad ? 1 : 0;
}
