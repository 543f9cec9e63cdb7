// The server's monitored-item service over a real device: nested ids of the
// device's own variables, its protocol addresses and its events.

#include <memory>
#include <string>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "server/device/device.h"
#include "server/device/device_test_util.h"
#include "server/device/modbus/device.h"
#include "server/device/modbus/request_engine.h"
#include "server/node_managers/server_monitored_item_service.h"
#include "gtest/gtest.h"

namespace {

using scada::AttributeId;
using scada::DataValue;
using scada::Variant;

// Sets up one enabled, started device in the address space and the server's service beside it, so
// that each test reaches the device only by node ids, as a client of the service would.
class DeviceRouteTest : public device_testing::DeviceTestBase,
                        public ::testing::Test {
 protected:
  DeviceRouteTest()
      : service_({io_context_, space_, nullptr}),
        device_(AddNode<Device>(scada::NodeId(6001, 7),
                                scada::id::Iec60870DeviceType, {},
                                context_)) {
    // Enabled before `Startup`, so that the device starts in the enabled state.
    SetDisabled(device_, false);
    device_.Startup();
  }

  scada::NodeId Nested(const std::string& name) const {
    return scada::MakeNestedNodeId(device_.id(), name);
  }

  ServerMonitoredItemService service_;
  Device& device_;
};

TEST_F(DeviceRouteTest, ValueItemsOnDeviceIds) {
  // A registered component: the Online variable.
  auto online = service_.CreateMonitoredItem(
      {Nested("Online"), AttributeId::VALUE}, {});
  ASSERT_TRUE(online);
  std::vector<DataValue> online_values;
  online->set_data_change_handler(
      [&](const DataValue& value) { online_values.push_back(value); });
  online->Subscribe();
  // Subscribed beforehand, so the change is delivered through the handler within this call.
  device_.SetOnline(true);
  ASSERT_FALSE(online_values.empty());
  EXPECT_EQ(online_values.back().value, Variant(true));

  // A protocol address: the device's own service.
  auto address = service_.CreateMonitoredItem(
      {Nested("12"), AttributeId::VALUE}, {});
  ASSERT_TRUE(address);
  std::vector<DataValue> values;
  address->set_data_change_handler(
      [&](const DataValue& value) { values.push_back(value); });
  address->Subscribe();
  const base::Time now = base::Time::Now();
  // Address 12 matches the nested name "12" of the item above; the device hands the value on to
  // it.
  device_.UpdateData(12, DataValue(Variant(4.5), 0, now, now));
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back().value, Variant(4.5));

  // Neither a component's name nor an address this device accepts, so no item is made at all.
  EXPECT_FALSE(service_.CreateMonitoredItem(
      {Nested("abc"), AttributeId::VALUE}, {}));
}

TEST_F(DeviceRouteTest, WritesAndEventsThroughTheServerService) {
  auto handle = service_.GetVariableHandle(Nested("7"));
  ASSERT_TRUE(handle);
  scada::Status status;
  handle->Write(AttributeId::VALUE, Variant(1.0), {}, {},
                [&](scada::Status&& s) { status = s; });
  // A device without commands.
  EXPECT_EQ(status.code(), scada::StatusCode::Bad_WrongMethodId);

  // Events are watched on the device's own id, not on a nested one.
  auto events = service_.CreateMonitoredItem(
      {device_.id(), AttributeId::EVENT_NOTIFIER}, {});
  ASSERT_TRUE(events);
  std::vector<scada::Event> received;
  events->set_event_handler(
      [&](const scada::Status&, const scada::Event& e) {
        received.push_back(e);
      });
  events->Subscribe();
  // A line written to the device's log comes out as an event, with the error severity turned into
  // 80.
  device_.logger()->Write(kLogSeverityError, "line");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].severity, 80u);
  EXPECT_EQ(received[0].message, u"line");
}

TEST_F(DeviceRouteTest, ModbusChannelTextsReachTheDevicesChannels) {
  auto& modbus_device = AddNode<modbus::ModbusDevice>(
      scada::NodeId(6002, 7), scada::id::ModbusDeviceType, {}, context_);
  SetDisabled(modbus_device, false);
  modbus_device.Startup();
  const auto nested = [&](const std::string& name) {
    return scada::MakeNestedNodeId(modbus_device.id(), name);
  };

  auto item = service_.CreateMonitoredItem(
      {nested("HOLDREG:FLOAT:1;SwapWords"), AttributeId::VALUE}, {});
  ASSERT_TRUE(item);
  std::vector<DataValue> values;
  item->set_data_change_handler(
      [&](const DataValue& value) { values.push_back(value); });
  item->Subscribe();
  // One part too many in the channel text: it is refused at creation rather than at the first
  // poll.
  EXPECT_FALSE(service_.CreateMonitoredItem(
      {nested("HOLDREG:FLOAT:1:1"), AttributeId::VALUE}, {}));

  // The registers of a poll reach the subscribed channel.
  modbus::ModbusRequestEngine& engine = modbus_device.engine();
  // Done after subscribing, so that the plan of requests includes the new channel.
  engine.Rebuild();
  // Function 3 reads holding registers: start 0, count 2. Register 1 in the text is address 0 on
  // the wire, and a FLOAT takes two registers.
  ASSERT_EQ(engine.PrepareNextRequest(),
            (std::vector<uint8_t>{3, 0, 0, 0, 2}));
  // Function 3 again, then 4 data bytes. With `SwapWords` the first register is the high word, so
  // the registers 0x3F80 and 0x0000 form 0x3F800000, which is 1.0.
  const uint8_t response[] = {3, 4, 0x3F, 0x80, 0x00, 0x00};
  engine.HandleResponse(response);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back().value, Variant(1.0));

  // A write through the server's handle is queued for the device.
  auto handle = service_.GetVariableHandle(nested("HOLDREG:FLOAT:1"));
  ASSERT_TRUE(handle);
  handle->Write(AttributeId::VALUE, Variant(1.5), {}, {}, {});
  // Only the queue is checked: the write waits there for the engine, and no completion callback is
  // needed.
  EXPECT_EQ(engine.user_request_count(), 1u);
}

}  // namespace
