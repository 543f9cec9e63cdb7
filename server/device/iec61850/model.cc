/*
 * Derives the attributes of a model path from its text alone, and connects the Model node to the
 * manager that serves requests below it. Node class and type definition depend on whether the path
 * goes past its functional constraint, while the data type looks only at the constraint. The
 * node's service getters all return the one node manager, which uses GetPath to turn node ids back
 * into paths.
 */
#include "server/device/iec61850/model.h"

#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/device/iec61850/model_node_manager.h"
#include "server/device/iec61850/variable_registry.h"

namespace iec61850 {

namespace {

namespace id = scada::id;

// Two "$" settle the answer whatever the first component is; with a single "$" the component must
// be no constraint. "LD1/GGIO1$ST" is therefore the constraint itself and gives false.
bool IsBelowConstraint(std::string_view path) {
  const size_t first = path.find('$');
  if (first == std::string_view::npos) return false;
  if (path.find('$', first + 1) != std::string_view::npos) return true;
  return mms::GetFunctionalConstraint(path) == IEC61850_FC_NONE;
}

}  // namespace

scada::NodeClass GetPathNodeClass(std::string_view path) {
  if (IsBelowConstraint(path)) {
    const FunctionalConstraint fc = mms::GetFunctionalConstraint(path);
    if (fc == IEC61850_FC_ST || fc == IEC61850_FC_MX)
      return scada::NodeClass::Variable;
  }
  return scada::NodeClass::Object;
}

scada::NodeId GetPathTypeDefinition(std::string_view path) {
  if (!IsBelowConstraint(path)) return id::Iec61850LogicalNodeType;
  switch (mms::GetFunctionalConstraint(path)) {
    case IEC61850_FC_ST:
    case IEC61850_FC_MX:
      return id::Iec61850DataVariableType;
    case IEC61850_FC_CO:
      return id::Iec61850ControlObjectType;
    default:
      return id::Iec61850LogicalNodeType;
  }
}

scada::QualifiedName GetPathBrowseName(std::string_view path) {
  // A "$" takes precedence over "/", and a trailing separator gives an empty name: "LD1/" has
  // nothing after its slash.
  size_t separator = path.rfind('$');
  if (separator == std::string_view::npos) separator = path.rfind('/');
  if (separator != std::string_view::npos) path.remove_prefix(separator + 1);
  return scada::QualifiedName(std::string(path), 0);
}

scada::LocalizedText GetPathDisplayName(std::string_view path) {
  return scada::ToLocalizedText(GetPathBrowseName(path).name);
}

scada::NodeId GetPathDataType(std::string_view path) {
  // There is no check for being below the constraint, so the bare "LD1/GGIO1$ST" gives Boolean
  // although it is an Object. The manager's Read asks for the node class first and does not report
  // a data type for it.
  switch (mms::GetFunctionalConstraint(path)) {
    case IEC61850_FC_ST:
      return id::Boolean;
    case IEC61850_FC_MX:
      return id::Double;
    default:
      return id::BaseDataType;
  }
}

Model::Model(scada::NodeBuilder& builder, const DeviceContext& context,
             VariableRegistry& registry)
    : DeviceContext(context),
      scada::ComponentObject(builder, id::Model),
      registry_(registry),
      node_manager_(std::make_unique<ModelNodeManager>(ModelNodeManagerContext{
          *this, address_space_, io_context_, registry, event_notifier_})) {}

Model::~Model() = default;

bool Model::GetPath(const scada::NodeId& node_id,
                    std::string_view& path) const {
  base::StringPiece nested;
  if (!scada::IsNestedNodeIdOf(node_id, id(), nested)) return false;
  // The result is a view that owns no text, so a caller that keeps the path beyond its own call
  // must copy it into an mms::reference.
  path = std::string_view(nested.data(), nested.size());
  return true;
}

scada::NodeId Model::MakeNodeId(std::string_view path) const {
  return scada::MakeNestedNodeId(id(), base::StringPiece(path));
}

void Model::Shutdown() { registry_.Clear(); }

scada::AttributeService* Model::GetAttributeService() {
  return node_manager_.get();
}

scada::ViewService* Model::GetViewService() { return node_manager_.get(); }

scada::MethodService* Model::GetMethodService() {
  return node_manager_.get();
}

scada::MonitoredItemService* Model::GetMonitoredItemService() {
  return node_manager_.get();
}

}  // namespace iec61850
