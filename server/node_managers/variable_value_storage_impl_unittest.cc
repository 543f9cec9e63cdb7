/*
 * Tests the value storage against an in-memory database placed in an address space under the
 * System id. The fixture starts without that database, so a test picks the case by calling
 * AddSystemDatabase before its first lookup or flush. The database answers on the calling thread,
 * so the blocking load completes without a worker. Delegates carry a hook that runs inside
 * GetItemInfo, which lets a test change registrations in the middle of a flush.
 */
#include "server/node_managers/variable_value_storage_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/scada_node_ids.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/test_historical_database.h"

namespace {

using scada::NodeId;

class TestValueDelegate : public VariableValueStorage::Delegate {
 public:
  explicit TestValueDelegate(NodeId id) : id_(std::move(id)) {}
  scada::ItemInfo GetItemInfo() const override {
    // Runs while Flush is still on this delegate's slot; an empty function means no hook.
    if (on_read) on_read();
    return scada::ItemInfo{id_, scada::DataValue(1.0, 0, {}, {}), {}};
  }
  std::function<void()> on_read;

 private:
  NodeId id_;
};

scada::ItemInfo StoredInfo(NodeId id, double value) {
  return scada::ItemInfo{std::move(id), scada::DataValue(value, 0, {}, {}),
                         {}};
}

class VariableValueStorageImplTest : public ::testing::Test {
 protected:
  VariableValueStorageImplTest()
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())),
        storage_(*address_space_) {}

  TestHistoricalDatabase& AddSystemDatabase() {
    auto database = std::make_unique<TestHistoricalDatabase>();
    database->SetNodeId(scada::id::System);
    // Ownership moves to the address space; the returned reference lets a test fill the database
    // and inspect it.
    return *address_space_->AddNode(std::move(database));
  }

  // Declared before storage_, which holds a reference to it and so must be built after it and
  // destroyed before it.
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  VariableValueStorageImpl storage_;
};

TEST_F(VariableValueStorageImplTest, LoadsOnceAndTheFirstRecordWins) {
  TestHistoricalDatabase& database = AddSystemDatabase();
  database.stored_items = {StoredInfo(NodeId(1, 7), 1.0),
                           StoredInfo(NodeId(1, 7), 2.0),
                           StoredInfo(NodeId(2, 7), 3.0)};
  const scada::ItemInfo* found = storage_.FindItemInfo(NodeId(1, 7));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value.value, scada::Variant(1.0));
  EXPECT_NE(storage_.FindItemInfo(NodeId(2, 7)), nullptr);
  EXPECT_EQ(storage_.FindItemInfo(NodeId(3, 7)), nullptr);
  // Neither the later hit nor the miss on id 3 reads the database again.
  EXPECT_EQ(database.items_info_reads, 1);
}

TEST_F(VariableValueStorageImplTest, WithoutSystemDatabaseWarnsOnce) {
  TestLogSink log;
  EXPECT_EQ(storage_.FindItemInfo(NodeId(1, 7)), nullptr);
  // The repeated lookup must add no messages, since the failed load still counts as done.
  EXPECT_EQ(storage_.FindItemInfo(NodeId(1, 7)), nullptr);
  std::vector<std::string> messages;
  for (auto& record : log.Records()) messages.push_back(record.message);
  EXPECT_THAT(messages,
              ::testing::ElementsAre("Reading data variable values...",
                                     "System historical database wasn't found"));
  // Writes go nowhere.
  storage_.WriteItemsInfo(StoredInfo(NodeId(1, 7), 1.0));
}

TEST_F(VariableValueStorageImplTest, FlushWritesOneRecordPerDelegateInOrder) {
  TestHistoricalDatabase& database = AddSystemDatabase();
  storage_.Flush();
  EXPECT_TRUE(database.written_items.empty());

  TestValueDelegate a(NodeId(1, 7)), b(NodeId(2, 7)), c(NodeId(3, 7));
  storage_.AddDelegate(&a);
  storage_.AddDelegate(&b);
  // The second add of a is ignored, so the slots are a, b, c.
  storage_.AddDelegate(&a);
  storage_.AddDelegate(&c);
  // A delegate removed during the walk is skipped and stays removed.
  a.on_read = [&] { storage_.RemoveDelegate(&b); };
  // The hook clears slot 1 before the walk reaches it, so ids 1 and 3 are written. One removal out
  // of three (2 <= 3) does not compact the list.
  storage_.Flush();
  ASSERT_EQ(database.written_items.size(), 2u);
  EXPECT_EQ(database.written_items[0].item_id, NodeId(1, 7));
  EXPECT_EQ(database.written_items[1].item_id, NodeId(3, 7));
  a.on_read = nullptr;
  storage_.Flush();
  // Records add up over both flushes: 2 + 2 = 4, where a returning b would make 5.
  EXPECT_EQ(database.written_items.size(), 4u);
}

}  // namespace
