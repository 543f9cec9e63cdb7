// Test-only helpers of the device framework: an address space with the
// server's type model, recording services and event notifier, and a helper
// that registers a device (or any node the factory would make) under a
// parent with its members under nested ids. Test thread only.

#ifndef SERVER_DEVICE_DEVICE_TEST_UTIL_H_
#define SERVER_DEVICE_DEVICE_TEST_UTIL_H_

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/attribute_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "gtest/gtest.h"
#include "net/transport.h"
#include "server/device/device.h"
#include "server/interfaces/event_notifier.h"

namespace device_testing {

// Keeps a copy of each event in order of arrival, so a test can check count, order and content.
// Model and semantics changes leave no trace in `events`.
class RecordingEventNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event& event) override {
    events.push_back(event);
  }
  void NotifyModelChanged(const scada::ModelChangeEvent&) override {}
  void NotifyNodeSemanticsChanged(const scada::NodeId&,
                                  const scada::NodeId&) override {}

  std::vector<scada::Event> events;
};

// Answers inside the call: the callback has run before `Read` or `Write` returns, so a test needs
// no event loop. A write succeeds whatever it holds; a read gets Bad and no values.
class RecordingAttributeService : public scada::AttributeService {
 public:
  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback callback) override {
    callback(scada::StatusCode::Bad, {});
  }
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override {
    // Three parallel lists: entry i of `writes`, `users` and `callers` belongs to the same write.
    // They are filled before the callback, which may already look at them.
    writes.push_back(value);
    users.push_back(caller.user_id());
    callers.push_back(caller);
    callback(scada::StatusCode::Good);
  }

  std::vector<scada::WriteValue> writes;
  std::vector<scada::NodeId> users;
  std::vector<scada::Caller> callers;
};

// Records a call with its arguments and answers Good at once, whether or not the node or the
// method exists.
class RecordingMethodService : public scada::MethodService {
 public:
  struct Record {
    scada::NodeId node_id;
    scada::NodeId method_id;
    std::vector<scada::Variant> arguments;
    scada::NodeId user_id;
  };
  void Call(const scada::NodeId& node_id, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override {
    calls.push_back({node_id, method_id, arguments, user_id});
    callback(scada::StatusCode::Good);
  }

  std::vector<Record> calls;
};

// Variables by their handles; other nodes through their own service.
class SimpleMonitoredItemService : public scada::MonitoredItemService {
 public:
  explicit SimpleMonitoredItemService(scada::AddressSpace& space)
      : space_(space) {}

  // The id is tried in three ways: as a variable, served by its handle; as another node, served by
  // that node's own service; and, when no node has the id, as a nested id served by the parent's
  // service. A null result means that the item is refused.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    scada::Node* node = space_.GetNode(value_id.node_id);
    if (auto* variable = scada::AsVariable(node)) {
      if (value_id.attribute_id != scada::AttributeId::VALUE) return nullptr;
      return scada::CreateMonitoredItem(variable->GetVariableHandle());
    }
    if (node) {
      auto* service = node->GetMonitoredItemService();
      return service ? service->CreateMonitoredItem(value_id, params)
                     : nullptr;
    }
    // An address such as 12 nested under a device has no node of its own, so the device gets the
    // request. It receives the full id, not the split `name`, and has to take the address out of
    // it by itself.
    scada::NodeId parent_id;
    base::StringPiece name;
    if (!scada::SplitNestedNodeId(value_id.node_id, parent_id, name))
      return nullptr;
    scada::Node* parent = space_.GetNode(parent_id);
    auto* service = parent ? parent->GetMonitoredItemService() : nullptr;
    return service ? service->CreateMonitoredItem(value_id, params) : nullptr;
  }

 private:
  scada::AddressSpace& space_;
};

// A connected, message-oriented transport that accepts every write and
// never reads: for driving a connection by hand.
class SinkTransport : public net::Transport {
 public:
  net::Error Open(Delegate&) override { return net::OK; }
  void Close() override {}
  int Read(char*, size_t) override { return 0; }
  int Write(const char*, size_t size) override {
    return static_cast<int>(size);
  }
  std::string GetName() const override { return "sink"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return true; }
  bool IsActive() const override { return true; }
};

