// A throwaway PostgreSQL server for a test or a benchmark: initdb and pg_ctl
// from /usr/lib/postgresql/<version>/bin in a fresh temporary folder, on a
// free TCP port of 127.0.0.1 (its socket in that folder too), with TLS on and
// a password for TCP logins. PostgreSQL refuses to run as root: under root the
// server runs as "nobody", which then owns the folder. The destructor stops
// the server at once and removes everything.
#pragma once

#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/heldport.h"
#include "support/proc.h"

namespace tvxtest {

class PgServer {
public:
    /// The bin folder of the newest installed server, or "" when none is.
    static std::string BinDir() {
        std::error_code ec;
        std::string best;
        int bestVer = -1;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const auto bin = e.path() / "bin";
            if (!std::filesystem::exists(bin / "postgres") ||
                !std::filesystem::exists(bin / "initdb") ||
                !std::filesystem::exists(bin / "pg_ctl"))
                continue;
            const int ver = std::atoi(e.path().filename().c_str());
            if (ver > bestVer) {
                bestVer = ver;
                best = bin.string();
            }
        }
        return best;
    }
    /// Server binaries and the certificate maker are present.
    static bool Available() { return !BinDir().empty() && !Which("openssl").empty(); }

    /// Starts a fresh server; throws std::runtime_error with the reason.
    PgServer() : bin_(BinDir()) {
        if (bin_.empty()) throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql");
        std::string tmpl = (std::filesystem::temp_directory_path() / "tvxpg_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        try {
            Init();
            Start();
        } catch (...) {
            Cleanup();
            throw;
        }
    }
    ~PgServer() { Cleanup(); }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    int Port() const { return held_.port(); }
    const std::filesystem::path& Dir() const { return dir_; }
    std::string User() const { return "tvx"; }
    std::string Password() const { return "pg test password 'x\\y"; }
    /// The server's log so far (for failure messages).
    std::string Log() const {
        std::ifstream in(dir_ / "server.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    /// libpq parameters of a TCP login as the test's superuser.
    std::vector<std::pair<std::string, std::string>> Params(
        const std::string& db = "postgres") const {
        return {{"host", "127.0.0.1"},    {"port", held_.str()}, {"user", User()},
                {"password", Password()}, {"dbname", db},        {"connect_timeout", "5"}};
    }

    /// Runs SQL as the superuser (several statements allowed); throws on error.
    void Exec(const std::string& sql, const std::string& db = "postgres") const {
        PGconn* c = Connect(db);
        PGresult* r = PQexec(c, sql.c_str());
        const auto st = PQresultStatus(r);
        std::string err = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN)
                              ? ""
                              : PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(c);
        if (!err.empty()) throw std::runtime_error(err + " in: " + sql.substr(0, 300));
    }
    /// A new superuser connection (the caller finishes it); throws on failure.
    PGconn* Connect(const std::string& db = "postgres") const {
        auto p = Params(db);
        std::vector<const char*> k, v;
        for (auto& [a, b] : p) {
            k.push_back(a.c_str());
            v.push_back(b.c_str());
        }
        k.push_back(nullptr);
        v.push_back(nullptr);
        PGconn* c = PQconnectdbParams(k.data(), v.data(), 0);
        if (PQstatus(c) != CONNECTION_OK) {
            std::string m = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("connect to the test server: " + m);
        }
        return c;
    }

    /// Stops the server at once (the sessions are cut).
    void Stop() {
        if (!running_) return;
        RunProcess(
            As({bin_ + "/pg_ctl", "stop", "-D", Data(), "-m", "immediate", "-w", "-t", "20"}), {},
            30, dir_.string());
        KillLeftover();
        running_ = false;
    }
    /// Starts the server (again) on the same port; waits until it answers.
    void Start() {
        const std::string opts =
            "-c listen_addresses=127.0.0.1 -p " + held_.str() + " -k " + dir_.string() +
            " -c fsync=off -c full_page_writes=off"
            " -c max_connections=30 -c shared_buffers=64MB -c ssl=on"
            " -c ssl_cert_file=" +
            (dir_ / "server.crt").string() + " -c ssl_key_file=" + (dir_ / "server.key").string();
        auto r = RunProcess(As({bin_ + "/pg_ctl", "start", "-D", Data(), "-l",
                                (dir_ / "server.log").string(), "-o", opts, "-w", "-t", "60"}),
                            {}, 75, dir_.string());
        if (r.rc != 0) {
            KillLeftover();
            throw std::runtime_error("pg_ctl start failed: " + r.out + "\n" + Log());
        }
        running_ = true;
        // Bounded wait until TCP logins are answered.
        const std::string info =
            "host=127.0.0.1 port=" + held_.str() + " dbname=postgres connect_timeout=2";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (PQping(info.c_str()) != PQPING_OK) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("test server not ready in 30 s\n" + Log());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    static std::string Which(const std::string& prog) {
        for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
            if (access((std::string(d) + prog).c_str(), X_OK) == 0) return std::string(d) + prog;
        return "";
    }
    std::string Data() const { return (dir_ / "data").string(); }

    // Under root every server program runs as nobody.
    std::vector<std::string> As(std::vector<std::string> argv) const {
        if (geteuid() != 0) return argv;
        const std::string setpriv = Which("setpriv");
        if (setpriv.empty())
            throw std::runtime_error("setpriv is needed to run the server as nobody");
        argv.insert(argv.begin(), {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        return argv;
    }
    void GiveAway(const std::filesystem::path& p) const {
        if (geteuid() != 0) return;
        const passwd* pw = getpwnam("nobody");
        const group* gr = getgrnam("nogroup");
        if (!pw || !gr || chown(p.c_str(), pw->pw_uid, gr->gr_gid) != 0)
            throw std::runtime_error("cannot hand " + p.string() + " to nobody");
    }

    void Init() {
        GiveAway(dir_);
        const auto pw = dir_ / "pwfile";
        std::ofstream(pw) << Password() << "\n";
        std::filesystem::permissions(
            pw, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        GiveAway(pw);
        const std::string openssl = Which("openssl");
        if (openssl.empty()) throw std::runtime_error("openssl is needed for the test certificate");
        auto r =
            RunProcess(As({openssl, "req", "-new", "-x509", "-days", "2", "-nodes", "-subj",
                           "/CN=localhost", "-newkey", "rsa:2048", "-keyout",
                           (dir_ / "server.key").string(), "-out", (dir_ / "server.crt").string()}),
                       {}, 60, dir_.string());
        if (r.rc != 0) throw std::runtime_error("openssl req failed: " + r.out);
        std::filesystem::permissions(dir_ / "server.key", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
        r = RunProcess(As({bin_ + "/initdb", "-D", Data(), "-U", User(), "--pwfile=" + pw.string(),
                           "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                           "--locale=C", "--no-sync"}),
                       {{"LC_ALL", "C"}}, 120, dir_.string());
        if (r.rc != 0) throw std::runtime_error("initdb failed: " + r.out);
    }

    // The postmaster named in its pid file, if it still runs, is killed.
    void KillLeftover() {
        std::ifstream in(dir_ / "data" / "postmaster.pid");
        long pid = 0;
        if (!(in >> pid) || pid <= 1) return;
        if (kill(static_cast<pid_t>(pid), 0) != 0) return;
        kill(static_cast<pid_t>(pid), SIGKILL);
        for (int i = 0; i < 100 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    void Cleanup() {
        if (dir_.empty()) return;
        if (std::filesystem::exists(dir_ / "data" / "postmaster.pid")) {
            running_ = true;
            try {
                Stop();
            } catch (...) {
            }
            KillLeftover();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }

    std::string bin_;
    std::filesystem::path dir_;
    HeldPort held_;  // no other test's server takes it, even while this one restarts
    bool running_ = false;
};

}  // namespace tvxtest
