// Test helpers of the client-session module: a sender and a connection
// that record what they are given, a logger that keeps its lines, recording
// fakes of the history, node-management, method and event services, and a
// monitored-item service over the variables of an address space. Test code
// only; io thread (the test's thread) unless said otherwise.

#ifndef SERVER_SESSIONS_SESSION_TEST_UTIL_H_
#define SERVER_SESSIONS_SESSION_TEST_UTIL_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings/stringprintf.h"
#include "common/logger.h"
#include "core/address_space/address_space.h"
#include "core/address_space/node.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/event_service.h"
#include "core/history_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/node_management_service.h"
#include "core/remote/scada.pb.h"
#include "server/sessions/connection.h"
#include "server/logging/fold_by_kind.h"
#include "server/sessions/message_sender.h"

namespace sessions_test {

class RecordingLogger : public Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {
    lines.emplace_back(severity, message);
  }
  // Counts lines, not occurrences: a line holding the text twice adds one, and an empty text
  // matches each line.
  int Count(const std::string& text) const {
    int count = 0;
    for (const auto& [severity, line] : lines)
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
  std::vector<std::pair<LogSeverity, std::string>> lines;
};

// Keeps both ways of sending in one list, so a test can check the messages without caring which
// way was used.
class RecordingSender : public MessageSender {
 public:
  void Send(const protocol::Message& message) override {
    messages.push_back(message);
  }
  void SendSerialized(std::string_view message) override {
    // The entry is appended before parsing, so a message takes its place in the order whatever its
    // bytes hold.
    messages.emplace_back().ParseFromArray(message.data(),
                                           static_cast<int>(message.size()));
    // Growing to the length of `messages` fills in zeros for earlier plain sends. Send, then 120
    // bytes serialised, then Send leaves three messages but sizes {0, 120}: plain sends at the end
    // have no entry yet, so check the length before indexing.
    sizes.resize(messages.size());
    sizes.back() = message.size();
  }
  // The responses of every message, in order.
  std::vector<protocol::Response> responses() const {
    // Flattens the messages into copies, so the result stays valid when more messages arrive.
    // Message boundaries are lost; use `messages` when the batching matters.
    std::vector<protocol::Response> result;
    for (const auto& message : messages)
      for (const auto& response : message.responses())
        result.push_back(response);
    return result;
  }
  std::vector<protocol::Message> messages;
  // The size of each message sent serialised (0 for the others).
  std::vector<size_t> sizes;
};

class RecordingConnection : public Connection {
 public:
  void Send(const protocol::Message& message) override {
    messages.push_back(message);
    // Runs after the message is stored, so the hook can read it as messages.back(). An empty hook
    // is skipped.
    if (on_send) on_send();
  }
  void SendSerialized(std::string_view message) override {
    messages.emplace_back().ParseFromArray(message.data(),
                                           static_cast<int>(message.size()));
    sizes.resize(messages.size());
    sizes.back() = message.size();
    // Comes last so that the hook sees the new message and its size together.
    if (on_send) on_send();
  }
  void OnSessionReady() override { ++ready_calls; }
  void ResetSession(const SessionStub& session) override { ++resets; }
  std::vector<protocol::Message> messages;
  // The size of each message sent serialised (0 for the others).
  std::vector<size_t> sizes;
  int resets = 0;
  int ready_calls = 0;
  // Optional hook called within both kinds of send, letting a test react in the middle of the
  // sender's own call.
  std::function<void()> on_send;
};

class FakeEventService : public scada::EventService {
 public:
  void Acknowledge(uint32_t acknowledge_id,
                   const scada::NodeId& user_id) override {
    acknowledged.emplace_back(acknowledge_id, user_id);
  }
  std::vector<std::pair<uint32_t, scada::NodeId>> acknowledged;
};

class FakeMethodService : public scada::MethodService {
 public:
  void Call(const scada::NodeId& node_id, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override {
    calls.push_back({node_id, method_id, arguments, user_id});
    // The callback runs before Call returns, so the calling code must cope with a completion that
    // arrives while it is still making the request.
    callback(scada::Status(status));
  }
  // Filled by position from a braced list in Call. Three of the fields share the type NodeId, so
  // reordering them would still compile but record the ids under the wrong names.
  struct Call_ {
    scada::NodeId node_id;
    scada::NodeId method_id;
    std::vector<scada::Variant> arguments;
    scada::NodeId user_id;
  };
  std::vector<Call_> calls;
  scada::StatusCode status = scada::StatusCode::Good;
};

// Records every call; completions wait until the test runs them.
class RecordingNodeManagementService : public scada::NodeManagementService {
 public:
  // Like the other methods here, records the caller and the call first and then runs the callback
  // before returning. The id in `created_id` is passed on whatever `status` says.
  void CreateNode(const scada::NodeId& requested_id,
                  const scada::NodeId& parent_id, scada::NodeClass node_class,
                  const scada::NodeId& type_definition_id,
                  scada::NodeAttributes attributes, const scada::Caller& caller,
                  scada::CreateNodeCallback callback) override {
    callers.push_back(caller);
    calls.push_back("CreateNode " + requested_id.ToString() + " " +
                    parent_id.ToString() + " " +
                    std::to_string(static_cast<int>(node_class)) + " " +
                    type_definition_id.ToString());
    last_attributes = std::move(attributes);
    callback(scada::Status(status), created_id);
  }
  void ModifyNodes(
      const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>& nodes,
      const scada::Caller& caller,
      scada::ModifyNodesCallback callback) override {
    callers.push_back(caller);
    // Only the number of nodes is recorded, not their ids or attributes.
    calls.push_back("ModifyNodes " + std::to_string(nodes.size()));
    // The status set by the test goes to each node, while the call as a whole reports a default
    // Status. Two nodes with `status` Bad therefore give a default overall status and {Bad, Bad};
    // no nodes give an empty list.
    std::vector<scada::Status> results(nodes.size(), scada::Status(status));
    callback(scada::Status(), std::move(results));
  }
  void DeleteNode(const scada::NodeId& node_id, bool return_dependencies,
                  const scada::Caller& caller,
                  scada::NodeIdsCallback callback) override {
    callers.push_back(caller);
    calls.push_back("DeleteNode " + node_id.ToString() +
                    (return_dependencies ? " deps" : ""));
    // Passes a copy, so the same list answers later deletes too. It is sent whether or not
    // dependencies were asked for; the request shows only in the " deps" suffix.
    callback(scada::Status(status), std::vector<scada::NodeId>(dependencies));
  }
  void ChangePassword(const scada::NodeId& user_id,
                      const scada::LocalizedText& current_password,
                      const scada::LocalizedText& new_password,
                      const scada::Caller& caller,
                      scada::StatusCallback callback) override {
    callers.push_back(caller);
    calls.push_back("ChangePassword " + user_id.ToString() + " from " +
                    caller.address());
    // Kept apart from the text in `calls`; a later change overwrites the pair.
    passwords = {current_password, new_password};
    callback(scada::Status(status));
  }
  void AddReference(const scada::NodeId& reference_type_id,
                    const scada::NodeId& source_id,
                    const scada::NodeId& target_id, const scada::Caller& caller,
                    scada::StatusCallback callback) override {
    callers.push_back(caller);
    calls.push_back("AddReference " + reference_type_id.ToString() + " " +
                    source_id.ToString() + " " + target_id.ToString());
    callback(scada::Status(status));
  }
  void DeleteReference(const scada::NodeId& reference_type_id,
                       const scada::NodeId& source_id,
                       const scada::NodeId& target_id,
                       const scada::Caller& caller,
                       scada::StatusCallback callback) override {
    callers.push_back(caller);
    calls.push_back("DeleteReference " + reference_type_id.ToString() + " " +
                    source_id.ToString() + " " + target_id.ToString());
    callback(scada::Status(status));
  }

