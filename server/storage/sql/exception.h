// `sql::Exception`: the one error of the SQL layer. Its message is SQLite's
// own text for the failure (sqlite3_errmsg at the moment it happened). A plain
// value, any thread.

#ifndef SERVER_STORAGE_SQL_EXCEPTION_H_
#define SERVER_STORAGE_SQL_EXCEPTION_H_

#include <stdexcept>
#include <string>

namespace sql {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message)
      : std::runtime_error(message) {}
};

}  // namespace sql

#endif  // SERVER_STORAGE_SQL_EXCEPTION_H_
