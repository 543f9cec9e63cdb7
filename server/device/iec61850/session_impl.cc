/*
 * Carries out a device's operations against one server connection on a thread of its own. Each
 * public operation copies its arguments into a task and posts it, so `connection_`, `rcbs_` and
 * `controls_` need no lock: tasks run one after another on the session thread. Connect and
 * Disconnect form a cycle: a failed connect calls Disconnect at once, a loss posts it, and
 * Disconnect starts the timer that calls Connect again. Setting `stopping_` breaks the cycle, and
 * Stop then ends the thread's loop. Results leave through the caller's callbacks and the context's
 * handlers.
 */
#include "server/device/iec61850/session_impl.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "base/threading/platform_thread.h"
#include "common/format.h"
#include "common/logger.h"
#include "server/device/iec61850/client_error.h"
#include "server/device/iec61850/connection.h"
#include "server/device/iec61850/interrogation.h"

namespace iec61850 {

SessionImpl::SessionImpl(SessionContext&& context,
                         const SessionOptions& options)
    : SessionContext(std::move(context)),
      options_(options),
      cancel_token_(std::make_shared<::mms::CancelToken>()),
      work_guard_(io_context_.get_executor()),
      reconnect_timer_(io_context_) {
  if (!logger) logger = std::make_shared<NestedLogger>();
  // The thread may use the members as soon as it starts, so it is created after the initializer
  // list and the logger default. The work guard keeps `run()` from returning while the queue is
  // empty.
  thread_ = std::thread([this] { Run(); });
  PostTask([this] { Connect(); });
}

SessionImpl::~SessionImpl() {
  // A connect may block for the whole connect time-out; the io thread must
  // not wait for it. Queued connects see `stopping_`, a running one is
  // cancelled. Tasks queued before Stop still run.
  stopping_ = true;
  cancel_token_->Cancel();
  PostTask([this] { Stop(); });
  thread_.join();
  work_guard_.reset();
  // Stop has disconnected; this only covers a handle left by a task that
  // threw. The controls and the subscriptions (whose destruction disables
  // them and uninstalls their report handlers) go while that handle still
  // exists; the handle goes before the io_context its lost handler posts to.
  controls_.Clear();
  rcbs_.clear();
  if (connection_) {
    IedConnection_destroy(connection_);
    connection_ = nullptr;
  }
}

template <class Task>
void SessionImpl::PostTask(Task&& task) {
  // Queues even when called on the session thread, so a task never starts inside another one and
  // the posting order holds.
  boost::asio::post(io_context_, std::forward<Task>(task));
}

void SessionImpl::Run() {
  base::PlatformThread::SetName("Iec61850Session");
  // An exception from a task leaves `run()` without stopping the context, so it can be called
  // again without a restart. A normal return means that Stop has run.
  for (;;) {
    try {
      io_context_.run();
      return;
    } catch (const std::exception& e) {
      // No exception may end the session thread: log it and go on with the
      // next task.
      logger->WriteF(kLogSeverityError, "%s", e.what());
    }
  }
}

void SessionImpl::SubscribeRcb(const mms::reference& reference) {
  PostTask([this, reference] {
    logger->WriteF(kLogSeverityNormal, "Subscribe to RCB %s",
                   reference.c_str());
    // A new reference gets a null entry here, which is filled below; a second subscribe finds it
    // filled and sends nothing.
    auto& subscription = rcbs_[reference];
    if (subscription) return;
    subscription = std::make_unique<RcbSubscription>(&connection_, reference,
                                                     logger, data_handler);
    // Without a connection the entry just waits: Connect requests every entry of the map.
    if (connection_) subscription->Request();
  });
}

void SessionImpl::UnsubscribeRcb(const mms::reference& reference) {
  PostTask([this, reference] {
    logger->WriteF(kLogSeverityNormal, "Unsubscribe from RCB %s",
                   reference.c_str());
    rcbs_.erase(reference);
  });
}

void SessionImpl::Browse(const std::vector<mms::reference>& paths,
                         BrowseCallback callback) {
  PostTask([this, paths, callback = std::move(callback)] {
    DoBrowse(paths, callback);
  });
}

void SessionImpl::Select(const mms::reference& reference,
                         const MmsValue* value, ErrorCallback callback) {
  // The capture clones the value before Select returns, so the caller may free its own at once.
  PostTask([this, reference,
            value = std::shared_ptr<MmsValue>(MmsValue_clone(value),
                                              ::mms::ValueDeleter()),
            callback = std::move(callback)] {
    const IedClientError error =
        SelectControl(connection_, &controls_, reference, value.get(), logger);
    if (callback) callback(error);
  });
}

void SessionImpl::Operate(const mms::reference& reference,
                          const MmsValue* value, ErrorCallback callback) {
  PostTask([this, reference,
            value = std::shared_ptr<MmsValue>(MmsValue_clone(value),
                                              ::mms::ValueDeleter()),
            callback = std::move(callback)] {
    // Takes no connection: it works on what an earlier select left in `controls_`, which
    // Disconnect empties.
    const IedClientError error =
        OperateControl(&controls_, reference, value.get(), logger);
    if (callback) callback(error);
  });
}

void SessionImpl::Interrogate(const mms::reference& reference,
                              ErrorCallback callback) {
  PostTask([this, reference, callback = std::move(callback)] {
    const IedClientError error =
        InterrogateObject(connection_, reference, *logger, data_handler);
    if (callback) callback(error);
  });
}

void SessionImpl::InterrogateAll(ErrorCallback callback) {
  PostTask([this, callback = std::move(callback)] {
    logger->Write(kLogSeverityNormal, "Interrogate");
    // The values come later, through the reports.
    for (auto& [reference, subscription] : rcbs_) subscription->TriggerGI();
    // OK means that the triggers were attempted. TriggerGI returns nothing, so a failed one, or a
    // missing connection, shows only in the log.
    if (callback) callback(IED_ERROR_OK);
  });
}

void SessionImpl::Connect() {
  if (stopping_) return;

  logger->WriteF(kLogSeverityNormal, "Connect to %s:%d", host.c_str(),
                 static_cast<int>(port));
  try {
    // A handle left over counts as a failure, so that Disconnect below removes it and the next
    // attempt starts from null.
    if (connection_) throw ied::client_error(IED_ERROR_UNKNOWN);
    connection_ = IedConnection_create();
    if (!connection_) throw ied::client_error(IED_ERROR_UNKNOWN);
    IedConnection_setOptions(connection_, options_.connection);
    IedConnection_setCancelToken(connection_, cancel_token_);

    IedClientError error = IED_ERROR_UNKNOWN;
    IedConnection_connect(connection_, &error, host.c_str(), port);
    if (error != IED_ERROR_OK) throw ied::client_error(error);

    MmsConnection mms_connection = IedConnection_getMmsConnection(connection_);
    MmsConnection_setRawMessageHandler(mms_connection, &OnRawMessage, this);
    MmsConnection_setConnectionLostHandler(mms_connection, &OnConnectionLost,
                                           this);
    IedConnection_setReportErrorHandler(connection_, &OnReportError, this);
    // A loss between the connect and the installation of the handler would
    // go unnoticed: the handler fires only once per connection.
    if (IedConnection_getState(connection_) != IED_STATE_CONNECTED)
      throw ied::client_error(IED_ERROR_NOT_CONNECTED);
  } catch (const ied::client_error& e) {
    logger->Write(kLogSeverityError, e.what());
    Disconnect();
    return;
  }

  // Each reports its own failure; the next connection requests it again.
  for (auto& [reference, subscription] : rcbs_) subscription->Request();
  ReportState(true);
}

void SessionImpl::Disconnect() {
  // Both act on the connection (the RCB write, the handlers installed on
  // it), so they come before it is closed and destroyed.
  for (auto& [reference, subscription] : rcbs_) subscription->Disable();
  controls_.Clear();

  // After a loss or a failed connect there is no open connection to close, but the handle must
  // still be destroyed.
  if (connection_ &&
      IedConnection_getState(connection_) == IED_STATE_CONNECTED) {
    logger->Write(kLogSeverityNormal, "Disconnect");
    IedConnection_close(connection_);
  }
  if (connection_) {
    IedConnection_destroy(connection_);
    connection_ = nullptr;
  }

  if (stopping_) return;

  logger->WriteF(kLogSeverityNormal, "Reconnecting in %ld seconds",
                 static_cast<long>(options_.reconnect_delay.InSeconds()));
  reconnect_timer_.StartOnce(options_.reconnect_delay, [this] { Connect(); });
  ReportState(false);
}

void SessionImpl::Stop() {
  stopping_ = true;
  // Disconnect sees `stopping_` and starts no new wait, but one started by an earlier loss may be
  // pending and is stopped next. `stop()` makes `run()` return despite the work guard.
  Disconnect();
  reconnect_timer_.Stop();
  io_context_.stop();
}

void SessionImpl::DoBrowse(const std::vector<mms::reference>& paths,
                           const BrowseCallback& callback) {
  ConnectionImpl connection(&connection_);
  // Sized up front so that results[i] belongs to paths[i]: with three paths and a client error on
  // the second, results[1] keeps its empty list and the other two are filled.
  std::vector<BrowseResult> results(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      results[i].references = BrowseReference(connection, paths[i]);
    } catch (const ied::client_error& e) {
      logger->WriteF(kLogSeverityWarning, "Browse error - %s", e.what());
    }
  }
  if (callback) callback(IED_ERROR_OK, std::move(results));
}

