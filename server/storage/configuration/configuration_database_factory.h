// Chooses and opens the configuration database named by the parameters
// file's `configuration` / `driver` value. Called once by the server at
// start-up on the io thread.

#ifndef SERVER_STORAGE_CONFIGURATION_CONFIGURATION_DATABASE_FACTORY_H_
#define SERVER_STORAGE_CONFIGURATION_CONFIGURATION_DATABASE_FACTORY_H_

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "server/storage/configuration/configuration_database.h"

// An empty name or "GigaBASE" (any letter case) opens the default back end,
// the in-memory tables kept in "configuration.gb" in `directory`; "SQLite"
// (any letter case) opens "configuration.sqlite3" there. Any other name
// throws std::runtime_error "Unknown database driver: " + the name as passed.
// The database's own open failure passes to the caller.
std::shared_ptr<ConfigurationDatabase> CreateConfigurationDatabase(
    const std::string& driver, const base::FilePath& directory);

#endif  // SERVER_STORAGE_CONFIGURATION_CONFIGURATION_DATABASE_FACTORY_H_
