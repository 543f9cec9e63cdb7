/*
 * Tests the path of a published value through a plain handle: UpdateData compares it with the last
 * value, stores it unless it is older, and passes it to the subscribed items before returning.
 * Items collect what they hear in a vector, so assertions can follow a call directly, with no
 * waiting. Some tests go further and add or destroy items from inside a receiver, where the order
 * of the resets decides which object is still alive. The last one covers the refusals of a handle
 * that has no variable behind it.
 */
#include "core/address_space/variable_handle.h"

#include <functional>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace scada {
namespace {

base::Time T(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

DataValue Value(int32_t value, int64_t source_us, int64_t server_us,
                Qualifier qualifier = 0) {
  return DataValue(Variant(value), qualifier, T(source_us), T(server_us));
}

// A monitored item that records what it receives and, optionally, runs an
// action from inside its handler.
struct Item {
  // The handler is set before Subscribe, which may deliver the current value at once. It captures
  // `this`, so an Item must stay at its address.
  Item(std::shared_ptr<VariableHandle> handle, bool subscribe = true)
      : item(CreateMonitoredItem(std::move(handle))) {
    item->set_data_change_handler([this](const DataValue& value) {
      values.push_back(value);
      // Runs last, because the action may destroy this Item.
      if (on_data) on_data();
    });
    if (subscribe) item->Subscribe();
  }
  std::unique_ptr<MonitoredItem> item;
  std::vector<DataValue> values;
  std::function<void()> on_data;
};

TEST(VariableHandleTest, UpdateDataStoresAndDelivers) {
  struct Case {
    const char* name;
    DataValue next;
    bool stored;
    bool delivered;
    bool change_time_moves;
  };
  const DataValue first = Value(1, 100, 200);
  // Against source 100 and server 200, source 50 loses despite server 300, and source 150 wins
  // despite server 150. An equal source time leaves the decision to the server time: 300 gets the
  // value stored, but the change time stays at 100 because value and qualifier are the same.
  const Case cases[] = {
      {"identical", first, false, false, false},
      {"older source time", Value(2, 50, 300), false, true, false},
      {"later server time only", Value(1, 100, 300), true, true, false},
      {"new value", Value(2, 150, 150), true, true, true},
      {"new qualifier", Value(1, 150, 150, 0x80), true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = VariableHandleImpl::Create();
    handle->UpdateData(first);
    EXPECT_EQ(handle->change_time(), T(100));
    Item item(handle);
    ASSERT_EQ(item.values.size(), 1u) << "Subscribe delivers the current";
    handle->UpdateData(c.next);
    EXPECT_EQ(handle->last_value(), c.stored ? c.next : first);
    EXPECT_EQ(item.values.size(), c.delivered ? 2u : 1u);
    if (c.delivered) {
      EXPECT_EQ(item.values.back(), c.next);
    }
    EXPECT_EQ(handle->change_time(),
              c.change_time_moves ? c.next.source_time : T(100));
  }
}

TEST(VariableHandleTest, SubscribeDeliversOnlyAValueWithServerTime) {
  auto handle = VariableHandleImpl::Create();
  Item unsubscribed(handle, /*subscribe=*/false);
  Item item(handle);
  // A fresh handle has neither a server time nor a qualifier; either one would make Subscribe
  // deliver.
  EXPECT_TRUE(item.values.empty());
  handle->UpdateData(Value(1, 10, 10));
  handle->UpdateData(Value(2, 20, 20));
  EXPECT_EQ(item.values.size(), 2u);
  EXPECT_TRUE(unsubscribed.values.empty());
}

TEST(VariableHandleTest, SetFailed) {
  auto handle = VariableHandleImpl::Create();
  Item item(handle);
  base::Time before = base::Time::Now();
  handle->SetFailed();
  ASSERT_EQ(item.values.size(), 1u);
  EXPECT_TRUE(item.values[0].value.is_null());
  EXPECT_EQ(item.values[0].qualifier, 0x40u);
  EXPECT_GE(item.values[0].source_time, before);
  EXPECT_EQ(item.values[0].server_time, item.values[0].source_time);

  handle->SetFailed();
  EXPECT_EQ(item.values.size(), 1u) << "unchanged qualifier";

  // (0x40 & ~0x40) | 0x80 gives 0x80. The copy goes out with its old times, and equal times still
  // count as not older, so it is stored too.
  handle->UpdateQualifier(0x40, 0x80);
  ASSERT_EQ(item.values.size(), 2u);
  EXPECT_EQ(item.values[1].qualifier, 0x80u);
}

TEST(VariableHandleTest, ReceiversMayAddAndDestroyItemsDuringDelivery) {
  auto handle = VariableHandleImpl::Create();
  auto first = std::make_unique<Item>(handle);
  auto second = std::make_unique<Item>(handle);
  auto third = std::make_unique<Item>(handle);
  std::unique_ptr<Item> added;

  // The first receiver destroys the third item, adds one and destroys
  // itself (last: its captures die with it).
  first->on_data = [&] {
    third.reset();
    added = std::make_unique<Item>(handle);
    first.reset();
  };
  handle->UpdateData(Value(1, 10, 10));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second->values.size(), 1u);
  ASSERT_NE(added, nullptr);
  // Subscribe gave it the value just stored, and the running pass, which
  // visits appended items, gave it again.
  EXPECT_EQ(added->values.size(), 2u);

  // An ordinary pass: the two items left get the value once each, which makes 1 + 1 and 2 + 1.
  handle->UpdateData(Value(2, 20, 20));
  EXPECT_EQ(second->values.size(), 2u);
  EXPECT_EQ(added->values.size(), 3u);
}

TEST(VariableHandleTest, HandleSurvivesLosingItsLastReferenceInDelivery) {
  auto handle = VariableHandleImpl::Create();
  std::weak_ptr<VariableHandle> weak = handle;
  auto first = std::make_unique<Item>(handle);
  auto second = std::make_unique<Item>(handle);
  handle.reset();  // The items now hold it alone.
  first->on_data = [&] {
    // This leaves the item of `first` as the only owner, so the next reset destroys the handle
    // while its UpdateData is still on the stack.
    second.reset();
    first.reset();
  };
  // Called through a plain pointer: the items are the only owners.
  VariableHandle* raw = weak.lock().get();
  raw->UpdateData(Value(1, 10, 10));
  EXPECT_TRUE(weak.expired());
}

TEST(VariableHandleTest, PlainHandleRefusesWriteAndCall) {
  auto handle = VariableHandleImpl::Create();
  std::vector<Status> results;
  auto record = [&](Status&& status) { results.push_back(status); };
  handle->Write(AttributeId::VALUE, Variant(1), {}, {}, record);
  handle->Call(NodeId(1, 7), {}, {}, record);
  // Both callbacks have run by now: the handle answers before Write and Call return.
  EXPECT_EQ(results, (std::vector<Status>{StatusCode::Bad_WrongMethodId,
                                          StatusCode::Bad_WrongMethodId}));
  EXPECT_EQ(CreateMonitoredItem(nullptr), nullptr);
}

}  // namespace
}  // namespace scada
