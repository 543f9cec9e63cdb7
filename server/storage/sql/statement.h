// `sql::Statement`: one prepared SQLite statement. Parameter and column
// indexes count from 0. Every failure that SQLite reports throws
// `sql::Exception` with SQLite's text. Texts are UTF-8 (`std::string`) or
// UTF-16 (`base::string16`, char16_t: never wchar_t, which is 4 bytes here).
//
// Owned by its user, on the thread of its connection; the destructor
// finalizes it.

#ifndef SERVER_STORAGE_SQL_STATEMENT_H_
#define SERVER_STORAGE_SQL_STATEMENT_H_

#include <cstdint>
#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

struct sqlite3_stmt;

namespace sql {

class Connection;

class Statement {
 public:
  Statement() = default;
  // Prepares at once; see `Prepare`.
  Statement(Connection& connection, const char* sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Prepares one statement of UTF-8 text. On failure the statement stays
  // unprepared and `sql::Exception` is thrown.
  void Prepare(Connection& connection, const char* sql);
  bool is_prepared() const { return statement_ != nullptr; }

  void BindInt(int index, int32_t value);
  void BindInt64(int index, int64_t value);
  void BindDouble(int index, double value);
  void BindNull(int index);
  // SQLite copies the text.
  void BindText(int index, base::StringPiece utf8);
  void BindText16(int index, base::StringPiece16 utf16);

  // One step that must finish the statement; a row, like an error, throws.
  void Run();
  // One step: true for a row, false when done; errors throw.
  bool Step();
  // Clears the bindings and rewinds, so that the statement can run again.
  void Reset();

  int ColumnCount() const;
  // The SQLite type code of the column's value (SQLITE_INTEGER ...).
  int ColumnType(int column) const;
  int32_t ColumnInt(int column) const;
  int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  bool ColumnBool(int column) const { return ColumnInt(column) != 0; }
  // Empty for NULL.
  std::string ColumnText(int column) const;
  base::string16 ColumnText16(int column) const;

  void Finalize();

 private:
  [[noreturn]] void ThrowError() const;
  void CheckBind(int result) const;

  sqlite3_stmt* statement_ = nullptr;
};

// Clears the bindings and resets a statement when it leaves scope, on every
// path out of a function, so that a failed use never leaks its values into
// the next one.
class ScopedReset {
 public:
  explicit ScopedReset(Statement& statement) : statement_(statement) {}
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;
  ~ScopedReset() { statement_.Reset(); }

 private:
  Statement& statement_;
};

}  // namespace sql

#endif  // SERVER_STORAGE_SQL_STATEMENT_H_
