#include "core/data_value.h"

#include <limits>

#include "core/event.h"
#include "core/history_service.h"
#include "core/node_attributes.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

TEST(DataValueTest, FailedReadCarriesTheBareCode) {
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
  copy.qualifier = 0x40;
  EXPECT_NE(copy, value);
}

TEST(DataValueTest, DefaultEvent) {
  Event event;
  EXPECT_EQ(event.severity, 50u);
  EXPECT_FALSE(event.acked);
  EXPECT_EQ(event.acknowledge_id, 0u);
  EXPECT_TRUE(event.node_id.IsNull());
  EXPECT_TRUE(event.value.is_null());
  EXPECT_TRUE(event.message.empty());
}

TEST(ServiceRecordsTest, BrowseNameIsGivenByTextOrNamespace) {
  EXPECT_TRUE(NodeAttributes().browse_name.empty());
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
  EXPECT_FALSE(EventFilter{EventFilter::kUnacked}.Selects(true));
  EXPECT_TRUE(EventFilter{EventFilter::kUnacked}.Selects(false));
}

}  // namespace
}  // namespace scada
