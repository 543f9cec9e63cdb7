#include "server/storage/sql/connection.h"

#include <errno.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <string>
#include <system_error>

#include "server/storage/sql/exception.h"
#include "server/storage/sql/statement.h"

namespace sql {

namespace {

// Severity 3 is "Error" in the server's log.
constexpr int kLogSeverityError = 3;

void LogCloseError(const char* what) {
  boost::log::sources::severity_channel_logger<int, std::string> logger(
      boost::log::keywords::channel = std::string());
  BOOST_LOG_SEV(logger, kLogSeverityError)
      << "Can't close SQLite database: " << what;
}

}  // namespace

std::string DescribeSystemError(sqlite3* db) {
  if (!db) return std::string();
  switch (sqlite3_extended_errcode(db) & 0xFF) {
    case SQLITE_BUSY:
      // Every connection of this server holds its file alone, so the
      // holder is another program or a second server on the same folder.
      return ": another process holds the file";
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM: {
      // A file that SQLite could only open for reading fails its first
      // write with an errno of no meaning ("Bad file descriptor"): the
      // reason is why the file or its folder refuses writing.
      const char* file = sqlite3_db_filename(db, "main");
      if (sqlite3_db_readonly(db, "main") == 1 && file && *file) {
        const std::string folder = base::FilePath(file).DirName().value();
        if (access(file, W_OK) != 0 ||
            access(folder.c_str(), W_OK | X_OK) != 0) {
          return ": " + std::system_category().message(errno);
        }
      }
      const int system_error = sqlite3_system_errno(db);
      if (system_error == 0) return std::string();
      return ": " + std::system_category().message(system_error);
    }
    default:
      return std::string();
  }
}

Connection::Connection() = default;

Connection::~Connection() {
  try {
    Close();
  } catch (const std::exception& e) {
    LogCloseError(e.what());
  }
}

void Connection::Open(const base::FilePath& path) {
  Close();

  // One thread at a time uses a connection, so SQLite's own locking of
  // each call is not needed.
  sqlite3* handle = nullptr;
  int result = sqlite3_open_v2(
      path.value().c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (result != SQLITE_OK) {
    // Without a handle SQLite ran out of memory before it could make one.
    std::string message =
        handle ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
    // "unable to open database file" alone does not say why.
    int system_error = handle ? sqlite3_system_errno(handle) : 0;
    // A file it cannot create SQLite tries again read-only, and keeps the
    // errno of that try: ENOENT then hides a folder it may not write.
    if (system_error == ENOENT &&
        access(path.DirName().value().c_str(), W_OK | X_OK) != 0 &&
        errno != ENOENT) {
      system_error = errno;
    }
    if (system_error)
      message += ": " + std::system_category().message(system_error);
    sqlite3_close(handle);
    throw Exception(message);
  }
  handle_ = handle;

  try {
    if (exclusive_locking_) Execute("PRAGMA locking_mode=EXCLUSIVE");
    if (journal_size_limit_ != -1) {
      std::string pragma =
          "PRAGMA journal_size_limit=" + std::to_string(journal_size_limit_);
      Execute(pragma.c_str());
    }
  } catch (...) {
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw;
  }
}

void Connection::Close() {
  if (!handle_) return;
  FinalizeCached();
  sqlite3* handle = handle_;
  handle_ = nullptr;
  if (sqlite3_close(handle) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(handle);
    // The handle is released either way: SQLite frees it once the
    // statements still open on it are finalized.
    sqlite3_close_v2(handle);
    throw Exception(message);
  }
}

void Connection::Execute(const char* sql) {
  if (!handle_) throw Exception("Database is not open");
  char* error = nullptr;
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(handle_);
    sqlite3_free(error);
    throw Exception(message + DescribeSystemError(handle_));
  }
}

void Connection::BeginTransaction() {
  RunCached(begin_statement_, "BEGIN TRANSACTION");
}

void Connection::CommitTransaction() { RunCached(commit_statement_, "COMMIT"); }

void Connection::RollbackTransaction() {
  RunCached(rollback_statement_, "ROLLBACK");
}

bool Connection::IsInTransaction() const {
  return handle_ && sqlite3_get_autocommit(handle_) == 0;
}

bool Connection::DoesTableExist(const char* name) {
  if (!table_exists_statement_) {
    auto statement = std::make_unique<Statement>(
        *this, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    table_exists_statement_ = std::move(statement);
  }
  ScopedReset reset(*table_exists_statement_);
  table_exists_statement_->BindText(0, name);
  return table_exists_statement_->Step();
}

bool Connection::IsReadOnly() const {
  return handle_ && sqlite3_db_readonly(handle_, "main") == 1;
}

int Connection::GetChangeCount() const {
  return handle_ ? sqlite3_changes(handle_) : 0;
}

void Connection::RunCached(std::unique_ptr<Statement>& statement,
                           const char* sql) {
  if (!statement) statement = std::make_unique<Statement>(*this, sql);
  ScopedReset reset(*statement);
  statement->Run();
}

void Connection::FinalizeCached() {
  begin_statement_.reset();
  commit_statement_.reset();
  rollback_statement_.reset();
  table_exists_statement_.reset();
}

}  // namespace sql
