/*
 * Tests how a variable and its handle work together and come apart. SetValue stores a value in the
 * variable and publishes it through the live handle to the recorders, while Write and Call travel
 * the other way, from the handle to the variable. The link between the two is weak on both sides,
 * so the tests end it in different orders: the handle dies first, the variable dies first, or
 * Shutdown lets go of a handle that is still held. The remaining tests cover the defaults that a
 * variable has when it overrides nothing.
 */
#include "core/address_space/variable.h"

#include <memory>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/variable_handle.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

base::Time AtUs(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

// The qualifier is 0, so a 0x40 seen later can only come from Shutdown.
DataValue StoredValue(int32_t value, int64_t source_us, int64_t server_us) {
  return DataValue(Variant(value), 0, AtUs(source_us), AtUs(server_us));
}

// Records what a subscribed item receives.
struct Recorder {
  // Subscribing to a variable that already has a value records that value at once, so the counts
  // in the tests start at one.
  explicit Recorder(std::shared_ptr<VariableHandle> handle)
      : item(CreateMonitoredItem(std::move(handle))) {
    item->set_data_change_handler(
        [this](const DataValue& value) { values.push_back(value); });
    item->Subscribe();
  }
  std::unique_ptr<MonitoredItem> item;
  std::vector<DataValue> values;
};

TEST(VariableTest, SetValueStoresNewerValuesAndForwardsAllChanges) {
  struct Case {
    const char* name;
    DataValue next;
    bool stored;
    bool delivered;
  };
  const DataValue stored = StoredValue(1, 100, 200);
  // The stored value has source 100 and server 200. With source 100 again, the server time
  // decides: 150 is earlier and is not stored, while 200 is equal and replaces the value. Source
  // 101 wins before the server times are compared, so its server time of 0 does not matter.
  const Case cases[] = {
      {"identical", stored, false, false},
      {"older source time", StoredValue(2, 50, 300), false, true},
      {"same source, earlier server", StoredValue(2, 100, 150), false, true},
      {"same source, same server", StoredValue(2, 100, 200), true, true},
      {"later source", StoredValue(2, 101, 0), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenericVariable variable(nullptr);
    // A first value is always stored (no stored source time).
    EXPECT_TRUE(variable.SetValue(stored).good());
    EXPECT_EQ(variable.GetValue(), stored);
    Recorder recorder(variable.GetVariableHandle());
    // Good is also the answer for a value too old to be stored, so the status does not tell
    // whether the variable changed.
    EXPECT_TRUE(variable.SetValue(c.next).good());
    EXPECT_EQ(variable.GetValue(), c.stored ? c.next : stored);
    EXPECT_EQ(recorder.values.size(), c.delivered ? 2u : 1u);
  }
}

TEST(VariableTest, HandleIsSharedWhileHeldAndRemadeFromCurrentValue) {
  BaseVariable variable(nullptr);
  variable.SetValue(StoredValue(1, 10, 10));
  std::shared_ptr<VariableHandle> first = variable.GetVariableHandle();
  EXPECT_EQ(variable.GetVariableHandle(), first);
  EXPECT_EQ(first->last_value(), StoredValue(1, 10, 10));

  // Drops the only reference. The handle's destructor clears the variable's link, so the next
  // SetValue has nobody to publish to and the new handle picks the value up from the variable.
  first.reset();
  variable.SetValue(StoredValue(2, 20, 20));
  std::shared_ptr<VariableHandle> second = variable.GetVariableHandle();
  EXPECT_EQ(second->last_value(), StoredValue(2, 20, 20));
}

TEST(VariableTest, ShutdownFailsTheLiveHandleAndForgetsIt) {
  GenericVariable variable(nullptr);
  variable.SetValue(StoredValue(1, 10, 10));
  std::shared_ptr<VariableHandle> handle = variable.GetVariableHandle();
  Recorder recorder(handle);
  variable.Shutdown();
  // One value from Subscribe and one from Shutdown, which publishes the stored value again with
  // the FAILED bit set.
  ASSERT_EQ(recorder.values.size(), 2u);
  EXPECT_EQ(recorder.values.back().qualifier, 0x40u);
  auto& node_handle = static_cast<NodeVariableHandle&>(*handle);
  EXPECT_EQ(node_handle.GetVariable(), &variable) << "still forwards";
  variable.SetValue(StoredValue(2, 20, 20));
  EXPECT_EQ(recorder.values.size(), 2u) << "forgotten: no longer published";

  // The old handle is still held here, so the new one cannot reuse its address and the comparison
  // is reliable.
  EXPECT_NE(variable.GetVariableHandle(), handle);
  EXPECT_EQ(node_handle.GetVariable(), nullptr)
      << "replaced, so it can no longer be detached later";
}

TEST(VariableTest, HandleOutlivingItsVariableAnswersWrongNodeId) {
  std::shared_ptr<VariableHandle> handle;
  {
    GenericVariable variable(nullptr);
    handle = variable.GetVariableHandle();
    // Shutdown must keep the link even though it forgets the handle: the destructor needs it to
    // clear the handle's pointer, or the Write below would reach a destroyed variable.
    variable.Shutdown();  // Forgets the handle, which must still detach.
  }
  std::vector<Status> results;
  auto record = [&](Status&& status) { results.push_back(status); };
  handle->Write(AttributeId::VALUE, Variant(1), {}, {}, record);
  handle->Call(NodeId(1, 7), {}, {}, record);
  EXPECT_EQ(results, (std::vector<Status>{StatusCode::Bad_WrongNodeId,
                                          StatusCode::Bad_WrongNodeId}));
  EXPECT_EQ(static_cast<NodeVariableHandle&>(*handle).GetVariable(), nullptr);
}

TEST(VariableTest, HandlesThatDieFirstLeaveNoLinkBehind) {
  // Run under AddressSanitizer: the variable must never reach a dead handle.
  GenericVariable variable(nullptr);
  variable.SetValue(StoredValue(1, 10, 10));
  // The returned pointer is the only owner, so the handle dies at the end of this statement and
  // must clear the variable's link before the next call follows it.
  variable.GetVariableHandle();  // Dropped at once.
  EXPECT_EQ(variable.GetVariableHandle()->last_value(), StoredValue(1, 10, 10));

  // The only holder drops the handle while it hears the FAILED value.
  auto item = CreateMonitoredItem(variable.GetVariableHandle());
  // The handler first runs inside Subscribe with qualifier 0, which leaves the item alone; only
  // the value from Shutdown has the 0x40 bit and resets it.
  item->set_data_change_handler([&](const DataValue& value) {
    if (value.qualifier & 0x40) item.reset();
  });
  item->Subscribe();
  ASSERT_NE(item, nullptr);
  variable.Shutdown();
  EXPECT_EQ(item, nullptr);
  // Publishes only if a handle is live, so a link left over from the destroyed one would be
  // followed here.
  variable.SetValue(StoredValue(2, 20, 20));
  EXPECT_EQ(variable.GetVariableHandle()->last_value(), StoredValue(2, 20, 20));
}

TEST(VariableTest, HandleForwardsWriteAndCallToTheVariable) {
  class WritableVariable : public GenericVariable {
   public:
    WritableVariable() : GenericVariable(nullptr) {}
    // Only Write is overridden; Call still ends in the default of Variable.
    void Write(AttributeId, const Variant& value, const WriteFlags&,
               const NodeId&, StatusCallback callback) override {
      written = value;
      callback(StatusCode::Good);
    }
    Variant written;
  };
  WritableVariable variable;
  auto handle = variable.GetVariableHandle();
  // Starts as Bad, so a good status later proves that the callback ran.
  Status write_status = StatusCode::Bad, call_status;
  handle->Write(AttributeId::VALUE, Variant(5), {}, {},
                [&](Status&& status) { write_status = status; });
  handle->Call(NodeId(1, 7), {}, {},
               [&](Status&& status) { call_status = status; });
  EXPECT_TRUE(write_status.good());
  EXPECT_EQ(variable.written, Variant(5));
  // This answer shows that the call reached the variable: a detached handle would give
  // Bad_WrongNodeId.
  EXPECT_EQ(call_status, Status(StatusCode::Bad_WrongMethodId));
}

TEST(VariableTest, DefaultsAnswerBad) {
  GenericVariable variable(nullptr);
  Status write, history, events;
  // These defaults need a callback, unlike the handle's own Write and Call, which accept an empty
  // one.
  variable.Write(AttributeId::VALUE, {}, {}, {},
                 [&](Status&& status) { write = status; });
  variable.HistoryReadRaw({}, [&](Status&& status, std::vector<DataValue>&& v,
                                  std::vector<char>&& c) {
    history = status;
    EXPECT_TRUE(v.empty() && c.empty());
  });
  variable.HistoryReadEvents(
      {}, {}, {},
      [&](Status&& status, std::vector<Event>&&) { events = status; });
  EXPECT_EQ(write, Status(StatusCode::Bad));
  EXPECT_EQ(history, Status(StatusCode::Bad));
  EXPECT_EQ(events, Status(StatusCode::Bad));
}

TEST(VariableTest, DataTypeComesFromTheVariableTypeOrIsNull) {
  AddressSpaceImpl2 space(nullptr);
  StandardAddressSpace& std = space.standard_address_space();
  // Leaves GetDataType alone, because the storing variables override it and would hide the default
  // under test.
  class PlainVariable : public Variable {
   public:
    DataValue GetValue() const override { return {}; }
    Status SetValue(const DataValue&) override { return StatusCode::Good; }
    base::Time GetChangeTime() const override { return {}; }
  };
  PlainVariable variable;
  EXPECT_EQ(variable.GetDataType(), nullptr);
  AddReference(std.has_type_definition, variable, std.folder_type);
  EXPECT_EQ(variable.GetDataType(), nullptr) << "not a variable type";
  // Removes the first type definition, so that the variable has just one when the lookup runs
  // again.
  DeleteAllReferences(variable);
  AddReference(std.has_type_definition, variable, std.property_type);
  EXPECT_EQ(variable.GetDataType(), &std.base_data_type);
  // The variable is destroyed before `space`, which was declared earlier, so the references go
  // while both ends still exist.
  DeleteAllReferences(variable);
}

}  // namespace
}  // namespace scada
