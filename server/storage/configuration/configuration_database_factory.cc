/*
 * Maps the configured driver name to a back end, whose constructor opens the database in
 * `directory`, so the caller receives it ready for use or gets an exception.
 */
#include "server/storage/configuration/configuration_database_factory.h"

#include <stdexcept>

#include "base/strings/string_util.h"
#include "server/storage/configuration/memdb_configuration_database.h"
#include "server/storage/configuration/sqlite_configuration_database.h"

std::shared_ptr<ConfigurationDatabase> CreateConfigurationDatabase(
    const std::string& driver, const base::FilePath& directory) {
  // The default driver: the in-memory tables persisted in "configuration.gb".
  if (driver.empty() || base::EqualsCaseInsensitiveASCII(driver, "GigaBASE"))
    return std::make_shared<MemdbConfigurationDatabase>(directory);
  // Names must match in full: "sqlite" is accepted, "sqlite3" throws below instead of falling back
  // to the default.
  if (base::EqualsCaseInsensitiveASCII(driver, "SQLite"))
    return std::make_shared<SqliteConfigurationDatabase>(directory);
  throw std::runtime_error("Unknown database driver: " + driver +
                           " (\"configuration.driver\" is \"SQLite\" or "
                           "\"GigaBASE\")");
}
