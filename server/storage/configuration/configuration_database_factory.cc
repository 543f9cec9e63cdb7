#include "server/storage/configuration/configuration_database_factory.h"

#include <stdexcept>

#include "base/strings/string_util.h"
#include "server/storage/configuration/sqlite_configuration_database.h"

std::shared_ptr<ConfigurationDatabase> CreateConfigurationDatabase(
    const std::string& driver, const base::FilePath& directory) {
  if (base::EqualsCaseInsensitiveASCII(driver, "SQLite"))
    return std::make_shared<SqliteConfigurationDatabase>(directory);
  throw std::runtime_error("Unknown database driver: " + driver);
}
