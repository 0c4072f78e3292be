// Rows per second of the database scan on MariaDB: a throwaway server with a
// 1,000,000-row table, a card number in 1% of the rows, scanned by the driver
// end to end through the mysql connector (hits sealed and sent to a local
// ZeroMQ server), beside a plain read of the same rows with the same query
// (Connector/C, mysql_use_result) in the same run.
//
//   mysql-bench [--rows N] [--reps N]
#include <mysql.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "sqlscan/driver.h"
#include "support/mariadbserver.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using sqlbench::ThreadCpu;

namespace {

// The query the driver builds for the table (key columns, then value columns).
const char* const kQuery =
    "SELECT `id`, `customer`, `customer`, `card`, `note` FROM `bench`.`payments`";

bool Load(tvxtest::MariaDbServer& srv, long rows) {
    std::string err = srv.Exec({"CREATE DATABASE bench",
                                "CREATE TABLE bench.payments (id INT PRIMARY KEY, customer "
                                "VARCHAR(40), card VARCHAR(32), note TEXT)"});
    // 2,000 rows a statement, 50 statements a connection: the loader's own
    // memory stays small, so the peak size below is the scan's.
    const long batch = 2000;
    std::vector<std::string> sql;
    for (long from = 1; err.empty() && from <= rows; from += batch) {
        std::string q = "INSERT INTO bench.payments VALUES ";
        for (long i = from; i < from + batch && i <= rows; ++i) {
            q += i == from ? "(" : ",(";
            q += std::to_string(i) + ",'customer " + std::to_string(i % 50000) + "',";
            q += i % 100 == 0 ? "'" + sqlbench::Card(i) + "'" : std::string("NULL");
            q += ",'order shipped to warehouse " + std::to_string(i % 977) + "')";
        }
        sql.push_back(std::move(q));
        if (sql.size() == 50 || from + batch > rows) {
            err = srv.Exec(sql);
            sql.clear();
        }
    }
    if (err.empty()) err = srv.Exec({"ANALYZE TABLE bench.payments"});
    if (!err.empty()) std::fprintf(stderr, "loading: %s\n", err.c_str());
    return err.empty();
}

// The same rows with the same query through the bare client library.
bool PlainRead(int port, long& rows, size_t& bytes, double& cpu, double& wall) {
    const double t0 = ThreadCpu();
    const auto w0 = Clock::now();
    MYSQL* m = mysql_init(nullptr);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, "127.0.0.1", "root", nullptr, nullptr, static_cast<unsigned>(port),
                            nullptr, 0) ||
        mysql_query(m, kQuery) != 0) {
        std::fprintf(stderr, "plain read: %s\n", mysql_error(m));
        mysql_close(m);
        return false;
    }
    MYSQL_RES* res = mysql_use_result(m);
    const unsigned n = mysql_num_fields(res);
    bytes = 0;
    rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        ++rows;
        const unsigned long* len = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < n; ++i)
            if (row[i]) bytes += len[i];
    }
    mysql_free_result(res);
    mysql_close(m);
    cpu = ThreadCpu() - t0;
    wall = std::chrono::duration<double>(Clock::now() - w0).count();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long nrows = 1000000;
    int reps = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rows") nrows = std::stol(argv[i + 1]);
        if (a == "--reps") reps = std::stoi(argv[i + 1]);
    }
    tvxtest::MariaDbServer srv({"--innodb-buffer-pool-size=512M"});
    if (!srv.Start()) {
        std::fprintf(stderr, "%s\n", srv.Error().c_str());
        return 1;
    }
    std::printf("loading %ld rows into a MariaDB server on port %d ...\n", nrows, srv.Port());
    if (!Load(srv, nrows)) return 1;
    const fs::path dir = srv.Dir();
    fs::create_directories(dir / "certs");
    std::ofstream(dir / "certs" / "hitkey") << "bench passphrase\n";
    ::chmod((dir / "certs" / "hitkey").c_str(), 0600);

    tvxbench::HitSink sink;
    const json cfg = sqlbench::JobConfig(
        sink, dir,
        {{"bench",
          {{"dbtype", "mariadb"},
           {"connect", {{"host", "127.0.0.1"}, {"port", srv.Port()}, {"user", "root"}}}}}},
        {{"only_tables", {"bench.payments"}}});

    long plainRows = 0, scanRows = 0, hits = 0;
    size_t plainBytes = 0;
    double plainCpu = 1e9, plainWall = 1e9, scanCpu = 1e9, scanWall = 1e9, quickWall = 1e9;
    // The mariadb client reading the same query row by row, output thrown away.
    const std::string quick = "mariadb --quick --batch -h 127.0.0.1 -P " +
                              std::to_string(srv.Port()) + " -u root -e '" + kQuery + "'";
    sqlbench::StopEvent stop;
    for (int rep = 0; rep < reps; ++rep) {
        double c = 0, w = 0;
        if (!PlainRead(srv.Port(), plainRows, plainBytes, c, w)) return 1;
        plainCpu = std::min(plainCpu, c);
        plainWall = std::min(plainWall, w);
        const double q = sqlbench::TimeCommand(quick);
        if (q < 0) std::fprintf(stderr, "mariadb client failed: %s\n", quick.c_str());
        quickWall = std::min(quickWall, q < 0 ? 1e9 : q);
        tvx::sqlscan::DriverOptions o;
        o.ownLogging = false;
        o.stop = stop.Fn();  // read as a job process reads it
        const double t0 = ThreadCpu();
        const auto w0 = Clock::now();
        tvx::sqlscan::Driver d(cfg, std::move(o));
        d.ConnectDatabases();
        d.Run();  // closes the channels: queued hits are delivered
        scanCpu = std::min(scanCpu, ThreadCpu() - t0);
        scanWall = std::min(scanWall, std::chrono::duration<double>(Clock::now() - w0).count());
        scanRows = d.overallProgressCnt();
        hits = d.textScanner()->hit_cnt();
    }
    std::printf("rows %ld, hits %ld (planted %ld), frames received %ld\n", scanRows, hits,
                nrows / 100, sink.Stop());
    std::printf(
        "plain read : %.3f s CPU %.0f rows/s; wall %.3f s %.0f rows/s  (%.1f MiB of values)\n",
        plainCpu, plainRows / plainCpu, plainWall, plainRows / plainWall, plainBytes / 1048576.0);
    std::printf(
        "chd_sql    : %.3f s CPU %.0f rows/s; wall %.3f s %.0f rows/s  (best of %d, whole "
        "job: connect, count, list, scan, send, close)\n",
        scanCpu, scanRows / scanCpu, scanWall, scanRows / scanWall, reps);
    std::printf("mariadb --quick > /dev/null: wall %.3f s %.0f rows/s\n", quickWall,
                plainRows / quickWall);
    std::printf("job / mariadb --quick (wall): %.2fx\n", quickWall / scanWall);
    // Rows are streamed: the process stays far below the table's size.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident size of this process: %.1f MiB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
