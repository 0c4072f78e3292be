// A throwaway MariaDB server for tests and benchmarks: a fresh data folder in
// a temporary folder (mariadb-install-db), mariadbd listening on a free TCP
// port of 127.0.0.1 only, socket and pid file in that folder. Stop() and
// Start() keep the folder and the port (a server that goes away and comes
// back); the destructor kills the server and removes everything.
#pragma once

#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/heldport.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace tvxtest {

class MariaDbServer {
public:
    /// Where a server program is: the usual system folders, then PATH.
    static std::optional<std::string> FindProgram(const std::string& name) {
        std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin",
                                         "/usr/local/bin"};
        if (const char* p = std::getenv("PATH")) {
            std::string path = p;
            for (size_t b = 0, e; b <= path.size(); b = e + 1) {
                e = path.find(':', b);
                if (e == std::string::npos) e = path.size();
                if (e > b) dirs.push_back(path.substr(b, e - b));
            }
        }
        for (const auto& d : dirs) {
            const std::string f = d + "/" + name;
            if (::access(f.c_str(), X_OK) == 0) return f;
        }
        return std::nullopt;
    }
    /// Both programs the helper needs are installed.
    static bool Installed() { return FindProgram("mariadbd") && FindProgram("mariadb-install-db"); }

    /// `extraArgs`: more mariadbd options (buffer sizes, TLS files, ...).
    explicit MariaDbServer(std::vector<std::string> extraArgs = {})
        : extra_(std::move(extraArgs)) {}
    ~MariaDbServer() { Kill(); }
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    const std::filesystem::path& Dir() const { return dir_.path(); }
    int Port() const { return held_.port(); }
    const std::string& Error() const { return error_; }
    std::string ErrorLog() const {
        std::ifstream in(dir_.path() / "error.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    /// Makes the data folder on first use, then starts the server and waits
    /// (at most `timeoutSec`) until it takes connections. False with Error().
    bool Start(double timeoutSec = 60) {
        auto server = FindProgram("mariadbd"), install = FindProgram("mariadb-install-db");
        if (!server || !install) return Fail("mariadbd or mariadb-install-db is not installed");
        const bool root = ::geteuid() == 0;
        const auto data = dir_.path() / "data", tmp = dir_.path() / "tmp";
        // Temporary tables in the server's own folder: servers of tests that
        // run side by side never meet in the system's temporary folder.
        std::error_code ec;
        std::filesystem::create_directories(tmp, ec);
        if (!std::filesystem::exists(data)) {
            std::vector<std::string> argv = {*install,
                                             "--no-defaults",
                                             "--datadir=" + data.string(),
                                             "--tmpdir=" + tmp.string(),
                                             "--auth-root-authentication-method=normal",
                                             "--skip-test-db"};
            if (root) argv.push_back("--user=root");
            auto r = RunProcess(argv, {}, 120, dir_.path().string());
            if (r.rc != 0 || r.timedOut) return Fail("mariadb-install-db failed: " + r.out);
        }
        std::vector<std::string> argv = {*server,
                                         "--no-defaults",
                                         "--datadir=" + data.string(),
                                         "--tmpdir=" + tmp.string(),
                                         "--bind-address=127.0.0.1",
                                         "--port=" + held_.str(),
                                         "--socket=" + (dir_.path() / "mysqld.sock").string(),
                                         "--pid-file=" + (dir_.path() / "mysqld.pid").string(),
                                         "--log-error=" + (dir_.path() / "error.log").string(),
                                         "--skip-name-resolve"};
        if (root) argv.push_back("--user=root");
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        proc_ = std::make_unique<BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                    (dir_.path() / "mariadbd.out").string());
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!proc_->Running()) return Fail("mariadbd ended at start:\n" + ErrorLog());
            if (Ping()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Kill();
        return Fail("mariadbd did not take connections in time:\n" + ErrorLog());
    }

    /// Shuts the server down (SIGTERM, SIGKILL after `timeoutSec`).
    void Stop(double timeoutSec = 30) {
        if (!proc_) return;
        proc_->Signal(SIGTERM);
        if (!proc_->Wait(timeoutSec)) Kill();
        proc_.reset();
    }
    /// Kills the server at once, as a crash would.
    void Kill() {
        if (!proc_) return;
        proc_->Signal(SIGKILL);
        proc_->Wait(30);
        proc_.reset();
    }

    /// Runs statements as root; the first failure's text, or empty.
    std::string Exec(const std::vector<std::string>& statements) {
        MYSQL* m = Open();
        if (!m) return "cannot connect as root";
        std::string err;
        for (const auto& s : statements) {
            if (mysql_real_query(m, s.data(), s.size()) != 0) {
                err = std::string(mysql_error(m)) + " in " + s.substr(0, 200);
                break;
            }
            if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
        }
        mysql_close(m);
        return err;
    }
    /// First column of the first row of a query as root (empty when none).
    std::string Value(const std::string& query) {
        MYSQL* m = Open();
        if (!m) return "";
        std::string v;
        if (mysql_real_query(m, query.data(), query.size()) == 0)
            if (MYSQL_RES* r = mysql_store_result(m)) {
                if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) v = row[0];
                mysql_free_result(r);
            }
        mysql_close(m);
        return v;
    }

private:
    bool Fail(std::string e) {
        error_ = std::move(e);
        return false;
    }
    MYSQL* Open() {
        MYSQL* m = mysql_init(nullptr);
        if (!m) return nullptr;
        unsigned timeout = 5;
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(m, "127.0.0.1", "root", nullptr, nullptr,
                                static_cast<unsigned>(held_.port()), nullptr, 0)) {
            mysql_close(m);
            return nullptr;
        }
        return m;
    }
    bool Ping() {
        MYSQL* m = Open();
        if (m) mysql_close(m);
        return m != nullptr;
    }
    TempDir dir_{"mariadb"};
    std::vector<std::string> extra_;
    // Outlives proc_: no other test's server takes the port, even while this
    // one restarts.
    HeldPort held_;
    std::unique_ptr<BackgroundProcess> proc_;
    std::string error_;
};

}  // namespace tvxtest
