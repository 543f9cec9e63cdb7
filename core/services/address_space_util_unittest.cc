/*
 * Checks the address space helpers that find nodes, filter references, validate property values
 * and resolve aliases, along with the case folding used for aliases. The fixtures fill a small
 * in-memory model, the tests call the helpers on its space, and most of them walk a table of
 * inputs and expected results. Tests that change a property or add a link ask the same helper
 * before and after, so the order of their steps matters.
 */
#include "core/services/address_space_util.h"

#include <string>
#include <vector>

#include "base/strings/sys_string_conversions.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/services/cp1251_case.h"
#include "core/services/test_model.h"
#include "core/standard_node_ids.h"
#include "core/type_model/type_model_builder.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

using test::N;

// GoogleTest builds a new fixture, and with it a new model, for each test. That is why the tests
// can reuse ids such as N(5000) for different nodes.
class AddressSpaceUtilTest : public ::testing::Test {
 protected:
  AddressSpaceImpl2& space() { return model_.address_space(); }

  test::TestModel model_;
};

TEST_F(AddressSpaceUtilTest, FindNestedNodeResolvesAsFarAsChildrenExist) {
  GenericObject& a = model_.AddObject(N(5000), "A", id::BaseObjectType,
                                      id::ObjectsFolder, id::Organizes);
  model_.AddObject(N(5001), "B", id::BaseObjectType, a.id(), id::HasComponent);
  // A registered string id is found whole, "!" or not.
  NodeId registered_id = MakeNestedNodeId(a.id(), "Registered");
  // The browse name "R" differs from the "Registered" in the id, so a walk over the names of A's
  // children could not produce this node. Only a lookup of the complete id can.
  model_.AddObject(registered_id, "R", id::BaseObjectType, NodeId(), NodeId());

  // `node` is the deepest node reached and `rest` the text left over. For "B!C" the walk reaches
  // B, finds no child C and leaves "C"; for "X!C" the first step already fails, so A comes back
  // with the whole "X!C". An unknown owner gives null and an empty rest.
  struct Case {
    NodeId id;
    const Node* node;
    const char* rest;
  } cases[] = {
      {a.id(), &a, ""},
      {registered_id, space().GetNode(registered_id), ""},
      {MakeNestedNodeId(a.id(), "B"), space().GetNode(N(5001)), ""},
      {MakeNestedNodeId(a.id(), "B!C"), space().GetNode(N(5001)), "C"},
      {MakeNestedNodeId(a.id(), "X!C"), &a, "X!C"},
      {MakeNestedNodeId(N(5999), "B"), nullptr, ""},
      {N(5999), nullptr, ""},
  };
  for (const Case& c : cases) {
    // Starts with text that no case expects, so a path that returns without setting `rest`, even
    // one that returns null, fails the comparison below.
    base::StringPiece rest = "stale";
    EXPECT_EQ(FindNestedNode(space(), c.id, rest), c.node) << c.id.ToString();
    EXPECT_EQ(std::string(rest), c.rest) << c.id.ToString();
  }
}

TEST_F(AddressSpaceUtilTest, WantsReferenceChecksDirectionThenType) {
  auto description = [](BrowseDirection direction, const NodeId& type,
                        bool include_subtypes) {
    BrowseDescription d;
    d.direction = direction;
    d.reference_type_id = type;
    d.include_subtypes = include_subtypes;
    return d;
  };
  using D = BrowseDirection;
  // `forward` is the direction of the reference under test. A wrong direction rejects it even when
  // the types are equal. After that, Organizes matches HierarchicalReferences only with subtypes
  // included, and N(5999), which is not in the space, does not count as a subtype of References.
  struct Case {
    BrowseDescription description;
    NodeId type;
    bool forward;
    bool expected;
  } cases[] = {
      {description(D::Inverse, id::Organizes, true), id::Organizes, true,
       false},
      {description(D::Forward, id::Organizes, true), id::Organizes, false,
       false},
      {description(D::Both, id::HierarchicalReferences, true), id::Organizes,
       false, true},
      {description(D::Inverse, id::Organizes, true), id::Organizes, false,
       true},
      {description(D::Forward, id::Organizes, true), id::Organizes, true, true},
      {description(D::Forward, id::Organizes, true), id::HasComponent, true,
       false},
      {description(D::Both, id::HierarchicalReferences, false), id::Organizes,
       true, false},
      {description(D::Both, id::Organizes, false), id::Organizes, true, true},
      {description(D::Both, id::References, true), N(5999), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantsReference(space(), c.description, c.type, c.forward),
              c.expected)
        << c.type.ToString() << " forward " << c.forward;
  }

  // Organizes is a hierarchical reference and the type definition reference is not, so the same
  // description accepts one and refuses the other. Asking for References with subtypes covers both
  // kinds.
  EXPECT_TRUE(WantsOrganizes(
      space(), description(D::Forward, id::HierarchicalReferences, true)));
  EXPECT_FALSE(WantsTypeDefinition(
      space(), description(D::Forward, id::HierarchicalReferences, true)));
  EXPECT_TRUE(
      WantsTypeDefinition(space(), description(D::Both, id::References, true)));
}

