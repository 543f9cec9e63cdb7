// `sql::Connection`: one open SQLite database file. It owns the sqlite3
// handle and the few statements it runs itself (begin, commit, rollback,
// table existence), and turns every SQLite failure into `sql::Exception`.
//
// Owned by its user (the configuration database on the io thread, a history
// file on its database's worker); used by one thread at a time, no locks.
// Statements that users prepare on it must be finalized before it closes.

#ifndef SERVER_STORAGE_SQL_CONNECTION_H_
#define SERVER_STORAGE_SQL_CONNECTION_H_

#include <cstdint>
#include <memory>

#include "base/files/file_path.h"

struct sqlite3;

namespace sql {

class Statement;

class Connection {
 public:
  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection. A failure to close is logged, never thrown.
  ~Connection();

  // Settings read by `Open`. With exclusive locking the connection runs
  // "PRAGMA locking_mode=EXCLUSIVE" right after opening; a journal size
  // limit other than -1 runs "PRAGMA journal_size_limit=<limit>".
  void set_exclusive_locking(bool exclusive) { exclusive_locking_ = exclusive; }
  void set_journal_size_limit(int32_t limit) { journal_size_limit_ = limit; }

  // Opens (creating when missing) the database file at `path` (UTF-8), then
  // runs the configured pragmas. On any failure the half-opened handle is
  // closed again and `sql::Exception` carries SQLite's text.
  void Open(const base::FilePath& path);
  bool is_open() const { return handle_ != nullptr; }

  // Finalizes the cached statements and closes the handle. A failure still
  // releases the handle (SQLite frees it once the last statement is gone)
  // and then throws. Closing a closed connection does nothing.
  void Close();

  // Runs one or more statements of UTF-8 text, discarding any rows.
  void Execute(const char* sql);

  void BeginTransaction();
  void CommitTransaction();
  void RollbackTransaction();
  // Whether a transaction is open. SQLite ends a transaction on its own
  // after some failures (a full disk, an I/O error), so callers that keep
  // one open at all times check this after a failure.
  bool IsInTransaction() const;

  // Only tables count: an index or view of that name does not.
  bool DoesTableExist(const char* name);

  // Whether SQLite opened the file for reading only (its permissions deny
  // writing).
  bool IsReadOnly() const;

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int GetChangeCount() const;

  // The handle, for the statements prepared on this connection.
  sqlite3* handle() const { return handle_; }

 private:
  void RunCached(std::unique_ptr<Statement>& statement, const char* sql);
  void FinalizeCached();

  sqlite3* handle_ = nullptr;
  bool exclusive_locking_ = false;
  int32_t journal_size_limit_ = -1;
  std::unique_ptr<Statement> begin_statement_;
  std::unique_ptr<Statement> commit_statement_;
  std::unique_ptr<Statement> rollback_statement_;
  std::unique_ptr<Statement> table_exists_statement_;
};

}  // namespace sql

#endif  // SERVER_STORAGE_SQL_CONNECTION_H_