void SessionImpl::ReportState(bool connected) {
  if (connection_state_handler) connection_state_handler(connected);
}

// static
void SessionImpl::OnRawMessage(void* parameter, uint8_t* message, int length,
                               bool received) {
  auto* self = static_cast<SessionImpl*>(parameter);
  // A negative length would become a huge size_t, so it is taken as 0.
  const std::string bytes =
      ToString(message, length > 0 ? static_cast<size_t>(length) : 0);
  self->logger->WriteF(kLogSeverityNormal, "%s: %s", received ? "RX" : "TX",
                       bytes.c_str());
}

// static
void SessionImpl::OnConnectionLost(MmsConnection connection,
                                   void* parameter) {
  auto* self = static_cast<SessionImpl*>(parameter);
  self->logger->Write(kLogSeverityWarning, "Connection lost");
  // Posted, not called: Disconnect destroys the connection whose handler is running here, and the
  // members it changes belong to the session thread.
  self->PostTask([self] { self->Disconnect(); });
}

// static
void SessionImpl::OnReportError(void* parameter, const char* reference,
                                const char* error) {
  auto* self = static_cast<SessionImpl*>(parameter);
  // Either string may be null, which must not reach %s; without a reference the line drops its
  // prefix.
  if (reference && *reference) {
    self->logger->WriteF(kLogSeverityWarning, "%s: Report dropped - %s",
                         reference, error ? error : "");
  } else {
    self->logger->WriteF(kLogSeverityWarning, "Report dropped - %s",
                         error ? error : "");
  }
}

}  // namespace iec61850
