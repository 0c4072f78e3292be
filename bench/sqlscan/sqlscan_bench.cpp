// Rows per second of the database scan: a 1,000,000-row SQLite table with a
// card number in 1% of the rows, scanned by the driver end to end (hits sealed
// and sent to a local ZeroMQ server), beside a plain read of the same rows
// with the same query shape in the same run.
//
//   sqlscan-bench [--rows N] [--dir FOLDER]
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hitsink.h"
#include "sqlscan/driver.h"
#include "support/luhn.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one or more semicolon-separated statements. sqlite3_exec stops at the first that fails, and
// the process then exits with status 1, so callers need no error check of their own.
void Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

// Luhn-valid 16-digit Visa test-range number from a row number.
std::string Card(long n) {
    return tvxtest::WithLuhnDigit("4000" + std::to_string(100000000000L + n).substr(0, 11));
}

void MakeTable(const fs::path& p, long rows) {
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
    Exec(db, "CREATE TABLE payments(id INTEGER PRIMARY KEY, customer TEXT, card TEXT, note TEXT)");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO payments VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    for (long i = 1; i <= rows; ++i) {
        std::string cust = "customer " + std::to_string(i % 50000);
        std::string note = "order shipped to warehouse " + std::to_string(i % 977);
        std::string card = i % 100 == 0 ? Card(i) : "";
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_text(st, 2, cust.c_str(), -1, SQLITE_TRANSIENT);
        // sqlite3_reset keeps earlier bindings, so NULL has to be bound explicitly. Otherwise row
        // 101 would repeat the card of row 100.
        if (card.empty())
            sqlite3_bind_null(st, 3);
        else
            sqlite3_bind_text(st, 3, card.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, note.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    // The statement is finalized before the close, since sqlite3_close refuses a connection that
    // still has open statements.
    sqlite3_finalize(st);
    Exec(db, "COMMIT");
    sqlite3_close(db);
}

// The same query the driver runs, every column read as text.
double PlainRead(const fs::path& p, long& rows) {
    const double t0 = tvxbench::ThreadCpu();
    sqlite3* db = nullptr;
    // immutable=1 makes SQLite skip locking and change checks, which holds only while nothing
    // writes to the file. The table is finished and closed before the first read.
    sqlite3_open_v2(("file:" + p.string() + "?mode=ro&immutable=1").c_str(), &db,
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT \"id\", \"customer\", \"id\", \"customer\", \"card\", \"note\" FROM "
                       "\"payments\"",
                       -1, &st, nullptr);
    size_t bytes = 0;
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        // The bound must match the six columns selected above. The text call comes first so that
        // the integer id is converted and its byte count is that of the text; a NULL card adds 0.
        for (int i = 0; i < 6; ++i) {
            sqlite3_column_text(st, i);
            bytes += static_cast<size_t>(sqlite3_column_bytes(st, i));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (bytes == 0) std::printf("(no bytes)\n");
    return tvxbench::ThreadCpu() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    long nrows = 1000000;
    std::string base;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rows") nrows = std::stol(argv[i + 1]);
        if (a == "--dir") base = argv[i + 1];
    }
    std::string tmpl = (fs::temp_directory_path() / "sqlbench_XXXXXX").string();
    fs::path dir = base.empty() ? fs::path(mkdtemp(tmpl.data())) : fs::path(base);
    fs::create_directories(dir / "certs");
    const fs::path dbPath = dir / "bench.db";
    if (!fs::exists(dbPath)) {
        std::printf("making %ld rows in %s ...\n", nrows, dbPath.c_str());
        MakeTable(dbPath, nrows);
    }
    std::ofstream(dir / "certs" / "hitkey") << "bench passphrase\n";
    ::chmod((dir / "certs" / "hitkey").c_str(), 0600);

    tvxbench::HitSink sink;
    const int cmdPort = sink.CmdPort(), hitPort = sink.HitPort();

    nlohmann::json cfg = {
        {"agent",
         {{"server", "127.0.0.1"},
          {"cmd_port", cmdPort},
          {"hit_port", hitPort},
          {"agent_id", "0123456789abcdef0123456789abcdef"},
          {"done_flush_wait", 10.0}}},
        {"dirs", {{"app", TVX_BIN_DIR}, {"certs", (dir / "certs").string()}, {"log", dir.string()}}},
        {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
        {"job", {{"job_name", "bench"}, {"testing", false}}},
        {"PARMS", {{"cmdline", "dbscan"}}},
        {"sql_scanner", json::object()},
        {"path_reporter", {{"allowed_statuses", {"scanned", "tableok"}}}},
        {"db", {{"bench", {{"dbtype", "sqlite"}, {"connect", {{"filename", dbPath.string()}}}}}}}};

    long plainRows = 0;
    double plainBest = 1e9, scanBest = 1e9, wallBest = 1e9;
    long scanRows = 0, hits = 0;
    for (int rep = 0; rep < 3; ++rep) {
        plainBest = std::min(plainBest, PlainRead(dbPath, plainRows));
        tvx::sqlscan::DriverOptions o;
        o.ownLogging = false;
        const double t0 = tvxbench::ThreadCpu();
        const auto w0 = Clock::now();
        tvx::sqlscan::Driver d(cfg, std::move(o));
        d.ConnectDatabases();
        d.Run();  // closes the channels: queued hits are delivered
        scanBest = std::min(scanBest, tvxbench::ThreadCpu() - t0);
        wallBest = std::min(wallBest, std::chrono::duration<double>(Clock::now() - w0).count());
        scanRows = d.overallProgressCnt();
        hits = d.textScanner()->hit_cnt();
    }
    const long frames = sink.Stop();
    std::printf("rows %ld, hits %ld (planted %ld), frames received %ld\n", scanRows, hits,
                nrows / 100, frames);
    std::printf("plain read : %.3f s CPU  %.0f rows/s\n", plainBest, plainRows / plainBest);
    std::printf("chd_sql    : %.3f s CPU  %.0f rows/s; wall %.3f s  %.0f rows/s  (best of 3, "
                "whole job: connect, count, list, scan, send, close)\n",
                scanBest, scanRows / scanBest, wallBest, scanRows / wallBest);
    if (base.empty()) fs::remove_all(dir);
    return 0;
}
