/*
 * Tests how a device starts, restarts, goes on and offline, serves values and events, and is taken
 * down. The tests put devices into the fixture's address space and drive them by direct calls such
 * as `Startup`, `OnModified` and `SetOnline`. Results are read from the counters of `TestDevice`,
 * from subscription logs and from the recording notifier. Two event routes are kept apart: stored
 * events reach `notifier_`, while log lines reach the subscribers of the device and of the devices
 * above it.
 */
#include "server/device/device.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "server/device/device_connection.h"
#include "server/device/device_test_util.h"
#include "gtest/gtest.h"

namespace {

using scada::DataValue;
using scada::Variant;
using scada::qualifier::FAILED;
using scada::qualifier::OFFLINE;

// Counts the start and stop hooks and records writes, so a test can tell a restart (one more stop
// and one more start) from a plain stop.
class TestDevice : public Device {
 public:
  using Device::Device;

  void OnStart() override {
    // Counted before the throw, so a failed start is included in `starts`.
    ++starts;
    if (throw_on_start) throw std::runtime_error("no port");
  }
  void OnStop() override {
    ++stops;
    // The base class still does its own part of the stop; the override only adds the count.
    Device::OnStop();
  }
  void Write(uint32_t address, double value, const scada::NodeId& user_id,
             const scada::WriteFlags& flags,
             scada::StatusCallback callback) override {
    writes.push_back({address, value, flags.raw()});
    callback(scada::StatusCode::Good);
  }

  struct WriteRecord {
    uint32_t address;
    double value;
    uint32_t flags;
  };
  // Has to be set before `Startup` to make the first start fail.
  bool throw_on_start = false;
  int starts = 0;
  int stops = 0;
  std::vector<WriteRecord> writes;
};

// A connection that takes no part in any protocol.
class IdleConnection : public DeviceConnection {
 protected:
  void ProcessMessage(const char*, size_t) override {}
};

class DeviceTest : public device_testing::DeviceTestBase,
                   public ::testing::Test {
 protected:
  // Enabled: the type's own default of Disabled is true.
  TestDevice& AddDevice(int number, const scada::NodeId& parent_id = {}) {
    // The number becomes an id in namespace 7: `AddDevice(1001)` makes the node `NodeId(1001, 7)`.
    // The device is not started here; a test calls `Startup` when its preparations are done.
    TestDevice& device = AddNode<TestDevice>(
        scada::NodeId(number, 7), scada::id::Iec60870DeviceType, parent_id,
        context_);
    SetDisabled(device, false);
    return device;
  }

  // Collects the events of a device's own monitored-item service.
  struct EventLog {
    std::shared_ptr<scada::MonitoredItem> item;
    std::vector<std::pair<scada::Status, scada::Event>> events;

    std::vector<std::string> Messages() const {
      std::vector<std::string> texts;
      for (auto& [status, event] : events) {
        std::string text;
        // Cuts each UTF-16 unit down to one char, which keeps ASCII text only. Messages in Russian
        // are therefore compared as u"" strings on the event itself.
        for (char16_t c : event.message) text += static_cast<char>(c);
        texts.push_back(text);
      }
      return texts;
    }
  };
  // The log lives on the heap because the handler keeps its raw address, which must stay the same
  // when the log is handed to the caller. Destroying the log also gives up its hold on the item.
  std::unique_ptr<EventLog> SubscribeEvents(Device& device) {
    auto log = std::make_unique<EventLog>();
    log->item = device.CreateMonitoredItem(
        {device.id(), scada::AttributeId::EVENT_NOTIFIER}, {});
    EXPECT_TRUE(log->item);
    if (!log->item) return log;
    log->item->set_event_handler(
        [log = log.get()](const scada::Status& status, const scada::Event& e) {
          log->events.emplace_back(status, e);
        });
    // Comes after the handler is set, so that what is delivered inside `Subscribe` is not lost.
    log->item->Subscribe();
    return log;
  }

  // A monitored item on "<device>!<address>" and the values it received.
  struct ValueLog {
    std::shared_ptr<scada::MonitoredItem> item;
    std::vector<DataValue> values;
  };
  // Unlike `SubscribeEvents`, a refused item is no test failure here; the log comes back with a
  // null `item`, and the caller has to look at it.
  std::unique_ptr<ValueLog> SubscribeValue(Device& device,
                                           const std::string& address) {
    auto log = std::make_unique<ValueLog>();
    log->item = device.CreateMonitoredItem(
        {scada::MakeNestedNodeId(device.id(), address),
         scada::AttributeId::VALUE},
        {});
    if (!log->item) return log;
    log->item->set_data_change_handler(
        [log = log.get()](const DataValue& value) {
          log->values.push_back(value);
        });
    log->item->Subscribe();
    return log;
  }

  static DataValue Value(double number, scada::Qualifier qualifier = 0) {
    // Read once, so that both timestamps of the value are equal.
    const base::Time now = base::Time::Now();
    return DataValue(Variant(number), qualifier, now, now);
  }
};

// Disabled is inherited: the device's own flag is false, but its parent's is true, so its start
// hook must not run.
TEST_F(DeviceTest, DeviceUnderDisabledParentStaysStopped) {
  TestDevice& link = AddDevice(1001);
  TestDevice& device = AddDevice(1002, link.id());
  SetDisabled(link, true);
  auto events = SubscribeEvents(device);
  // The whole `DataValue` is kept, to show that the start-up leaves the variable untouched instead
  // of writing false into it.
  const DataValue enabled_before = device.enabled_variable().GetValue();

  link.Startup();
  device.Startup();

  EXPECT_FALSE(device.enabled());
  EXPECT_EQ(device.starts, 0);
  EXPECT_EQ(device.enabled_variable().GetValue(), enabled_before);
  // Only the transmission map's start-up line; no "Start".
  EXPECT_EQ(events->Messages(),
            std::vector<std::string>{"Transmission map contains 0 items"});
  EXPECT_TRUE(notifier_.events.empty());
}

// Starts and stops are counted through four steps: start-up gives 1 start; a modification without
// a change gives 1 stop and 2 starts; disabling gives 2 stops and still 2 starts; enabling gives 3
// starts. Only the last two steps change the enabled state, so only they store an event.
TEST_F(DeviceTest, EveryModificationRestartsButEventsOnlyOnChange) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  EXPECT_TRUE(device.enabled());
  EXPECT_EQ(device.starts, 1);
  EXPECT_EQ(device.enabled_variable().GetValue().value, Variant(true));
  EXPECT_TRUE(notifier_.events.empty());  // No event at start-up.

