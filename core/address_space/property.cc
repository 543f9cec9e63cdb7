/*
 * Resolves the declarations that instance nodes are built from, and picks the names those nodes
 * report. Constructors first find the declaration, then its type, and only then add references, so
 * a throw from either lookup leaves no link behind. The instance keeps a plain pointer to its
 * declaration and reads names through it on later calls, so the declaration must outlive it.
 */
#include "core/address_space/property.h"

namespace scada {

namespace internal {

const Node& FindInstanceDeclaration(NodeBuilder& builder,
                                    const NodeId& declaration_id,
                                    NodeClass node_class) {
  const Node* declaration = builder.GetNode(declaration_id);
  if (!declaration)
    throw std::runtime_error("Instance declaration " +
                             declaration_id.ToString() + " is missing");
  if (declaration->GetNodeClass() != node_class)
    throw std::runtime_error("Instance declaration " +
                             declaration_id.ToString() +
                             " has a wrong node class");
  return *declaration;
}

TypeDefinition& GetDeclarationType(const Node& declaration, const char* error) {
  TypeDefinition* type = declaration.type_definition();
  if (!type) throw std::runtime_error(error);
  return *type;
}

QualifiedName GetInstanceBrowseName(const Node& instance,
                                    const Node& declaration) {
  // Reads the stored browse_name(), not GetBrowseName(): Property overrides the latter to call
  // this function, so using it would recurse without end.
  if (!instance.browse_name().empty()) return instance.browse_name();
  return declaration.GetBrowseName();
}

LocalizedText GetInstanceDisplayName(const Node& instance,
                                     const Node& declaration) {
  if (!instance.display_name().empty()) return instance.display_name();
  // An own browse name beats the declaration's display name: an instance named "Limit" without a
  // display name shows "Limit".
  if (!instance.browse_name().empty())
    return ToLocalizedText(instance.browse_name().name);
  return declaration.GetDisplayName();
}

}  // namespace internal

ComponentObject::ComponentObject(NodeBuilder& builder,
                                 const NodeId& declaration_id)
    : declaration_(&internal::FindInstanceDeclaration(builder, declaration_id,
                                                      NodeClass::Object)) {
  // The text keeps its historical spelling: log filters match it.
  TypeDefinition& type = internal::GetDeclarationType(
      *declaration_, "Instance delaration has no type definition");
  builder.AddReference(id::HasTypeDefinition, *this, type);
}

QualifiedName ComponentObject::GetBrowseName() const {
  // Names set on the object itself are not consulted here, unlike in Property.
  return declaration_->GetBrowseName();
}

LocalizedText ComponentObject::GetDisplayName() const {
  return declaration_->GetDisplayName();
}

}  // namespace scada
