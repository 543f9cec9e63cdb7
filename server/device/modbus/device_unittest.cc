#include "server/device/modbus/device.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/net_test_util.h"
#include "net/transport_factory.h"
#include "net/transport_factory_impl.h"
#include "server/device/device_test_util.h"
#include "server/device/modbus/connection.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_test_util.h"
#include "server/device/modbus/request_engine.h"
#include "server/logging/log.h"
#include "server/logging/test_log_sink.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// The line between the link's transport and the slave of the test.
struct SlaveWire {
  std::deque<Bytes> sent;
  net::Transport::Delegate* delegate = nullptr;
  int opened = 0;
};

class SlaveWireTransport : public net::Transport {
 public:
  SlaveWireTransport(boost::asio::io_context& io,
                     std::shared_ptr<SlaveWire> wire)
      : io_(io), wire_(std::move(wire)) {}
  ~SlaveWireTransport() override { Close(); }

  net::Error Open(Delegate& delegate) override {
    delegate_ = &delegate;
    wire_->delegate = &delegate;
    ++wire_->opened;
    boost::asio::post(io_, [wire = wire_, d = &delegate] {
      if (wire->delegate == d) d->OnTransportOpened();
    });
    return net::OK;
  }
  void Close() override {
    if (wire_->delegate == delegate_) wire_->delegate = nullptr;
  }
  int Read(char*, size_t) override { return 0; }
  int Write(const char* data, size_t size) override {
    wire_->sent.emplace_back(data, data + size);
    return static_cast<int>(size);
  }
  std::string GetName() const override { return "slave wire"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return wire_->delegate != nullptr; }
  bool IsActive() const override { return true; }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<SlaveWire> wire_;
  Delegate* delegate_ = nullptr;
};

class SlaveWireFactory : public net::TransportFactory {
 public:
  SlaveWireFactory(boost::asio::io_context& io, std::shared_ptr<SlaveWire> wire)
      : io_(io), wire_(std::move(wire)) {}
  std::unique_ptr<net::Transport> CreateTransport(const net::TransportString&,
                                                  net::Logger*) override {
    return std::make_unique<SlaveWireTransport>(io_, wire_);
  }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<SlaveWire> wire_;
};

class ModbusDeviceTest : public device_testing::DeviceTestBase,
                         public ::testing::Test {
 protected:
  ModbusDeviceTest() : factory_(io_context_, wire_) {
    context_.transport_factory_ = &factory_;
  }

  template <class T>
  void Set(scada::Node& owner, const scada::NodeId& property_id, T value) {
    ASSERT_TRUE(testing_util::SetProperty(space_, owner, property_id, value));
  }

  ModbusLink& AddLink(int protocol, int id = 6001) {
    ModbusLink& link = AddNode<ModbusLink>(
        scada::NodeId(id, 7), scada::id::ModbusLinkType, {}, context_);
    Set(link, scada::id::ModbusLinkType_Protocol, protocol);
    Set(link, scada::id::TransportString,
        std::string("TCP;Active;Host=127.0.0.1;Port=1"));
    return link;
  }

  ModbusDevice& AddDevice(ModbusLink& link, int id, int unit) {
    ModbusDevice& device = AddNode<ModbusDevice>(
        scada::NodeId(id, 7), scada::id::ModbusDeviceType, link.id(), context_);
    Set(device, scada::id::ModbusDeviceType_Address, unit);
    return device;
  }

  // Starts the link and returns its connection once the transport opened.
  ModbusMasterConnection& Start(ModbusLink& link,
                                std::vector<ModbusDevice*> devices) {
    SetDisabled(link, false);
    link.Startup();
    for (ModbusDevice* device : devices) {
      SetDisabled(*device, false);
      device->Startup();
    }
    io_context_.poll();
    io_context_.restart();
    EXPECT_EQ(link.connections().size(), 1u);
    return static_cast<ModbusMasterConnection&>(*link.connections().front());
  }

  // The request the master sent last, decoded.
  Bytes TakeRequest(int protocol, uint8_t* unit = nullptr,
                    uint16_t* transaction_id = nullptr) {
    if (wire_->sent.empty()) return {};
    Bytes frame = std::move(wire_->sent.front());
    wire_->sent.pop_front();
    uint8_t frame_unit = 0;
    Bytes pdu = DecodeAdu(protocol, frame, frame_unit, transaction_id);
    if (unit) *unit = frame_unit;
    return pdu;
  }

  void Reply(int protocol, uint8_t unit, const Bytes& pdu,
             uint16_t transaction_id = 0) {
    Bytes frame = EncodeAdu(protocol, unit, pdu, transaction_id);
    ASSERT_NE(wire_->delegate, nullptr);
    wire_->delegate->OnTransportMessageReceived(
        reinterpret_cast<const char*>(frame.data()), frame.size());
  }

  double Value(const scada::VariableHandle& handle) const {
    return handle.last_value().value.GetOr(-1.0);
  }

  std::shared_ptr<SlaveWire> wire_ = std::make_shared<SlaveWire>();
  SlaveWireFactory factory_;
};

