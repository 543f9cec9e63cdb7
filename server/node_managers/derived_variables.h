// Variable handles over values that are no variables of their own, so that
// ordinary variable monitored items can watch them:
// - `DataValueFieldVariable`: one field of another handle's values (the
//   quality as a bool, the source or the server time stamp);
// - `PropertyVariable`: the value of an object's property, following node
//   management's changes to it.
// Made only by the server monitored-item service and shared with the items
// that watch them; they go with the last such item. io thread only. Writes
// and calls answer Bad_WrongMethodId.

#ifndef SERVER_NODE_MANAGERS_DERIVED_VARIABLES_H_
#define SERVER_NODE_MANAGERS_DERIVED_VARIABLES_H_

#include <memory>

#include "core/address_space/address_space.h"
#include "core/address_space/variable_handle.h"
#include "core/node_id.h"

class DataValueFieldVariable : public scada::VariableHandle {
 public:
  // The field codes of `scada::DataValueFieldRef`; any other code gives
  // empty values.
  static std::shared_ptr<DataValueFieldVariable> Create(
      std::shared_ptr<scada::VariableHandle> source, int field);

  ~DataValueFieldVariable() override;

  // The value published for a source value.
  static scada::DataValue Derive(const scada::DataValue& source, int field);

 private:
  struct Publishing;

  DataValueFieldVariable(std::shared_ptr<scada::VariableHandle> source,
                         int field);

  void Start();
  void OnSourceValue(const scada::DataValue& value);

  // Overwrites `derived` with the value published for `source`, keeping
  // the held kind when it stays the same.
  static void DeriveInto(const scada::DataValue& source, int field,
                         scada::DataValue& derived);

  // Empty once the source has failed: from then on the value stays.
  std::unique_ptr<scada::MonitoredItem> source_item_;
  const int field_;
  // The derived value being published, reused from one value to the next:
  // building a new one for each value cost as much as the rest of the
  // delivery. A value that arrives while it is published is derived apart.
  scada::DataValue derived_;
  Publishing* publishing_ = nullptr;
};

class PropertyVariable : public scada::VariableHandle,
                         public scada::NodeObserver {
 public:
  static std::shared_ptr<PropertyVariable> Create(
      scada::AddressSpace& address_space, scada::Node& node,
      const scada::NodeId& declaration_id);

  ~PropertyVariable() override;

  // Use Create.
  PropertyVariable(scada::AddressSpace& address_space, scada::Node& node,
                   const scada::NodeId& declaration_id);

 private:
  void Publish();

  // scada::NodeObserver:
  void OnNodeDeleted(const scada::Node& node) override;
  void OnNodeModified(const scada::Node& node,
                      scada::AttributeMask changed_attributes,
                      const scada::PropertyIds& changed_properties) override;

  scada::AddressSpace& address_space_;
  // Null once the node is deleted.
  scada::Node* node_;
  const scada::NodeId declaration_id_;
};

#endif  // SERVER_NODE_MANAGERS_DERIVED_VARIABLES_H_
