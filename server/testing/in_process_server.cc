#include "server/testing/in_process_server.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/files/file_path.h"
#include "base/json/json_reader.h"
#include "base/json/values.h"
#include "common/testing/free_port.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/type_model/scada_address_space.h"
#include "server/node_managers/server_node_manager.h"
#include "server/server.h"
#include "server/server_paths.h"
#include "server/storage/configuration/sqlite_configuration_database.h"
#include "server/storage/configuration/table_model.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<base::DictionaryValue> ParseDictionary(const std::string& json) {
  auto dictionary = base::DictionaryValue::From(base::JSONReader::ReadAndReturnError(
      json, 0, nullptr, nullptr, nullptr, nullptr));
  if (!dictionary) throw std::logic_error("Bad test parameters: " + json);
  return dictionary;
}

std::string MakeDataFolder() {
  std::string pattern =
      (fs::temp_directory_path() / "scada-server-test-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("Can't make the test data folder");
  return pattern;
}

// The process's data folder, with the path service pointed at it once.
const std::string& DataFolder() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* const folder = new std::string([] {
    std::string made = MakeDataFolder();
    std::atexit([] {
      std::error_code error;
      fs::remove_all(DataFolder(), error);
    });
    RegisterServerPaths();
    ApplyPathOverrides(base::FilePath(made + "/server.json"),
                       *ParseDictionary(R"({"configuration": {"dir": ")" +
                                        made + R"(/config"}, "history": {"dir": ")" +
                                        made + R"(/history"}})"));
    return made;
  }());
  return *folder;
}

// Servers of parallel tests must not all listen for clients on the default
// port of every interface: unless the test chose, the session listener
// takes a free loopback port.
std::string WithSessionPort(const std::string& json) {
  int port = 0;
  if (ParseDictionary(json)->GetInteger("sessions.port", &port)) return json;
  const size_t brace = json.find('{');
  if (brace == std::string::npos) return json;
  // A "sessions" of the test's own, written later, still wins.
  return json.substr(0, brace + 1) +
         R"("sessions": {"host": "127.0.0.1", "port": )" +
         std::to_string(testing_support::FreeLoopbackPort()) +
         R"(, "websocket_port": 0},)" + json.substr(brace + 1);
}

std::string QuoteSql(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// The configuration tables as the server lays them out, from its type
// model; built once per process.
const std::vector<TableSchema>& ConfigurationSchemas() {
  static const std::vector<TableSchema>* const schemas = [] {
    AddressSpaceImpl2 space(nullptr);
    PlainNodeFactoryForTesting factory(space);
    CreateScadaAddressSpace(space, factory);
    return new std::vector<TableSchema>(
        ServerNodeManager::BuildTableSchemas(space));
  }();
  return *schemas;
}

}  // namespace

InProcessServer::InProcessServer() {
  const std::string& folder = DataFolder();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    fs::remove_all(entry.path(), error);
  fs::create_directories(configuration_dir(), error);
  fs::create_directories(history_dir(), error);
}

InProcessServer::~InProcessServer() { Stop(); }

const std::string& InProcessServer::data_dir() const { return DataFolder(); }

std::string InProcessServer::configuration_dir() const {
  return data_dir() + "/config";
}

std::string InProcessServer::history_dir() const {
  return data_dir() + "/history";
}

std::string InProcessServer::configuration_file() const {
  return configuration_dir() + "/configuration.sqlite3";
}

void InProcessServer::ExecuteConfigurationSql(const std::string& sql) {
  if (server_)
    throw std::logic_error("The configuration is held by the running server");
  sqlite3* db = nullptr;
  int result = sqlite3_open(configuration_file().c_str(), &db);
  char* message = nullptr;
  if (result == SQLITE_OK)
    result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string error = message ? message : (db ? sqlite3_errmsg(db) : "");
  sqlite3_free(message);
  sqlite3_close(db);
  if (result != SQLITE_OK)
    throw std::runtime_error("Configuration SQL failed: " + error);
}

void InProcessServer::WriteConfigurationRow(
    const std::string& table, const scada::NodeId& node_id,
    const scada::NodeId& parent_id, const std::string& display_name,
    const std::vector<std::pair<std::string, std::string>>& columns) {
  if (server_)
    throw std::logic_error("The configuration is held by the running server");
  // A table of the server's gets its columns with the server's types first:
  // columns made below without them would be dropped by the server's
  // migration at start, and the test would run on the defaults unawares.
  for (const TableSchema& schema : ConfigurationSchemas()) {
    if (schema.name != table) continue;
    SqliteConfigurationDatabase database{base::FilePath(configuration_dir())};
    database.RegisterTable(schema);
    break;
  }
  std::string create = "CREATE TABLE IF NOT EXISTS \"" + table +
                       "\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
                       "ParentID INTEGER, DisplayName TEXT";
  std::string names = "ID, ParentNS, ParentID, DisplayName";
  std::string values = std::to_string(node_id.GetNumericId()) + ", " +
                       std::to_string(parent_id.namespace_index()) + ", " +
                       std::to_string(parent_id.GetNumericId()) + ", " +
                       QuoteSql(display_name);
  for (const auto& [name, literal] : columns) {
    create += ", \"" + name + "\"";
    names += ", \"" + name + "\"";
    values += ", " + literal;
  }
  ExecuteConfigurationSql(create + ");INSERT INTO \"" + table + "\"(" + names +
                          ") VALUES (" + values + ");");
}

Server& InProcessServer::Start(const std::string& parameters_json) {
  Stop();
  parameters_json_ = parameters_json;
  std::unique_ptr<base::DictionaryValue> parameters =
      ParseDictionary(WithSessionPort(parameters_json_));
  io_context_ = std::make_unique<boost::asio::io_context>();
  server_ = audit_period_
                ? std::make_unique<Server>(*io_context_, *parameters,
                                           *audit_period_)
                : std::make_unique<Server>(*io_context_, *parameters);
  return *server_;
}

void InProcessServer::Stop() {
  // As the process does: the server goes with its io_context stopped, and
  // the io_context after it, dropping what is still queued.
  if (io_context_) io_context_->stop();
  server_.reset();
  io_context_.reset();
}

Server& InProcessServer::Rebuild() {
  Stop();
  return Start(parameters_json_);
}

void InProcessServer::Poll() {
  io_context_->restart();
  io_context_->poll();
}

bool InProcessServer::RunUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io_context_->restart();
    // Waits for the next handler at most briefly: handlers from other
    // threads (database workers) arrive through the io_context.
    io_context_->run_for(std::chrono::milliseconds(10));
  }
  return true;
}