TEST_F(ModbusDeviceTest, PollsWritesAndGoesOnline) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 17);
  auto channel = device.CreateVariableHandle("HOLDREG:FLOAT:3;SwapWords");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(device.CreateVariableHandle("HOLDREG:FLOAT:1:1"), nullptr);
  EXPECT_TRUE(channel->last_value().qualifier & scada::qualifier::OFFLINE);
  ModbusMasterConnection& connection = Start(link, {&device});

  connection.OnTimer();
  uint8_t unit = 0;
  EXPECT_EQ(TakeRequest(0, &unit), (Bytes{3, 0, 2, 0, 2}));
  EXPECT_EQ(unit, 17);
  Reply(0, 17, Bytes{3, 4, 0x3F, 0x80, 0x00, 0x00});
  EXPECT_EQ(Value(*channel), 1.0);
  EXPECT_TRUE(device.online());
  EXPECT_FALSE(channel->last_value().qualifier & scada::qualifier::OFFLINE);

  std::vector<scada::Status> statuses;
  channel->Write(scada::AttributeId::VALUE, scada::Variant(1.5),
                 scada::WriteFlags(), scada::NodeId(),
                 [&](scada::Status&& status) { statuses.push_back(status); });
  connection.OnTimer();
  EXPECT_EQ(TakeRequest(0), (Bytes{16, 0, 2, 0, 2, 4, 0x3F, 0xC0, 0, 0}));
  Reply(0, 17, Bytes{16, 0, 2, 0, 2});
  EXPECT_EQ(statuses, std::vector<scada::Status>{scada::StatusCode::Good});
}

// A channel not yet read has no value: it is OFFLINE, never an empty value
// with a good quality, even on a device that is online or comes back.
TEST_F(ModbusDeviceTest, ChannelWithoutDataIsNeverGood) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  auto read = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});
  connection.OnTimer();
  TakeRequest(0);
  Reply(0, 1, Bytes{3, 2, 0, 1});
  ASSERT_TRUE(device.online());

  auto unread = device.CreateVariableHandle("HOLDREG:40");
  std::vector<scada::DataValue> delivered;
  auto item = scada::CreateMonitoredItem(unread);
  item->set_data_change_handler(
      [&](const scada::DataValue& value) { delivered.push_back(value); });
  item->Subscribe();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].value.is_null());
  EXPECT_FALSE(scada::qualifier::IsGood(delivered[0].qualifier));

  // Offline and back: the read channel follows, the unread one stays.
  device.SetOnline(false);
  device.SetOnline(true);
  EXPECT_EQ(read->last_value().qualifier, 0u);
  EXPECT_EQ(Value(*read), 1.0);
  for (const auto& value : delivered) {
    EXPECT_TRUE(value.value.is_null());
    EXPECT_FALSE(scada::qualifier::IsGood(value.qualifier));
  }
}

// A new item on a channel that the device already polls for another one
// starts with its value, however the address is written, not with OFFLINE
// until the next poll; another address of the same registers is a channel
// of its own.
TEST_F(ModbusDeviceTest, NewItemOnAPolledChannelStartsWithItsValue) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  auto polled = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});
  connection.OnTimer();
  TakeRequest(0);
  Reply(0, 1, Bytes{3, 2, 0, 7});
  ASSERT_TRUE(device.online());

  for (const char* address : {"HOLDREG:1", "40001", "HOLDREG:INT16:1"}) {
    SCOPED_TRACE(address);
    std::vector<scada::DataValue> delivered;
    auto item =
        scada::CreateMonitoredItem(device.CreateVariableHandle(address));
    ASSERT_TRUE(item);
    item->set_data_change_handler(
        [&](const scada::DataValue& value) { delivered.push_back(value); });
    item->Subscribe();
    ASSERT_EQ(delivered.size(), 1u);
    if (std::string(address) == "HOLDREG:INT16:1") {
      // Another type: not read yet.
      EXPECT_FALSE(scada::qualifier::IsGood(delivered[0].qualifier));
    } else {
      EXPECT_EQ(delivered[0].qualifier, 0u);
      EXPECT_EQ(delivered[0].value, scada::Variant(7.0));
    }
  }
}

