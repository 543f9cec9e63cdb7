/*
 * Both constructors let the base class set up the variable and then add two references from the
 * new node, one to its type definition and one to the mandatory rule. The standard address space
 * must already be built, since its nodes are used directly as reference types and targets.
 */
#include "core/address_space/generic_property.h"

#include <utility>

#include "core/address_space/standard_address_space.h"

GenericDataVariable::GenericDataVariable(
    StandardAddressSpace& standard_address_space, scada::NodeId id,
    scada::QualifiedName browse_name, scada::LocalizedText display_name,
    scada::VariableType& variable_type, const scada::DataType& data_type,
    scada::Variant value)
    : GenericVariable(std::move(id), std::move(browse_name),
                      std::move(display_name), &data_type, std::move(value)) {
  // The caller chooses the variable type. It is taken as non-const, unlike the data type, because
  // linking also records the reference on the target.
  scada::AddReference(standard_address_space.has_type_definition, *this,
                      variable_type);
  scada::AddReference(standard_address_space.has_modelling_rule, *this,
                      standard_address_space.mandatory);
}

GenericProperty::GenericProperty(StandardAddressSpace& standard_address_space,
                                 scada::NodeId id,
                                 scada::QualifiedName browse_name,
                                 scada::LocalizedText display_name,
                                 const scada::DataType& data_type,
                                 scada::Variant value)
    : GenericVariable(std::move(id), std::move(browse_name),
                      std::move(display_name), &data_type, std::move(value)) {
  // The type definition is fixed here, so callers supply only the data type.
  scada::AddReference(standard_address_space.has_type_definition, *this,
                      standard_address_space.property_type);
  scada::AddReference(standard_address_space.has_modelling_rule, *this,
                      standard_address_space.mandatory);
}