  device.OnModified(0, {});
  EXPECT_EQ(device.stops, 1);
  EXPECT_EQ(device.starts, 2);
  EXPECT_TRUE(notifier_.events.empty());

  SetDisabled(device, true);
  device.OnModified(0, {scada::id::Disabled});
  EXPECT_EQ(device.stops, 2);
  EXPECT_EQ(device.starts, 2);
  EXPECT_EQ(device.enabled_variable().GetValue().value, Variant(false));

  SetDisabled(device, false);
  device.OnModified(0, {scada::id::Disabled});
  EXPECT_EQ(device.starts, 3);

  ASSERT_EQ(notifier_.events.size(), 2u);
  // The texts mean "device stop" and "device start", in the order in which the test disabled and
  // enabled the device.
  EXPECT_EQ(notifier_.events[0].message, u"Остановка устройства");
  EXPECT_EQ(notifier_.events[1].message, u"Запуск устройства");
  for (const scada::Event& event : notifier_.events) {
    EXPECT_EQ(event.severity, 50u);
    EXPECT_EQ(event.node_id, device.id());
  }

  // Deletion stores a third event, "device deletion", though the enabled state has not changed.
  device.OnDeleting();
  ASSERT_EQ(notifier_.events.size(), 3u);
  EXPECT_EQ(notifier_.events[2].message, u"Удаление устройства");
}

