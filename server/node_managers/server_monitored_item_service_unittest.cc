/*
 * Tests the routes from a node id to a monitored item, with a real address space, event manager
 * and statistics. The first two tests drive the derived value fields alone, including values
 * published or references dropped in the middle of a delivery. The fixture's tests then go through
 * the service: properties, text ids, device components, root folder events and the statistics
 * timer. Work queued on the io context runs just when a test polls it, so the moment of a delivery
 * is under the test's control.
 */
#include "server/node_managers/server_monitored_item_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/device/device_test_util.h"
#include "server/logging/fold_by_kind.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/derived_variables.h"
#include "server/node_managers/server_event_manager.h"
#include "server/node_managers/statistics.h"
#include "server/node_managers/test_historical_database.h"

namespace monitored_item_test {

namespace id = scada::id;
using scada::DataValue;
using scada::NodeId;
using ::testing::ElementsAre;

// A device whose own monitored-item service answers nothing, so that the
// variable-handle route is taken.
class SilentDevice : public Device {
 public:
  using Device::Device;
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    // Recorded before the null answer, so that a test can prove the device's own service was asked
    // ahead of the handle lookup.
    asked.push_back(value_id.node_id);
    return nullptr;
  }
  std::vector<NodeId> asked;
};

// Collects what an item delivers.
struct Receiver {
  // Both handlers capture `this`: the receiver must stay in place and outlive the deliveries of
  // the item it is attached to.
  void Attach(scada::MonitoredItem& item) {
    item.set_data_change_handler(
        [this](const DataValue& value) { values.push_back(value); });
    item.set_event_handler(
        [this](const scada::Status& status, const scada::Event& event) {
          events.push_back(event);
        });
  }
  std::vector<DataValue> values;
  std::vector<scada::Event> events;
};

base::Time TestTime(int64_t us) {
  return base::Time::UnixEpoch() + base::TimeDelta::FromMicroseconds(us);
}

DataValue ValueWith(scada::Variant value, scada::Qualifier qualifier,
                    int64_t source_us, int64_t server_us) {
  return DataValue(std::move(value), qualifier, TestTime(source_us),
                   TestTime(server_us));
}

class ServerMonitoredItemServiceTest : public ::testing::Test,
                                       public device_testing::DeviceTestBase {
 protected:
  ServerMonitoredItemServiceTest()
      : event_manager_(ServerEventManagerContext{io_context_}),
        service_(ServerMonitoredItemServiceContext{io_context_, space_,
                                                   &event_manager_}) {}

  std::shared_ptr<scada::MonitoredItem> Value(const NodeId& node_id) {
    return service_.CreateMonitoredItem({node_id, scada::AttributeId::VALUE},
                                        {});
  }

  // Declared before `service_`, whose context takes its address: members are built in this order
  // and destroyed in reverse, so the service goes while the manager still exists.
  ServerEventManager event_manager_;
  ServerMonitoredItemService service_;
};

