/*
 * Checks what a new AddressSpaceImpl2 contains before anything is configured, and how it is torn
 * down. The first two tests look nodes up by id and verify the links, names and types set up by
 * the standard and static address spaces. The last one adds configured nodes linked to the
 * built-in ones, destroys the space and keeps a variable handle beyond it.
 */
#include "core/address_space/standard_address_space.h"

#include <memory>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace {

using scada::NodeId;

TEST(StandardAddressSpaceTest, HoldsTheStandardNodesLinked) {
  AddressSpaceImpl2 space(nullptr);
  // The five static nodes are Creates, DeviceType and the latter's Disabled, Online and Enabled,
  // which are registered separately. The total therefore changes with any built-in node added or
  // removed.
  EXPECT_EQ(space.node_count(), 36u) << "31 standard and 5 static nodes";

  const NodeId ids[] = {
      scada::id::RootFolder,
      scada::id::ObjectsFolder,
      scada::id::TypesFolder,
      scada::id::References,
      scada::id::HierarchicalReferences,
      scada::id::NonHierarchicalReferences,
      scada::id::Aggregates,
      scada::id::HasProperty,
      scada::id::HasComponent,
      scada::id::HasSubtype,
      scada::id::HasTypeDefinition,
      scada::id::HasModellingRule,
      scada::id::Organizes,
      scada::id::BaseDataType,
      scada::id::Boolean,
      scada::id::Int32,
      scada::id::UInt32,
      scada::id::Int64,
      scada::id::UInt64,
      scada::id::Double,
      scada::id::String,
      scada::id::LocalizedText,
      scada::id::NodeId,
      scada::id::ByteString,
      scada::id::DateTime,
      scada::id::BaseObjectType,
      scada::id::FolderType,
      scada::id::ModellingRules,
      scada::id::ModellingRule_Mandatory,
      scada::id::BaseVariableType,
      scada::id::PropertyType,
  };
  for (const NodeId& id : ids)
    EXPECT_NE(space.GetNode(id), nullptr) << id.ToString();

  // HasProperty lies below Aggregates, so this holds only if the check climbs more than one level.
  // Organizes is a direct subtype, and HasTypeDefinition belongs to the other branch.
  EXPECT_TRUE(scada::IsSubtypeOf(space, scada::id::HasProperty,
                                 scada::id::HierarchicalReferences));
  EXPECT_TRUE(scada::IsSubtypeOf(space, scada::id::Organizes,
                                 scada::id::HierarchicalReferences));
  EXPECT_FALSE(scada::IsSubtypeOf(space, scada::id::HasTypeDefinition,
                                  scada::id::HierarchicalReferences));

  // The result keeps the order in which the references were added. RootFolder also organizes
  // TypesFolder but is not expected here, so the filter yields forward references only.
  std::vector<NodeId> organized;
  for (const scada::Reference& reference : scada::FilterReferences(
           *space.GetNode(scada::id::TypesFolder), scada::id::Organizes)) {
    organized.push_back(reference.node->id());
  }
  EXPECT_EQ(organized,
            (std::vector<NodeId>{scada::id::References, scada::id::BaseDataType,
                                 scada::id::BaseObjectType,
                                 scada::id::BaseVariableType}));

  // Boolean is created with an empty display name, so its browse name "Bool" is shown; RootFolder
  // has a display name of its own.
  EXPECT_EQ(space.GetNode(scada::id::Boolean)->GetDisplayName(), u"Bool");
  EXPECT_EQ(space.GetNode(scada::id::RootFolder)->GetDisplayName(),
            u"Корневая папка");
  EXPECT_EQ(
      space.GetNode(scada::id::HierarchicalReferences)->GetBrowseName().name,
      "HierarchicalReference");
  for (const NodeId& id : {scada::id::RootFolder, scada::id::ObjectsFolder,
                           scada::id::TypesFolder, scada::id::ModellingRules}) {
    EXPECT_EQ(scada::GetTypeDefinitionId(*space.GetNode(id)),
              scada::id::FolderType);
  }
  EXPECT_EQ(scada::GetTypeDefinitionId(
                *space.GetNode(scada::id::ModellingRule_Mandatory)),
            scada::id::BaseObjectType);
}