// The exception from `OnStart` must not leave `Startup`. It becomes a log line with severity 80
// that ends in the exception's text, here "no port".
TEST_F(DeviceTest, FailedStartIsLoggedAndTheDeviceStaysEnabled) {
  TestDevice& device = AddDevice(1001);
  device.throw_on_start = true;
  // Subscribed before `Startup`, because the line is written during that call.
  auto events = SubscribeEvents(device);
  device.Startup();
  EXPECT_TRUE(device.enabled());
  EXPECT_EQ(device.enabled_variable().GetValue().value, Variant(true));
  const std::string expected = "Device failed to update {" +
                               scada::NodeIdToScadaString(device.id()) +
                               "} - no port";
  bool logged = false;
  for (auto& [status, event] : events->events) {
    std::string text;
    for (char16_t c : event.message) text += static_cast<char>(c);
    if (text == expected) logged = event.severity == 80;
  }
  EXPECT_TRUE(logged);
}

// Only the link is told of the change; the stop of the device below must come from the link.
TEST_F(DeviceTest, ModifyingLinkRestartsDevicesBelow) {
  TestDevice& link = AddDevice(1001);
  TestDevice& device = AddDevice(1002, link.id());
  link.Startup();
  device.Startup();

  SetDisabled(link, true);
  link.OnModified(0, {scada::id::Disabled});
  EXPECT_FALSE(device.enabled());
  EXPECT_EQ(device.stops, 1);
}

TEST_F(DeviceTest, DisabledDeviceRefusesToGoOnline) {
  TestDevice& device = AddDevice(1001);
  SetDisabled(device, true);
  device.Startup();
  // Subscribed after `Startup`, so the start-up lines are not in the log and exactly one event,
  // the refusal, is expected.
  auto events = SubscribeEvents(device);

  device.SetOnline(true);

  EXPECT_FALSE(device.online());
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->Messages()[0],
            "An attempt to set the disabled device to online");
  EXPECT_EQ(events->events[0].second.severity, 60u);
}

// The OFFLINE bit seen by a subscriber follows the device's state and not the stored value.
// Address 3 is stored with the bit and read without it while the device is online; address 4 is
// stored without it and read with it while the device is offline.
TEST_F(DeviceTest, OfflineQualifierOnLiveAndNewHandles) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  device.SetOnline(true);
  // A stored value that carries OFFLINE loses it on a handle made online.
  device.UpdateData(3, Value(1, OFFLINE));
  auto value3 = SubscribeValue(device, "3");
  ASSERT_EQ(value3->values.size(), 1u);
  EXPECT_EQ(value3->values.back().qualifier & OFFLINE, 0u);

  device.SetOnline(false);
  // The second value comes from the state change alone: no `UpdateData` for address 3 lies between
  // the two checks.
  ASSERT_EQ(value3->values.size(), 2u);
  EXPECT_NE(value3->values.back().qualifier & OFFLINE, 0u);
  EXPECT_EQ(device.online_variable().GetValue().value, Variant(false));

  // Made while offline: OFFLINE on the stored value.
  device.UpdateData(4, Value(7));
  auto value4 = SubscribeValue(device, "4");
  ASSERT_EQ(value4->values.size(), 1u);
  EXPECT_EQ(value4->values[0].value, Variant(7.0));
  EXPECT_NE(value4->values[0].qualifier & OFFLINE, 0u);

  device.SetOnline(true);
  EXPECT_EQ(value4->values.back().qualifier & OFFLINE, 0u);
  EXPECT_EQ(device.online_variable().GetValue().value, Variant(true));
}

// The device keeps the latest value of an address, not a history. Of 5 and 6, stored before anyone
// subscribes, the late subscriber gets only 6, and then 8 as it arrives. Address 13 has had no
// update and reads as a null value.
TEST_F(DeviceTest, ValuesAreKeptWithoutSubscribers) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  device.SetOnline(true);
  device.UpdateData(12, Value(5));
  device.UpdateData(12, Value(6));
  EXPECT_EQ(device.GetLastValue(12).value, Variant(6.0));
  EXPECT_TRUE(device.GetLastValue(13).value.is_null());

  auto late = SubscribeValue(device, "12");
  ASSERT_EQ(late->values.size(), 1u);
  EXPECT_EQ(late->values[0].value, Variant(6.0));

  device.UpdateData(12, Value(8));
  ASSERT_EQ(late->values.size(), 2u);
  EXPECT_EQ(late->values[1].value, Variant(8.0));
}

