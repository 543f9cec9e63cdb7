// The browsable model of an IEC 61850 device: the `Model` component node
// (`iec61850::Model`), through which clients browse, read, monitor and
// command the objects of the device's server, and the rules that give a
// model path (an MMS-form reference below the Model node) its attributes.
//
// The Model is a member of its device and lives on the io thread. Its node
// hooks hand every request for a nested id below it to its
// `ModelNodeManager`; its shut-down hook detaches every variable for good.

#ifndef SERVER_DEVICE_IEC61850_MODEL_H_
#define SERVER_DEVICE_IEC61850_MODEL_H_

#include <memory>
#include <string_view>

#include "base/memory/weak_ptr.h"
#include "core/address_space/property.h"
#include "core/localized_text.h"
#include "core/node_class.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "server/device/device_context.h"

namespace iec61850 {

class ModelNodeManager;
class VariableRegistry;

// The attributes of a model path. A path is "below its functional
// constraint" when a component follows the constraint ("LD1/GGIO1$ST$Ind1")
// or when its first component is no constraint ("LD1/LLN0$DataSet1").
//
// Variable for a path below an ST or MX constraint; Object otherwise.
scada::NodeClass GetPathNodeClass(std::string_view path);
// Iec61850DataVariableType below ST or MX, Iec61850ControlObjectType below
// CO, Iec61850LogicalNodeType for everything else.
scada::NodeId GetPathTypeDefinition(std::string_view path);
// The text after the last "$", else after the last "/", else the whole
// path; namespace 0.
scada::QualifiedName GetPathBrowseName(std::string_view path);
// The browse name's text from the system code page.
scada::LocalizedText GetPathDisplayName(std::string_view path);
// Boolean below ST, Double below MX, BaseDataType otherwise.
scada::NodeId GetPathDataType(std::string_view path);

class Model : public DeviceContext,
              public base::SupportsWeakPtr<Model>,
              public scada::ComponentObject {
 public:
  // Built with the Model declaration of Iec61850DeviceType; its id is given
  // later, with the device's other members.
  Model(scada::NodeBuilder& builder, const DeviceContext& context,
        VariableRegistry& registry);
  ~Model() override;

  ModelNodeManager& node_manager() { return *node_manager_; }

  // The model path of a node id: true for the Model's own id (empty path)
  // and for its nested ids.
  bool GetPath(const scada::NodeId& node_id, std::string_view& path) const;
  scada::NodeId MakeNodeId(std::string_view path) const;

  // scada::Node:
  void Shutdown() override;
  scada::AttributeService* GetAttributeService() override;
  scada::ViewService* GetViewService() override;
  scada::MethodService* GetMethodService() override;
  scada::MonitoredItemService* GetMonitoredItemService() override;

 private:
  VariableRegistry& registry_;
  const std::unique_ptr<ModelNodeManager> node_manager_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_MODEL_H_
