/*
 * Carries a prepared SQLite statement through its life: compile, bind, step, read columns, rewind,
 * finalize. The only state is one owned pointer, null while nothing is prepared. Failed binds and
 * steps end in one function that takes the message from the connection's last error, so it has to
 * run before another call on that connection replaces it. Callers bind first, step, read columns
 * only after a step that gave a row, and reset before binding again, since SQLite refuses to bind
 * to a statement that is in mid-run.
 */
#include "server/storage/sql/statement.h"

#include <sqlite3.h>

#include <utility>

#include "server/storage/sql/connection.h"
#include "server/storage/sql/exception.h"

namespace sql {

Statement::Statement(Connection& connection, const char* sql) {
  Prepare(connection, sql);
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far would leak if it were simply overwritten. The check above keeps a
    // self-move from finalizing the statement it should keep.
    Finalize();
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { Finalize(); }

void Statement::Prepare(Connection& connection, const char* sql) {
  // Dropping the old statement first means that a throw below leaves the object unprepared, not
  // holding the earlier SQL.
  Finalize();
  sqlite3* db = connection.handle();
  if (!db) throw Exception("Database is not open");
  sqlite3_stmt* statement = nullptr;
  // With -1 SQLite reads up to the terminating zero. It compiles only the first statement, and the
  // null last argument discards where the rest begins.
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db) + DescribeSystemError(db);
    sqlite3_finalize(statement);
    throw Exception(message);
  }
  if (!statement)  // Only white space or a comment.
    throw Exception("Empty SQL statement");
  statement_ = statement;
}

void Statement::CheckBind(int result) const {
  // This covers an unprepared statement too: SQLite answers a null one with SQLITE_MISUSE, and
  // `ThrowError` then reports that it is not prepared.
  if (result != SQLITE_OK) ThrowError();
}

void Statement::BindInt(int index, int32_t value) {
  // SQLite numbers parameters from 1, so index 0 binds the first `?`. Result columns already count
  // from 0 and are passed on unchanged.
  CheckBind(sqlite3_bind_int(statement_, index + 1, value));
}

void Statement::BindInt64(int index, int64_t value) {
  CheckBind(sqlite3_bind_int64(statement_, index + 1, value));
}

void Statement::BindDouble(int index, double value) {
  CheckBind(sqlite3_bind_double(statement_, index + 1, value));
}

void Statement::BindNull(int index) {
  CheckBind(sqlite3_bind_null(statement_, index + 1));
}

void Statement::BindText(int index, base::StringPiece utf8) {
  // A null pointer would bind NULL, not an empty text.
  const char* data = utf8.empty() ? "" : utf8.data();
  CheckBind(sqlite3_bind_text64(statement_, index + 1, data, utf8.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::BindText16(int index, base::StringPiece16 utf16) {
  static_assert(sizeof(base::char16) == 2);
  const base::char16* data = utf16.empty() ? u"" : utf16.data();
  // SQLITE_UTF16 is the machine's byte order, that of char16_t.
  CheckBind(sqlite3_bind_text64(
      statement_, index + 1, reinterpret_cast<const char*>(data),
      utf16.size() * sizeof(base::char16), SQLITE_TRANSIENT, SQLITE_UTF16));
}

void Statement::Run() {
  if (!statement_) throw Exception("Statement is not prepared");
  int result = sqlite3_step(statement_);
  if (result == SQLITE_DONE) return;
  // The statement is left standing on that row, so it needs a `Reset` before it is bound again.
  if (result == SQLITE_ROW) throw Exception("Statement returned a row");
  ThrowError();
}

bool Statement::Step() {
  if (!statement_) throw Exception("Statement is not prepared");
  int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  ThrowError();
}

void Statement::Reset() {
  if (!statement_) return;
  // sqlite3_reset alone keeps the bound values, and the next run would silently reuse any that
  // were not bound anew.
  sqlite3_clear_bindings(statement_);
  sqlite3_reset(statement_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(statement_); }

int Statement::ColumnType(int column) const {
  return sqlite3_column_type(statement_, column);
}

int32_t Statement::ColumnInt(int column) const {
  return sqlite3_column_int(statement_, column);
}

int64_t Statement::ColumnInt64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::ColumnDouble(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  // Asked after the text, because fetching the text may convert the value and the count must be
  // that of the converted form.
  int bytes = sqlite3_column_bytes(statement_, column);
  if (!text || bytes <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), bytes);
}

base::string16 Statement::ColumnText16(int column) const {
  const void* text = sqlite3_column_text16(statement_, column);
  int bytes = sqlite3_column_bytes16(statement_, column);
  if (!text || bytes < 2) return base::string16();
  // The count is in bytes: 14 UTF-16 units come back as 28, and a surrogate pair takes two units.
  return base::string16(static_cast<const base::char16*>(text), bytes / 2);
}

void Statement::Finalize() {
  if (statement_) {
    // The result only repeats the error of the last step, so it is dropped; the destructor and the
    // noexcept move rely on nothing being thrown here.
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

void Statement::ThrowError() const {
  // The connection is found through the statement, so no pointer to a `Connection` is kept that
  // could outlive it.
  sqlite3* db = statement_ ? sqlite3_db_handle(statement_) : nullptr;
  if (!db) throw Exception("Statement is not prepared");
  throw Exception(sqlite3_errmsg(db) + DescribeSystemError(db));
}

}  // namespace sql