TEST_F(ModbusDeviceTest, ExceptionSuspendsAndFailsTheWrite) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});
  connection.OnTimer();
  TakeRequest(0);
  Reply(0, 1, Bytes{3, 2, 0, 1});
  ASSERT_TRUE(device.online());

  std::vector<scada::Status> statuses;
  channel->Write(scada::AttributeId::VALUE, scada::Variant(7.0),
                 scada::WriteFlags(), scada::NodeId(),
                 [&](scada::Status&& status) { statuses.push_back(status); });
  connection.OnTimer();
  ASSERT_EQ(TakeRequest(0)[0], 16);
  Reply(0, 1, Bytes{0x90, 0x02});
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].bad());
  EXPECT_TRUE(device.IsSuspended());
  EXPECT_FALSE(device.online());
  // A suspended device is skipped.
  connection.OnTimer();
  EXPECT_TRUE(wire_->sent.empty());
  // Writes to it are refused until the suspension ends.
  channel->Write(scada::AttributeId::VALUE, scada::Variant(7.0),
                 scada::WriteFlags(), scada::NodeId(),
                 [&](scada::Status&& status) { statuses.push_back(status); });
  EXPECT_EQ(statuses.back(), scada::StatusCode::Bad_Disconnected);
  EXPECT_EQ(link.connections().size(), 1u);
}

TEST_F(ModbusDeviceTest, RepeatsThenGivesUp) {
  ModbusLink& link = AddLink(0);
  // Unit 300 goes out as 44 and never matches an answer.
  ModbusDevice& device = AddDevice(link, 6002, 300);
  Set(device, scada::id::RepeatCount, 3);
  Set(device, scada::id::ResponseTimeout, 200);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});

  for (int i = 0; i < 3; ++i) {
    connection.OnTimer();
    uint8_t unit = 0;
    EXPECT_EQ(TakeRequest(0, &unit), (Bytes{3, 0, 0, 0, 1})) << i;
    EXPECT_EQ(unit, 44);
    Reply(0, 44, Bytes{3, 2, 0, 1});
    // Not yet timed out: nothing is sent.
    clock_.Advance(base::TimeDelta::FromMilliseconds(199));
    connection.OnTimer();
    EXPECT_TRUE(wire_->sent.empty());
    clock_.Advance(base::TimeDelta::FromMilliseconds(1));
  }
  EXPECT_FALSE(device.IsSuspended());
  TestLogSink log;
  connection.OnTimer();
  EXPECT_TRUE(device.IsSuspended());
  EXPECT_FALSE(connection.request_outstanding());
  EXPECT_TRUE(wire_->sent.empty());

  // The server's log says which device on which link did not answer, and
  // in which framing it was asked.
  auto lines = log.Find("Connection failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, kLogWarning);
  EXPECT_EQ(lines[0].attributes["ErrorString"], "No answer to 3 requests");
  EXPECT_EQ(lines[0].attributes["Address"], "TCP 127.0.0.1:1");
  EXPECT_EQ(lines[0].attributes["Framing"], "MODBUS RTU");
  EXPECT_EQ(lines[0].attributes["NodeId"],
            scada::NodeIdToScadaString(device.id()));

  // Suspended again within the minute: folded into the next line.
  clock_.Advance(base::TimeDelta::FromSeconds(Device::kSuspendSeconds));
  for (int i = 0; i < 3; ++i) {
    connection.OnTimer();
    EXPECT_FALSE(TakeRequest(0).empty()) << i;
    clock_.Advance(base::TimeDelta::FromMilliseconds(200));
  }
  connection.OnTimer();
  EXPECT_TRUE(device.IsSuspended());
  EXPECT_EQ(log.Find("Connection failed").size(), 1u);
}

