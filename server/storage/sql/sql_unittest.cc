/*
 * Runs connections and statements against real SQLite files in a temporary directory that is made
 * before each test and removed after it. The tests look at two things: failures, which must
 * surface as `Exception` and leave the object in a known state, and values, which must come back
 * from the file as they were bound. Declaration order matters, because a statement declared after
 * its connection is destroyed first and the connection then closes with nothing open on it. The
 * last two tests instead close a connection under a live statement and check what still works.
 */
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files/file_path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/storage/sql/connection.h"
#include "server/storage/sql/exception.h"
#include "server/storage/sql/statement.h"

namespace sql {
namespace {

using ::testing::HasSubstr;

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/sql_unittest_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  base::FilePath PathOf(const char* name) const {
    return base::FilePath(dir_).Append(name);
  }

  std::string dir_;
};

TEST_F(SqlTest, OpenInMissingDirectoryThrowsSqliteText) {
  Connection connection;
  try {
    // SQLite creates a missing file but not a missing folder. The open fails with ENOENT, and
    // `Open` adds the system's text for it after SQLite's own.
    connection.Open(PathOf("missing/db.sqlite3"));
    FAIL() << "opened";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "unable to open database file: No such file or directory");
  }
  EXPECT_FALSE(connection.is_open());
}

TEST_F(SqlTest, FailuresCarrySqliteText) {
  Connection connection;
  connection.Open(PathOf("db"));
  connection.Execute("CREATE TABLE t(a INTEGER)");

  EXPECT_THROW(
      {
        try {
          connection.Execute("SELEC 1");
        } catch (const Exception& e) {
          EXPECT_THAT(e.what(), HasSubstr("syntax error"));
          // The handler checks the text; throwing again lets EXPECT_THROW check the type as well.
          throw;
        }
      },
      Exception);

  Statement bad;
  // Column names are resolved while preparing, so an unknown one fails here and not at the first
  // step.
  EXPECT_THROW(bad.Prepare(connection, "SELECT nope FROM t"), Exception);
  EXPECT_FALSE(bad.is_prepared());

  Statement insert(connection, "INSERT INTO t(a) VALUES (?)");
  // Parameters beyond the statement's are refused, not ignored.
  EXPECT_THROW(insert.BindInt(1, 5), Exception);

  // Run must finish the statement: a row is an error.
  connection.Execute("INSERT INTO t(a) VALUES (1)");
  Statement select(connection, "SELECT a FROM t");
  EXPECT_THROW(select.Run(), Exception);

  // Nested transactions are refused by SQLite.
  connection.BeginTransaction();
  EXPECT_TRUE(connection.IsInTransaction());
  // The refused BEGIN leaves the outer transaction open, so the rollback below still has one to
  // end.
  EXPECT_THROW(connection.BeginTransaction(), Exception);
  connection.RollbackTransaction();
  EXPECT_FALSE(connection.IsInTransaction());
}

TEST_F(SqlTest, BindsAndReadsBackEveryKind) {
  Connection connection;
  connection.Open(PathOf("db"));
  connection.Execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, w TEXT)");

  // Cyrillic and a character outside the BMP (a surrogate pair).
  const base::string16 wide = u"Задвижка \U0001F600 №5";
  Statement insert(connection, "INSERT INTO t VALUES (?, ?, ?, ?)");
  // Below the 32-bit minimum of -2147483648, so a value cut to 32 bits on either way would show.
  insert.BindInt64(0, INT64_C(-9000000000));
  insert.BindDouble(1, 0.1);
  insert.BindText(2, "Привет");  // UTF-8 source text.
  insert.BindText16(3, wide);
  insert.Run();
  EXPECT_EQ(connection.GetChangeCount(), 1);
  insert.Reset();
  insert.Run();  // All NULL after Reset cleared the bindings.

  Statement select(connection, "SELECT i, r, s, w FROM t ORDER BY rowid");
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnInt64(0), INT64_C(-9000000000));
  // Exact equality holds because a REAL column stores the same 8-byte double.
  EXPECT_EQ(select.ColumnDouble(1), 0.1);
  EXPECT_EQ(select.ColumnText(2), "Привет");
  EXPECT_EQ(select.ColumnText16(3), wide);
  EXPECT_EQ(select.ColumnText(3), "Задвижка \U0001F600 №5");

  ASSERT_TRUE(select.Step());
  for (int column = 0; column < 4; ++column) {
    EXPECT_EQ(select.ColumnType(column), 5 /* SQLITE_NULL */);
    EXPECT_EQ(select.ColumnInt(column), 0);
    EXPECT_EQ(select.ColumnText16(column), u"");
    EXPECT_EQ(select.ColumnText(column), "");
  }
  EXPECT_FALSE(select.Step());
}

TEST_F(SqlTest, DoesTableExistCountsTablesOnly) {
  Connection connection;
  connection.Open(PathOf("db"));
  connection.Execute(
      "CREATE TABLE t(a INTEGER); CREATE INDEX i ON t(a);"
      "CREATE VIEW v AS SELECT a FROM t");
  EXPECT_TRUE(connection.DoesTableExist("t"));
  EXPECT_FALSE(connection.DoesTableExist("i"));
  EXPECT_FALSE(connection.DoesTableExist("v"));
  EXPECT_FALSE(connection.DoesTableExist("T2"));
  // The cached statement is reusable after each answer.
  EXPECT_TRUE(connection.DoesTableExist("t"));
}

TEST_F(SqlTest, PragmasApplyAtOpen) {
  Connection first;
  first.set_exclusive_locking(true);
  first.set_journal_size_limit(4096);
  first.Open(PathOf("db"));
  Statement limit(first, "PRAGMA journal_size_limit");
  ASSERT_TRUE(limit.Step());
  EXPECT_EQ(limit.ColumnInt(0), 4096);
  limit.Finalize();
  first.Execute("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1)");

  // The exclusive lock, taken by the first write, keeps others out.
  Connection second;
  second.Open(PathOf("db"));
  EXPECT_THROW(second.Execute("SELECT * FROM t"), Exception);
}

TEST_F(SqlTest, CloseWithOpenStatementThrowsButReleasesHandle) {
  Connection connection;
  connection.Open(PathOf("db"));
  Statement statement(connection, "SELECT 1");
  // sqlite3_close refuses while a statement is open. `Close` has cleared its handle by then and
  // passes it to sqlite3_close_v2 before throwing.
  EXPECT_THROW(connection.Close(), Exception);
  EXPECT_FALSE(connection.is_open());
  // Finalizing after the failed close frees the handle for good.
  statement.Finalize();
  connection.Close();  // Closed already: nothing.
}

TEST_F(SqlTest, DestructorSwallowsCloseFailure) {
  // Declared outside the block so that it outlives the connection. It can still step afterwards
  // because SQLite keeps the closed handle alive until its last statement is finalized.
  Statement statement;
  {
    Connection connection;
    connection.Open(PathOf("db"));
    statement.Prepare(connection, "SELECT 1");
  }  // Must log, not throw into std::terminate.
  ASSERT_TRUE(statement.Step());
  EXPECT_EQ(statement.ColumnInt(0), 1);
}

}  // namespace
}  // namespace sql
