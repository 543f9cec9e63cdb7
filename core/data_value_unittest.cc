/*
 * Pins down the defaults, bit layouts and copy behaviour of the plain records that the services
 * exchange. The DataValueTest cases cover values, events and item infos, the ServiceRecordsTest
 * cases the request and result records, and the QualifierTest cases the bit arithmetic on
 * qualifiers. Each test builds its own records and shares no state, so the order of the tests does
 * not matter. Many expectations are literal numbers, so renumbering a constant fails here even
 * where the code still compiles.
 */
#include "core/data_value.h"

#include <limits>
#include <string>
#include <variant>

#include "core/authorization.h"
#include "core/event.h"
#include "core/history_service.h"
#include "core/item_info.h"
#include "core/node_attributes.h"
#include "core/node_state.h"
#include "core/view_service.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

TEST(DataValueTest, FailedReadCarriesTheBareCode) {
  // Read before the construction, so it is a lower bound for the server time; the two may be equal
  // when the clock has not ticked between them.
  base::Time before = base::Time::Now();
  DataValue value(StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(static_cast<uint16_t>(value.status_code), 0x8005);
  EXPECT_EQ(value.status().full_code(), 0x80050000u);
  EXPECT_TRUE(value.status().bad());
  EXPECT_TRUE(value.value.is_null());
  EXPECT_EQ(value.qualifier, 0u);
  EXPECT_TRUE(value.source_time.is_null());
  EXPECT_GE(value.server_time, before);
}

TEST(DataValueTest, ValueKeepsItsTimesAsGiven) {
  DataValue value(Variant(1.5), 0, base::Time(), base::Time());
  EXPECT_EQ(value.status_code, StatusCode::Good);
  EXPECT_TRUE(value.source_time.is_null());
  EXPECT_TRUE(value.server_time.is_null());
  EXPECT_EQ(value.value, Variant(1.5));

  DataValue copy = value;
  EXPECT_EQ(copy, value);
  // One differing field is enough to make two values unequal; the other four still match here.
  copy.qualifier = 0x40;
  EXPECT_NE(copy, value);
}

TEST(DataValueTest, DefaultIsEmptyAndGood) {
  DataValue value;
  EXPECT_TRUE(value.value.is_null());
  EXPECT_EQ(value.qualifier, 0u);
  EXPECT_TRUE(value.source_time.is_null());
  EXPECT_TRUE(value.server_time.is_null());
  EXPECT_EQ(value.status_code, StatusCode::Good);
  EXPECT_TRUE(value.status().good());
}

// The round trip loses nothing because the low 16 bits are zero: 0x800C0000 is stored as 0x800C
// and widened to 0x800C0000 again. Low bits that were set could not come back from the 16-bit
// field.
TEST(DataValueTest, FailedStatusIsStoredAsItsCode) {
  const Status failed = Status::FromFullCode(0x800C0000);
  DataValue value(failed.code());
  EXPECT_EQ(static_cast<uint16_t>(value.status_code), 0x800C);
  EXPECT_EQ(value.status(), failed);
}

TEST(DataValueTest, DefaultEvent) {
  Event event;
  EXPECT_TRUE(event.event_id.IsNull());
  EXPECT_TRUE(event.time.is_null());
  EXPECT_EQ(event.change_mask, 0u);
  // The one number here that does not start at zero.
  EXPECT_EQ(event.severity, 50u);
  EXPECT_TRUE(event.node_id.IsNull());
  EXPECT_TRUE(event.user_id.IsNull());
  EXPECT_TRUE(event.value.is_null());
  EXPECT_EQ(event.qualifier, 0u);
  EXPECT_TRUE(event.message.empty());
  EXPECT_FALSE(event.acked);
  EXPECT_EQ(event.acknowledge_id, 0u);
  EXPECT_TRUE(event.acknowledged_time.is_null());
  EXPECT_TRUE(event.acknowledged_user_id.IsNull());
}

TEST(DataValueTest, RecordsCopyAndMoveTheirIds) {
  ItemInfo info;
  info.item_id = NodeId(std::string("TS.1!x"), 0);
  info.value = DataValue(Variant(std::string("text")), 1, base::Time(),
                         base::Time());
  ItemInfo copy = info;
  // Compares addresses, not texts: a copied string id shares the string of its original instead of
  // duplicating it.
  EXPECT_EQ(&copy.item_id.GetStringId(), &info.item_id.GetStringId());
  ItemInfo moved = std::move(info);
  EXPECT_EQ(moved.item_id, copy.item_id);
  EXPECT_EQ(moved.value, copy.value);
  // Moving the record must leave a null id behind, not a stale one; the earlier copy keeps its own
  // hold on the string.
  EXPECT_TRUE(info.item_id.IsNull());  // NOLINT: checks the moved-from id.
}

TEST(ServiceRecordsTest, Defaults) {
  EXPECT_EQ(BrowseDescription().direction, BrowseDirection::Both);
  EXPECT_TRUE(BrowseDescription().reference_type_id.IsNull());
  EXPECT_FALSE(BrowseDescription().include_subtypes);
  EXPECT_EQ(BrowseResult().status_code, StatusCode::Good);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(MonitoringParameters()));
  EXPECT_EQ(WriteValue().flags.raw(), 0u);
  // 3 is kSelect | kAnalog (1 | 2), so both getters must see their bit in the same raw value.
  EXPECT_TRUE(WriteFlags(3).select());
  EXPECT_TRUE(WriteFlags(3).analog());
  EXPECT_EQ(HistoryReadRawDetails().max_count, 0u);
  EXPECT_EQ(EventFilter().types, 0u);
  EXPECT_EQ(AuthorizationResult().user_rights, 0u);
  EXPECT_TRUE(AuthorizationResult().status.good());
}