TEST(DataValueFieldVariableTest, DerivesFieldsAndStopsAtFailure) {
  auto source = scada::VariableHandleImpl::Create();
  source->UpdateData(ValueWith(1.5, scada::qualifier::STALE, 10, 20));
  auto quality = DataValueFieldVariable::Create(
      source, scada::DataValueFieldRef::kQuality);
  auto source_time = DataValueFieldVariable::Create(
      source, scada::DataValueFieldRef::kSourceTimeStamp);
  auto server_time = DataValueFieldVariable::Create(
      source, scada::DataValueFieldRef::kServerTimeStamp);

  // Filled at once, qualifier and times taken over.
  EXPECT_EQ(quality->last_value().value, scada::Variant(false));
  // STALE is what makes the quality false here. The derived value carries the source's qualifier
  // on unchanged, so a watcher can still tell why.
  EXPECT_EQ(quality->last_value().qualifier, scada::qualifier::STALE);
  EXPECT_EQ(quality->last_value().source_time, TestTime(10));
  EXPECT_EQ(source_time->last_value().value, scada::Variant(TestTime(10)));
  EXPECT_EQ(server_time->last_value().value, scada::Variant(TestTime(20)));

  // MANUAL alone leaves the quality true: having some qualifier bit set is not enough to make it
  // false.
  source->UpdateData(ValueWith(2.5, scada::qualifier::MANUAL, 30, 40));
  EXPECT_EQ(quality->last_value().value, scada::Variant(true));
  EXPECT_EQ(source_time->last_value().value, scada::Variant(TestTime(30)));

  // The source shuts down: one last derived value, then nothing more. The
  // fields release their items inside the source's own delivery.
  source->SetFailed();
  EXPECT_EQ(quality->last_value().value, scada::Variant(false));
  // The source itself may still be updated after its failure, but the derived fields have let go
  // of it: the source time stays at 30 and does not become 50.
  source->UpdateData(ValueWith(3.5, 0, 50, 60));
  EXPECT_EQ(quality->last_value().value, scada::Variant(false));
  EXPECT_EQ(source_time->last_value().value, scada::Variant(TestTime(30)));

  scada::Status written = scada::StatusCode::Good;
  // A derived field has nothing to write to. The callback runs before Write returns, or the check
  // below would still see the initial Good.
  quality->Write(scada::AttributeId::VALUE, true, {}, {},
                 [&](scada::Status&& status) { written = status; });
  EXPECT_EQ(written, scada::StatusCode::Bad_WrongMethodId);
}

// A watcher makes the source publish again while a derived value is being
// delivered: every watcher still gets both values, and a watcher that lets
// go of the last reference to the field inside the delivery ends it cleanly.
TEST(DataValueFieldVariableTest, ValuesPublishedDuringADeliveryAreKeptApart) {
  auto source = scada::VariableHandleImpl::Create();
  source->UpdateData(ValueWith(1.0, 0, 10, 20));
  auto quality = DataValueFieldVariable::Create(
      source, scada::DataValueFieldRef::kQuality);
  auto first = scada::CreateMonitoredItem(quality);
  auto second = scada::CreateMonitoredItem(quality);
  // The qualifiers tell the values apart: both derive to false.
  std::vector<scada::Qualifier> first_seen, second_seen;
  bool republished = false;
  first->set_data_change_handler([&](const DataValue& value) {
    first_seen.push_back(value.qualifier);
    // The first value is the current one that Subscribe delivers, so the second is the STALE
    // update. Publishing from inside that delivery nests the BAD value in it, and the flag keeps
    // the nesting to one level.
    if (!republished && first_seen.size() == 2) {
      republished = true;
      source->UpdateData(ValueWith(3.0, scada::qualifier::BAD, 50, 60));
    }
  });
  second->set_data_change_handler([&](const DataValue& value) {
    second_seen.push_back(value.qualifier);
  });
  first->Subscribe();
  second->Subscribe();
  source->UpdateData(ValueWith(2.0, scada::qualifier::STALE, 30, 40));
  namespace q = scada::qualifier;
  // The first watcher sees 0 from Subscribe, STALE from the update, then BAD, which it published
  // itself during the STALE delivery.
  EXPECT_EQ(first_seen, (std::vector<scada::Qualifier>{0, q::STALE, q::BAD}));
  // The value in delivery reaches the second watcher after the newer one.
  EXPECT_EQ(second_seen, (std::vector<scada::Qualifier>{0, q::BAD, q::STALE}));

  // The only watcher drops the field while it is delivered to.
  std::shared_ptr<scada::MonitoredItem> last =
      scada::CreateMonitoredItem(quality);
  // After these three resets the item `last` holds the one remaining reference to the derived
  // field, so dropping the item drops the field too.
  quality.reset();
  first.reset();
  second.reset();
  int delivered = 0;
  last->set_data_change_handler([&](const DataValue&) {
    // Delivery 1 comes from Subscribe and delivery 2 from the update below. The reset thus happens
    // inside a publication of the source, with the field's own delivery code still on the call
    // stack.
    if (++delivered == 2) last.reset();
  });
  last->Subscribe();
  source->UpdateData(ValueWith(4.0, 0, 70, 80));
  EXPECT_EQ(delivered, 2);
  EXPECT_FALSE(last);
}

