/*
 * Checks the type model operations against a real address space, building nodes and then reading
 * back their values and their reference lists in both directions. The fixture prepares an object
 * type, a category and the category reference type, and the tests add their own nodes under fixed
 * ids. Beyond the plain results they cover null and missing ids, ids that are already registered
 * and repeated calls.
 */
#include "core/type_model/type_model_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/property_decl.h"

namespace {

using scada::LocalizedText;
using scada::NodeId;
using scada::Variant;
namespace id = scada::id;

// The ids differ from one another, so a mixed-up argument shows in the compared pairs. kMissing is
// never registered by a test.
const NodeId kType{1000, 7};
const NodeId kOtherType{1001, 7};
const NodeId kCategory{1002, 7};
const NodeId kNode{1003, 7};
const NodeId kEnumStrings{1004, 7};
const NodeId kMissing{1999, 7};

// (reference type id, other node id) pairs of a list, in order.
std::vector<std::pair<NodeId, NodeId>> ReferencePairs(const scada::References& list) {
  // Turns pointers into ids, so that lists can be compared with gmock matchers and copies stay
  // comparable after the node's own list changes.
  std::vector<std::pair<NodeId, NodeId>> links;
  for (const scada::Reference& reference : list)
    links.emplace_back(reference.type->id(), reference.node->id());
  return links;
}

// Every test gets a fresh address space, so ids can be reused from one test to the next.
class TypeModelBuilderTest : public ::testing::Test {
 protected:
  TypeModelBuilderTest() {
    AddObjectType(space_, kType, "TestType", u"Тест", id::BaseObjectType);
    // A category folder for the property tests.
    AddObjectType(space_, kCategory, "Category", u"Категория", NodeId());
    // Needed before any property with a category is built: the link uses this node as its
    // reference type and would be skipped without it.
    AddReferenceType(space_, id::HasPropertyCategory, "HasPropertyCategory",
                     u"Категория свойства");
  }

  scada::Node& Get(const NodeId& node_id) {
    scada::Node* node = space_.GetNode(node_id);
    EXPECT_TRUE(node) << node_id.ToString();
    return *node;
  }

