#include "server/server_process.h"

#include <exception>
#include <utility>

#include "core/status.h"
#include "server/server.h"

namespace logging = boost::log;

ServerProcess::ServerProcess(BoostLogger& logger,
                             boost::asio::io_context& io_context,
                             std::unique_ptr<base::DictionaryValue> parameters)
    : logger_(logger),
      io_context_(io_context),
      work_guard_(boost::asio::make_work_guard(io_context)),
      parameters_(std::move(parameters)) {
  if (!parameters_) parameters_ = std::make_unique<base::DictionaryValue>();
}

ServerProcess::~ServerProcess() {
  server_.reset();
  std::lock_guard<std::mutex> lock(work_guard_mutex_);
  work_guard_.reset();
}

bool ServerProcess::Start(const base::CommandLine& command_line) {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Initialization";
  std::string error;
  try {
    server_.reset();
    server_ = std::make_unique<Server>(io_context_, *parameters_);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const scada::Status& status) {
    // The address space reports refusals as statuses.
    error = scada::ToString(status);
  } catch (...) {
    error = "Unknown error";
  }
  server_.reset();
  BOOST_LOG_SEV(logger_, kLogError)
      << logging::add_value("ErrorString", error) << "Initialization error";
  return false;
}

void ServerProcess::Run() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Running...";
  io_context_.run();
  // No handler runs any more: the components are torn down on the thread
  // that owned them.
  server_.reset();
  BOOST_LOG_SEV(logger_, kLogInfo) << "Stopped";
}

void ServerProcess::Stop() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Stopping...";
  {
    std::lock_guard<std::mutex> lock(work_guard_mutex_);
    work_guard_.reset();
  }
  io_context_.stop();
}