// A device that answers again after its "no answer" line says so once.
TEST_F(ModbusDeviceTest, AnswerAfterSilenceIsLoggedAsRestored) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  Set(device, scada::id::RepeatCount, 1);
  Set(device, scada::id::ResponseTimeout, 200);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});
  TestLogSink log;

  connection.OnTimer();
  ASSERT_FALSE(TakeRequest(0).empty());
  clock_.Advance(base::TimeDelta::FromMilliseconds(200));
  connection.OnTimer();
  ASSERT_TRUE(device.IsSuspended());
  EXPECT_EQ(log.Find("Connection failed").size(), 1u);
  EXPECT_TRUE(log.Find("Connection restored").empty());

  clock_.Advance(base::TimeDelta::FromSeconds(Device::kSuspendSeconds));
  connection.OnTimer();
  ASSERT_FALSE(TakeRequest(0).empty());
  Reply(0, 1, Bytes{3, 2, 0, 5});
  EXPECT_TRUE(device.online());
  EXPECT_EQ(Value(*channel), 5.0);
  auto restored = log.Find("Connection restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].attributes["Framing"], "MODBUS RTU");
}

TEST_F(ModbusDeviceTest, RequestDelayAndOtherUnits) {
  ModbusLink& link = AddLink(0);
  Set(link, scada::id::RequestDelay, 500);
  ModbusDevice& device = AddDevice(link, 6002, 5);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});

  connection.OnTimer();
  ASSERT_FALSE(TakeRequest(0).empty());
  // Another unit's frame is dropped; the request keeps waiting.
  Reply(0, 6, Bytes{3, 2, 0, 9});
  EXPECT_TRUE(connection.request_outstanding());
  Reply(0, 5, Bytes{3, 2, 0, 4});
  EXPECT_EQ(Value(*channel), 4.0);
  // A late second answer has no request to answer and changes nothing.
  Reply(0, 5, Bytes{3, 2, 0, 9});
  EXPECT_EQ(Value(*channel), 4.0);
  EXPECT_EQ(link.connections().size(), 1u);

  clock_.Advance(base::TimeDelta::FromMilliseconds(499));
  connection.OnTimer();
  EXPECT_TRUE(wire_->sent.empty());
  clock_.Advance(base::TimeDelta::FromMilliseconds(1));
  connection.OnTimer();
  EXPECT_FALSE(TakeRequest(0).empty());
}

TEST_F(ModbusDeviceTest, DevicesTakeTurnsAndLeave) {
  ModbusLink& link = AddLink(0);
  // Added out of order: the poll follows the node ids.
  ModbusDevice& second = AddDevice(link, 6003, 2);
  ModbusDevice& first = AddDevice(link, 6002, 1);
  auto a = first.CreateVariableHandle("HOLDREG:1");
  auto b = second.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&first, &second});
  EXPECT_EQ(link.FindDevice(2), &second);

  std::vector<int> units;
  for (int i = 0; i < 4; ++i) {
    connection.OnTimer();
    uint8_t unit = 0;
    TakeRequest(0, &unit);
    units.push_back(unit);
    Reply(0, unit, Bytes{3, 2, 0, static_cast<uint8_t>(unit)});
  }
  EXPECT_EQ(units, (std::vector<int>{1, 2, 1, 2}));

  // The device leaves while its request is outstanding.
  connection.OnTimer();
  uint8_t unit = 0;
  TakeRequest(0, &unit);
  ASSERT_EQ(unit, 1);
  scada::DeleteReference(
      *scada::AsReferenceType(space_.GetNode(scada::id::Organizes)), link,
      first);
  EXPECT_FALSE(connection.request_outstanding());
  EXPECT_EQ(link.devices().size(), 1u);
  Reply(0, 1, Bytes{3, 2, 0, 9});
  EXPECT_EQ(Value(*a), 1.0);
  connection.OnTimer();
  TakeRequest(0, &unit);
  EXPECT_EQ(unit, 2);

  // A device destroyed while its request is outstanding.
  space_.RemoveNode(second.id());
  EXPECT_FALSE(connection.request_outstanding());
  EXPECT_TRUE(link.devices().empty());
  b->Write(scada::AttributeId::VALUE, scada::Variant(1.0), scada::WriteFlags(),
           scada::NodeId(), [](scada::Status&& status) {
             EXPECT_EQ(status, scada::StatusCode::Bad_Disconnected);
           });
  connection.OnTimer();
  EXPECT_TRUE(wire_->sent.empty());
}

