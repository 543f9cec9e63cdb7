/*
 * Builds the nodes of a type model inside the address space passed in. Each operation makes sure
 * the id is free, constructs the node, gives it up to the address space and only then adds
 * references by id, since a link is skipped while either end is missing. Type operations share one
 * template that also adds the supertype link; properties and data variables add their own type
 * definition, modelling rule and parent link. No state is kept between calls, so supertypes, data
 * types, parents and categories have to be registered before the call that names them.
 */
#include "core/type_model/type_model_builder.h"

#include <memory>
#include <utility>

#include "base/time/time.h"
#include "core/address_space/address_space_impl.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder_impl.h"
#include "core/data_value.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/property_decl.h"

namespace {

// Links by ids; the address space logs and skips a link whose nodes are
// missing.
void Link(AddressSpaceImpl& address_space,
          const scada::NodeId& reference_type_id,
          const scada::NodeId& source_id, const scada::NodeId& target_id) {
  scada::AddReference(address_space, reference_type_id, source_id, target_id);
}

// A node that is not a data type gives null, and the callers then build their node without a data
// type instead of refusing it.
const scada::DataType* FindDataType(AddressSpaceImpl& address_space,
                                    const scada::NodeId& data_type_id) {
  return scada::AsDataType(address_space.GetNode(data_type_id));
}

// A registered id is never taken over: a newcomer would hide (a static
// node) or destroy (an owned node) a node that references point at.
bool IsRegistered(AddressSpaceImpl& address_space, const scada::NodeId& id) {
  // The lookup finds static and owned nodes alike, so both kinds keep their ids.
  if (!address_space.GetNode(id)) return false;
  // The logger may be null; the refusal then shows only in what the caller returns.
  if (address_space.logger()) {
    address_space.logger()->WriteF(kLogSeverityError,
                                   "Node %s is already present; not built",
                                   id.ToString().c_str());
  }
  return true;
}

// Hands a new type to the address space and links it to its supertype.
template <class T>
T* AddType(AddressSpaceImpl& address_space, std::unique_ptr<T> type,
           const scada::NodeId& supertype_id) {
  // Has to come before the move below. On refusal the new type is still owned here and is
  // destroyed on return.
  if (IsRegistered(address_space, type->id())) return nullptr;
  // The unique_ptr is empty after this call, so the id for the link is read through the returned
  // pointer, which does not own the node.
  T* added = address_space.AddNode(std::move(type));
  // A null supertype leaves the new type as a root, without any inverse HasSubtype.
  if (added && !supertype_id.IsNull())
    Link(address_space, scada::id::HasSubtype, supertype_id, added->id());
  return added;
}

// Compares the target by address and the reference type by exact id, so a link made with a subtype
// of the given reference type does not count.
bool HasForwardReference(const scada::Node& source,
                         const scada::NodeId& reference_type_id,
                         const scada::Node& target) {
  for (const scada::Reference& reference : source.forward_references()) {
    if (reference.node == &target && reference.type->id() == reference_type_id)
      return true;
  }
  return false;
}

}  // namespace

scada::ObjectType* AddObjectType(AddressSpaceImpl& address_space,
                                 const scada::NodeId& id,
                                 scada::QualifiedName browse_name,
                                 scada::LocalizedText display_name,
                                 const scada::NodeId& supertype_id) {
  return AddType(address_space,
                 std::make_unique<scada::ObjectType>(id, std::move(browse_name),
                                                     std::move(display_name)),
                 supertype_id);
}

scada::VariableType* AddVariableType(AddressSpaceImpl& address_space,
                                     const scada::NodeId& id,
                                     scada::QualifiedName browse_name,
                                     scada::LocalizedText display_name,
                                     const scada::NodeId& data_type_id,
                                     const scada::NodeId& supertype_id) {
  // The data type is looked up while the arguments are evaluated, so one registered later is not
  // picked up.
  return AddType(address_space,
                 std::make_unique<scada::VariableType>(
                     id, std::move(browse_name), std::move(display_name),
                     FindDataType(address_space, data_type_id)),
                 supertype_id);
}

scada::DataType* AddDataType(AddressSpaceImpl& address_space,
                             const scada::NodeId& id,
                             scada::QualifiedName browse_name,
                             scada::LocalizedText display_name,
                             const scada::NodeId& supertype_id) {
  return AddType(address_space,
                 std::make_unique<scada::DataType>(id, std::move(browse_name),
                                                   std::move(display_name)),
                 supertype_id);
}

// Works in two stages: the data type is registered first, then its declaration of texts is made,
// attached and registered. The second stage may be left out, so a data type can exist without
// EnumStrings.
void AddEnumDataType(AddressSpaceImpl& address_space, const scada::NodeId& id,
                     const scada::NodeId& enum_strings_id,
                     scada::QualifiedName browse_name,
                     scada::LocalizedText display_name,
                     std::vector<scada::LocalizedText> texts) {
  NodeBuilderImpl builder(address_space);
  scada::DataType* data_type =
      AddDataType(address_space, id, std::move(browse_name),
                  std::move(display_name), scada::id::Int32);
  if (!data_type) return;
  // The data type is registered by now and stays so; it just gets no texts.
  if (IsRegistered(address_space, enum_strings_id)) return;
  auto declaration = std::make_unique<scada::EnumStringsDecl>(
      builder, *data_type, enum_strings_id, scada::QualifiedName("EnumStrings"),
      scada::LocalizedText(), scada::id::LocalizedText);
  declaration->set_value(std::move(texts));
  // Taken before the move: ownership passes to the data type, but the object stays at the same
  // address, so the reference remains valid.
  scada::Variable& registered = *declaration;
  data_type->SetEnumStrings(std::move(declaration));
  // Registered as a static node because the data type already owns the declaration; AddNode would
  // need ownership as well.
  address_space.AddStaticNode(registered);
}