TEST_F(ServerMonitoredItemServiceTest, PropertyVariableFollowsItsProperty) {
  auto& format = *space_.AddNode(std::make_unique<scada::GenericObject>(
      NodeId(1, 14), scada::QualifiedName("format"), u"format"));
  scada::AddReference(space_, id::HasTypeDefinition, format.id(),
                      id::TsFormatType);
  // The property's id is text built from its parent's, "TS_PARAMS.1!OpenColor", and its browse
  // name matches the declaration's; the format node itself has the numeric id (1, 14).
  auto& color =
      AddVariable(NodeId("TS_PARAMS.1!OpenColor", 0), id::PropertyType);
  scada::AddReference(space_, id::HasProperty, format.id(), color.id());
  color.SetBrowseName(scada::QualifiedName("OpenColor"));
  color.SetValue(DataValue(scada::Variant(5), 0, {}, {}));

  auto handle = PropertyVariable::Create(space_, format, id::OpenColor);
  EXPECT_EQ(handle->last_value().value, scada::Variant(5));
  auto item = scada::CreateMonitoredItem(handle);
  Receiver receiver;
  receiver.Attach(*item);
  item->Subscribe();
  // Subscribe has delivered the current value 5 by now. Clearing it lets the next check count
  // exactly the one value that ModifyNode causes.
  receiver.values.clear();

  space_.ModifyNode(format.id(), {}, {{id::OpenColor, scada::Variant(6)}});
  ASSERT_EQ(receiver.values.size(), 1u);
  EXPECT_EQ(receiver.values[0].value, scada::Variant(6));
  // Another property of the node does not republish.
  space_.ModifyNode(format.id(), {}, {{id::OpenLabel, scada::Variant(u"x")}});
  EXPECT_EQ(receiver.values.size(), 1u);

  space_.RemoveNode(format.id());
  // With the node gone the handle keeps its last value 6 and adds FAILED, so a watcher sees a dead
  // value and not an empty one.
  EXPECT_EQ(handle->last_value().value, scada::Variant(6));
  EXPECT_TRUE(handle->last_value().qualifier & scada::qualifier::FAILED);
}

TEST_F(ServerMonitoredItemServiceTest, ResolvesValueRoutes) {
  TestLogSink log;
  // The numeric id (7, 2) is the item that text ids call "TIT.7", which is how the lookups below
  // reach it.
  auto& variable = AddVariable(NodeId(7, 2), id::AnalogItemType);
  variable.SetValue(ValueWith(1.0, scada::qualifier::OFFLINE, 10, 20));

  // A variable: its own handle.
  EXPECT_EQ(service_.GetVariableHandle(NodeId(7, 2)),
            variable.GetVariableHandle());
  // Value fields of it.
  auto quality = Value(NodeId("TIT.7!Quality", 0));
  ASSERT_NE(quality, nullptr);
  Receiver receiver;
  receiver.Attach(*quality);
  quality->Subscribe();
  ASSERT_FALSE(receiver.values.empty());
  // OFFLINE makes the quality false, though the item does hold the value 1.0.
  EXPECT_EQ(receiver.values.back().value, scada::Variant(false));

  // Statistics by name and number.
  EXPECT_NE(service_.GetVariableHandle(NodeId("Server!PCPU", 0)), nullptr);
  // Name and number must give the same handle object, not two handles with equal values: the
  // pointers are compared.
  EXPECT_EQ(service_.GetVariableHandle(NodeId("Server!PCPU", 0)),
            service_.GetVariableHandle(NodeId(226, 7)));

  // Attributes that cannot be monitored give null and no record.
  const size_t records = log.Records().size();
  EXPECT_EQ(service_.CreateMonitoredItem(
                {NodeId(7, 2), scada::AttributeId::DISPLAY_NAME}, {}),
            nullptr);
  EXPECT_EQ(log.Records().size(), records);

  // One id for each way the nested-name route can end without a device: no '!' at all, a parent id
  // that parses but names no node, and a parent that exists but is an analog item. The ids must
  // stay text, since GetStringId is read from them below.
  const struct {
    NodeId id;
    const char* warning;
  } kMisses[] = {
      {NodeId("no separator", 0), "No variable for the node"},
      {NodeId("TIT.404!x", 0), "Nested name parent doesn't exist"},
      {NodeId("TIT.7!x", 0), "Nested name doesn't refer to a device"},
  };
  for (const auto& miss : kMisses) {
    EXPECT_EQ(Value(miss.id), nullptr) << miss.warning;
    auto found = log.Find(miss.warning);
    // Exactly one record for a miss shows that the earlier routes fail silently and that the
    // lookup stops at its first Warning.
    ASSERT_EQ(found.size(), 1u) << miss.warning;
    EXPECT_EQ(found[0].channel, "MonitoredItemService");
    EXPECT_EQ(found[0].attributes["NodeId"], miss.id.GetStringId());
    // A client may ask for any number of them: the log folds them by kind.
    EXPECT_EQ(found[0].attributes[kFoldByAttribute], kFoldByMessage);
  }
}

