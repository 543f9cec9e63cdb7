// `InProcessServer`: the test fixture that runs the real `Server` inside the
// test process, on a temporary data folder of its own, with helpers to write
// configuration rows, start, stop and rebuild the server on the same files.
//
// The path service keeps its first answer for each key for the life of the
// process, so the data folder is one per test process: each fixture empties
// it when it is made, and it is removed at exit (ctest runs every test in a
// process of its own). The io_context never runs on a thread of its own:
// tests run its ready handlers with `Poll` or `RunUntil` on the test thread,
// which is the io thread. Each server gets an io_context of its own, which
// goes after the server as the process's does, so that handlers left queued
// by one server never run into the next. Not thread-safe; test thread only.

#ifndef SERVER_TESTING_IN_PROCESS_SERVER_H_
#define SERVER_TESTING_IN_PROCESS_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"

class Server;

class InProcessServer {
 public:
  InProcessServer();
  // Stops a running server.
  ~InProcessServer();

  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // The data folder, and the configuration and history directories in it.
  const std::string& data_dir() const;
  std::string configuration_dir() const;
  std::string history_dir() const;
  // The configuration database file, "configuration.sqlite3".
  std::string configuration_file() const;

  // Runs SQL on the configuration database file (made when missing). Only
  // while no server runs: the server holds the file exclusively.
  void ExecuteConfigurationSql(const std::string& sql);

  // Adds one configuration row (`columns`: name and SQL literal). A table of
  // the server's type model is made when missing with the server's own
  // columns and types; any other with the base columns (ID, ParentNS,
  // ParentID, DisplayName) and `columns`, which the server migrates as it
  // does any table.
  void WriteConfigurationRow(
      const std::string& table, const scada::NodeId& node_id,
      const scada::NodeId& parent_id, const std::string& display_name,
      const std::vector<std::pair<std::string, std::string>>& columns = {});

  // The parameters the server is built with unless a test gives its own:
  // the SQLite configuration driver.
  static constexpr char kDefaultParameters[] =
      R"({"configuration": {"driver": "SQLite"}})";

  // Builds the `Server` with these parameters (JSON text, as the
  // parameters file holds them; the directories are the fixture's whatever
  // it says); throws what the server's constructor throws.
  Server& Start(const std::string& parameters_json = kDefaultParameters);
  // The period of the `Audit` records of the servers started from now on;
  // the server's own (a minute) until set.
  void set_audit_period(std::chrono::nanoseconds period) {
    audit_period_ = period;
  }

  // Destroys the running server (its shutdown runs), if any, then its
  // io_context with the handlers still queued.
  void Stop();
  // Stop, then Start on the same files with the parameters of the last
  // Start.
  Server& Rebuild();

  Server* server() { return server_.get(); }
  // The running server's io_context; only while a server runs.
  boost::asio::io_context& io_context() { return *io_context_; }

  // Runs the handlers that are ready now.
  void Poll();
  // Runs handlers until `condition` holds; false when `timeout` passed
  // first.
  bool RunUntil(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string parameters_json_ = kDefaultParameters;
  std::optional<std::chrono::nanoseconds> audit_period_;
  std::unique_ptr<boost::asio::io_context> io_context_;
  std::unique_ptr<Server> server_;
};

#endif  // SERVER_TESTING_IN_PROCESS_SERVER_H_
