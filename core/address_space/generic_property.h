// The plain property and data-variable nodes of the type model:
// `GenericProperty` (type definition PropertyType) and
// `GenericDataVariable` (a given variable type). Both are generic variables
// that link themselves to their type definition and to the Mandatory
// modelling rule through the standard nodes directly. Owned by the type
// that declares them (or the address space); io thread.

#ifndef CORE_ADDRESS_SPACE_GENERIC_PROPERTY_H_
#define CORE_ADDRESS_SPACE_GENERIC_PROPERTY_H_

#include "core/address_space/variable.h"

class StandardAddressSpace;

class GenericDataVariable : public scada::GenericVariable {
 public:
  GenericDataVariable(StandardAddressSpace& standard_address_space,
                      scada::NodeId id, scada::QualifiedName browse_name,
                      scada::LocalizedText display_name,
                      scada::VariableType& variable_type,
                      const scada::DataType& data_type, scada::Variant value);
};

class GenericProperty : public scada::GenericVariable {
 public:
  GenericProperty(StandardAddressSpace& standard_address_space,
                  scada::NodeId id, scada::QualifiedName browse_name,
                  scada::LocalizedText display_name,
                  const scada::DataType& data_type, scada::Variant value);
};

#endif  // CORE_ADDRESS_SPACE_GENERIC_PROPERTY_H_
