/*
 * Builds the address space that tests run against and adds nodes to it. The constructor loads the
 * type model first, since the helpers link new nodes to types that must already exist. Setup
 * errors are thrown as exceptions, so a test stops at the faulty step and does not go on with a
 * half-built model.
 */
#include "core/services/test_model.h"

#include <stdexcept>

#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"

namespace scada::test {

namespace {

using PlainNodeFactory = PlainNodeFactoryForTesting;

}  // namespace

TestModel::TestModel()
    : address_space_(std::make_unique<AddressSpaceImpl2>(nullptr)) {
  PlainNodeFactory factory(*address_space_);
  CreateScadaAddressSpace(*address_space_, factory);
}

TestModel::~TestModel() = default;

GenericObject& TestModel::AddObject(const NodeId& id, const std::string& name,
                                    const NodeId& type_id,
                                    const NodeId& parent_id,
                                    const NodeId& reference_type_id) {
  // The node has to be in the address space before `Link` runs, because links are made by id. A
  // null result from `AddNode` is treated as an id already in use.
  auto* node = address_space_->AddNode(std::make_unique<GenericObject>(
      id, QualifiedName(name), LocalizedText()));
  if (!node) throw std::runtime_error("duplicate test node");
  Link(id::HasTypeDefinition, id, type_id);
  // A null parent id leaves the node without a parent link.
  if (!parent_id.IsNull()) Link(reference_type_id, parent_id, id);
  return *node;
}

GenericVariable& TestModel::AddVariable(
    const NodeId& id, const std::string& name, const NodeId& type_id,
    const NodeId& parent_id, const NodeId& reference_type_id, Variant value) {
  auto* node = address_space_->AddNode(std::make_unique<GenericVariable>(
      id, QualifiedName(name), LocalizedText(), &standard().double_type,
      std::move(value)));
  if (!node) throw std::runtime_error("duplicate test node");
  Link(id::HasTypeDefinition, id, type_id);
  if (!parent_id.IsNull()) Link(reference_type_id, parent_id, id);
  return *node;
}

// An existing property node only gets a new value. Otherwise the declaration found for the node
// supplies the name and data type, and the new node gets a nested id made from the owner's id and
// that name. A property that is not declared throws, which catches a wrong node type or property
// id.
Variable& TestModel::SetProperty(Node& node, const NodeId& declaration_id,
                                 Variant value) {
  Variable* property = FindProperty(node, declaration_id);
  if (!property) {
    const Variable* declaration =
        AsVariable(FindPropertyDeclaration(node, declaration_id));
    if (!declaration) throw std::runtime_error("undeclared test property");
    std::string name = declaration->GetBrowseName().name;
    property = address_space_->AddNode(std::make_unique<GenericVariable>(
        MakeNestedNodeId(node.id(), name), QualifiedName(name, 7),
        LocalizedText(), declaration->GetDataType(), Variant()));
    AddReference(standard().has_type_definition, *property,
                 standard().property_type);
    AddReference(standard().has_property, node, *property);
  }
  // Both paths end here, so a new property and an existing one get the same qualifier 0 and empty
  // times.
  property->SetValue(DataValue(std::move(value), 0, {}, {}));
  return *property;
}

void TestModel::Link(const NodeId& reference_type_id, const NodeId& source_id,
                     const NodeId& target_id) {
  Status status = scada::AddReference(*address_space_, reference_type_id,
                                      source_id, target_id);
  if (!status.good()) throw std::runtime_error("test link failed");
}

}  // namespace scada::test