  AddressSpaceImpl2 space_{nullptr};
};

TEST_F(TypeModelBuilderTest, TypesLinkToTheirSupertypeOnlyWhenGiven) {
  scada::VariableType* variable_type =
      AddVariableType(space_, kOtherType, "VarType", u"Переменная",
                      id::BaseDataType, id::BaseVariableType);
  ASSERT_TRUE(variable_type);
  EXPECT_EQ(variable_type->supertype(), space_.GetNode(id::BaseVariableType));
  EXPECT_EQ(variable_type->data_type(), space_.GetNode(id::BaseDataType));
  EXPECT_TRUE(variable_type->default_value().is_null());

  // The one inverse reference is HasSubtype from BaseObjectType.
  EXPECT_EQ(Get(kType).inverse_references().size(), 1u);
  // The null supertype of kCategory added nothing.
  EXPECT_TRUE(Get(kCategory).inverse_references().empty());
  EXPECT_EQ(scada::AsTypeDefinition(&Get(kCategory))->supertype(), nullptr);
}

// Follows one property through all its effects: registration, stored value, data type, and links
// on both sides.
TEST_F(TypeModelBuilderTest, PropertyCarriesItsDefaultAndIsLinked) {
  scada::GenericVariable* property =
      AddProperty(space_, kType, kNode, kCategory, "Prop", u"Свойство",
                  id::Double, Variant(-100.0));
  ASSERT_TRUE(property);
  EXPECT_EQ(space_.GetNode(kNode), property);

  scada::DataValue value = property->GetValue();
  EXPECT_EQ(value.value, Variant(-100.0));
  EXPECT_EQ(value.qualifier, 0u);
  // Null times set a property's default apart from a data variable's, which carries the time of
  // the build.
  EXPECT_TRUE(value.source_time.is_null());
  EXPECT_TRUE(value.server_time.is_null());
  EXPECT_EQ(value.status_code, scada::StatusCode::Good);
  EXPECT_EQ(property->GetDataType(), space_.GetNode(id::Double));

  // ElementsAre fixes both number and order, so an extra, missing or reordered link fails the
  // test.
  EXPECT_THAT(ReferencePairs(property->forward_references()),
              ::testing::ElementsAre(
                  std::pair(id::HasTypeDefinition, id::PropertyType),
                  std::pair(id::HasModellingRule, id::ModellingRule_Mandatory),
                  std::pair(id::HasPropertyCategory, kCategory)));
  // The parent's link is seen from the property's side, as an inverse reference.
  EXPECT_THAT(ReferencePairs(property->inverse_references()),
              ::testing::ElementsAre(std::pair(id::HasProperty, kType)));
}

TEST_F(TypeModelBuilderTest, PropertyEdgeCases) {
  // No category: no HasPropertyCategory. A data-type id that names no data
  // type: no data type.
  scada::GenericVariable* property = AddProperty(
      space_, kType, kNode, NodeId(), "Prop", u"Свойство", kType, Variant());
  ASSERT_TRUE(property);
  // kType is registered, but as an object type, so the data type lookup gives null and the
  // property is built without one.
  EXPECT_EQ(property->GetDataType(), nullptr);
  EXPECT_TRUE(property->GetValue().value.is_null());
  EXPECT_FALSE(scada::FindReference(*property, id::HasPropertyCategory, true));

  // A parent that is missing is skipped; the property is still made.
  scada::GenericVariable* orphan =
      AddProperty(space_, kMissing, NodeId(1005, 7), NodeId(), "Orphan",
                  u"Сирота", id::Int32, Variant(1));
  ASSERT_TRUE(orphan);
  EXPECT_TRUE(orphan->inverse_references().empty());
}

// Tries several operations on an id held by a property, then compares the node, its value and the
// reference lists with what they were before.
TEST_F(TypeModelBuilderTest, RegisteredIdIsNeverTakenOver) {
  ASSERT_TRUE(AddProperty(space_, kType, kNode, kCategory, "Prop", u"Свойство",
                          id::Int32, Variant(1)));
  scada::Node* registered = space_.GetNode(kNode);
  // Copies of ids, not references into the live lists; otherwise the later comparison would
  // compare each list with itself.
  auto forward = ReferencePairs(registered->forward_references());
  auto type_forward = ReferencePairs(Get(kType).forward_references());

  // Every operation on a registered id makes and links nothing.
  EXPECT_FALSE(AddProperty(space_, kType, kNode, kCategory, "Prop", u"Свойство",
                           id::Int32, Variant(2)));
  EXPECT_FALSE(
      AddObjectType(space_, kNode, "Other", u"Другой", id::BaseObjectType));
  EXPECT_FALSE(AddReferenceType(space_, kType, kNode, kCategory, "Ref",
                                u"Ссылка", kType));
  AddEnumDataType(space_, kNode, kEnumStrings, "Enum", u"Перечисление", {u"a"});
  // The id for the texts was free, so its absence shows that the enumeration stopped as soon as
  // its data type was refused.
  EXPECT_FALSE(space_.GetNode(kEnumStrings));

  EXPECT_EQ(space_.GetNode(kNode), registered);
  EXPECT_EQ(ReferencePairs(registered->forward_references()), forward);
  EXPECT_EQ(ReferencePairs(Get(kType).forward_references()), type_forward);
  // The refused second call carried 2; the value of the first call remains.
  EXPECT_EQ(scada::AsVariable(registered)->GetValue().value, Variant(1));

  // A static node (the device base type) is not hidden either.
  scada::Node* device_type = space_.GetNode(id::DeviceType);
  EXPECT_FALSE(AddObjectType(space_, id::DeviceType, "DeviceType", u"x",
                             id::BaseObjectType));
  EXPECT_EQ(space_.GetNode(id::DeviceType), device_type);
}

TEST_F(TypeModelBuilderTest, DataVariableIsStampedWithTheBuildTime) {
  // The two clock readings enclose the call, so the stamp can be checked without knowing its exact
  // value.
  base::Time before = base::Time::Now();
  AddDataVariable(space_, kType, kNode, "Counter", u"Counter", id::Int32,
                  Variant());
  base::Time after = base::Time::Now();

  scada::Variable* variable = scada::AsVariable(space_.GetNode(kNode));
  ASSERT_TRUE(variable);
  scada::DataValue value = variable->GetValue();
  EXPECT_TRUE(value.value.is_null());
  EXPECT_EQ(value.status_code, scada::StatusCode::Good);
  EXPECT_GE(value.source_time, before);
  EXPECT_LE(value.source_time, after);
  // Both times come from a single clock reading, so equality is exact.
  EXPECT_EQ(value.server_time, value.source_time);
  EXPECT_EQ(variable->GetDataType(), space_.GetNode(id::Int32));
  // No HasPropertyCategory is expected here, as data variables take no category.
  EXPECT_THAT(
      ReferencePairs(variable->forward_references()),
      ::testing::ElementsAre(
          std::pair(id::HasTypeDefinition, id::BaseVariableType),
          std::pair(id::HasModellingRule, id::ModellingRule_Mandatory)));
  EXPECT_THAT(ReferencePairs(variable->inverse_references()),
              ::testing::ElementsAre(std::pair(id::HasComponent, kType)));
}

// Starts from a property holding 7 under kCategory and asks twice for a data variable with the
// same id under kType. The first call adds one link, the second nothing.
TEST_F(TypeModelBuilderTest, DataVariableOverExistingNodeOnlyLinksIt) {
  // The node exists already, under another parent.
  ASSERT_TRUE(AddProperty(space_, kCategory, kNode, NodeId(), "Existing",
                          u"Есть", id::Int32, Variant(7)));
  scada::Node* existing = space_.GetNode(kNode);
  // Taken after the property is made, so any node created by the two calls below would change the
  // count.
  size_t nodes = space_.node_count();

  AddDataVariable(space_, kType, kNode, "Other", u"Другое", id::Double,
                  Variant(1.0));
  // Again: the parent's HasComponent is not doubled.
  AddDataVariable(space_, kType, kNode, "Other", u"Другое", id::Double,
                  Variant(1.0));

  EXPECT_EQ(space_.node_count(), nodes);
  EXPECT_EQ(space_.GetNode(kNode), existing);
  // Neither the default 1.0 nor the name Other reached the node.
  EXPECT_EQ(scada::AsVariable(existing)->GetValue().value, Variant(7));
  EXPECT_EQ(existing->browse_name().name, "Existing");
  // Times(1) catches a doubled link, which a plain Contains would let through.
  EXPECT_THAT(ReferencePairs(Get(kType).forward_references()),
              ::testing::Contains(std::pair(id::HasComponent, kNode)).Times(1));
}

// Checks the data type, its declaration as a node reachable by id, and the declaration's behaviour
// as a variable that can be read but not written.
TEST_F(TypeModelBuilderTest, EnumerationDeclaresItsTexts) {
  AddEnumDataType(space_, kNode, kEnumStrings, "Protocol", u"Протокол",
                  {u"RTU", u"ASCII", u"TCP"});
  scada::DataType* data_type = scada::AsDataType(space_.GetNode(kNode));
  ASSERT_TRUE(data_type);
  EXPECT_EQ(data_type->supertype(), space_.GetNode(id::Int32));

  // Browsing HasProperty gives exactly the declaration, typed PropertyType.
  auto properties = ReferencePairs(data_type->forward_references());
  ASSERT_THAT(properties,
              ::testing::ElementsAre(std::pair(id::HasProperty, kEnumStrings)));
  scada::Variable* strings = scada::AsVariable(space_.GetNode(kEnumStrings));
  ASSERT_TRUE(strings);
  // The node found by id and the one held by the data type are the same object, not two copies.
  EXPECT_EQ(strings, data_type->enum_strings());
  EXPECT_EQ(strings->browse_name().name, "EnumStrings");
  EXPECT_TRUE(strings->display_name().empty());
  EXPECT_EQ(scada::GetTypeDefinitionId(*strings), id::PropertyType);
  EXPECT_EQ(strings->GetDataType(), space_.GetNode(id::LocalizedText));

  const std::vector<LocalizedText> texts{u"RTU", u"ASCII", u"TCP"};
  // Read after the enumeration was built, yet the source time below must not be earlier: the
  // declaration stamps its value when it is read, not when it is made.
  base::Time before = base::Time::Now();
  scada::DataValue value = strings->GetValue();
  EXPECT_EQ(value.value, Variant(texts));
  EXPECT_EQ(value.status_code, scada::StatusCode::Good);
  EXPECT_GE(value.source_time, before);
  EXPECT_EQ(value.server_time, value.source_time);
  // Reading a value with a current time does not count as a change.
  EXPECT_TRUE(strings->GetChangeTime().is_null());

  // Read-only: a write is Bad and changes nothing.
  EXPECT_EQ(strings->SetValue(
                scada::DataValue(Variant(std::vector<LocalizedText>{u"x"}), 0,
                                 base::Time(), base::Time())),
            scada::Status(scada::StatusCode::Bad));
  // An empty value is refused as well; comparing the full code also rules out any extra bits in
  // the status.
  EXPECT_EQ(strings->SetValue(scada::DataValue()).full_code(), 0x80000000u);
  EXPECT_EQ(strings->GetValue().value, Variant(texts));
}

// Looks at both results of the longer overload: the links of the new type itself, and the link
// between source and target that uses it.
TEST_F(TypeModelBuilderTest, DeclaringReferenceTypeLinksSourceToTarget) {
  AddObjectType(space_, kOtherType, "Target", u"Цель", id::BaseObjectType);
  scada::ReferenceType* type = AddReferenceType(
      space_, kType, kNode, kCategory, "HasTarget", u"Цель", kOtherType);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->supertype(), space_.GetNode(id::NonHierarchicalReferences));
  // Neither HasSubtype nor the link from source to target belongs in this list: the first is an
  // inverse reference, the second is held by the two types it joins.
  EXPECT_THAT(
      ReferencePairs(type->forward_references()),
      ::testing::ElementsAre(std::pair(id::HasPropertyCategory, kCategory)));
  EXPECT_THAT(ReferencePairs(Get(kType).forward_references()),
              ::testing::Contains(std::pair(kNode, kOtherType)));

  // A target that is missing is skipped; the type is still made.
  scada::ReferenceType* dangling = AddReferenceType(
      space_, kType, NodeId(1006, 7), NodeId(), "HasNothing", u"", kMissing);
  ASSERT_TRUE(dangling);
  // With a null category the new type has no forward references at all.
  EXPECT_EQ(dangling->forward_references().size(), 0u);
  EXPECT_EQ(dangling->inverse_references().size(), 1u);  // HasSubtype
}

}  // namespace