TEST(ServiceRecordsTest, BrowseResultCarriesTheBareCode) {
  BrowseResult result;
  result.status_code = Status(StatusCode::Bad_WrongNodeId).code();
  EXPECT_EQ(static_cast<uint16_t>(result.status_code), 0x8005);
  EXPECT_EQ(result.status().full_code(), 0x80050000u);
}

TEST(ServiceRecordsTest, ModelChangeVerbsCombine) {
  ModelChangeEvent event;
  event.verb = ModelChangeEvent::NodeAdded | ModelChangeEvent::ReferenceAdded;
  // The sum 5 has no bit in common with 2 or 8, so added and deleted verbs can share one mask.
  EXPECT_EQ(event.verb, 5);
  EXPECT_EQ(ModelChangeEvent::NodeDeleted, 2);
  EXPECT_EQ(ModelChangeEvent::ReferenceDeleted, 8);
}

TEST(ServiceRecordsTest, NodeStateCopiesChildren) {
  NodeState child;
  child.node_id = NodeId(2, 7);
  child.properties.emplace_back(NodeId(171, 7), Variant(30));
  NodeState state;
  state.node_id = NodeId(1, 7);
  state.children.push_back(child);
  NodeState copy = state;
  // An assertion rather than an expectation, since the next lines index the first child and must
  // not run on an empty vector.
  ASSERT_EQ(copy.children.size(), 1u);
  EXPECT_EQ(copy.children[0].node_id, NodeId(2, 7));
  EXPECT_EQ(copy.children[0].properties[0].second, Variant(30));
}

TEST(ServiceRecordsTest, BrowseNameIsGivenByTextOrNamespace) {
  EXPECT_TRUE(NodeAttributes().browse_name.empty());
  // An empty text with a namespace index of 1 still counts as a given name; only when both are
  // unset is it empty.
  EXPECT_FALSE(NodeAttributes().SetBrowseName({"", 1}).browse_name.empty());
  EXPECT_FALSE(NodeAttributes().SetBrowseName("a").browse_name.empty());

  NodeAttributes attributes;
  attributes.SetDisplayName(u"name").SetDataType(NodeId(6, 0)).SetValue(3);
  EXPECT_EQ(attributes.display_name, u"name");
  EXPECT_EQ(attributes.data_type, NodeId(6, 0));
  ASSERT_TRUE(attributes.value.has_value());
  EXPECT_EQ(*attributes.value, Variant(3));
}

TEST(ServiceRecordsTest, MaxCountSaturates) {
  EXPECT_EQ(SaturatedMaxCount(5), 5u);
  // The largest count that fits passes unchanged; the next line's 2^32 + 5 would become 5 if it
  // were merely truncated.
  EXPECT_EQ(SaturatedMaxCount(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(SaturatedMaxCount((1ull << 32) + 5), 0xFFFFFFFFu);
  EXPECT_EQ(SaturatedMaxCount(std::numeric_limits<uint64_t>::max()),
            0xFFFFFFFFu);
}

TEST(ServiceRecordsTest, EventFilterSelectsByAcknowledgement) {
  EXPECT_FALSE(EventFilter{0}.Selects(true));
  EXPECT_FALSE(EventFilter{0}.Selects(false));
  EXPECT_TRUE(EventFilter{3}.Selects(true));
  EXPECT_TRUE(EventFilter{3}.Selects(false));
  // kUnacked is 2: an acknowledged event tests bit 1 and gets 2 & 1 = 0, an unacknowledged one
  // tests bit 2 and passes.
  EXPECT_FALSE(EventFilter{EventFilter::kUnacked}.Selects(true));
  EXPECT_TRUE(EventFilter{EventFilter::kUnacked}.Selects(false));
}

TEST(QualifierTest, LimitStateSitsInBits12To14) {
  // A limit band travels with the other bits of the value.
  const Qualifier q = qualifier::WithLimit(
      qualifier::MANUAL | qualifier::SPORADIC, qualifier::HIHI);
  // MANUAL | SPORADIC is 0x402 and HIHI is 4 << 12 = 0x4000, together 0x4402.
  EXPECT_EQ(q, 0x4402u);
  EXPECT_EQ(qualifier::GetLimit(q), qualifier::HIHI);
  // The old band must be cleared first: OR-ing LO into HIHI would give 4 | 1 = 5, which is no
  // limit state.
  EXPECT_EQ(qualifier::GetLimit(qualifier::WithLimit(q, qualifier::LO)),
            qualifier::LO);
  EXPECT_EQ(qualifier::WithLimit(q, qualifier::NORMAL), 0x402u);
  // Bits above 14 are masked off before the shift, so the result stays within 0 to 7 even for a
  // band that does not occur.
  EXPECT_EQ(qualifier::GetLimit(0xFFFFFFFFu), 7);
}

TEST(QualifierTest, NotGoodBits) {
  // Each bit is tried alone, so one missing from the mask cannot hide behind another; the streamed
  // value tells which one failed.
  for (Qualifier bit : {qualifier::BAD, qualifier::OFFLINE, qualifier::FAILED,
                        qualifier::STALE, qualifier::MISCONFIGURED})
    EXPECT_FALSE(qualifier::IsGood(bit)) << bit;
  // The whole limit band is included: a value beyond its limits is still good, as 0x7000 & 0x2E1
  // is 0.
  for (Qualifier bit : {qualifier::MANUAL, qualifier::BACKUP,
                        qualifier::SIMULATED, qualifier::SPORADIC,
                        qualifier::LIMIT_MASK})
    EXPECT_TRUE(qualifier::IsGood(bit)) << bit;
}

}  // namespace
}  // namespace scada
