#include "server/device/modbus/modbus_slave_connection.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/net_test_util.h"
#include "net/transport_factory.h"
#include "server/device/modbus/connection.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_register_image.h"
#include "server/device/modbus/modbus_slave_test_util.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands out in-memory byte streams that the test connects and feeds.
class StreamFactory : public net::TransportFactory {
 public:
  std::unique_ptr<net::Transport> CreateTransport(const net::TransportString&,
                                                  net::Logger*) override {
    auto stream = std::make_unique<net::test::FakeStreamTransport>();
    stream->connect_on_open = false;
    last = stream.get();
    return stream;
  }

  net::test::FakeStreamTransport* last = nullptr;
};

class ModbusSlaveConnectionTest : public testing_util::SlaveTestBase,
                                  public ::testing::Test {
 protected:
  ModbusSlaveConnectionTest() { context_.transport_factory_ = &factory_; }

  // A started link of `protocol` with the device of unit 1 and a second,
  // disabled device of unit 2; its stream is connected.
  void StartLink(int protocol) {
    link_ = &AddSlaveLink(protocol, "TCP;Active;Host=127.0.0.1;Port=1");
    device_ = &AddDevice(*link_, 7101, 1);
    disabled_ = &AddDevice(*link_, 7102, 2);
    Start(*link_, {device_});
    ConnectStream();
  }

  void ConnectStream() {
    if (!events_) {
      // Every log line of the link and its connections, as text.
      events_ = link_->CreateMonitoredItem(
          {link_->id(), scada::AttributeId::EVENT_NOTIFIER}, {});
      events_->set_event_handler(
          [this](const scada::Status&, const scada::Event& event) {
            std::string text;
            for (char16_t c : event.message)
              text += static_cast<char>(c);
            log_.push_back(text);
          });
      events_->Subscribe();
    }
    ASSERT_NE(factory_.last, nullptr);
    stream_ = factory_.last;
    factory_.last = nullptr;
    stream_->Connect();
    ASSERT_EQ(link_->connections().size(), 1u);
  }

  // Sends one request frame and returns what came back (empty: nothing).
  // The answer is written at once; a failed connection goes, with its
  // stream, in the tasks run after.
  Bytes Exchange(const Bytes& frame) {
    stream_->written.clear();
    stream_->Feed(frame.data(), frame.size());
    Bytes answer(stream_->written.begin(), stream_->written.end());
    io_context_.poll();
    io_context_.restart();
    if (link_->connections().empty())
      stream_ = nullptr;
    return answer;
  }

  // The answer of unit 1 to a request PDU over RTU, decoded.
  Bytes Ask(const Bytes& pdu, uint8_t unit = 1) {
    const Bytes frame = Exchange(EncodeAdu(0, unit, pdu));
    if (frame.empty())
      return {};
    uint8_t answered_unit = 0;
    Bytes answer = DecodeAdu(0, frame, answered_unit);
    EXPECT_EQ(answered_unit, unit);
    return answer;
  }

  int CountLog(const std::string& text) const {
    int count = 0;
    for (const std::string& line : log_)
      count += line.find(text) != std::string::npos;
    return count;
  }

  bool ConnectionEnded() {
    io_context_.poll();
    io_context_.restart();
    return link_->connections().empty();
  }

  StreamFactory factory_;
  ModbusLink* link_ = nullptr;
  ModbusDevice* device_ = nullptr;
  ModbusDevice* disabled_ = nullptr;
  net::test::FakeStreamTransport* stream_ = nullptr;
  std::shared_ptr<scada::MonitoredItem> events_;
  std::vector<std::string> log_;
};

