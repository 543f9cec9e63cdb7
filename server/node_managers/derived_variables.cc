#include "server/node_managers/derived_variables.h"

#include <algorithm>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/services/address_space_util.h"

// DataValueFieldVariable ----------------------------------------------------

DataValueFieldVariable::DataValueFieldVariable(
    std::shared_ptr<scada::VariableHandle> source, int field)
    : source_item_(scada::CreateMonitoredItem(std::move(source))),
      field_(field) {}

DataValueFieldVariable::~DataValueFieldVariable() = default;

// static
std::shared_ptr<DataValueFieldVariable> DataValueFieldVariable::Create(
    std::shared_ptr<scada::VariableHandle> source, int field) {
  std::shared_ptr<DataValueFieldVariable> variable(
      new DataValueFieldVariable(std::move(source), field));
  variable->Start();
  return variable;
}

void DataValueFieldVariable::Start() {
  if (!source_item_) return;
  // The handler lives in `source_item_`, which this variable owns: it never
  // runs once the variable is gone. No weak reference is taken per value;
  // its atomic lock would cost more than the rest of the delivery.
  source_item_->set_data_change_handler(
      [this](const scada::DataValue& value) { OnSourceValue(value); });
  source_item_->Subscribe();
}

void DataValueFieldVariable::OnSourceValue(const scada::DataValue& value) {
  // The source is shut down: it is not followed any further. The source
  // handle lets a receiver destroy its own item during a delivery.
  if (value.qualifier & scada::qualifier::FAILED) source_item_.reset();
  // The last watcher may let go of this variable inside the delivery, so
  // nothing of it is touched afterwards.
  UpdateData(Derive(value, field_));
}

// static
scada::DataValue DataValueFieldVariable::Derive(const scada::DataValue& source,
                                                int field) {
  // Built field by field, in the value returned: copying the source's
  // value only to replace it, or moving a value into place, would cost as
  // much as the rest of the delivery.
  scada::DataValue derived;
  switch (field) {
    case scada::DataValueFieldRef::kQuality:
      derived.value = (source.qualifier & scada::qualifier::NOT_GOOD_MASK) == 0;
      break;
    case scada::DataValueFieldRef::kSourceTimeStamp:
      derived.value = source.source_time;
      break;
    case scada::DataValueFieldRef::kServerTimeStamp:
      derived.value = source.server_time;
      break;
    default:
      break;
  }
  derived.qualifier = source.qualifier;
  derived.source_time = source.source_time;
  derived.server_time = source.server_time;
  derived.status_code = source.status_code;
  return derived;
}

// PropertyVariable ----------------------------------------------------------

PropertyVariable::PropertyVariable(scada::AddressSpace& address_space,
                                   scada::Node& node,
                                   const scada::NodeId& declaration_id)
    : address_space_(address_space),
      node_(&node),
      declaration_id_(declaration_id) {
  Publish();
  address_space_.SubscribeNode(node.id(), *this);
}

PropertyVariable::~PropertyVariable() {
  if (node_) address_space_.UnsubscribeNode(node_->id(), *this);
}

// static
std::shared_ptr<PropertyVariable> PropertyVariable::Create(
    scada::AddressSpace& address_space, scada::Node& node,
    const scada::NodeId& declaration_id) {
  return std::make_shared<PropertyVariable>(address_space, node,
                                            declaration_id);
}

void PropertyVariable::Publish() {
  const base::Time now = base::Time::Now();
  UpdateData(scada::DataValue(scada::GetPropertyValue(*node_, declaration_id_),
                              0, now, now));
}

void PropertyVariable::OnNodeDeleted(const scada::Node& node) {
  // The node's registrations end with its removal.
  node_ = nullptr;
  SetFailed();
}

void PropertyVariable::OnNodeModified(
    const scada::Node& node, scada::AttributeMask changed_attributes,
    const scada::PropertyIds& changed_properties) {
  if (node_ && std::find(changed_properties.begin(), changed_properties.end(),
                         declaration_id_) != changed_properties.end()) {
    Publish();
  }
}
