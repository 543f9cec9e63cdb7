// The operations with which the server's type model is built, one per kind
// of node: object, variable, data and reference types, enumerations, and the
// properties and data variables that types declare. `CreateScadaAddressSpace`
// (scada_address_space.h) drives them over the server's address space; node
// managers may use them for types of their own.
//
// Each new node is handed to the address space, which owns it, and then
// linked both ways. Links are made by id: a node that is missing (one that a
// factory refused) is skipped with a log line, never dereferenced. An id
// that is already registered is never taken over: the operation makes and
// links nothing (logged), returns null, and the registered node keeps its
// references unchanged. Nothing is announced to observers: the model is
// built before anyone observes.
//
// Start-up thread (the future io thread), before the io_context runs.

#ifndef CORE_TYPE_MODEL_TYPE_MODEL_BUILDER_H_
#define CORE_TYPE_MODEL_TYPE_MODEL_BUILDER_H_

#include <vector>

#include "core/address_space/node.h"
#include "core/address_space/variable.h"
#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "core/variant.h"

class AddressSpaceImpl;

// A type with HasSubtype from `supertype_id` (none when null).
scada::ObjectType* AddObjectType(AddressSpaceImpl& address_space,
                                 const scada::NodeId& id,
                                 scada::QualifiedName browse_name,
                                 scada::LocalizedText display_name,
                                 const scada::NodeId& supertype_id);

// The same for a variable type of the data type `data_type_id` (null data
// type when the id names none), with an empty default value.
scada::VariableType* AddVariableType(AddressSpaceImpl& address_space,
                                     const scada::NodeId& id,
                                     scada::QualifiedName browse_name,
                                     scada::LocalizedText display_name,
                                     const scada::NodeId& data_type_id,
                                     const scada::NodeId& supertype_id);

// The same for a data type without EnumStrings.
scada::DataType* AddDataType(AddressSpaceImpl& address_space,
                             const scada::NodeId& id,
                             scada::QualifiedName browse_name,
                             scada::LocalizedText display_name,
                             const scada::NodeId& supertype_id);

// A data type derived from Int32 with its EnumStrings declaration
// (`enum_strings_id`, browse name "EnumStrings", data type LocalizedText,
// owned by the data type and registered as a static node); text k names the
// value k. When the data type is refused, or `enum_strings_id` is already
// registered, no declaration is made.
void AddEnumDataType(AddressSpaceImpl& address_space, const scada::NodeId& id,
                     const scada::NodeId& enum_strings_id,
                     scada::QualifiedName browse_name,
                     scada::LocalizedText display_name,
                     std::vector<scada::LocalizedText> texts);

// A reference type, subtype of NonHierarchicalReferences.
scada::ReferenceType* AddReferenceType(AddressSpaceImpl& address_space,
                                       const scada::NodeId& id,
                                       scada::QualifiedName browse_name,
                                       scada::LocalizedText display_name);

// A reference type, subtype of NonHierarchicalReferences, in the property
// category `category_id` (none when null), that also links
// `source_type_id` to `target_type_id`: instances of the source type refer
// to instances of the target type with it.
scada::ReferenceType* AddReferenceType(AddressSpaceImpl& address_space,
                                       const scada::NodeId& source_type_id,
                                       const scada::NodeId& id,
                                       const scada::NodeId& category_id,
                                       scada::QualifiedName browse_name,
                                       scada::LocalizedText display_name,
                                       const scada::NodeId& target_type_id);

// A property declaration of `parent_id`: a generic variable holding
// `default_value` (qualifier 0, null times, Good), with HasTypeDefinition to
// PropertyType, HasModellingRule to Mandatory, HasProperty from the parent
// and HasPropertyCategory to `category_id` (none when null).
scada::GenericVariable* AddProperty(
    AddressSpaceImpl& address_space, const scada::NodeId& parent_id,
    const scada::NodeId& id, const scada::NodeId& category_id,
    scada::QualifiedName browse_name, scada::LocalizedText display_name,
    const scada::NodeId& data_type_id, scada::Variant default_value);

// A data variable declaration of `parent_id`: a generic variable holding
// `default_value` stamped with the time of the build, with
// HasTypeDefinition to BaseVariableType, HasModellingRule to Mandatory and
// HasComponent from the parent. When a node with `id` exists already,
// nothing is made and its value is kept; only HasComponent from the parent
// is added, unless the parent has it already.
void AddDataVariable(AddressSpaceImpl& address_space,
                     const scada::NodeId& parent_id, const scada::NodeId& id,
                     scada::QualifiedName browse_name,
                     scada::LocalizedText display_name,
                     const scada::NodeId& data_type_id,
                     scada::Variant default_value);

#endif  // CORE_TYPE_MODEL_TYPE_MODEL_BUILDER_H_