TEST_F(ModbusSlaveConnectionTest, SwitchSelectsSlaveConnectionsAcrossStarts) {
  StartLink(0);
  EXPECT_NE(dynamic_cast<ModbusSlaveConnection*>(
                link_->connections().front().get()),
            nullptr);
  // A restart of the link keeps the switch for its next connections.
  link_->OnStop();
  link_->OnStart();
  ConnectStream();
  EXPECT_NE(dynamic_cast<ModbusSlaveConnection*>(
                link_->connections().front().get()),
            nullptr);
  // Switched off, the next connection polls again.
  link_->SetSlaveModeForTesting(false);
  link_->OnStop();
  link_->OnStart();
  ConnectStream();
  EXPECT_NE(dynamic_cast<ModbusMasterConnection*>(
                link_->connections().front().get()),
            nullptr);
}

TEST_F(ModbusSlaveConnectionTest, TcpAnswersEchoTheTransactionId) {
  StartLink(kModbusProtocolTcp);
  const Bytes request = {0xBE, 0xEF, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  EXPECT_EQ(Exchange(request),
            (Bytes{0xBE, 0xEF, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
  // Two requests in one read, answered in order.
  Bytes two = {0, 1, 0, 0, 0, 6, 1, 1, 0, 0, 0, 1,
               0, 2, 0, 0, 0, 6, 1, 2, 0, 0, 0, 1};
  EXPECT_EQ(Exchange(two), (Bytes{0, 1, 0, 0, 0, 4, 1, 1, 1, 0,
                                  0, 2, 0, 0, 0, 4, 1, 2, 1, 0}));
}

TEST_F(ModbusSlaveConnectionTest, OnlyAnEnabledDeviceOfTheUnitAnswers) {
  StartLink(0);
  EXPECT_EQ(Ask({3, 0, 0, 0, 1}, 1), (Bytes{3, 2, 0, 0}));
  // Unit 2 belongs to a disabled device, unit 3 to none.
  EXPECT_TRUE(Ask({3, 0, 0, 0, 1}, 2).empty());
  EXPECT_TRUE(Ask({3, 0, 0, 0, 1}, 3).empty());
  EXPECT_FALSE(ConnectionEnded());
  SetDisabled(*disabled_, false);
  disabled_->Startup();
  EXPECT_EQ(Ask({3, 0, 0, 0, 1}, 2), (Bytes{3, 2, 0, 0}));
}

TEST_F(ModbusSlaveConnectionTest, AFailingRequestEndsTheConnection) {
  StartLink(0);
  struct Case {
    Bytes frame;
    const char* log;
  };
  const Case cases[] = {
      {EncodeAdu(0, 1, Bytes{3, 0, 0, 0, 51}),
       "Error on receive message - std::exception"},
      {EncodeAdu(0, 1, Bytes{5, 0, 0, 0, 0xFF}),
       "Error on receive message - std::exception"},
      {[] {
         Bytes frame = EncodeAdu(0, 1, Bytes{3, 0, 0, 0, 1});
         frame.back() ^= 1;
         return frame;
       }(),
       "Error on receive message - Bad CRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    log_.clear();
    EXPECT_TRUE(Exchange(c.frame).empty());
    EXPECT_TRUE(ConnectionEnded());
    EXPECT_EQ(CountLog(c.log), 1);
    // The master connects again and is served.
    link_->Reconnect();
    ConnectStream();
    EXPECT_EQ(Ask({3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 0}));
  }
}

TEST_F(ModbusSlaveConnectionTest, ImageFollowsTheItemsAndWritesReachSources) {
  link_ = &AddSlaveLink(0, "TCP;Active;Host=127.0.0.1;Port=1");
  device_ = &AddDevice(*link_, 7101, 1);
  auto& holding = AddSourceItem(*device_, 7201, 40001, false);
  auto& input = AddSourceItem(*device_, 7203, 30002, false);
  auto& coil = AddSourceItem(*device_, 7205, 3, true);
  auto& discrete = AddSourceItem(*device_, 7207, 10001, true);
  Publish(holding, scada::Variant(1234.0));
  Publish(input, scada::Variant(-2.0));
  Publish(coil, scada::Variant(false));
  Publish(discrete, scada::Variant(true));
  Start(*link_, {device_});
  ConnectStream();

  EXPECT_EQ(Ask({3, 0, 0, 0, 1}), (Bytes{3, 2, 0x04, 0xD2}));
  EXPECT_EQ(Ask({4, 0, 0, 0, 2}), (Bytes{4, 4, 0, 0, 0xFF, 0xFE}));
  EXPECT_EQ(Ask({1, 0, 0, 0, 4}), (Bytes{1, 1, 0}));
  EXPECT_EQ(Ask({2, 0, 0, 0, 1}), (Bytes{2, 1, 1}));

  // Writes reach the sources, and the sources' values come back.
  EXPECT_EQ(Ask({5, 0, 2, 0xFF, 0}), (Bytes{5, 0, 2, 0xFF, 0}));
  EXPECT_EQ(coil.GetValue().value, scada::Variant(1.0));
  EXPECT_EQ(Ask({1, 0, 0, 0, 4}), (Bytes{1, 1, 0x04}));
  EXPECT_EQ(Ask({16, 0, 0, 0, 1, 2, 0x12, 0x34}), (Bytes{16, 0, 0, 0, 1}));
  EXPECT_EQ(holding.GetValue().value, scada::Variant(double{0x1234}));
  EXPECT_EQ(Ask({3, 0, 0, 0, 1}), (Bytes{3, 2, 0x12, 0x34}));

  // A source that changes by itself.
  Publish(input, scada::Variant(7.0));
  EXPECT_EQ(Ask({4, 0, 1, 0, 1}), (Bytes{4, 2, 0, 7}));
}

TEST_F(ModbusSlaveConnectionTest, ImageFollowsRestartsFailuresAndDeviceStarts) {
  link_ = &AddSlaveLink(0, "TCP;Active;Host=127.0.0.1;Port=1");
  device_ = &AddDevice(*link_, 7101, 1);
  scada::GenericVariable& a = AddVariable(scada::NodeId(7301, 7),
                                          scada::id::DataItemType);
  scada::GenericVariable& b = AddVariable(scada::NodeId(7302, 7),
                                          scada::id::DataItemType);
  TransmissionItem& item_a = AddItem(*device_, 7311, 40001, a);
  TransmissionItem& item_b = AddItem(*device_, 7312, 40002, b);
  Publish(a, scada::Variant(11.0));
  Publish(b, scada::Variant(22.0));
  Start(*link_, {device_});
  ConnectStream();
  EXPECT_EQ(Ask({3, 0, 0, 0, 2}), (Bytes{3, 4, 0, 11, 0, 22}));

  // B moves onto A's number and then away again: its stale entry at 40001
  // lies after A's live one and must not hide it.
  SetInfoAddress(item_b, 40001);
  item_b.OnModified(0, {scada::id::InfoAddress});
  EXPECT_EQ(Ask({3, 0, 0, 0, 3}), (Bytes{3, 6, 0, 22, 0, 0, 0, 0}));
  SetInfoAddress(item_b, 40003);
  item_b.OnModified(0, {scada::id::InfoAddress});
  EXPECT_EQ(Ask({3, 0, 0, 0, 3}), (Bytes{3, 6, 0, 11, 0, 0, 0, 22}));

  // A failed source stops its item: the last value stays until the image
  // is rebuilt, and later values do not arrive.
  Publish(a, scada::Variant(12.0), scada::qualifier::FAILED);
  Publish(a, scada::Variant(13.0));
  EXPECT_EQ(Ask({3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 11}));
  // Writes to the stopped item go nowhere.
  writer_.writes.clear();
  EXPECT_EQ(Ask({16, 0, 0, 0, 1, 2, 0, 5}), (Bytes{16, 0, 0, 0, 1}));
  EXPECT_TRUE(writer_.writes.empty());

  // A restart of the device rebuilds the image from the live items only.
  device_->OnStop();
  device_->OnStart();
  EXPECT_EQ(Ask({3, 0, 0, 0, 3}), (Bytes{3, 6, 0, 0, 0, 0, 0, 22}));

  // The item restarts with a change of its own and follows its source again.
  item_a.OnModified(0, {});
  EXPECT_EQ(Ask({3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 13}));
}

}  // namespace
}  // namespace modbus