// Runs through the combinations of id and attribute. Of those tried by `create`, only an address
// nested under this device, read as VALUE, gives an item.
TEST_F(DeviceTest, MonitoredItemRoutes) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  auto events = SubscribeEvents(device);

  auto create = [&](const scada::NodeId& node_id, scada::AttributeId attr) {
    return device.CreateMonitoredItem({node_id, attr}, {});
  };
  // The device's own id names no address.
  EXPECT_FALSE(create(device.id(), scada::AttributeId::VALUE));
  EXPECT_TRUE(create(scada::MakeNestedNodeId(device.id(), "12"),
                     scada::AttributeId::VALUE));
  EXPECT_FALSE(create(scada::NodeId(1002, 7), scada::AttributeId::VALUE));
  EXPECT_FALSE(create(scada::MakeNestedNodeId(device.id(), "12"),
                      scada::AttributeId::EVENT_NOTIFIER));
  EXPECT_FALSE(create(device.id(), scada::AttributeId::DISPLAY_NAME));

  // Cleared so that the parse error of "x1" must be the only line in the comparison below.
  events->events.clear();
  EXPECT_FALSE(create(scada::MakeNestedNodeId(device.id(), "x1"),
                      scada::AttributeId::VALUE));
  EXPECT_EQ(events->Messages(),
            std::vector<std::string>{"Can't parse relative path: x1"});

  // The server's route: the device as the node's monitored-item service.
  EXPECT_EQ(device.GetMonitoredItemService(),
            static_cast<scada::MonitoredItemService*>(&device));
  // No node exists for the nested id, so the test service turns to the parent, which is the
  // device. This is the third route of `SimpleMonitoredItemService`.
  auto routed = monitored_items_.CreateMonitoredItem(
      {scada::MakeNestedNodeId(device.id(), "12"), scada::AttributeId::VALUE},
      {});
  ASSERT_TRUE(routed);
  std::vector<DataValue> values;
  routed->set_data_change_handler(
      [&](const DataValue& value) { values.push_back(value); });
  routed->Subscribe();
  device.UpdateData(12, Value(3));
  // Checks the last value rather than the count, as `Subscribe` may already have delivered one.
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back().value, Variant(3.0));
}

// A line of the device must reach its own subscriber and the link's, each with the device as
// `node_id`, while the unrelated device's subscriber hears nothing. The table gives the event
// severity for each log severity, such as 60 for a warning.
TEST_F(DeviceTest, LogLinesReachDeviceAndAncestorSubscribers) {
  TestDevice& link = AddDevice(1001);
  TestDevice& device = AddDevice(1002, link.id());
  TestDevice& other = AddDevice(1003);
  link.Startup();
  device.Startup();
  other.Startup();
  auto link_events = SubscribeEvents(link);
  auto device_events = SubscribeEvents(device);
  auto other_events = SubscribeEvents(other);

  const struct {
    LogSeverity severity;
    uint32_t event_severity;
  } kCases[] = {{kLogSeverityNormal, 0},
                {kLogSeverityWarning, 60},
                {kLogSeverityError, 80},
                {kLogSeverityCritical, 100}};
  for (const auto& c : kCases) {
    // Both logs are emptied for each case, so a size of 1 proves that one line gives one event per
    // subscriber.
    link_events->events.clear();
    device_events->events.clear();
    device.logger()->WriteF(c.severity, "line %d", c.severity);
    for (auto* log : {link_events.get(), device_events.get()}) {
      ASSERT_EQ(log->events.size(), 1u);
      EXPECT_EQ(log->events[0].first, scada::StatusCode::Good);
      EXPECT_EQ(log->events[0].second.severity, c.event_severity);
      EXPECT_EQ(log->events[0].second.node_id, device.id());
      EXPECT_EQ(log->Messages()[0], "line " + std::to_string(c.severity));
    }
  }
  EXPECT_TRUE(other_events->events.empty());
  // Log lines are not stored.
  EXPECT_TRUE(notifier_.events.empty());

  // A device going offline tells its link's subscribers with severity 60.
  device.SetOnline(true);
  // Drops the lines that going online produced; what follows belongs to the step to offline.
  link_events->events.clear();
  device.SetOnline(false);
  ASSERT_FALSE(link_events->events.empty());
  EXPECT_EQ(link_events->Messages().back(), "Device now is offline");
  EXPECT_EQ(link_events->events.back().second.severity, 60u);
}