TEST_F(ModbusDeviceTest, TcpNumbersItsRequests) {
  ModbusLink& link = AddLink(kModbusProtocolTcp);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  Set(device, scada::id::ResponseTimeout, 100);
  auto channel = device.CreateVariableHandle("INPUTREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});

  uint16_t id1 = 0, id2 = 0, repeat = 0;
  connection.OnTimer();
  TakeRequest(kModbusProtocolTcp, nullptr, &id1);
  // A repeat keeps the id.
  clock_.Advance(base::TimeDelta::FromMilliseconds(100));
  connection.OnTimer();
  TakeRequest(kModbusProtocolTcp, nullptr, &repeat);
  EXPECT_EQ(repeat, id1);
  // An answer with another id is dropped.
  Reply(kModbusProtocolTcp, 1, Bytes{4, 2, 0, 9}, id1 + 1);
  EXPECT_TRUE(connection.request_outstanding());
  Reply(kModbusProtocolTcp, 1, Bytes{4, 2, 0, 3}, id1);
  EXPECT_EQ(Value(*channel), 3.0);
  clock_.Advance(ModbusMasterConnection::kTickPeriod);
  connection.OnTimer();
  TakeRequest(kModbusProtocolTcp, nullptr, &id2);
  EXPECT_EQ(id2, static_cast<uint16_t>(id1 + 1));
}

class ModbusTcpPaceTest : public ModbusDeviceTest,
                          public ::testing::WithParamInterface<int> {};

// Over TCP each poll is due again max(RequestDelay, 10 ms) after it was last
// sent: an answer sends the next due poll at once, so that the polls of all
// devices go back to back, and then the link waits for the earliest due
// one. Writes and time-outs do not wait for it; a repeat does.
TEST_P(ModbusTcpPaceTest, PollIsDueAnIntervalAfterItsLastSend) {
  constexpr int kTcp = kModbusProtocolTcp;
  const int request_delay = GetParam();
  const auto interval =
      base::TimeDelta::FromMilliseconds(std::max(request_delay, 10));
  const auto ms = [](int n) { return base::TimeDelta::FromMilliseconds(n); };
  ModbusLink& link = AddLink(kTcp);
  Set(link, scada::id::RequestDelay, request_delay);
  ModbusDevice& first = AddDevice(link, 6002, 1);
  ModbusDevice& second = AddDevice(link, 6003, 2);
  Set(first, scada::id::ResponseTimeout, 2);
  Set(second, scada::id::ResponseTimeout, 2);
  // Two polls of the first device (too far apart to merge), one of the
  // second.
  auto a = first.CreateVariableHandle("HOLDREG:1");
  auto b = first.CreateVariableHandle("HOLDREG:21");
  auto c = second.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&first, &second});

  // One round: the first request from the tick, each of the others from the
  // answer before it; `Bytes{unit, address}` per request.
  auto round = [&] {
    std::vector<Bytes> sent;
    connection.OnTimer();
    while (!wire_->sent.empty()) {
      uint8_t unit = 0;
      uint16_t id = 0;
      const Bytes pdu = TakeRequest(kTcp, &unit, &id);
      sent.push_back(Bytes{unit, pdu.at(2)});
      Reply(kTcp, unit, Bytes{3, 2, 0, unit}, id);
    }
    return sent;
  };
  const base::TimeTicks start = clock_.NowTicks();
  // Each device's polls in turn: the round starts with the device after
  // the one that sent last.
  EXPECT_EQ(round(), (std::vector<Bytes>{{1, 0}, {2, 0}, {1, 20}}));
  EXPECT_EQ(Value(*b), 1.0);
  EXPECT_EQ(Value(*c), 2.0);
  // None is due: the link sleeps until the earliest.
  EXPECT_EQ(connection.wake_at(), start + interval);
  clock_.Advance(interval - ms(1));
  EXPECT_TRUE(round().empty());
  clock_.Advance(ms(1));
  EXPECT_EQ(round(), (std::vector<Bytes>{{2, 0}, {1, 0}, {1, 20}}));

  // A write goes out while no poll is due.
  clock_.Advance(ms(1));
  std::optional<scada::Status> written;
  a->Write(scada::AttributeId::VALUE, scada::Variant(5.0), scada::WriteFlags(),
           scada::NodeId(), [&](scada::Status&& status) { written = status; });
  // The queued write wakes the link.
  EXPECT_EQ(connection.wake_at(), clock_.NowTicks());
  connection.OnTimer();
  uint16_t id = 0;
  ASSERT_EQ(TakeRequest(kTcp, nullptr, &id).at(0), 16);
  Reply(kTcp, 1, Bytes{16, 0, 0, 0, 1}, id);
  EXPECT_EQ(written, scada::StatusCode::Good);
  EXPECT_TRUE(wire_->sent.empty());

  // The next poll times out (2 ms) but is repeated only an interval after
  // it was sent; its answer sends the next poll, which is due.
  clock_.Advance(interval - ms(1));
  connection.OnTimer();
  uint8_t unit = 0;
  ASSERT_FALSE(TakeRequest(kTcp, &unit, &id).empty());
  clock_.Advance(interval - ms(1));
  connection.OnTimer();
  EXPECT_TRUE(wire_->sent.empty());
  clock_.Advance(ms(1));
  connection.OnTimer();
  uint16_t repeat = 0;
  ASSERT_FALSE(TakeRequest(kTcp, nullptr, &repeat).empty());
  EXPECT_EQ(repeat, id);
  Reply(kTcp, unit, Bytes{3, 2, 0, unit}, repeat);
  EXPECT_EQ(TakeRequest(kTcp).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(RequestDelays, ModbusTcpPaceTest,
                         ::testing::Values(0, 5, 20));

// Each send of a request times out at ResponseTimeout on both framings,
// whatever the RequestDelay: only the repeat of a TCP poll waits until the
// poll is due again. The connection's timer runs as the io loop would run
// it: a TCP link at the time it asked for, an RTU link on each tick.
TEST_F(ModbusDeviceTest, RequestsTimeOutAtTheResponseTimeout) {
  constexpr int kRtu = 0;
  constexpr int kTcp = kModbusProtocolTcp;
  struct Case {
    int protocol;
    bool write;
    int request_delay;
    // Milliseconds after the first send.
    int repeat_at;
  };
  const Case cases[] = {
      {kRtu, false, 0, 200},     {kRtu, false, 20, 200},
      {kRtu, false, 10000, 200}, {kRtu, true, 0, 200},
      {kRtu, true, 20, 200},     {kRtu, true, 10000, 200},
      {kTcp, false, 0, 200},     {kTcp, false, 20, 200},
      {kTcp, false, 10000, 10000}, {kTcp, true, 0, 200},
      {kTcp, true, 20, 200},     {kTcp, true, 10000, 200},
  };
  int id = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "protocol " << c.protocol << (c.write ? " write" : " poll")
                 << " delay " << c.request_delay);
    ModbusLink& link = AddLink(c.protocol, id++);
    Set(link, scada::id::RequestDelay, c.request_delay);
    ModbusDevice& device = AddDevice(link, id++, 1);
    Set(device, scada::id::RepeatCount, 2);
    Set(device, scada::id::ResponseTimeout, 200);
    auto channel = device.CreateVariableHandle("HOLDREG:1");
    ModbusMasterConnection& connection = Start(link, {&device});
    int fires = 0;
    auto fire = [&] {
      if (c.protocol == kTcp) {
        ASSERT_FALSE(connection.wake_at().is_null());
        if (connection.wake_at() > clock_.NowTicks())
          clock_.Advance(connection.wake_at() - clock_.NowTicks());
      } else {
        clock_.Advance(ModbusMasterConnection::kTickPeriod);
      }
      ++fires;
      connection.OnTimer();
    };

    std::optional<scada::Status> written;
    connection.OnTimer();
    if (c.write) {
      // The first poll is answered; the write is then the request that
      // gets no answer.
      uint16_t transaction_id = 0;
      ASSERT_FALSE(TakeRequest(c.protocol, nullptr, &transaction_id).empty());
      const base::TimeTicks polled = clock_.NowTicks();
      Reply(c.protocol, 1, Bytes{3, 2, 0, 1}, transaction_id);
      ASSERT_TRUE(device.online());
      if (c.protocol == kTcp) {
        // Idle: asleep until the poll is due again.
        EXPECT_EQ(connection.wake_at(),
                  polled + std::max(base::TimeDelta::FromMilliseconds(
                                        c.request_delay),
                                    ModbusMasterConnection::kTickPeriod));
      }
      channel->Write(scada::AttributeId::VALUE, scada::Variant(5.0),
                     scada::WriteFlags(), scada::NodeId(),
                     [&](scada::Status&& status) { written = status; });
      if (c.protocol == kTcp) EXPECT_EQ(connection.wake_at(), clock_.NowTicks());
      for (int i = 0; i < 2000 && wire_->sent.empty(); ++i) fire();
      fires = 0;
    }
    ASSERT_EQ(wire_->sent.size(), 1u);
    const base::TimeTicks first_send = clock_.NowTicks();
    auto elapsed = [&] {
      return static_cast<int>((clock_.NowTicks() - first_send).InMilliseconds());
    };
    std::vector<int> sends;
    for (int i = 0; i < 5000 && !device.IsSuspended(); ++i) {
      for (; !wire_->sent.empty(); wire_->sent.pop_front()) {
        uint8_t unit = 0;
        EXPECT_EQ(DecodeAdu(c.protocol, wire_->sent.front(), unit).at(0),
                  c.write ? 16 : 3);
        sends.push_back(elapsed());
      }
      fire();
    }
    EXPECT_EQ(sends, (std::vector<int>{0, c.repeat_at}));
    EXPECT_TRUE(device.IsSuspended());
    EXPECT_EQ(elapsed(), c.repeat_at + 200);
    if (c.write) EXPECT_EQ(written, scada::StatusCode::Bad_Timeout);
    if (c.protocol == kTcp) {
      // The link woke only for the time-outs and the repeat, and sleeps
      // until the suspension ends.
      EXPECT_LE(fires, 3);
      EXPECT_EQ(connection.wake_at(), device.suspension_end());
    }
    wire_->sent.clear();
    space_.RemoveNode(device.id());
    space_.RemoveNode(link.id());
  }
}