  // One line per call: the method name, then its arguments separated by spaces, with the node
  // class as its integer value. Tests compare these strings, so a change of format breaks their
  // expectations.
  std::vector<std::string> calls;
  // Who asked each call, in the order of `calls`.
  std::vector<scada::Caller> callers;
  scada::StatusCode status = scada::StatusCode::Good;
  scada::NodeId created_id;
  std::vector<scada::NodeId> dependencies;
  // From the latest CreateNode only; ModifyNodes leaves it alone.
  scada::NodeAttributes last_attributes;
  std::pair<scada::LocalizedText, scada::LocalizedText> passwords;
};

// Records every read; the test completes them, by default from another
// thread as a database worker would.
class RecordingHistoryService : public scada::HistoryService {
 public:
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override {
    raw_reads.push_back(details);
    // Sampled during the call, because the scope of the client's request may have ended by the
    // time the read completes. The three raw vectors grow together, so one index names the same
    // read in each.
    raw_reads_for_client.push_back(ScopedClientRequest::active());
    raw_callbacks.push_back(std::move(callback));
  }
  void HistoryReadEvents(const scada::NodeId& node_id, base::Time from,
                         base::Time to, const scada::EventFilter& filter,
                         scada::HistoryReadEventsCallback callback) override {
    // Answered at once with Bad and no events, and not recorded; only the paged variant can be
    // completed by the test.
    callback(scada::StatusCode::Bad, {});
  }
  void HistoryReadEventsPage(
      const scada::HistoryReadEventsDetails& details,
      scada::HistoryReadEventsPageCallback callback) override {
    event_reads.push_back(details);
    event_filters.push_back(details.filter.types);
    event_callbacks.push_back(std::move(callback));
  }

