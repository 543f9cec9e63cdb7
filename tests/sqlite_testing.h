// SQLite files of the server seen from end-to-end tests: SQL run on a file
// while no server holds it, and its answers as text.

#ifndef TESTS_SQLITE_TESTING_H_
#define TESTS_SQLITE_TESTING_H_

#include <sqlite3.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

// Runs every statement of `sql` on `file`, creating the file when missing;
// a statement that fails fails the test. Returns the rows of the last
// statement, each row's columns as text joined by '|' ("NULL" for null).
inline std::vector<std::string> Sql(const std::string& file,
                                    const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  const char* rest = sql.c_str();
  while (rest && *rest) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &statement, &rest) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      break;
    }
    if (!statement) break;
    rows.clear();
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (i) row += "|";
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    if (step != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// The first row of `sql`'s answer; empty when there is none.
inline std::string SqlValue(const std::string& file, const std::string& sql) {
  auto rows = Sql(file, sql);
  return rows.empty() ? std::string() : rows[0];
}

#endif  // TESTS_SQLITE_TESTING_H_
