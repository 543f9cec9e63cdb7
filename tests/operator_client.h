// Test-only: an operator client of the real server executable over TCP, for
// end-to-end tests that watch what the server makes of its devices and
// items: log in, subscribe values or events, wait for a notification, read
// the history. Every wait has a deadline; `pump` runs between reads (the
// test's own peers, or a short sleep). Header only; test thread only.

#ifndef TESTS_OPERATOR_CLIENT_H_
#define TESTS_OPERATOR_CLIENT_H_

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "server/sessions/protocol_test_client.h"

// A value as a number: doubles and integers as they are, booleans as 0 and
// 1, anything else NaN.
inline double NumberOf(const protocol::DataValue& value) {
  const protocol::Variant& v = value.value();
  if (v.has_double_value()) return v.double_value();
  if (v.has_int_value()) return static_cast<double>(v.int_value());
  if (v.has_bool_value()) return v.bool_value() ? 1 : 0;
  return NAN;
}

class OperatorClient {
 public:
  explicit OperatorClient(std::function<void()> pump = {})
      : pump_(pump ? std::move(pump) : [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {}

  // Connects to the server's session port (its listener may bind a moment
  // after start) and logs in; false when either fails.
  bool Login(int port, const std::string& user,
             const std::string& password = "") {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      client_ = std::make_unique<sessions_test::ProtocolTestClient>(pump_, false);
      if (client_->Connect(port)) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (int i = 0; i < 20; ++i) pump_();
    }
    return client_
               ->Exchange(sessions_test::LoginMessage(next_id_++, user,
                                                      password))
               .status()
               .code() == 0;
  }

  protocol::Response Exchange(protocol::Request request) {
    request.set_request_id(next_id_++);
    return client_->Exchange(request);
  }

  // A monitored item of `attribute` on `node`, in the one subscription of
  // this client (events of every kind), made with the first item; the
  // item's id, 0 when refused.
  uint32_t Subscribe(const scada::NodeId& node,
                     protocol::AttributeId attribute,
                     const protocol::MonitoringParameters* parameters =
                         nullptr) {
    if (subscription_id_ == 0) {
      protocol::Request subscribe;
      auto& filter =
          *subscribe.mutable_create_subscription()->mutable_event_filter();
      filter.set_acked(true);
      filter.set_unacked(true);
      subscription_id_ = Exchange(subscribe)
                             .create_subscription_result()
                             .subscription_id();
    }
    protocol::Request request;
    auto& create = *request.mutable_create_monitored_item();
    create.set_subscription_id(subscription_id_);
    ToProtocol(node, *create.mutable_node_id());
    create.set_attribute_id(attribute);
    if (parameters) *create.mutable_monitoring_parameters() = *parameters;
    const protocol::Response response = Exchange(request);
    if (response.status().code() != 0) return 0;
    return response.create_monitored_item_result().monitored_item_id();
  }

  // Takes data changes as they come until `take` returns true for one;
  // false when none did within `timeout`, notifications of other items
  // arriving or not.
  bool WaitChanges(
      const std::function<bool(uint32_t item_id, const protocol::DataValue&)>&
          take,
      std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Changes that came behind the one an earlier wait ended on, in the
    // same notification (the server sends many in one), go first.
    while (!backlog_.empty()) {
      const auto change = std::move(backlog_.front());
      backlog_.pop_front();
      if (take(change.first, change.second)) return true;
    }
    bool done = false;
    client_->WaitNotification([&](const protocol::Notification& n) {
      for (const auto& change : n.data_changes()) {
        if (done)
          backlog_.emplace_back(change.monitored_item_id(),
                                change.data_value());
        else if (take(change.monitored_item_id(), change.data_value()))
          done = true;
      }
      return done || std::chrono::steady_clock::now() > deadline;
    });
    return done;
  }

  // Waits, as WaitChanges does, for an event whose message holds `text`.
  bool WaitEvent(const std::string& text,
                 std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    client_->WaitNotification([&](const protocol::Notification& n) {
      for (const auto& e : n.events())
        found = found || e.message_utf8().find(text) != std::string::npos;
      return found || std::chrono::steady_clock::now() > deadline;
    });
    return found;
  }

  // The next data value of `item_id` that `match` accepts; nothing when
  // none came in time.
  std::optional<protocol::DataValue> WaitValue(
      uint32_t item_id,
      const std::function<bool(const protocol::DataValue&)>& match) {
    std::optional<protocol::DataValue> found;
    WaitChanges([&](uint32_t id, const protocol::DataValue& value) {
      if (found || id != item_id || !match(value)) return false;
      found = value;
      return true;
    });
    return found;
  }

  // The node's stored values, every page of them.
  std::vector<protocol::DataValue> HistoryReadRaw(const scada::NodeId& node) {
    std::vector<protocol::DataValue> values;
    std::string continuation;
    for (int page = 0; page < 1000; ++page) {
      protocol::Request request;
      auto& read = *request.mutable_history_read_raw();
      ToProtocol(node, *read.mutable_node_id());
      // Times count microseconds from 1601; the end is a day from now.
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      read.set_from_time(0);
      read.set_to_time(static_cast<uint64_t>(now.count()) +
                       (11644473600ull + 86400ull) * 1000000ull);
      if (!continuation.empty()) read.set_continuation_point(continuation);
      const protocol::Response response = Exchange(request);
      if (response.status().code() != 0) break;
      for (const auto& value : response.history_read_raw_result().value())
        values.push_back(value);
      continuation = response.history_read_raw_result().continuation_point();
      if (continuation.empty()) break;
    }
    return values;
  }

 private:
  std::function<void()> pump_;
  std::unique_ptr<sessions_test::ProtocolTestClient> client_;
  std::deque<std::pair<uint32_t, protocol::DataValue>> backlog_;
  uint32_t next_id_ = 1;
  uint32_t subscription_id_ = 0;
};

#endif  // TESTS_OPERATOR_CLIENT_H_