// Over RTU an answer sends nothing: the next request leaves on the tick,
// whatever the time since the poll was last sent.
TEST_F(ModbusDeviceTest, RtuSendsOnTheTick) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});
  for (int i = 0; i < 3; ++i) {
    connection.OnTimer();
    ASSERT_FALSE(TakeRequest(0).empty()) << i;
    Reply(0, 1, Bytes{3, 2, 0, 1});
    EXPECT_TRUE(wire_->sent.empty()) << i;
  }
}

TEST_F(ModbusDeviceTest, BadFramesCloseTheConnectionAndTheLinkReconnects) {
  ModbusLink& link = AddLink(0);
  ModbusDevice& device = AddDevice(link, 6002, 1);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  ModbusMasterConnection& connection = Start(link, {&device});
  connection.OnTimer();
  TakeRequest(0);
  Bytes frame = EncodeAdu(0, 1, Bytes{3, 2, 0, 1});
  frame.back() ^= 1;
  wire_->delegate->OnTransportMessageReceived(
      reinterpret_cast<const char*>(frame.data()), frame.size());
  EXPECT_TRUE(connection.failed());
  io_context_.poll();
  io_context_.restart();
  EXPECT_TRUE(link.connections().empty());
  EXPECT_EQ(wire_->opened, 1);
  // The link reconnects after its delay.
  EXPECT_TRUE(
      net::test::RunUntil(io_context_, [&] { return wire_->opened >= 2; }));
}