scada::ReferenceType* AddReferenceType(AddressSpaceImpl& address_space,
                                       const scada::NodeId& id,
                                       scada::QualifiedName browse_name,
                                       scada::LocalizedText display_name) {
  return AddType(address_space,
                 std::make_unique<scada::ReferenceType>(
                     id, std::move(browse_name), std::move(display_name)),
                 scada::id::NonHierarchicalReferences);
}

// Builds on the shorter overload, then uses the new type at once as the reference type of a link
// between two other types. With id 1003, source 1000 and target 1001, the forward references of
// 1000 gain the pair (1003, 1001).
scada::ReferenceType* AddReferenceType(AddressSpaceImpl& address_space,
                                       const scada::NodeId& source_type_id,
                                       const scada::NodeId& id,
                                       const scada::NodeId& category_id,
                                       scada::QualifiedName browse_name,
                                       scada::LocalizedText display_name,
                                       const scada::NodeId& target_type_id) {
  scada::ReferenceType* type = AddReferenceType(
      address_space, id, std::move(browse_name), std::move(display_name));
  if (!type) return nullptr;
  if (!category_id.IsNull())
    Link(address_space, scada::id::HasPropertyCategory, id, category_id);
  // The new type serves as the reference type here, so it has to be registered first. A missing
  // source or target drops only this link, and the type is still returned.
  Link(address_space, id, source_type_id, target_type_id);
  return type;
}

scada::GenericVariable* AddProperty(
    AddressSpaceImpl& address_space, const scada::NodeId& parent_id,
    const scada::NodeId& id, const scada::NodeId& category_id,
    scada::QualifiedName browse_name, scada::LocalizedText display_name,
    const scada::NodeId& data_type_id, scada::Variant default_value) {
  // Checked before anything is constructed, so a refused call leaves the registered node's value
  // and links alone.
  if (IsRegistered(address_space, id)) return nullptr;
  // The constructor stores the value as SetValue would: qualifier 0, null
  // times, Good.
  scada::GenericVariable* property =
      address_space.AddNode(std::make_unique<scada::GenericVariable>(
          id, std::move(browse_name), std::move(display_name),
          FindDataType(address_space, data_type_id), std::move(default_value)));
  if (!property) return nullptr;
  // These links appear among the property's forward references in the order they are made here,
  // and the unit test compares that order exactly.
  Link(address_space, scada::id::HasTypeDefinition, id,
       scada::id::PropertyType);
  Link(address_space, scada::id::HasModellingRule, id,
       scada::id::ModellingRule_Mandatory);
  // The parent is the source, so the property sees this as an inverse reference. Without a
  // registered parent the property still exists, only unattached.
  Link(address_space, scada::id::HasProperty, parent_id, id);
  if (!category_id.IsNull())
    Link(address_space, scada::id::HasPropertyCategory, id, category_id);
  return property;
}

void AddDataVariable(AddressSpaceImpl& address_space,
                     const scada::NodeId& parent_id, const scada::NodeId& id,
                     scada::QualifiedName browse_name,
                     scada::LocalizedText display_name,
                     const scada::NodeId& data_type_id,
                     scada::Variant default_value) {
  // May be null; the variable is then still built or kept, and the HasComponent link is skipped.
  scada::Node* parent = address_space.GetNode(parent_id);
  // An existing node is reused whatever its names, data type or value; the remaining arguments are
  // ignored. This differs from AddProperty, which refuses a taken id.
  if (scada::Node* existing = address_space.GetNode(id)) {
    // A second HasComponent would show the variable twice when browsed.
    if (parent &&
        HasForwardReference(*parent, scada::id::HasComponent, *existing)) {
      return;
    }
    Link(address_space, scada::id::HasComponent, parent_id, id);
    return;
  }

  auto variable = std::make_unique<scada::GenericVariable>(
      FindDataType(address_space, data_type_id));
  // The id has to be set before AddNode, because the links below find the variable by it.
  variable->SetNodeId(id);
  variable->SetBrowseName(std::move(browse_name));
  variable->SetDisplayName(std::move(display_name));
  // Read once so that the source and server times are identical.
  base::Time now = base::Time::Now();
  variable->SetValue(scada::DataValue(std::move(default_value), 0, now, now));
  if (!address_space.AddNode(std::move(variable))) return;
  Link(address_space, scada::id::HasTypeDefinition, id,
       scada::id::BaseVariableType);
  Link(address_space, scada::id::HasModellingRule, id,
       scada::id::ModellingRule_Mandatory);
  Link(address_space, scada::id::HasComponent, parent_id, id);
}