TEST_F(AddressSpaceUtilTest, GetTypeOfClass) {
  EXPECT_EQ(GetObjectType(space(), id::DeviceType),
            space().GetNode(id::DeviceType));
  // An existing type of the other node class gives null, just as an unknown id does, so callers
  // have to check the result before using it.
  EXPECT_EQ(GetObjectType(space(), id::DataItemType), nullptr);
  EXPECT_EQ(GetVariableType(space(), id::DataItemType),
            space().GetNode(id::DataItemType));
  EXPECT_EQ(GetVariableType(space(), id::DeviceType), nullptr);
  EXPECT_EQ(GetVariableType(space(), N(5999)), nullptr);
}

// The properties are declared on the type and the instance gets none of its own, so accepted ids
// have to be found through the instance's type definition.
class ValidateNodePropertiesTest : public AddressSpaceUtilTest {
 protected:
  void SetUp() override {
    AddDataType(space(), N(5100), "SmallInt", {}, id::Int32);
    AddObjectType(space(), N(5000), "TestType", {}, id::BaseObjectType);
    AddProperty(space(), N(5000), kInt32, {}, "I", {}, id::Int32,
                Variant(int32_t{0}));
    AddProperty(space(), N(5000), kUInt32, {}, "U", {}, id::UInt32, Variant());
    AddProperty(space(), N(5000), kAny, {}, "Any", {}, id::BaseDataType,
                Variant());
    AddProperty(space(), N(5000), kSmall, {}, "S", {}, N(5100), Variant());
    // A component variable, unlike the properties above. It shows that validation accepts both
    // kinds of declaration.
    AddDataVariable(space(), N(5000), kComponent, "C", {}, id::Double,
                    Variant(0.0));
    node_ = &model_.AddObject(N(5500), "Instance", N(5000), NodeId(), NodeId());
  }

  // These ids name declarations on the type. The property lists below use them as keys, so an
  // entry refers to the declaration and not to a node under the instance.
  static inline const NodeId kInt32 = N(5001);
  static inline const NodeId kUInt32 = N(5002);
  static inline const NodeId kAny = N(5003);
  static inline const NodeId kSmall = N(5004);
  static inline const NodeId kComponent = N(5005);
  Node* node_ = nullptr;
};

TEST_F(ValidateNodePropertiesTest, ConvertsAcceptedValuesInPlace) {
  // INT64 12 becomes INT32 12 and INT32 4 becomes the double 4.0, each following its declared data
  // type, while the BaseDataType property keeps its text as it is. Both an EMPTY scalar and an
  // array of EMPTY elements pass for UInt32.
  NodeProperties properties = {
      {kInt32, Variant(int64_t{12})},
      {kAny, Variant("text")},
      {kUInt32, Variant()},
      {kUInt32, Variant(std::vector<Variant::Empty>(2))},
      {kSmall, Variant(3.7)},
      {kComponent, Variant(int32_t{4})},
  };
  // The list is both input and output: the checks below read the converted values from the same
  // vector.
  EXPECT_EQ(ValidateNodeProperties(*node_, properties), StatusCode::Good);
  EXPECT_EQ(properties[0].second, Variant(int32_t{12}));
  EXPECT_EQ(properties[1].second, Variant("text"));
  EXPECT_TRUE(properties[2].second.is_null());
  // A data type derived from Int32 stores its values as INT32.
  EXPECT_EQ(properties[4].second.type(), Variant::INT32);
  EXPECT_EQ(properties[5].second, Variant(4.0));
}