// Whether a device's lines have a reader follows the subscriptions to it
// and to the devices above it, and its place in the tree, as they change.
TEST_F(DeviceTest, LogReadersFollowSubscriptionsAndTheTree) {
  TestDevice& link = AddDevice(1001);
  TestDevice& device = AddDevice(1002, link.id());
  TestDevice& other = AddDevice(1003);
  EXPECT_FALSE(device.HasLogSubscribers());
  auto link_events = SubscribeEvents(link);
  EXPECT_TRUE(device.HasLogSubscribers());
  EXPECT_FALSE(other.HasLogSubscribers());
  // Destroying the log releases its item, and with it the link's only subscription.
  link_events.reset();
  EXPECT_FALSE(device.HasLogSubscribers());

  auto other_events = SubscribeEvents(other);
  EXPECT_FALSE(device.HasLogSubscribers());
  const auto& organizes =
      *scada::AsReferenceType(space_.GetNode(scada::id::Organizes));
  // The device moves from the link to `other`, whose subscription was made before the move. It
  // must count for the device at once, without a new subscription or a restart.
  scada::DeleteReference(organizes, link, device);
  scada::AddReference(organizes, other, device);
  EXPECT_TRUE(device.HasLogSubscribers());
}

// Only the link is set offline; the device had been put online by its own call and has to follow.
TEST_F(DeviceTest, LinkGoingOfflineTakesItsDevicesOffline) {
  TestDevice& link = AddDevice(1001);
  TestDevice& device = AddDevice(1002, link.id());
  link.Startup();
  device.Startup();
  link.SetOnline(true);
  device.SetOnline(true);

  link.SetOnline(false);
  EXPECT_FALSE(device.online());
}

TEST_F(DeviceTest, SuspensionLastsThirtySeconds) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  device.SetOnline(true);
  device.Suspend();
  EXPECT_FALSE(device.online());

  // The limit is exact: at 29999 ms the device is still suspended, and one more millisecond, 30000
  // in all, ends it.
  clock_.Advance(base::TimeDelta::FromMilliseconds(29999));
  EXPECT_TRUE(device.IsSuspended());
  clock_.Advance(base::TimeDelta::FromMilliseconds(1));
  EXPECT_FALSE(device.IsSuspended());
  // Asked twice, to show that the answer stays false once the suspension has run out.
  EXPECT_FALSE(device.IsSuspended());

  device.Suspend();
  device.OnModified(0, {});  // A restart ends it at once.
  EXPECT_FALSE(device.IsSuspended());
}

// A value write passes when it can be turned into a double: 2.5 stays as it is and the integer 4
// arrives as 4.0. The text "abc" and the write to another attribute are refused with their own
// codes and do not reach the device, so `writes` holds two records.
TEST_F(DeviceTest, HandleWritesAndCalls) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  auto handle = device.GetVariableHandle(5);

  const struct {
    scada::AttributeId attribute;
    Variant value;
    uint16_t status;
  } kCases[] = {
      {scada::AttributeId::VALUE, Variant(2.5), 0},
      {scada::AttributeId::VALUE, Variant(int32_t{4}), 0},
      {scada::AttributeId::VALUE, Variant(std::string("abc")), 0x801A},
      {scada::AttributeId::DISPLAY_NAME, Variant(1.0), 0x8020},
  };
  for (const auto& c : kCases) {
    // Starts as Bad, so an accepted write whose callback did not run fails the check against 0.
    scada::Status status = scada::StatusCode::Bad;
    handle->Write(c.attribute, c.value, scada::WriteFlags(3), {},
                  [&](scada::Status&& s) { status = s; });
    EXPECT_EQ(static_cast<uint16_t>(status.code()), c.status);
  }
  ASSERT_EQ(device.writes.size(), 2u);
  EXPECT_EQ(device.writes[0].address, 5u);
  EXPECT_EQ(device.writes[0].value, 2.5);
  EXPECT_EQ(device.writes[0].flags, 3u);
  EXPECT_EQ(device.writes[1].value, 4.0);

  // Calls fall through to the object, which has no methods.
  scada::Status status;
  handle->Call(scada::NodeId(1, 7), {}, {},
               [&](scada::Status&& s) { status = s; });
  EXPECT_EQ(status.code(), scada::StatusCode::Bad_WrongMethodId);
}

