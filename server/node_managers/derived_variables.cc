#include "server/node_managers/derived_variables.h"

#include <algorithm>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/services/address_space_util.h"

// DataValueFieldVariable ----------------------------------------------------

// Marks the publication of `derived_`; the variable's destructor tells it
// when the last watcher let go of the variable inside the delivery.
struct DataValueFieldVariable::Publishing {
  explicit Publishing(DataValueFieldVariable& variable) : variable(&variable) {
    variable.publishing_ = this;
  }
  ~Publishing() {
    if (variable) variable->publishing_ = nullptr;
  }
  DataValueFieldVariable* variable;
};

DataValueFieldVariable::DataValueFieldVariable(
    std::shared_ptr<scada::VariableHandle> source, int field)
    : source_item_(scada::CreateMonitoredItem(std::move(source))),
      field_(field) {}

DataValueFieldVariable::~DataValueFieldVariable() {
  if (publishing_) publishing_->variable = nullptr;
}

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
  // A receiver of `derived_` made the source publish again: the value in
  // delivery must stay as it is for the receivers still to come.
  if (publishing_) {
    UpdateData(Derive(value, field_));
    return;
  }
  DeriveInto(value, field_, derived_);
  // The last watcher may let go of this variable inside the delivery, so
  // nothing of it is touched afterwards; the guard knows.
  Publishing publishing(*this);
  UpdateData(derived_);
}

// static
scada::DataValue DataValueFieldVariable::Derive(const scada::DataValue& source,
                                                int field) {
  scada::DataValue derived;
  DeriveInto(source, field, derived);
  return derived;
}

// static
void DataValueFieldVariable::DeriveInto(const scada::DataValue& source,
                                        int field,
                                        scada::DataValue& derived) {
  // Written into the held kind where it is already the right one: a new
  // Variant per value, moved into place, would cost as much as the rest of
  // the delivery.
  switch (field) {
    case scada::DataValueFieldRef::kQuality: {
      const bool good =
          (source.qualifier & scada::qualifier::NOT_GOOD_MASK) == 0;
      if (bool* held = derived.value.get_if<bool>())
        *held = good;
      else
        derived.value = good;
      break;
    }
    case scada::DataValueFieldRef::kSourceTimeStamp:
      if (base::Time* held = derived.value.get_if<base::Time>())
        *held = source.source_time;
      else
        derived.value = source.source_time;
      break;
    case scada::DataValueFieldRef::kServerTimeStamp:
      if (base::Time* held = derived.value.get_if<base::Time>())
        *held = source.server_time;
      else
        derived.value = source.server_time;
      break;
    default:
      derived.value.Clear();
      break;
  }
  derived.qualifier = source.qualifier;
  derived.source_time = source.source_time;
  derived.server_time = source.server_time;
  derived.status_code = source.status_code;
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