TEST_F(ModbusDeviceTest, TsharkDissectsTheConversation) {
  SCADA_REQUIRE_PROGRAM("tshark");
  ModbusLink& link = AddLink(kModbusProtocolTcp);
  ModbusDevice& device = AddDevice(link, 6002, 9);
  auto coils = device.CreateVariableHandle("COIL:3");
  auto registers = device.CreateVariableHandle("HOLDREG:FLOAT:11");
  ModbusMasterConnection& connection = Start(link, {&device});

  std::vector<testing_support::TcpSegment> segments;
  // The tick sends the first request; each answer sends the next one.
  auto exchange = [&](const Bytes& reply) {
    if (wire_->sent.empty()) connection.OnTimer();
    ASSERT_EQ(wire_->sent.size(), 1u);
    segments.push_back(
        {testing_support::TcpDirection::kClientToServer, wire_->sent.front()});
    uint16_t transaction_id = 0;
    TakeRequest(kModbusProtocolTcp, nullptr, &transaction_id);
    const Bytes frame = EncodeAdu(kModbusProtocolTcp, 9, reply, transaction_id);
    segments.push_back({testing_support::TcpDirection::kServerToClient, frame});
    wire_->delegate->OnTransportMessageReceived(
        reinterpret_cast<const char*>(frame.data()), frame.size());
  };
  exchange(Bytes{1, 1, 1});
  // Queued before the answer that sends the next request.
  registers->Write(scada::AttributeId::VALUE, scada::Variant(2.0),
                   scada::WriteFlags(), scada::NodeId(), {});
  exchange(Bytes{3, 4, 0, 0, 0x3F, 0x80});
  coils->Write(scada::AttributeId::VALUE, scada::Variant(1.0),
               scada::WriteFlags(), scada::NodeId(), {});
  exchange(Bytes{16, 0, 10, 0, 2});
  exchange(Bytes{5, 0, 2, 0xFF, 0});
  ASSERT_EQ(registers->last_value().value.GetOr(0.0), 1.0);

  char path[] = "/tmp/modbus-tshark-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    testing_support::PcapWriter writer(
        path, testing_support::PcapLinkType::kEthernet);
    writer.WriteTcpConversation({0x0A000001, 50000}, {0x0A000002, 502},
                                segments);
    ASSERT_TRUE(writer.Close());
  }
  const std::string out = testing_support::RunTshark(
      path, {"-Y", "mbtcp", "-T", "fields", "-e", "mbtcp.trans_id", "-e",
             "mbtcp.unit_id", "-e", "modbus.func_code", "-e",
             "modbus.reference_num"});
  unlink(path);
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // Read responses carry no address of their own; writes echo theirs.
  EXPECT_THAT(
      lines, ::testing::ElementsAre("1\t9\t1\t2", "1\t9\t1\t", "2\t9\t3\t10",
                                    "2\t9\t3\t", "3\t9\t16\t10", "3\t9\t16\t10",
                                    "4\t9\t5\t2", "4\t9\t5\t2"))
      << out;
}