TEST_F(ServerMonitoredItemServiceTest, DeviceComponentsGoThroughTheDevice) {
  TestLogSink log;
  auto& device = AddNode<SilentDevice>(NodeId(3, 3), id::DeviceType,
                                       id::Devices, context_);
  const NodeId component("MODBUS_DEVICES.3!42", 0);
  // This goes the whole way: the silent device answers null, and the handle lookup then splits the
  // id and asks the same device for "42".
  auto item = Value(component);
  // The device's own service was asked first, then its handle lookup.
  EXPECT_THAT(device.asked, ElementsAre(component));
  ASSERT_NE(item, nullptr);
  // The value is set by the number 42 and the handle is found by the text "42": the check below
  // shows that both lead to one handle.
  device.UpdateData(42, DataValue(scada::Variant(1.0), 0, {}, {}));
  EXPECT_EQ(device.GetVariableHandle(42),
            service_.GetVariableHandle(component));

  // The device is found but does not accept this name, so the Warning is the one for a missing
  // component and not the one for a missing parent.
  EXPECT_EQ(Value(NodeId("MODBUS_DEVICES.3!not a number", 0)), nullptr);
  EXPECT_EQ(log.Find("Nested name refers to a device, but component variable "
                     "wasn't found")
                .size(),
            1u);
}

