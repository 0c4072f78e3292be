// Rows per second of the database scan over PostgreSQL: a throwaway server
// (tests/support/pgserver.h) holding a 1,000,000-row table with a card number
// in 1% of the rows, scanned by the driver end to end through the
// "postgresql" connector (hits sealed and sent to a local ZeroMQ server),
// beside plain libpq reads of the same query in the same run: row by row
// (single-row mode, as the connector reads) and as COPY text.
//
//   sqlscan-pg-bench [--rows N] [--pk]
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "hitsink.h"
#include "sqlscan/driver.h"
#include "support/pgserver.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kQuery =
    "SELECT \"id\", \"customer\", \"id\", \"customer\", \"card\", \"note\" FROM "
    "\"public\".\"payments\"";

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Timing {
    double cpu = 1e9, wall = 1e9;
    void Keep(double c, double w) {
        cpu = std::min(cpu, c);
        wall = std::min(wall, w);
    }
};

// The connector's way without the driver: one row at a time, every value touched.
long PlainRowByRow(PGconn* c, Timing& t) {
    const double c0 = tvxbench::ThreadCpu();
    const auto w0 = Clock::now();
    PQsendQueryParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQsetSingleRowMode(c);
    long rows = 0;
    size_t bytes = 0;
    while (PGresult* r = PQgetResult(c)) {
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
            ++rows;
            for (int i = 0; i < PQnfields(r); ++i) {
                PQgetvalue(r, 0, i);
                bytes += static_cast<size_t>(PQgetlength(r, 0, i));
            }
        } else if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            std::fprintf(stderr, "plain read: %s", PQresultErrorMessage(r));
        }
        PQclear(r);
    }
    t.Keep(tvxbench::ThreadCpu() - c0, Since(w0));
    if (bytes == 0) std::printf("(no bytes)\n");
    return rows;
}

// The fastest way libpq reads a result: COPY text, lines counted.
long PlainCopy(PGconn* c, Timing& t) {
    const double c0 = tvxbench::ThreadCpu();
    const auto w0 = Clock::now();
    PGresult* r = PQexec(c, (std::string("COPY (") + kQuery + ") TO STDOUT").c_str());
    PQclear(r);
    long rows = 0;
    char* buf = nullptr;
    int n;
    while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
        ++rows;
        PQfreemem(buf);
    }
    while ((r = PQgetResult(c))) PQclear(r);
    t.Keep(tvxbench::ThreadCpu() - c0, Since(w0));
    return rows;
}

}  // namespace