  // Completes raw read `index` on a worker thread.
  void CompleteRaw(size_t index, scada::Status status,
                   std::vector<scada::DataValue> values,
                   std::vector<char> continuation_point) {
    // The callback is copied out on the calling thread, so it stays valid even if it starts
    // another read that makes `raw_callbacks` reallocate. The stored one remains, and `index` must
    // name a read already made. The lambda is mutable so that it can move its captured results
    // into the callback.
    std::thread([&, callback = raw_callbacks[index], status,
                 values = std::move(values),
                 point = std::move(continuation_point)]() mutable {
      callback(std::move(status), std::move(values), std::move(point));
    }).join();
  }
  // Works as CompleteRaw does, but `index` counts paged event reads separately from raw ones. The
  // default empty continuation point suits a read with no further page.
  void CompleteEvents(size_t index, scada::Status status,
                      std::vector<scada::Event> events,
                      std::vector<char> continuation_point = {}) {
    std::thread([&, callback = event_callbacks[index], status,
                 events = std::move(events),
                 point = std::move(continuation_point)]() mutable {
      // join() returns only once the callback has finished. Work that the callback posts to the
      // test's thread has not run by then, since that thread was blocked here.
      callback(std::move(status), std::move(events), std::move(point));
    }).join();
  }
  // Raw reads that released a point.
  size_t release_count() const {
    size_t count = 0;
    for (const auto& read : raw_reads)
      if (read.release_continuation_point) ++count;
    return count;
  }

  std::vector<scada::HistoryReadRawDetails> raw_reads;
  // Whether each was asked within a client's request, whose log lines fold.
  std::vector<bool> raw_reads_for_client;
  std::vector<scada::HistoryReadRawCallback> raw_callbacks;
  std::vector<scada::HistoryReadEventsDetails> event_reads;
  std::vector<uint32_t> event_filters;
  std::vector<scada::HistoryReadEventsPageCallback> event_callbacks;
};

// An event source whose items the test fires.
class EventSourceItem : public scada::MonitoredItem {
 public:
  // Only notes the subscription; no event is delivered from here.
  void Subscribe() override { subscribed = true; }
  bool subscribed = false;
};

// Items over the variables of an address space (VALUE), event items for
// any object (EVENT_NOTIFIER, kept in `event_items`), none for unknown
// nodes. Other attributes of a known node give an item that never fires.
class TestMonitoredItemService : public scada::MonitoredItemService {
 public:
  // Keeps a reference, so the address space must outlive the service.
  explicit TestMonitoredItemService(scada::AddressSpace& address_space)
      : address_space_(address_space) {}

  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    // Counted before the lookup, so requests for unknown nodes are included: one unknown node and
    // one event item give `created` 2 and one entry in `event_items`.
    ++created;
    scada::Node* node = address_space_.GetNode(value_id.node_id);
    if (!node) return nullptr;
    // Null for a node that is not a variable; a VALUE request on such a node then falls through to
    // the silent item below.
    auto* variable = dynamic_cast<scada::Variable*>(node);
    // The scada:: prefix is needed: without it the name would resolve to this member function
    // instead of the free function that builds an item over a variable's handle.
    if (value_id.attribute_id == scada::AttributeId::VALUE && variable)
      return scada::CreateMonitoredItem(variable->GetVariableHandle());
    auto item = std::make_shared<EventSourceItem>();
    if (value_id.attribute_id == scada::AttributeId::EVENT_NOTIFIER)
      event_items.push_back(item);
    return item;
  }

  int created = 0;
  // Weak, so the service does not prolong an item's life and a test can see when the session drops
  // it. Entries stay after that, so lock() and check the result before firing an event.
  std::vector<std::weak_ptr<EventSourceItem>> event_items;

 private:
  scada::AddressSpace& address_space_;
};

}  // namespace sessions_test

#endif  // SERVER_SESSIONS_SESSION_TEST_UTIL_H_
