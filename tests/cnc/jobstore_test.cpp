#if !defined(_WIN32)
#include <sys/stat.h>
#endif
#include "cnc/jobstore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "config/jsonconv.h"
#include "support/tempdir.h"

using namespace tvx;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

using TP = std::chrono::system_clock::time_point;

TP At(const char* text) { return DateTime::Parse(text).ToTimePoint(); }

// Direct access to the store file, as another program would see it.
class Db {
public:
    explicit Db(const std::filesystem::path& p) {
        // EXPECT, not ASSERT: a fatal assertion returns from the enclosing function, which a
        // constructor does not allow.
        EXPECT_EQ(sqlite3_open(p.string().c_str(), &db_), SQLITE_OK);
    }
    ~Db() { sqlite3_close(db_); }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        // A failed ASSERT here returns from this helper alone; the calling test goes on.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
    }
    // (pstate, stamp) of a row, or none.
    std::optional<std::pair<std::string, std::optional<std::string>>> Row(const std::string& jid) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT pstate, stamp FROM jidstate WHERE jid = ?", -1, &st,
                           nullptr);
        sqlite3_bind_text(st, 1, jid.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<std::pair<std::string, std::optional<std::string>>> out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            std::optional<std::string> stamp;
            // sqlite3_column_text gives a null pointer for NULL, from which no string may be
            // built, so the column type is checked first.
            if (sqlite3_column_type(st, 1) != SQLITE_NULL)
                stamp = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            // The texts are copied into strings here because SQLite's pointers stop being valid
            // once the statement is finalized.
            out = std::make_pair(
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), stamp);
        }
        sqlite3_finalize(st);
        return out;
    }
    // (name, declared type, not null, primary key) of each column.
    std::vector<std::tuple<std::string, std::string, int, int>> Columns() {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "PRAGMA table_info(jidstate)", -1, &st, nullptr);
        std::vector<std::tuple<std::string, std::string, int, int>> out;
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                             sqlite3_column_int(st, 3), sqlite3_column_int(st, 5));
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

class JobStoreTest : public ::testing::Test {
protected:
    // Declared before the store so that it is destroyed after it: the store has let go of its file
    // by the time the folder object goes.
    tvxtest::TempDir dir{"jobstore"};
    // The 250 microseconds make a lost or badly padded fraction visible: the stamp must end in
    // .000250.
    TP now = At("2026-03-01T10:00:00") + std::chrono::microseconds(250);
    // The clock captures this and reads now at the moment of the call, so later changes to now
    // take effect without rebuilding the store.
    JobStore store{[this] { return now; }};
    std::filesystem::path DbPath() { return dir.path() / "agent_abc123.db"; }
};

}  // namespace

TEST_F(JobStoreTest, CreatesFileAndTableExactly) {
    store.Open(dir.path(), "abc123");
    ASSERT_TRUE(std::filesystem::exists(DbPath()));
    Db db(DbPath());
    using C = std::tuple<std::string, std::string, int, int>;
    // The declared types are compared as text. SQLite does not enforce the lengths, so nothing but
    // this check would notice a change in them.
    EXPECT_EQ(db.Columns(),
              (std::vector<C>{C{"jid", "VARCHAR(32)", 1, 1}, C{"pstate", "VARCHAR(12)", 1, 0},
                              C{"stamp", "DATETIME", 0, 0}}));
}

TEST_F(JobStoreTest, StampTextFormAndRoundTrip) {
    std::string s = FormatStamp(now);
    EXPECT_EQ(s, "2026-03-01 10:00:00.000250");
    EXPECT_EQ(ParseStamp(s), now);
    // Older stores may hold no fraction.
    EXPECT_EQ(ParseStamp("2026-03-01 10:00:00"), At("2026-03-01T10:00:00"));
    // The separator must be a space, and a fraction of two digits or one with a letter in it is
    // refused rather than read in part.
    for (const char* bad : {"", "2026-03-01T10:00:00", "2026-03-01 10:00:00.12", "yesterday",
                            "2026-03-01 10:00:00.12345x"})
        EXPECT_FALSE(ParseStamp(bad).has_value()) << bad;
}