TEST_F(ValidateNodePropertiesTest, StopsAtTheFirstFailure) {
  // The code tells which entry stopped the run: Bad means a value that does not fit,
  // Bad_WrongPropertyId an id without a declaration. The first two cases hold the same two kinds
  // of error in opposite order, so each expects the code of its own first entry.
  struct Case {
    NodeProperties properties;
    Status expected;
  } cases[] = {
      // Text is never parsed into a number; the undeclared id after it is
      // not reached.
      {{{kInt32, Variant("12")}, {N(5999), Variant()}}, StatusCode::Bad},
      {{{N(5999), Variant("12")}, {kInt32, Variant("12")}},
       StatusCode::Bad_WrongPropertyId},
      // UInt32 has no stored kind: only EMPTY passes.
      {{{kUInt32, Variant(int32_t{5})}}, StatusCode::Bad},
      {{{kInt32, Variant(std::vector<int32_t>{1, 2})}}, StatusCode::Bad},
      // A type's own id is no declaration.
      {{{N(5000), Variant()}}, StatusCode::Bad_WrongPropertyId},
  };
  // The cases are taken by non-const reference because validation writes into the list it is
  // given.
  for (Case& c : cases) {
    EXPECT_EQ(ValidateNodeProperties(*node_, c.properties), c.expected);
  }
  EXPECT_EQ(ValidateNodeProperties(*node_, cases[0].properties),
            StatusCode::Bad);
  // A failed conversion leaves the entry as it was: still the text "12", even after two runs over
  // the same list.
  EXPECT_EQ(cases[0].properties[0].second, Variant("12"));

  // A node without a type definition has no declarations, so an empty list passes and the first
  // entry of any other list fails.
  GenericObject untyped(N(5600), "Untyped", {});
  NodeProperties none;
  EXPECT_EQ(ValidateNodeProperties(untyped, none), StatusCode::Good);
  NodeProperties one = {{kInt32, Variant(int32_t{1})}};
  EXPECT_EQ(ValidateNodeProperties(untyped, one),
            StatusCode::Bad_WrongPropertyId);
}

TEST_F(AddressSpaceUtilTest, DeviceDisabledOnlyForDevices) {
  GenericObject& link = model_.AddObject(N(5000), "Link", id::ModbusLinkType,
                                         id::Devices, id::Organizes);
  GenericObject& device = model_.AddObject(
      N(5001), "Device", id::ModbusDeviceType, link.id(), id::Organizes);
  GenericVariable& variable = model_.AddVariable(
      N(5002), "V", id::BaseVariableType, device.id(), id::HasComponent);
  model_.SetProperty(link, id::Disabled, true);
  model_.SetProperty(device, id::Disabled, false);

  // The second argument decides whether parents count. The device's own flag is false, so it reads
  // as enabled alone and as disabled once the link above it is asked.
  EXPECT_TRUE(IsDeviceDisabled(link, false));
  EXPECT_FALSE(IsDeviceDisabled(device, false));
  EXPECT_TRUE(IsDeviceDisabled(device, true));
  // The variable is no device, so its parents are not asked.
  EXPECT_FALSE(IsDeviceDisabled(variable, true));

  model_.SetProperty(link, id::Disabled, false);
  EXPECT_FALSE(IsDeviceDisabled(device, true));
}

TEST_F(AddressSpaceUtilTest, SimulatedItselfOrThroughParents) {
  GenericObject& group = model_.AddObject(N(5000), "G", id::DataGroupType,
                                          id::DataItems, id::Organizes);
  GenericVariable& item = model_.AddVariable(N(5001), "I", id::AnalogItemType,
                                             group.id(), id::Organizes);
  // Groups and items keep the flag under different property ids, so the helper has to pick the id
  // that suits the node at each step up the tree.
  model_.SetProperty(group, id::DataGroupType_Simulated, true);
  model_.SetProperty(item, id::DataItemType_Simulated, false);

  EXPECT_TRUE(IsSimulated(group, false));
  EXPECT_FALSE(IsSimulated(item, false));
  EXPECT_TRUE(IsSimulated(item, true));

  model_.SetProperty(group, id::DataGroupType_Simulated, false);
  EXPECT_FALSE(IsSimulated(item, true));
  // With the group's flag now false, the true result can come only from the item's own flag.
  model_.SetProperty(item, id::DataItemType_Simulated, true);
  EXPECT_TRUE(IsSimulated(item, false));
}

class AliasTest : public AddressSpaceUtilTest {
 protected:
  void SetUp() override {
    // The group is added to the folder before the items beside it. With "Same" inside and "same"
    // outside, the depth-first search meets N(5002) before N(5003).
    GenericObject& group = model_.AddObject(N(5000), "G", id::DataGroupType,
                                            id::ObjectsFolder, id::Organizes);
    AddItem(N(5001), group.id(), base::SysWideToNativeMB(u"Напряжение"));
    AddItem(N(5002), group.id(), "Same");
    AddItem(N(5003), id::ObjectsFolder, "same");
    AddItem(N(5004), id::ObjectsFolder, base::SysWideToNativeMB(u"ёжЇ"));
    AddItem(N(5005), id::ObjectsFolder, "a.b");
    // An empty alias that an empty search text would match if the resolver did not refuse such a
    // text first.
    AddItem(N(5006), id::ObjectsFolder, "");
  }

