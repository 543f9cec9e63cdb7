// `StandardAddressSpace`: the namespace-0 nodes that every address space of
// the server starts with (the root, objects and types folders, the
// reference-type tree, the scalar data types, the base object, folder,
// variable and property types and the Mandatory modelling rule), linked as
// the standard model links them.
//
// The nodes are members, registered with the address space as static nodes
// (it never deletes them). Owned by `AddressSpaceImpl2`, which unlinks all
// references before destroying it. io thread.

#ifndef CORE_ADDRESS_SPACE_STANDARD_ADDRESS_SPACE_H_
#define CORE_ADDRESS_SPACE_STANDARD_ADDRESS_SPACE_H_

#include "core/address_space/node.h"

class AddressSpaceImpl;

class StandardAddressSpace {
 public:
  // Builds the nodes, registers them as static nodes and links them.
  // Nothing is announced.
  explicit StandardAddressSpace(AddressSpaceImpl& address_space);
  StandardAddressSpace(const StandardAddressSpace&) = delete;
  StandardAddressSpace& operator=(const StandardAddressSpace&) = delete;
  ~StandardAddressSpace();

  // In construction order.
  scada::GenericObject root_folder;
  scada::GenericObject objects_folder;
  scada::GenericObject types_folder;
  scada::ReferenceType references;
  scada::ReferenceType hierarchical_reference;
  scada::ReferenceType non_hierarchical_reference;
  scada::ReferenceType aggregates;
  scada::ReferenceType has_property;
  scada::ReferenceType has_component;
  scada::ReferenceType has_subtype;
  scada::ReferenceType has_type_definition;
  scada::ReferenceType has_modelling_rule;
  scada::ReferenceType organizes;
  scada::DataType base_data_type;
  scada::DataType bool_type;
  scada::DataType int32_type;
  scada::DataType uint32_type;
  scada::DataType int64_type;
  scada::DataType uint64_type;
  scada::DataType double_type;
  scada::DataType string_type;
  scada::DataType localized_text_type;
  scada::DataType node_id_type;
  scada::DataType byte_string_type;
  scada::DataType date_time_type;
  scada::ObjectType base_object_type;
  scada::ObjectType folder_type;
  scada::GenericObject modelling_rules;
  scada::GenericObject mandatory;
  scada::VariableType base_variable_type;
  scada::VariableType property_type;
};

#endif  // CORE_ADDRESS_SPACE_STANDARD_ADDRESS_SPACE_H_