TEST(StandardAddressSpaceTest, DeviceTypeAndCreates) {
  AddressSpaceImpl2 space(nullptr);
  scada::Node* device_type = space.GetNode(scada::id::DeviceType);
  ASSERT_NE(device_type, nullptr);
  EXPECT_EQ(device_type->GetNodeClass(), scada::NodeClass::ObjectType);
  EXPECT_EQ(device_type->GetDisplayName(), u"Устройство");
  // The order matches the constructor of DeviceType: one property, then two components. The
  // HasSubtype link from BaseObjectType is an inverse reference on this node, so it is missing
  // from the list and is checked through supertype() below.
  std::vector<NodeId> forward;
  for (const scada::Reference& reference : device_type->forward_references())
    forward.push_back(reference.type->id());
  EXPECT_EQ(forward, (std::vector<NodeId>{scada::id::HasProperty,
                                          scada::id::HasComponent,
                                          scada::id::HasComponent}));
  EXPECT_EQ(device_type->forward_references()[0].node->id(),
            scada::id::Disabled);
  EXPECT_EQ(scada::AsTypeDefinition(device_type)->supertype()->id(),
            scada::id::BaseObjectType);

  // Disabled defaults to true on the type itself.
  EXPECT_EQ(
      scada::AsVariable(space.GetNode(scada::id::Disabled))->GetValue().value,
      scada::Variant(true));
  EXPECT_EQ(scada::GetTypeDefinitionId(*space.GetNode(scada::id::Online)),
            scada::id::BaseVariableType);
  // The type definition, BaseVariableType, was built with BaseDataType. Getting Boolean shows that
  // the variable's own data type is reported, not that of its type.
  EXPECT_EQ(scada::AsVariable(space.GetNode(scada::id::Enabled))->GetDataType(),
            scada::AsDataType(space.GetNode(scada::id::Boolean)));

  scada::Node* creates = space.GetNode(scada::id::Creates);
  ASSERT_NE(creates, nullptr);
  EXPECT_EQ(creates->GetDisplayName(), u"Creates");
  // The false argument selects the inverse direction: Creates is the target of HasSubtype, so the
  // node found at the other end is its supertype.
  EXPECT_EQ(
      scada::FindReference(*creates, scada::id::HasSubtype, false).node->id(),
      scada::id::NonHierarchicalReferences);
}

TEST(StandardAddressSpaceTest, DestroysConfiguredNodesAfterUnlinking) {
  // Run under AddressSanitizer: configured nodes linked to standard and
  // static nodes, and to each other, must not be touched once destroyed.
  auto space = std::make_unique<AddressSpaceImpl2>(nullptr);
  StandardAddressSpace& std = space->standard_address_space();
  auto* device = space->AddNode(std::make_unique<scada::GenericObject>(
      NodeId(1000, 7), scada::QualifiedName("Device"), scada::LocalizedText()));
  // The links cover three pairings: standard to configured here, then configured to static through
  // the device type, and configured to configured through the component below.
  scada::AddReference(std.organizes, std.objects_folder, *device);
  scada::AddReference(std.has_type_definition, *device,
                      space->static_address_space().device_type);
  auto* variable = space->AddNode(std::make_unique<scada::GenericVariable>(
      NodeId(1001, 7), scada::QualifiedName("V"), scada::LocalizedText(),
      &std.bool_type, scada::Variant(true)));
  scada::AddReference(std.has_component, *device, *variable);
  // The variable keeps just a plain pointer to its handle, so this shared pointer is what holds
  // the handle alive. The handle is created with the variable's current value, true, which is why
  // it still has a value after the reset.
  auto handle = variable->GetVariableHandle();
  // From here on std, device and variable refer to destroyed objects; only handle may be used.
  space.reset();
  // The handle outlives everything and stays safe to use.
  EXPECT_FALSE(handle->last_value().value.is_null());
}

}  // namespace