  // Each item gets the same browse name "I", so a lookup can tell them apart only by alias.
  void AddItem(const NodeId& id, const NodeId& parent, std::string alias) {
    GenericVariable& item = model_.AddVariable(id, "I", id::DiscreteItemType,
                                               parent, id::Organizes);
    model_.SetProperty(item, id::Alias, std::move(alias));
  }
};

TEST_F(AliasTest, ResolveNodeIdByName) {
  struct Case {
    std::string text;
    NodeId expected;
  } cases[] = {
      // A node id text is taken as it is, even for a missing node.
      {"TS.12", NodeIdFromScadaString("TS.12")},
      // Cyrillic letters fold through the 1251 table in any locale.
      {base::SysWideToNativeMB(u"НАПРЯЖЕНИЕ"), N(5001)},
      {base::SysWideToNativeMB(u"ЁЖї"), N(5004)},
      // Depth first: the item inside the group comes before its sibling.
      {"SAME", N(5002)},
      // A text with "." that is no node id is not searched for.
      {"a.b", NodeId()},
      {"Напряж", NodeId()},
      {"unknown", NodeId()},
      // Not the first item without an alias.
      {"", NodeId()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveNodeIdByName(space(), c.text), c.expected) << c.text;
  }
}

TEST_F(AliasTest, ResolveDataValueField) {
  const NodeId ts12 = NodeIdFromScadaString("TS.12");
  // Field 3 is the result without a suffix; quality, source time and server time give 0, 1 and 2
  // in any letter case. "Value" is not accepted as a suffix, and a bad suffix or an unresolved
  // name gives a default-built reference.
  struct Case {
    const char* text;
    DataValueFieldRef expected;
  } cases[] = {
      {"TS.12", {ts12, 3}},
      {"TS.12!quality", {ts12, 0}},
      {"TS.12!SOURCETIMESTAMP", {ts12, 1}},
      {"same!ServerTimeStamp", {N(5002), 2}},
      {"TS.12!Value", {}},
      {"TS.12!Quality2", {}},
      {"TS.12!", {}},
      {"unknown!Quality", {}},
      {"unknown", {}},
      {"!Quality", {}},
  };
  for (const Case& c : cases) {
    DataValueFieldRef ref = ResolveDataValueField(space(), c.text);
    EXPECT_EQ(ref.node_id, c.expected.node_id) << c.text;
    EXPECT_EQ(ref.field, c.expected.field) << c.text;
  }
}

TEST(Cp1251CaseTest, FoldsEveryLetterPair) {
  // The two strings are compared position by position, so a letter added to one needs its partner
  // at the same place in the other.
  std::u16string upper = u"ABZАБЯЁЂЃЉЊЌЋЏЎЈҐЄЇІЅ";
  std::u16string lower = u"abzабяёђѓљњќћџўјґєїіѕ";
  EXPECT_TRUE(EqualsIgnoreCase1251(base::SysWideToNativeMB(upper),
                                   base::SysWideToNativeMB(lower)));
  std::string lower_bytes = base::SysWideToNativeMB(lower);
  for (char c : lower_bytes) EXPECT_EQ(ToLower1251(c), c);
  // Not letters: unchanged, and no length slack.
  EXPECT_EQ(ToLower1251('1'), '1');
  EXPECT_FALSE(EqualsIgnoreCase1251("ab", "abc"));
  // These two characters lie 0x20 apart (0x5B and 0x7B), the same distance as "A" and "a". Folding
  // by that offset alone would wrongly make them equal.
  EXPECT_FALSE(EqualsIgnoreCase1251("[", "{"));
}

TEST_F(AddressSpaceUtilTest, GetTsFormat) {
  GenericObject& format = model_.AddObject(N(5000), "F", id::TsFormatType,
                                           id::TsFormats, id::Organizes);
  GenericVariable& item = model_.AddVariable(N(5001), "I", id::DiscreteItemType,
                                             id::DataItems, id::Organizes);
  EXPECT_EQ(GetTsFormat(item), nullptr);
  // The format is found through this reference from item to format. Until it exists the helper
  // returns null, even though both nodes are in the space.
  model_.Link(id::HasTsFormat, item.id(), format.id());
  EXPECT_EQ(GetTsFormat(item), &format);
}

}  // namespace
}  // namespace scada
