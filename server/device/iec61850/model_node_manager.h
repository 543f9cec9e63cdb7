// `iec61850::ModelNodeManager`: the services of the nodes below an IEC 61850
// device's Model node. Every object of the device's server has a nested id
// under the Model ("<model id>!LD1/GGIO1$ST$Ind1", the path in MMS form);
// those nodes are never created in the address space: their attributes
// follow from the path, their children come from the server's directory
// through the session, monitored items on them are `iec61850::Variable`s,
// and methods called on them are the device's commands.
//
// Owned by the Model; io thread. The session is attached while the device
// is online; only the session's browse answer runs on the session thread,
// and it hands the completion back to the io thread.

#ifndef SERVER_DEVICE_IEC61850_MODEL_NODE_MANAGER_H_
#define SERVER_DEVICE_IEC61850_MODEL_NODE_MANAGER_H_

#include <memory>
#include <vector>

#include "core/attribute_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/view_service.h"

namespace boost::asio {
class io_context;
}

namespace scada {
class AddressSpace;
}

class EventNotifier;

namespace iec61850 {

class Model;
class Session;
class VariableRegistry;

struct ModelNodeManagerContext {
  Model& model_;
  scada::AddressSpace& address_space_;
  boost::asio::io_context& io_context_;
  VariableRegistry& registry_;
  // May be null: model changes then reach no client.
  EventNotifier* event_notifier_ = nullptr;
};

class ModelNodeManager : public ModelNodeManagerContext,
                         public scada::AttributeService,
                         public scada::ViewService,
                         public scada::MethodService,
                         public scada::MonitoredItemService {
 public:
  explicit ModelNodeManager(const ModelNodeManagerContext& context);
  ~ModelNodeManager() override;

  ModelNodeManager(const ModelNodeManager&) = delete;
  ModelNodeManager& operator=(const ModelNodeManager&) = delete;

  // Attaches the device's session (online) or detaches it (null): the
  // variables follow with their OFFLINE qualifier, and clients hear that
  // the model changed.
  void SetSession(Session* session);
  Session* session() const { return session_; }

  // scada::AttributeService: answers at once. Write is refused.
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override;

  // scada::ViewService. Browse lists the children of each path as the
  // server's directory gives them; without a session it fails whole with
  // Bad_Disconnected.
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override;
  void TranslateBrowsePath(const scada::NodeId& starting_node_id,
                           const scada::RelativePath& relative_path,
                           scada::TranslateBrowsePathCallback callback) override;
  void Subscribe(scada::ViewEvents& events) override {}
  void Unsubscribe(scada::ViewEvents& events) override {}

  // scada::MethodService: the device's command on the node's object.
  void Call(const scada::NodeId& node_id, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;

  // scada::MonitoredItemService: the Value of a model node; null otherwise.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override;

 private:
  // Null while the device is offline.
  Session* session_ = nullptr;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_MODEL_NODE_MANAGER_H_