TEST_F(ServerMonitoredItemServiceTest, RootFolderEventsReachEverySubscriber) {
  TestHistoricalDatabase database;
  event_manager_.Start(database);
  // Lets the work that Start has queued finish. A context that has run out of work is stopped, so
  // restart is needed before the next poll can run anything.
  io_context_.poll();
  io_context_.restart();

  // Runs a task on the io context, where the manager's observers belong, and polls until nothing
  // more is ready. What the task causes has therefore been delivered when this returns.
  auto notify = [&](std::function<void()> task) {
    boost::asio::post(io_context_, std::move(task));
    io_context_.poll();
    io_context_.restart();
  };
  const scada::ReadValueId root{id::RootFolder,
                                scada::AttributeId::EVENT_NOTIFIER};
  auto first = service_.CreateMonitoredItem(root, {});
  auto second = service_.CreateMonitoredItem(root, {});
  auto third = service_.CreateMonitoredItem(root, {});
  ASSERT_TRUE(first && second && third);
  Receiver a, b, c;
  a.Attach(*first);
  b.Attach(*second);
  c.Attach(*third);
  // Destroyed from inside its own handler: the others still get the event.
  second->set_event_handler(
      [&](const scada::Status&, const scada::Event& event) {
        // Recorded before the reset, since the item that holds this handler is let go there.
        b.events.push_back(event);
        second.reset();
      });

  scada::Event event;
  event.message = u"before";
  // No item has subscribed yet. All three are registered with the manager already, so this event
  // reaches them and must be dropped.
  notify([&] { event_manager_.NotifyEvent(event); });
  first->Subscribe();
  second->Subscribe();
  third->Subscribe();
  event.message = u"after";
  notify([&] { event_manager_.NotifyEvent(event); });
  // One event and not two: "before" was not kept for later delivery.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].message, u"after");
  EXPECT_EQ(b.events.size(), 1u);
  EXPECT_EQ(c.events.size(), 1u);
  EXPECT_EQ(second, nullptr);

  notify([&] {
    // An acknowledgement announces the event a second time, now with `acked` and the user's id
    // set, so the remaining watchers go from one event to two.
    event_manager_.AcknowledgeEvent(a.events[0].acknowledge_id, NodeId(9, 5));
  });
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_TRUE(a.events[1].acked);
  EXPECT_EQ(a.events[1].acknowledged_user_id, NodeId(9, 5));
  EXPECT_EQ(c.events.size(), 2u);

  // Other nodes answer through their own service, or not at all.
  TestLogSink log;
  // This node exists but has no service of its own, while (404, 7) below names no node: the two
  // cases have different Warnings.
  EXPECT_EQ(service_.CreateMonitoredItem(
                {id::DataItems, scada::AttributeId::EVENT_NOTIFIER}, {}),
            nullptr);
  EXPECT_EQ(log.Find("Monitored Item Service wasn't found for the node").size(),
            1u);
  EXPECT_EQ(service_.CreateMonitoredItem(
                {NodeId(404, 7), scada::AttributeId::EVENT_NOTIFIER}, {}),
            nullptr);
  EXPECT_EQ(log.Find("The node wasn't found").size(), 1u);
  event_manager_.Stop();
}

TEST_F(ServerMonitoredItemServiceTest, StatisticsTickOnceASecond) {
  Statistics& statistics = service_.statistics();
  EXPECT_EQ(statistics.GetVariable(NodeId("Server!CPU", 3)),
            statistics.GetVariable(NodeId(228, 7)));
  EXPECT_EQ(statistics.GetVariable(NodeId("Server!PMem", 0)),
            statistics.GetVariable(NodeId(227, 7)));
  // Statistic names are case-sensitive. Their namespace index does not matter, as the lookups
  // above with 3 and 0 show; for a number the table has no entry 230.
  EXPECT_EQ(statistics.GetVariable(NodeId("server!cpu", 0)), nullptr);
  EXPECT_EQ(statistics.GetVariable(NodeId(230, 7)), nullptr);

  auto memory = scada::CreateMonitoredItem(
      statistics.GetVariable(NodeId("Server!Mem", 0)));
  auto unused =
      scada::CreateMonitoredItem(statistics.GetVariable(NodeId(228, 7)));
  Receiver memory_values, unused_values;
  memory_values.Attach(*memory);
  unused_values.Attach(*unused);
  memory->Subscribe();
  unused->Subscribe();
  // Subscribing delivers nothing yet: the statistic has no value before the first tick.
  EXPECT_TRUE(memory_values.values.empty());

  // One real tick of the timer.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait ends with the first value, usually long before the limit. The 30 seconds just keep a
  // slow machine from failing the test, or a broken timer from hanging it.
  while (memory_values.values.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    io_context_.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(memory_values.values.size(), 1u);
  const double* percent = memory_values.values[0].value.get_if<double>();
  ASSERT_NE(percent, nullptr);
  EXPECT_GT(*percent, 0.0);
  EXPECT_LE(*percent, 100.0);
  // A statistic is measured where it is served, so both times of its value are the same.
  EXPECT_EQ(memory_values.values[0].source_time,
            memory_values.values[0].server_time);
  // The total CPU load has no value after a single tick, unlike memory, so its watcher has seen
  // nothing so far.
  EXPECT_TRUE(unused_values.values.empty());
  // Nobody watches this statistic (226 is "Server!PCPU"), yet it holds a number: the tick fills it
  // without a subscriber.
  EXPECT_NE(statistics.GetVariable(NodeId(226, 7))
                ->last_value()
                .value.get_if<double>(),
            nullptr);
}

}  // namespace monitored_item_test
