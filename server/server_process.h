// `ServerProcess`: the program's one `Process`. `Start` builds the `Server`,
// `Run` runs the io_context on the calling thread (which thereby becomes the
// io thread) and destroys the `Server` there when it stops, `Stop` ends
// `Run` from any thread. An exception that escapes a handler is logged as an
// Error and stops the server the same way. Owned by `main`; its records go
// to main's logger (empty channel).

#ifndef SERVER_SERVER_PROCESS_H_
#define SERVER_SERVER_PROCESS_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json/values.h"
#include "server/logging/log.h"
#include "server/process.h"

class Server;

class ServerProcess : public Process {
 public:
  // `logger` must outlive the process object. Takes a work guard so that
  // `Run` does not return while the server is idle.
  ServerProcess(BoostLogger& logger, boost::asio::io_context& io_context,
                std::unique_ptr<base::DictionaryValue> parameters);
  ~ServerProcess() override;

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Process:
  bool Start(const base::CommandLine& command_line) override;
  void Run() override;
  // Safe from any thread and any number of times; the work guard is released
  // once.
  void Stop() override;

  Server* server() { return server_.get(); }

 private:
  using WorkGuard =
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Every second while running: the log's repeat counts that are due.
  void ReportDueLogRepeatsEverySecond();

  BoostLogger& logger_;
  boost::asio::io_context& io_context_;
  boost::asio::steady_timer log_repeats_timer_{io_context_};
  // Run's loop has ended; io thread only.
  bool stopped_running_ = false;

  std::mutex work_guard_mutex_;
  std::optional<WorkGuard> work_guard_;

  std::unique_ptr<base::DictionaryValue> parameters_;
  std::unique_ptr<Server> server_;
};

#endif  // SERVER_SERVER_PROCESS_H_
