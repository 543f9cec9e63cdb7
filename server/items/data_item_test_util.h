// Fakes of what a data item is given (its services, event notifier, value
// storage and delegate) and a plain type model, for the tests and the
// benchmark of the data items. Test thread only.

#ifndef SERVER_ITEMS_DATA_ITEM_TEST_UTIL_H_
#define SERVER_ITEMS_DATA_ITEM_TEST_UTIL_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/address_space/address_space_impl.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_factory.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/attribute_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"
#include "core/status.h"
#include "server/interfaces/data_item_delegate.h"
#include "server/interfaces/event_notifier.h"
#include "server/interfaces/variable_value_storage.h"

namespace data_item_testing {

using scada::DataValue;
using scada::NodeId;
using scada::Status;
using scada::StatusCode;
using scada::Variant;

using ItemModelFactory = PlainNodeFactoryForTesting;

class ItemTestNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event& event) override {
    events.push_back(event);
  }
  void NotifyModelChanged(const scada::ModelChangeEvent&) override {}
  void NotifyNodeSemanticsChanged(const NodeId&, const NodeId&) override {}

  std::vector<scada::Event> events;
};

class ItemTestStorage : public VariableValueStorage {
 public:
  const scada::ItemInfo* FindItemInfo(const NodeId& item_id) override {
    auto i = infos.find(item_id);
    return i == infos.end() ? nullptr : &i->second;
  }
  void WriteItemsInfo(const scada::ItemInfo& info) override {
    infos[info.item_id] = info;
  }
  void Flush() override {
    for (Delegate* delegate : delegates) WriteItemsInfo(delegate->GetItemInfo());
  }
  void AddDelegate(Delegate* delegate) override { delegates.insert(delegate); }
  void RemoveDelegate(Delegate* delegate) override {
    delegates.erase(delegate);
  }

  std::map<NodeId, scada::ItemInfo> infos;
  std::set<Delegate*> delegates;
};

// Locks by setting the property, as node management would.
class ItemTestDelegate : public DataItemDelegate {
 public:
  Status LockItem(const NodeId& item_id, const NodeId& user_id) override {
    locks.push_back(item_id);
    if (answer.bad()) return answer;
    if (on_lock) on_lock(item_id);
    return answer;
  }

  Status answer = StatusCode::Good;
  std::function<void(const NodeId&)> on_lock;
  std::vector<NodeId> locks;
};

// Monitored items over the variables of the address space (a string id is
// read as the server's text form); writes and calls either answer as the
// test sets or, when routed, reach the node at once, as the server's
// dispatch on the io thread does.
class ItemTestServices : public scada::MonitoredItemService,
                         public scada::AttributeService,
                         public scada::MethodService {
 public:
  explicit ItemTestServices(scada::AddressSpace& space) : space_(space) {}

  scada::Node* Resolve(const NodeId& node_id) {
    if (scada::Node* node = space_.GetNode(node_id)) return node;
    if (node_id.is_string())
      return space_.GetNode(scada::NodeIdFromScadaString(node_id.GetStringId()));
    return nullptr;
  }

  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters&) override {
    scada::Variable* variable = scada::AsVariable(Resolve(value_id.node_id));
    if (!variable) return nullptr;
    return scada::CreateMonitoredItem(variable->GetVariableHandle());
  }

  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback callback) override {
    callback(StatusCode::Bad, {});
  }
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override {
    writes.push_back(value);
    callers.push_back(caller);
    if (route) {
      if (scada::Variable* variable = scada::AsVariable(Resolve(value.node_id))) {
        variable->Write(value.attribute_id, value.value, value.flags,
                        caller.user_id(), std::move(callback));
        return;
      }
    }
    callback(Status(write_answer));
  }
  void Call(const NodeId& node_id, const NodeId& method_id,
            const std::vector<Variant>& arguments, const NodeId& user_id,
            scada::StatusCallback callback) override {
    calls.push_back(node_id);
    if (route) {
      if (scada::Variable* variable = scada::AsVariable(Resolve(node_id))) {
        variable->Call(method_id, arguments, user_id, std::move(callback));
        return;
      }
    }
    callback(StatusCode::Good);
  }

  bool route = false;
  // Who each write was made for, in the order of `writes`.
  std::vector<scada::Caller> callers;
  StatusCode write_answer = StatusCode::Good;
  std::vector<scada::WriteValue> writes;
  std::vector<NodeId> calls;

 private:
  scada::AddressSpace& space_;
};

}  // namespace data_item_testing

#endif  // SERVER_ITEMS_DATA_ITEM_TEST_UTIL_H_
