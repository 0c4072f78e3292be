#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct DbError : std::runtime_error {
    DbError(int code, const std::string& what) : std::runtime_error(what), rc(code) {}
    int rc;
};

[[noreturn]] void Throw(int rc, const std::string& what) { throw DbError(rc, what); }

class Sqlite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        tvx::sqlite::Exec(db_, "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)", "test", Throw);
    }
    void TearDown() override { sqlite3_close(db_); }
    long long Count() {
        tvx::sqlite::Statement st(db_, "SELECT COUNT(*) FROM t", "test", Throw);
        EXPECT_TRUE(st.Step());
        return sqlite3_column_int64(st.get(), 0);
    }
    sqlite3* db_ = nullptr;
};

TEST_F(Sqlite, StatementBindsStepsAndReadsTextAndNull) {
    {
        tvx::sqlite::Statement ins(db_, "INSERT INTO t VALUES (?, ?)", "test", Throw);
        ins.BindText(1, std::string("a\0b", 3));
        sqlite3_bind_null(ins.get(), 2);
        EXPECT_FALSE(ins.Step());
    }
    tvx::sqlite::Statement sel(db_, "SELECT k, v FROM t", "test", Throw);
    ASSERT_TRUE(sel.Step());
    EXPECT_EQ(sel.Text(0), std::string("a\0b", 3));
    EXPECT_EQ(sel.Text(1), std::nullopt);
    EXPECT_FALSE(sel.Step());
}

TEST_F(Sqlite, FailuresGoToTheHandlerWithCodeAndText) {
    try {
        tvx::sqlite::Statement bad(db_, "SELECT nope FROM t", "store", Throw);
        FAIL() << "prepared a bad statement";
    } catch (const DbError& e) {
        EXPECT_EQ(e.rc, SQLITE_ERROR);
        EXPECT_STREQ(e.what(),
                     "store: cannot prepare \"SELECT nope FROM t\": no such column: nope");
    }
    tvx::sqlite::Exec(db_, "INSERT INTO t VALUES ('k', 'v')", "store", Throw);
    tvx::sqlite::Statement dup(db_, "INSERT INTO t VALUES ('k', 'w')", "store", Throw);
    try {
        dup.Step();
        FAIL() << "a duplicate key was inserted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.rc & 0xff, SQLITE_CONSTRAINT);
        EXPECT_NE(std::string(e.what()).find("store: UNIQUE constraint failed"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(tvx::sqlite::Exec(db_, "NOT SQL", "store", Throw), DbError);
}

TEST_F(Sqlite, TransactionCommitsOrRollsBackAndRethrows) {
    tvx::sqlite::InTransaction(db_, "test", Throw, [&] {
        tvx::sqlite::Exec(db_, "INSERT INTO t VALUES ('a', '1')", "test", Throw);
    });
    EXPECT_EQ(Count(), 1);
    EXPECT_THROW(tvx::sqlite::InTransaction(
                     db_, "test", Throw,
                     [&] {
                         tvx::sqlite::Exec(db_, "INSERT INTO t VALUES ('b', '2')", "test", Throw);
                         throw std::runtime_error("stop");
                     }),
                 std::runtime_error);
    EXPECT_EQ(Count(), 1) << "the failed body's insert was rolled back";
    EXPECT_TRUE(sqlite3_get_autocommit(db_)) << "no transaction left open";
}

}  // namespace
