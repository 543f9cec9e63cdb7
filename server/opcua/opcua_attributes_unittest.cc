/*
 * Checks the attributes that the endpoint derives by itself, calling EndpointAttribute directly on
 * NodeFacts filled in by hand, with no server or services running. The first test crosses node
 * classes with attributes and looks at status, timestamps and whether a value is present, but not
 * at which value. The second pins the values themselves and changes one fact at a time to show
 * which answers follow from it. A new endpoint attribute therefore needs an entry in both.
 */
#include "server/opcua/opcua_attributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/opcua/opcua_subscription.h"

namespace opcua::server::detail {
namespace {

using scada::AttributeId;
using scada::NodeClass;

constexpr auto kUnsupported = static_cast<scada::StatusCode>(0x8020);

// Every attribute that each node class must answer reads Good with its
// type, every other one the unsupported-attribute code: one row per class.
TEST(OpcUaAttributesTest, EachNodeClassAnswersItsAttributesAndNoOthers) {
  // Each class is asked for this whole list, so an attribute left out here is never checked for
  // being refused by the classes that lack it.
  const AttributeId kAll[] = {
      AttributeId::NODE_ID,
      AttributeId::WriteMask,
      AttributeId::UserWriteMask,
      AttributeId::IsAbstract,
      AttributeId::Symmetric,
      AttributeId::ContainsNoLoops,
      AttributeId::EVENT_NOTIFIER,
      AttributeId::ValueRank,
      AttributeId::AccessLevel,
      AttributeId::UserAccessLevel,
      AttributeId::MinimumSamplingInterval,
      AttributeId::Historizing,
      AttributeId::Executable,
      AttributeId::UserExecutable,
  };
  // A row lists only what its class answers beyond the three attributes common to all classes,
  // which the loop adds.
  const struct {
    NodeClass node_class;
    std::vector<AttributeId> answered;
  } kCases[] = {
      {NodeClass::Object, {AttributeId::EVENT_NOTIFIER}},
      {NodeClass::Variable,
       {AttributeId::ValueRank, AttributeId::AccessLevel,
        AttributeId::UserAccessLevel, AttributeId::MinimumSamplingInterval,
        AttributeId::Historizing}},
      {NodeClass::Method,
       {AttributeId::Executable, AttributeId::UserExecutable}},
      {NodeClass::ObjectType, {AttributeId::IsAbstract}},
      {NodeClass::VariableType,
       {AttributeId::IsAbstract, AttributeId::ValueRank}},
      {NodeClass::ReferenceType,
       {AttributeId::IsAbstract, AttributeId::Symmetric}},
      {NodeClass::DataType, {AttributeId::IsAbstract}},
      {NodeClass::View,
       {AttributeId::ContainsNoLoops, AttributeId::EVENT_NOTIFIER}},
  };
  for (const auto& c : kCases) {
    // The other facts keep their defaults: null data type, not historized, no event source. An
    // attribute that the class has must read Good even so, as ValueRank does for a variable
    // without a data type.
    NodeFacts node{scada::NodeId(5, 3), c.node_class};
    for (AttributeId attribute : kAll) {
      ASSERT_TRUE(IsEndpointAttribute(attribute));
      const bool common = attribute == AttributeId::NODE_ID ||
                          attribute == AttributeId::WriteMask ||
                          attribute == AttributeId::UserWriteMask;
      // For an Object, EVENT_NOTIFIER is found in the row and must be Good, while ValueRank is
      // neither common nor listed and must be refused.
      const bool answered =
          common || std::find(c.answered.begin(), c.answered.end(),
                              attribute) != c.answered.end();
      const scada::DataValue value = EndpointAttribute(node, attribute);
      // Names the failing pair as class/attribute numbers, since all pairs share the same
      // assertions.
      const std::string where = std::to_string(static_cast<int>(c.node_class)) +
                                "/" +
                                std::to_string(static_cast<int>(attribute));
      EXPECT_EQ(value.status_code,
                answered ? scada::StatusCode::Good : kUnsupported)
          << where;
      // Checked both ways: a Good answer without a value fails, and so does a refusal that carries
      // one.
      EXPECT_EQ(value.value.is_null(), !answered) << where;
      // The source time stays null for derived answers, while the server time is set even on a
      // refusal.
      EXPECT_TRUE(value.source_time.is_null()) << where;
      EXPECT_FALSE(value.server_time.is_null()) << where;
    }
  }
  // The attributes the services read from the nodes stay theirs.
  for (AttributeId attribute :
       {AttributeId::NODE_CLASS, AttributeId::BROWSE_NAME,
        AttributeId::DISPLAY_NAME, AttributeId::VALUE, AttributeId::DATA_TYPE,
        AttributeId::DESCRIPTION, AttributeId::InverseName,
        AttributeId::ArrayDimensions})
    EXPECT_FALSE(IsEndpointAttribute(attribute));
}

// Each expectation compares the value alone. The status needs no check of its own here, because a
// refused attribute has a null value, which the first test establishes.
TEST(OpcUaAttributesTest, ValuesComeFromTheModelOrTheEndpointsDefaults) {
  auto read = [](NodeFacts node, AttributeId attribute) {
    return EndpointAttribute(node, attribute).value;
  };
  const scada::NodeId pump(5, 3);
  NodeFacts variable{pump, NodeClass::Variable, scada::id::Double};
  EXPECT_EQ(read(variable, AttributeId::NODE_ID), scada::Variant(pump));
  EXPECT_EQ(read(variable, AttributeId::WriteMask), scada::Variant(0u));
  // Double is a specific data type, so the variable reads as a scalar, -1; the same variable reads
  // -2 further down once its type is BaseDataType or null.
  EXPECT_EQ(read(variable, AttributeId::ValueRank), scada::Variant(-1));
  EXPECT_EQ(read(variable, AttributeId::AccessLevel),
            scada::Variant(uint8_t{1}));
  EXPECT_EQ(read(variable, AttributeId::UserAccessLevel),
            scada::Variant(uint8_t{1}));
  // Compared with the constant, not a number, so the expectation follows when the interval is
  // changed.
  EXPECT_EQ(read(variable, AttributeId::MinimumSamplingInterval),
            scada::Variant(kMinSamplingIntervalMs));
  EXPECT_EQ(read(variable, AttributeId::Historizing), scada::Variant(false));
  variable.historized = true;
  EXPECT_EQ(read(variable, AttributeId::Historizing), scada::Variant(true));
  // Any value at all, or no data type known: any rank.
  variable.data_type = scada::id::BaseDataType;
  EXPECT_EQ(read(variable, AttributeId::ValueRank), scada::Variant(-2));
  variable.data_type = scada::NodeId();
  EXPECT_EQ(read(variable, AttributeId::ValueRank), scada::Variant(-2));

  NodeFacts object{pump, NodeClass::Object};
  EXPECT_EQ(read(object, AttributeId::EVENT_NOTIFIER),
            scada::Variant(uint8_t{0}));
  object.event_source = true;
  EXPECT_EQ(read(object, AttributeId::EVENT_NOTIFIER),
            scada::Variant(uint8_t{1}));
  NodeFacts view{pump, NodeClass::View};
  // The same fact that turns an object's notifier from 0 to 1 leaves a view's at 0, so the answer
  // has to look at the class as well as the flag.
  view.event_source = true;
  EXPECT_EQ(read(view, AttributeId::EVENT_NOTIFIER),
            scada::Variant(uint8_t{0}));
  EXPECT_EQ(read(view, AttributeId::ContainsNoLoops), scada::Variant(false));
  EXPECT_EQ(read({pump, NodeClass::Method}, AttributeId::Executable),
            scada::Variant(false));

  // NodeFacts has no field for abstract or symmetric, so these answers can come only from the node
  // id and class. Rows of one class with different results, such as BaseDataType and Double, show
  // that the class alone does not decide.
  const struct {
    scada::NodeId id;
    NodeClass node_class;
    bool is_abstract;
    // Read only for the ReferenceType rows; in the others false is a filler.
    bool symmetric;
  } kTypes[] = {
      {scada::id::References, NodeClass::ReferenceType, true, true},
      {scada::id::NonHierarchicalReferences, NodeClass::ReferenceType, true,
       true},
      {scada::id::HierarchicalReferences, NodeClass::ReferenceType, true,
       false},
      {scada::id::Aggregates, NodeClass::ReferenceType, true, false},
      {scada::id::Organizes, NodeClass::ReferenceType, false, false},
      {scada::id::ObjectHistoricalDb, NodeClass::ReferenceType, false, false},
      {scada::id::BaseDataType, NodeClass::DataType, true, false},
      {scada::id::Double, NodeClass::DataType, false, false},
      {scada::id::BaseVariableType, NodeClass::VariableType, true, false},
      {scada::id::PropertyType, NodeClass::VariableType, false, false},
      {scada::id::BaseObjectType, NodeClass::ObjectType, false, false},
      {scada::id::DeviceType, NodeClass::ObjectType, false, false},
  };
  for (const auto& t : kTypes) {
    NodeFacts type{t.id, t.node_class};
    EXPECT_EQ(read(type, AttributeId::IsAbstract),
              scada::Variant(t.is_abstract))
        << t.id.ToString();
    // Other classes refuse Symmetric and give a null value, so comparing it with false would fail.
    if (t.node_class == NodeClass::ReferenceType) {
      EXPECT_EQ(read(type, AttributeId::Symmetric), scada::Variant(t.symmetric))
          << t.id.ToString();
    }
  }
}

}  // namespace
}  // namespace opcua::server::detail