int Bench(int argc, char** argv) {
    long nrows = 1000000;
    bool pk = false;  // --pk: id is the primary key, so the job reads in key order
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rows" && i + 1 < argc) nrows = std::stol(argv[++i]);
        if (std::string(argv[i]) == "--pk") pk = true;
    }

    std::printf("starting a PostgreSQL server and making %ld rows ...\n", nrows);
    tvxtest::PgServer pg;
    // Published test numbers, one in every 100 rows.
    pg.Exec(
        std::string("CREATE TABLE payments(id bigint") + (pk ? " PRIMARY KEY" : "") +
        ", customer text, card text, note text);"
        "INSERT INTO payments SELECT g, 'customer ' || (g % 50000), CASE WHEN g % 100 = 0 "
        "THEN (ARRAY['4111111111111111','5555555555554444','378282246310005',"
        "'6011111111111117'])[1 + (g / 100) % 4] END, 'order shipped to warehouse ' || "
        "(g % 977) FROM generate_series(1, " +
        std::to_string(nrows) + ") g;");
    pg.Exec("VACUUM ANALYZE payments");

    tvxtest::TempDir dir{"pgbench"};
    fs::create_directories(dir.path() / "certs");
    fs::create_directories(dir.path() / "low");
    fs::permissions(dir.path() / "low", fs::perms::owner_all);
    std::ofstream(dir.path() / "certs" / "hitkey") << "bench passphrase\n";
    ::chmod((dir.path() / "certs" / "hitkey").c_str(), 0600);

    tvxbench::HitSink sink;
    const int cmdPort = sink.CmdPort(), hitPort = sink.HitPort();

    json connect = json::object();
    for (const auto& [k, v] : pg.Params()) connect[k] = v;
    const std::string d = dir.path().string();
    nlohmann::json cfg = {
        {"agent",
         {{"server", "127.0.0.1"},
          {"cmd_port", cmdPort},
          {"hit_port", hitPort},
          {"agent_id", "0123456789abcdef0123456789abcdef"},
          {"done_flush_wait", 10.0}}},
        {"dirs",
         {{"app", TVX_BIN_DIR}, {"certs", d + "/certs"}, {"log", d}, {"lowdata", d + "/low"}}},
        {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
        {"job", {{"job_name", "bench"}, {"testing", false}}},
        {"PARMS", {{"cmdline", "dbscan"}}},
        {"sql_scanner", {{"only_tables", {"public.payments"}}}},
        {"path_reporter", {{"allowed_statuses", {"scanned", "tableok"}}}},
        {"db", {{"bench", {{"dbtype", "postgresql"}, {"connect", connect}}}}}};

    PGconn* plain = pg.Connect();
    long rowRows = 0, copyRows = 0, scanRows = 0, hits = 0;
    Timing rowT, copyT, scanT;
    // psql's own COPY of the same query, its output thrown away.
    ::setenv("PGPASSWORD", pg.Password().c_str(), 1);
    const std::string psql = "psql -X -q -h 127.0.0.1 -p " + std::to_string(pg.Port()) +
                             " -U " + pg.User() + " -d postgres -c 'COPY (" + kQuery +
                             ") TO STDOUT'";
    double psqlWall = 1e9;
    sqlbench::StopEvent stop;
    for (int rep = 0; rep < 3; ++rep) {
        rowRows = PlainRowByRow(plain, rowT);
        copyRows = PlainCopy(plain, copyT);
        const double ps = sqlbench::TimeCommand(psql);
        if (ps < 0) std::fprintf(stderr, "psql failed: %s\n", psql.c_str());
        psqlWall = std::min(psqlWall, ps < 0 ? 1e9 : ps);
        tvx::sqlscan::DriverOptions o;
        o.ownLogging = false;
        o.stop = stop.Fn();  // read as a job process reads it
        const double c0 = tvxbench::ThreadCpu();
        const auto w0 = Clock::now();
        tvx::sqlscan::Driver drv(cfg, std::move(o));
        drv.ConnectDatabases();
        drv.Run();  // closes the channels: queued hits are delivered
        scanT.Keep(tvxbench::ThreadCpu() - c0, Since(w0));
        scanRows = drv.overallProgressCnt();
        hits = drv.textScanner()->hit_cnt();
    }
    PQfinish(plain);
    const long frames = sink.Stop();
    std::printf("rows %ld, hits %ld (planted %ld), frames received %ld\n", scanRows, hits,
                nrows / 100, frames);
    auto line = [](const char* what, long rows, const Timing& t) {
        std::printf("%-26s: %6.3f s CPU %9.0f rows/s; wall %6.3f s %9.0f rows/s\n", what, t.cpu,
                    rows / t.cpu, t.wall, rows / t.wall);
    };
    line("plain libpq, row by row", rowRows, rowT);
    line("plain libpq, COPY text", copyRows, copyT);
    line("chd_sql (whole job)", scanRows, scanT);
    std::printf("%-26s:                           wall %6.3f s %9.0f rows/s\n",
                "psql COPY to /dev/null", psqlWall, copyRows / psqlWall);
    std::printf("job / psql COPY (wall): %.2fx\n", psqlWall / scanT.wall);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory of this process: %ld MB\n", ru.ru_maxrss / 1024);
    std::printf(
        "(best of 3; CPU is this process's scanning thread, the server's work shows in "
        "wall time only)\n");
    return 0;
}

// An error ends the run through the destructors, so the server is stopped and
// its folder removed.
int main(int argc, char** argv) {
    try {
        return Bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sqlscan-pg-bench: %s\n", e.what());
        return 1;
    }
}