using PlainModelFactory = PlainNodeFactoryForTesting;

class DeviceTestBase {
 public:
  // `context_` is filled by position, so the list must follow the field order of `DeviceContext`.
  // The null is the transport factory: a device under test gets none from its context.
  DeviceTestBase()
      : space_(nullptr),
        monitored_items_(space_),
        context_{io_context_,          space_,      &notifier_,
                 &methods_,            &attributes_, nullptr,
                 &monitored_items_,    &clock_} {
    PlainModelFactory factory(space_);
    // The types must be in the space before the first `AddNode` or `AddVariable`, which look up
    // their type there and dereference it.
    CreateScadaAddressSpace(space_, factory);
  }

  // Builds a node of class T (its constructor takes the builder and then
  // `args`), types it, registers it and its members under nested ids and
  // links it under `parent_id` with Organizes.
  template <class T, class... Args>
  T& AddNode(const scada::NodeId& node_id, const scada::NodeId& type_id,
             const scada::NodeId& parent_id, Args&&... args) {
    NodeBuilderImpl builder(space_);
    auto node = std::make_unique<T>(builder, std::forward<Args>(args)...);
    node->SetNodeId(node_id);
    scada::AddReference(space_, scada::id::HasTypeDefinition, *node,
                        *space_.GetNode(type_id));
    // Collected while `node` still holds the object; the `AddNode` below moves it away. A member's
    // id is made of the owner's id and its browse name, which is how `SetMember` finds it later.
    std::vector<scada::Node*> members;
    for (const scada::Reference& reference :
         scada::FilterReferences(*node, scada::id::Aggregates)) {
      reference.node->SetNodeId(scada::MakeNestedNodeId(
          node_id, reference.node->GetBrowseName().name));
      members.push_back(reference.node);
    }
    T& result = *space_.AddNode(std::move(node));
    for (scada::Node* member : members) space_.AddStaticNode(*member);
    // A null parent leaves the node without an Organizes link; the tests make their top-level
    // devices this way.
    if (!parent_id.IsNull()) {
      scada::AddReference(space_, scada::id::Organizes, parent_id,
                          result.id());
    }
    return result;
  }

  scada::GenericVariable& AddVariable(const scada::NodeId& node_id,
                                      const scada::NodeId& type_id) {
    auto variable = std::make_unique<scada::GenericVariable>(
        node_id, scada::QualifiedName(), scada::LocalizedText(), nullptr,
        scada::Variant(0.0));
    scada::AddReference(space_, scada::id::HasTypeDefinition, *variable,
                        *space_.GetNode(type_id));
    return *space_.AddNode(std::move(variable));
  }

  // Sets the member variable `name` of `node_id`, when there is one.
  void SetMember(const scada::NodeId& node_id, const char* name,
                 scada::Variant value) {
    // A wrong name changes nothing and reports nothing, so a typo shows only in later checks.
    if (auto* variable = scada::AsVariable(
            space_.GetNode(scada::MakeNestedNodeId(node_id, name)))) {
      variable->SetValue(scada::DataValue(std::move(value), 0, {}, {}));
    }
  }

  // Only writes the value; the tests tell a running device about it with a separate `OnModified`
  // call. A failed assertion leaves this method but not the test that called it.
  void SetDisabled(Device& device, bool disabled) {
    ASSERT_EQ(device.disabled().SetValue(
                  scada::DataValue(scada::Variant(disabled), 0, {}, {})),
              scada::StatusCode::Good);
  }

 protected:
  // Members are built from top to bottom and destroyed in reverse. The io context comes first and
  // so outlives the space and its nodes; `context_` comes last because it refers to the members
  // above it.
  boost::asio::io_context io_context_;
  AddressSpaceImpl2 space_;
  RecordingEventNotifier notifier_;
  RecordingAttributeService attributes_;
  RecordingMethodService methods_;
  SimpleMonitoredItemService monitored_items_;
  base::TestTickClock clock_;
  DeviceContext context_;
};

}  // namespace device_testing

#endif  // SERVER_DEVICE_DEVICE_TEST_UTIL_H_