// A TCP slave that answers every request with an MBAP length beyond the
// reader's buffer.
class OversizeSlave {
 public:
  explicit OversizeSlave(boost::asio::io_context& io)
      : acceptor_(io, boost::asio::ip::tcp::endpoint(
                          boost::asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int accepted = 0;
  int answered = 0;

 private:
  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error,
                                  boost::asio::ip::tcp::socket socket) {
      if (error) return;
      ++accepted;
      sockets_.push_back(
          std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket)));
      Read(*sockets_.back());
      Accept();
    });
  }
  void Read(boost::asio::ip::tcp::socket& socket) {
    socket.async_read_some(
        boost::asio::buffer(buffer_),
        [this, &socket](const boost::system::error_code& error, size_t) {
          if (error) return;
          static const uint8_t kOversize[] = {0, 1, 0, 0, 0x01, 0x00, 1, 3};
          boost::system::error_code ignored;
          boost::asio::write(socket, boost::asio::buffer(kOversize), ignored);
          ++answered;
          Read(socket);
        });
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::array<uint8_t, 300> buffer_;
};

TEST_F(ModbusDeviceTest, OversizeFrameClosesTheConnectionAndTheLinkReconnects) {
  net::TransportFactoryImpl real_factory(io_context_);
  context_.transport_factory_ = &real_factory;
  OversizeSlave slave(io_context_);
  ModbusLink& link = AddLink(kModbusProtocolTcp);
  Set(link, scada::id::TransportString,
      "TCP;Active;Host=127.0.0.1;Port=" + std::to_string(slave.port()));
  ModbusDevice& device = AddDevice(link, 6002, 1);
  auto channel = device.CreateVariableHandle("HOLDREG:1");
  SetDisabled(link, false);
  SetDisabled(device, false);
  link.Startup();
  device.Startup();
  // The 10 ms tick sends; the answer closes the connection; the link
  // connects again after its delay.
  ASSERT_TRUE(
      net::test::RunUntil(io_context_, [&] { return slave.answered >= 1; }));
  ASSERT_TRUE(
      net::test::RunUntil(io_context_, [&] { return slave.accepted >= 2; }));
  EXPECT_TRUE(channel->last_value().value.is_null());
  EXPECT_FALSE(device.online());
  link.Shutdown();
}

}  // namespace
}  // namespace modbus