TEST_F(JobStoreTest, UpdateInsertsThenUpdatesAndSkipsSameState) {
    store.Open(dir.path(), "abc123");
    store.Update("job1", "STARTING");
    Db db(DbPath());
    auto row = db.Row("job1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, "STARTING");
    EXPECT_EQ(row->second, "2026-03-01 10:00:00.000250");
    EXPECT_TRUE(
        std::regex_match(*row->second, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")));

    now += seconds(5);
    store.Update("job1", "STARTING");  // same state: no write, stamp unchanged
    EXPECT_EQ(db.Row("job1")->second, "2026-03-01 10:00:00.000250");

    store.Update("job1", "RUNNING");
    EXPECT_EQ(db.Row("job1")->first, "RUNNING");
    EXPECT_EQ(db.Row("job1")->second, "2026-03-01 10:00:05.000250");
    EXPECT_EQ(store.Cached("job1"), "RUNNING");
}

// The limit is inclusive: a row aged exactly 63 days (24 * 63 hours) stays, one second more and it
// goes. From the fixture's now the limit falls on 2025-12-28. A row without a stamp has no age and
// is kept.
TEST_F(JobStoreTest, LoadAgesRowsAfterSixtyThreeDays) {
    store.Open(dir.path(), "abc123");
    {
        // The inner scope closes this connection before the fresh store opens the file.
        Db db(DbPath());
        struct Case {
            const char* jid;
            std::optional<TP> stamp;
        };
        for (const Case& c :
             {Case{"old", now - hours(24 * 63) - seconds(1)}, Case{"edge", now - hours(24 * 63)},
              Case{"recent", now - hours(24 * 62)}, Case{"nostamp", std::nullopt}}) {
            // The quotes belong to the stamp text and not to the statement below, so that a
            // missing stamp becomes a real NULL and not the text 'NULL'.
            std::string stamp = c.stamp ? "'" + FormatStamp(*c.stamp) + "'" : "NULL";
            db.Exec("INSERT INTO jidstate VALUES ('" + std::string(c.jid) + "', 'DONE', " + stamp +
                    ")");
        }
    }
    JobStore fresh([this] { return now; });
    fresh.Open(dir.path(), "abc123");
    // Load returns the jobs that were still under way; DONE rows just fill the cache.
    EXPECT_TRUE(fresh.Load().empty());
    EXPECT_EQ(fresh.Cache(), (std::map<std::string, std::string>{
                                 {"edge", "DONE"}, {"recent", "DONE"}, {"nostamp", "DONE"}}));
    Db db(DbPath());
    // Ageing deletes the row from the file too, rather than merely leaving it out of the cache.
    EXPECT_FALSE(db.Row("old"));
    EXPECT_TRUE(db.Row("edge"));
}

TEST_F(JobStoreTest, LoadReturnsRunningJobs) {
    store.Open(dir.path(), "abc123");
    store.Update("a", "RUNNING");
    store.Update("b", "DONE");
    store.Update("c", "STARTING");  // killed before its first RUNNING
    JobStore restarted([this] { return now; });
    restarted.Open(dir.path(), "abc123");
    auto loaded = restarted.Load();
    // Sorted because the order in which Load returns the jobs is not part of what is checked.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(restarted.Cached("a"), "RUNNING");
    EXPECT_EQ(restarted.Cached("b"), "DONE");
}

TEST_F(JobStoreTest, WriteFailureKeepsCacheAndIsNotRetried) {
    store.Open(dir.path(), "abc123");
    // The unnamed Db closes at the end of this statement, so the table is gone before the store
    // writes over its own connection.
    Db(DbPath()).Exec("DROP TABLE jidstate");
    store.Update("job1", "RUNNING");  // fails, logged
    EXPECT_EQ(store.Cached("job1"), "RUNNING");
    Db(DbPath()).Exec(
        "CREATE TABLE jidstate (jid VARCHAR(32) NOT NULL PRIMARY KEY, "
        "pstate VARCHAR(12) NOT NULL, stamp DATETIME)");
    store.Update("job1", "RUNNING");  // cache already holds it: nothing written
    EXPECT_FALSE(Db(DbPath()).Row("job1"));
    // The cache knows job1 but the new table has no row for it, so this write must insert.
    // Choosing between insert and update by the cache alone would lose the state.
    store.Update("job1", "DONE");
    EXPECT_EQ(Db(DbPath()).Row("job1")->first, "DONE");
}

TEST_F(JobStoreTest, UnopenedStoreFailsLoadAndKeepsStatesInMemory) {
    EXPECT_THROW(store.Load(), TvxError);
    store.Update("job1", "DONE");
    EXPECT_EQ(store.Cached("job1"), "DONE");
}

TEST_F(JobStoreTest, OpenFailureNamesTheFile) {
    try {
        // Open does not create missing parent folders, so this path cannot be opened.
        store.Open(dir.path() / "missing" / "deeper", "abc123");
        FAIL() << "expected a failure";
    } catch (const TvxError& e) {
        EXPECT_NE(std::string(e.what()).find("agent_abc123.db"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(store.IsOpen());
}

TEST_F(JobStoreTest, IdentifierTextIsBoundNotSpliced) {
    store.Open(dir.path(), "abc123");
    // Pasted into a statement, this text would end the quoted literal and start a new command.
    // Bound as a parameter it is just an unusual key, and Row binds it the same way to find it
    // again.
    const std::string evil = "x'); DROP TABLE jidstate; --";
    store.Update(evil, "DONE");
    EXPECT_EQ(Db(DbPath()).Row(evil)->first, "DONE");
}

// A store that is damaged, emptied or gone forgets no job: the journal
// beside it gives the states back, and a damaged file is kept aside.
TEST_F(JobStoreTest, DamagedEmptiedOrLostStoreIsRebuiltFromItsJournal) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        bool setAside;
    };
    const std::vector<Case> cases = {
        {"random bytes",
         [](const std::filesystem::path& p) {
             std::string junk(8192, '\0');
             for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
             std::ofstream(p, std::ios::binary | std::ios::trunc) << junk;
         },
         true},
        {"zero bytes", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc); },
         false},
        {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, false},
        {"damaged page",
         [](const std::filesystem::path& p) {
             // The header stays; the table's page is overwritten.
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(4096 + 8);
             f << std::string(64, '\xff');
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvxtest::TempDir d("jobstore_damage");
        {
            JobStore s([this] { return now; });
            s.Open(d.path(), "abc123");
            s.Load();
            s.Update("done1", "RUNNING");
            s.Update("done1", "DONE");
            s.Update("run1", "RUNNING");
            s.Update("gone1", "EXITED");
        }
        const auto dbPath = d.path() / "agent_abc123.db";
        c.damage(dbPath);
        JobStore s([this] { return now; });
        s.Open(d.path(), "abc123");
        EXPECT_EQ(!s.SetAsidePath().empty(), c.setAside);
        if (c.setAside) {
            EXPECT_TRUE(std::filesystem::exists(s.SetAsidePath()));
            EXPECT_NE(s.SetAsidePath().filename().string().find("agent_abc123.db.corrupt-"),
                      std::string::npos);
        }
        EXPECT_EQ(s.Load(), std::vector<std::string>{"run1"});
        EXPECT_EQ(s.Cache(), (std::map<std::string, std::string>{
                                 {"done1", "DONE"}, {"run1", "RUNNING"}, {"gone1", "EXITED"}}));
        // The rebuilt store holds them itself.
        Db db(dbPath);
        ASSERT_TRUE(db.Row("done1"));
        EXPECT_EQ(db.Row("done1")->first, "DONE");
    }
}

#if !defined(_WIN32)  // POSIX modes and links; the portable link test is in tests/platform
TEST_F(JobStoreTest, JournalIsPrivateCompactedAndNeverALink) {
    store.Open(dir.path(), "abc123");
    store.Load();
    for (const char* st : {"STARTING", "RUNNING", "DONE"}) store.Update("j", st);
    const auto jnl = dir.path() / "agent_abc123.jnl";
    EXPECT_EQ(std::filesystem::status(jnl).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto lines = [&] {
        std::ifstream f(jnl);
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    };
    EXPECT_EQ(lines().size(), 3u);
    // A line cut short by a power loss is skipped; the next start keeps one
    // line per job.
    { std::ofstream(jnl, std::ios::app) << "{\"jid\": \"half"; }
    JobStore again([this] { return now; });
    again.Open(dir.path(), "abc123");
    again.Load();
    EXPECT_EQ(again.Cached("j"), "DONE");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("\"DONE\""), std::string::npos);

    // A link planted in the journal's place is refused, not followed.
    tvxtest::TempDir other("jobstore_link");
    const auto target = other.path() / "elsewhere";
    { std::ofstream(target) << "keep\n"; }
    std::filesystem::remove(jnl);
    std::filesystem::create_symlink(target, jnl);
    JobStore linked([this] { return now; });
    EXPECT_THROW(linked.Open(dir.path(), "abc123"), TvxError);
    EXPECT_FALSE(linked.IsOpen());
    std::ifstream f(target);
    std::string kept((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(kept, "keep\n");
}

#endif

#if !defined(_WIN32)  // FIFOs are POSIX
TEST_F(JobStoreTest, FifoInTheJournalsPlaceDoesNotHoldUpTheStart) {
    store.Open(dir.path(), "fifo1");
    store.Load();
    store.Update("j", "DONE");
    const auto jnl = dir.path() / "agent_fifo1.jnl";
    std::filesystem::remove(jnl);
    ASSERT_EQ(::mkfifo(jnl.c_str(), 0600), 0);
    // Read blocking, a FIFO with no writer would hang here for ever; it is
    // refused as a link is.
    JobStore again([this] { return now; });
    EXPECT_THROW(again.Open(dir.path(), "fifo1"), TvxError);
    EXPECT_FALSE(again.IsOpen());
}
#endif

