// The live connection of one IEC 61850 device to its server. The session
// owns a thread ("Iec61850Session") running an io_context of its own; every
// blocking call of the client library runs there, in the order the device's
// operations were posted. It connects at once, reconnects after every failure
// or loss once the reconnect delay has passed, and reports its state and
// data through the handlers of its context, which the device binds to the io
// thread. It requests every subscribed report control block after each
// connect, and disables them and drops its controls before a connection is
// closed. The client library's receive thread runs the raw-message,
// connection-lost and dropped-report handlers, which only log and post, and
// the report and command-termination handlers of the blocks and controls.
//
// Created and destroyed on the io thread by the device. Destruction cancels
// a connect in progress, lets the tasks posted before it finish, and reports
// no state; it then joins the session thread.

#ifndef SERVER_DEVICE_IEC61850_SESSION_IMPL_H_
#define SERVER_DEVICE_IEC61850_SESSION_IMPL_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/time/time.h"
#include "common/timer.h"
#include "mms/iec61850_client.h"
#include "server/device/iec61850/pending_control.h"
#include "server/device/iec61850/rcb_subscription.h"
#include "server/device/iec61850/session.h"

namespace iec61850 {

// Waiting time between a failed or lost connection and the next attempt.
inline constexpr base::TimeDelta kReconnectDelay =
    base::TimeDelta::FromSeconds(5);

struct SessionOptions {
  base::TimeDelta reconnect_delay = kReconnectDelay;
  // Time-outs of the client library; its own defaults unless a test
  // shortens them.
  ::mms::ConnectionOptions connection;
};

class SessionImpl final : public SessionContext, public Session {
 public:
  explicit SessionImpl(SessionContext&& context,
                       const SessionOptions& options = {});
  ~SessionImpl() override;

  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  // Session:
  void SubscribeRcb(const mms::reference& reference) override;
  void UnsubscribeRcb(const mms::reference& reference) override;
  void Browse(const std::vector<mms::reference>& paths,
              BrowseCallback callback) override;
  void Select(const mms::reference& reference, const MmsValue* value,
              ErrorCallback callback) override;
  void Operate(const mms::reference& reference, const MmsValue* value,
               ErrorCallback callback) override;
  void Interrogate(const mms::reference& reference,
                   ErrorCallback callback) override;
  void InterrogateAll(ErrorCallback callback) override;

 private:
  template <class Task>
  void PostTask(Task&& task);

  // Session thread.
  void Run();
  void Connect();
  void Disconnect();
  void Stop();
  void DoBrowse(const std::vector<mms::reference>& paths,
                const BrowseCallback& callback);
  void ReportState(bool connected);

  // The client library's threads.
  static void OnRawMessage(void* parameter, uint8_t* message, int length,
                           bool received);
  static void OnConnectionLost(MmsConnection connection, void* parameter);
  static void OnReportError(void* parameter, const char* reference,
                            const char* error);

  const SessionOptions options_;

  // The library handle; null while disconnected.
  IedConnection connection_ = nullptr;
  // Subscribed report control blocks by their MMS-form reference.
  std::unordered_map<std::string, std::unique_ptr<RcbSubscription>> rcbs_;
  // The control of the last successful select and the last operated one.
  // Cleared, like the subscriptions disabled, while the connection they
  // were made on still exists.
  ControlState controls_;

  // Set once by the destructor (io thread), read on the session thread.
  std::atomic<bool> stopping_{false};
  // Ends a connect in progress when the session is destroyed.
  const std::shared_ptr<::mms::CancelToken> cancel_token_;

  boost::asio::io_context io_context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_guard_;
  // The one reconnect wait: starting it again replaces the pending one, so
  // a second loss report cannot start a second chain of attempts.
  Timer reconnect_timer_;
  std::thread thread_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_SESSION_IMPL_H_
