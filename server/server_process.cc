#include "server/server_process.h"

#include <exception>
#include <string>
#include <utility>

#include "core/status.h"
#include "server/log_setup.h"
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
  stopped_running_ = false;
  ReportDueLogRepeatsEverySecond();
  // An exception out of a handler leaves `run` but not the loop: it is
  // logged and the server stops as on a stop request, so that it is still
  // torn down in order and the host gets to restore the console. A stopped
  // io_context makes the next `run` return at once.
  for (;;) {
    std::string error;
    try {
      io_context_.run();
      break;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (const scada::Status& status) {
      error = scada::ToString(status);
    } catch (...) {
      error = "Unknown error";
    }
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("ErrorString", error) << "Unhandled exception";
    Stop();
  }
  // No handler runs any more: the components are torn down on the thread
  // that owned them.
  stopped_running_ = true;
  log_repeats_timer_.cancel();
  server_.reset();
  BOOST_LOG_SEV(logger_, kLogInfo) << "Stopped";
}

void ServerProcess::ReportDueLogRepeatsEverySecond() {
  log_repeats_timer_.expires_after(std::chrono::seconds(1));
  log_repeats_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopped_running_) return;
    ReportDueLogRepeats();
    ReportDueLogRepeatsEverySecond();
  });
}

void ServerProcess::Stop() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Stopping...";
  {
    std::lock_guard<std::mutex> lock(work_guard_mutex_);
    work_guard_.reset();
  }
  io_context_.stop();
}
