// `sql::Exception`: the one error of the SQL layer. Its message is SQLite's
// own text for the failure (sqlite3_errmsg at the moment it happened). A plain
// value, any thread.

#ifndef SERVER_STORAGE_SQL_EXCEPTION_H_
#define SERVER_STORAGE_SQL_EXCEPTION_H_

#include <stdexcept>
#include <string>

struct sqlite3;

namespace sql {

// What SQLite's own text leaves out of the last failure on `db`: the
// system's reason for a failed read, write or open (": Read-only file
// system"), or that another process holds the file's lock. Empty when there
// is nothing to add.
std::string DescribeSystemError(sqlite3* db);

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message)
      : std::runtime_error(message) {}
};

}  // namespace sql

#endif  // SERVER_STORAGE_SQL_EXCEPTION_H_