// Shutdown has to cope with subscribers that change the set of handles while it tells them. Here
// the handler of `a` drops the subscription of `b` on FAILED, and `a` must still hear FAILED
// exactly once.
TEST_F(DeviceTest, ShutdownFailsHandlesOnceAndEndsEventSources) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  auto a = SubscribeValue(device, "1");
  auto b = SubscribeValue(device, "2");
  auto events = SubscribeEvents(device);
  // A subscriber that drops the other's subscription when it hears FAILED.
  a->item->set_data_change_handler([&](const DataValue& value) {
    a->values.push_back(value);
    if (value.qualifier & FAILED) b->item.reset();
  });

  device.Shutdown();

  EXPECT_EQ(device.stops, 1);
  ASSERT_FALSE(a->values.empty());
  EXPECT_NE(a->values.back().qualifier & FAILED, 0u);
  EXPECT_EQ(std::count_if(a->values.begin(), a->values.end(),
                          [](const DataValue& value) {
                            return (value.qualifier & FAILED) != 0;
                          }),
            1);
  ASSERT_FALSE(events->events.empty());
  // The event source ends with a Bad status as its last delivery, which tells the subscriber that
  // no more events follow.
  EXPECT_EQ(events->events.back().first, scada::StatusCode::Bad);
}

// The handle, the event source and the logger are held past the removal of their device. Writes
// and calls must then answer Bad_Disconnected.
TEST_F(DeviceTest, HandlesAndSourcesOutliveTheirDevice) {
  TestDevice& node = AddDevice(1001);
  node.Startup();
  auto handle = node.GetVariableHandle(9);
  auto events = SubscribeEvents(node);
  auto logger = node.logger();

  // `node` must not be used after this line; the test goes on with what it took from the device
  // before.
  space_.RemoveNode(node.id());

  scada::Status status;
  handle->Write(scada::AttributeId::VALUE, Variant(1.0), {}, {},
                [&](scada::Status&& s) { status = s; });
  EXPECT_EQ(status.code(), scada::StatusCode::Bad_Disconnected);
  handle->Call(scada::NodeId(1, 7), {}, {},
               [&](scada::Status&& s) { status = s; });
  EXPECT_EQ(status.code(), scada::StatusCode::Bad_Disconnected);
  // Nothing is checked here: the call has only to return without touching the removed device.
  logger->Write(kLogSeverityNormal, "dropped");

  // A detached source answers its subscription with one Bad event.
  auto* source = static_cast<DeviceEventSource*>(events->item.get());
  // Removes what arrived earlier, including during the removal, so the one event counted below
  // comes from the new `Subscribe`.
  events->events.clear();
  source->Subscribe();
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].first, scada::StatusCode::Bad);
  handle.reset();
  events.reset();
}

// A device is online while at least one of its states is. With the states false and true it is
// online; the first then turns true, so losing the second changes nothing, and losing the first as
// well takes the device offline.
TEST_F(DeviceTest, DeviceStatesDecideOnlineAndDieWithTheirConnection) {
  TestDevice& device = AddDevice(1001);
  device.Startup();
  auto first = std::make_unique<IdleConnection>();
  auto second = std::make_unique<IdleConnection>();
  EXPECT_EQ(second->number(), first->number() + 1);

  // No delete matches this `new` in the test: the state goes away with its connection or with a
  // restart of the device.
  auto* a = new DeviceState(*first, device, false);
  new DeviceState(*second, device, true);
  EXPECT_TRUE(device.online());
  a->SetOnline(true);

  second.reset();
  EXPECT_TRUE(device.online());  // Still online through the first.
  first.reset();
  EXPECT_FALSE(device.online());

  // A restart deletes the states of the device.
  auto third = std::make_unique<IdleConnection>();
  new DeviceState(*third, device, true);
  EXPECT_TRUE(device.online());
  // The connection itself survives the restart; only its list of states must be empty afterwards.
  device.OnModified(0, {});
  EXPECT_FALSE(device.online());
  EXPECT_TRUE(third->device_states().empty());
}

}  // namespace
