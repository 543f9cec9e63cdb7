// The link against a real MODBUS slave: Debian's libmodbus, over TCP and
// over RTU on a socat pseudo-terminal pair.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/peer_test.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "net/net_test_util.h"
#include "net/transport_factory_impl.h"
#include "server/device/device_test_util.h"
#include "server/device/modbus/device.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_test_util.h"
#include "server/device/modbus/request_engine.h"

namespace modbus {
namespace {

using testing_util::PeerProcess;

#ifdef MODBUS_PEER_PATH
// Null when the build names no slave program. Each test checks this before making a std::string of
// it, which a null pointer would not allow.
constexpr const char* kPeerPath = MODBUS_PEER_PATH;
#else
constexpr const char* kPeerPath = nullptr;
#endif

// The mapping of the slave and what the channels read from it.
const std::vector<std::string> kPeerMapping = {
    "h0=0x0000", "h1=0x3F80",  "h2=0x3F80", "h3=0x0000", "h4=0x1234",
    "h5=0xFFFE", "h6=5",       "h7=3",      "h8=0",      "h9=0",
    "h10=0",     "h11=0x3FF0", "i0=7",      "c3=1",      "d2=1",
};

struct PeerChannel {
  const char* address;
  double value;
};

// Register and coil numbers here start at 1, those of the mapping at 0: "HOLDREG:FLOAT:1" reads h0
// and h1. The low word comes first by default, so 0x0000, 0x3F80 is 0x3F800000, or 1.0; SwapWords
// reads h2 and h3 the other way round. Adding SwapBytes turns that into 0x803F0000, a tiny
// negative number. Bits count from 1 as well: "5:5+3" takes three bits of 0x34 from the fifth,
// 011, which is 3. The order of rows matters, as ExpectMappingReadAndWritten picks channels by
// index.
const PeerChannel kPeerChannels[] = {
    {"HOLDREG:FLOAT:1", 1.0},
    {"HOLDREG:FLOAT:3;SwapWords", 1.0},
    {"HOLDREG:FLOAT:3;SwapBytes;SwapWords", -5.7856362579534463e-39},
    {"40005", 0x1234},
    {"HOLDREG:UINT16:5;SwapBytes", 0x3412},
    {"HOLDREG:UINT8:5", 0x34},
    {"HOLDREG:INT8:5:5+3", 3},
    {"HOLDREG:INT16:6", -2},
    {"HOLDREG:UINT16:6:1", 0},
    {"HOLDREG:BOOL:6:2", 1},
    {"HOLDREG:UINT32:7", 3 * 65536 + 5},
    {"HOLDREG:INT32:7;SwapWords", 5 * 65536 + 3},
    {"HOLDREG:DOUBLE:9", 1.0},
    {"30001", 7},
    {"COIL:4", 1},
    {"COIL:5", 0},
    {"10003", 1},
};

// Runs a link and a device against a slave in another process. A test starts the slave, passes its
// transport string to StartLink, and hands the device to ExpectMappingReadAndWritten, which both
// transports share.
class ModbusPeerTest : public device_testing::DeviceTestBase,
                       public ::testing::Test {
 protected:
  // Puts a real transport factory and the real clock into the context, so it must run before
  // StartLink hands that context to the nodes.
  ModbusPeerTest() : real_factory_(io_context_) {
    context_.transport_factory_ = &real_factory_;
    // A real peer answers in real time.
    context_.tick_clock_ = base::DefaultTickClock();
  }

  // ASSERT_TRUE needs a function returning void, which StartLink isn't. A failure here marks the
  // test failed but doesn't stop StartLink.
  template <class T>
  void Set(scada::Node& owner, const scada::NodeId& property_id, T value) {
    ASSERT_TRUE(testing_util::SetProperty(space_, owner, property_id, value));
  }

  // Starts a link with one device of unit 1 and the channels of the table.
  ModbusDevice& StartLink(int protocol, const std::string& transport) {
    // The link comes first because the device is added under its id. Both get their properties and
    // channels before they are enabled and started.
    ModbusLink& link = AddNode<ModbusLink>(
        scada::NodeId(6101, 7), scada::id::ModbusLinkType, {}, context_);
    Set(link, scada::id::ModbusLinkType_Protocol, protocol);
    Set(link, scada::id::TransportString, transport);
    ModbusDevice& device =
        AddNode<ModbusDevice>(scada::NodeId(6102, 7),
                              scada::id::ModbusDeviceType, link.id(), context_);
    Set(device, scada::id::ModbusDeviceType_Address, 1);
    // Keeps channels_[i] paired with kPeerChannels[i]. A second StartLink in one test would append
    // more channels than the table has rows.
    for (const auto& channel : kPeerChannels)
      channels_.push_back(device.CreateVariableHandle(channel.address));
    SetDisabled(link, false);
    SetDisabled(device, false);
    link.Startup();
    device.Startup();
    return device;
  }

  // Null means not read yet. Testing the value itself wouldn't do, since some channels rightly
  // read 0.
  bool AllRead() const {
    for (const auto& channel : channels_) {
      if (channel->last_value().value.is_null()) return false;
    }
    return true;
  }

  // Runs the io context until the write's callback has come. The optional tells a write that ended
  // with a bad status from one that never ended; the latter fails the expectation and returns Bad.
  scada::Status WriteAndWait(scada::VariableHandle& handle, double value) {
    std::optional<scada::Status> result;
    handle.Write(scada::AttributeId::VALUE, scada::Variant(value),
                 scada::WriteFlags(), scada::NodeId(),
                 [&](scada::Status&& status) { result = status; });
    EXPECT_TRUE(net::test::RunUntil(io_context_, [&] { return !!result; }));
    return result.value_or(scada::StatusCode::Bad);
  }

  void ExpectMappingReadAndWritten(ModbusDevice& device) {
    ASSERT_TRUE(net::test::RunUntil(io_context_, [&] { return AllRead(); }));
    EXPECT_TRUE(device.online());
    for (size_t i = 0; i < channels_.size(); ++i) {
      SCOPED_TRACE(kPeerChannels[i].address);
      // No row expects -1, so a channel without a usable number can't match by chance. The
      // comparison is made in float precision.
      EXPECT_FLOAT_EQ(channels_[i]->last_value().value.GetOr(-1.0),
                      kPeerChannels[i].value);
    }

    // FC16 and FC5 land in the slave's mapping: the next polls read them.
    scada::VariableHandle& float_channel = *channels_[0];
    // Row 15 is "COIL:5", which starts at 0, so reading 1 later proves the write. Likewise the
    // float in row 0 starts at 1.0.
    scada::VariableHandle& coil_channel = *channels_[15];
    EXPECT_EQ(WriteAndWait(float_channel, 2.5), scada::StatusCode::Good);
    EXPECT_EQ(WriteAndWait(coil_channel, 1), scada::StatusCode::Good);
    // A good write status alone doesn't show what the slave stored, so wait for polled values. 2.5
    // is exact in a float (0x40200000), so == is fine.
    EXPECT_TRUE(net::test::RunUntil(io_context_, [&] {
      return float_channel.last_value().value.GetOr(0.0) == 2.5 &&
             coil_channel.last_value().value.GetOr(0.0) == 1.0;
    }));

    // An address beyond the slave's mapping: its exception fails the write
    // and suspends the device.
    auto outside = device.CreateVariableHandle("HOLDREG:1500");
    ASSERT_NE(outside, nullptr);
    EXPECT_TRUE(WriteAndWait(*outside, 1).bad());
    EXPECT_TRUE(device.IsSuspended());
    EXPECT_FALSE(device.online());
  }

  net::TransportFactoryImpl real_factory_;
  std::vector<std::shared_ptr<scada::VariableHandle>> channels_;
};

TEST_F(ModbusPeerTest, PollsAndWritesALibmodbusTcpSlave) {
  SCADA_REQUIRE_PEER(kPeerPath != nullptr, "libmodbus-dev (modbus_peer)");
  // The slave's unit "1" must match the device address that StartLink sets.
  std::vector<std::string> args = {kPeerPath, "tcp", "1"};
  args.insert(args.end(), kPeerMapping.begin(), kPeerMapping.end());
  PeerProcess peer(args);
  // The slave prints its port only after it has begun to listen, so the link can connect at once.
  const std::string port = peer.ReadLine();
  ASSERT_FALSE(port.empty());
  ModbusDevice& device =
      StartLink(kModbusProtocolTcp, "TCP;Active;Host=127.0.0.1;Port=" + port);
  ExpectMappingReadAndWritten(device);
}

TEST_F(ModbusPeerTest, PollsAndWritesALibmodbusRtuSlaveOverAPty) {
  SCADA_REQUIRE_PEER(kPeerPath != nullptr, "libmodbus-dev (modbus_peer)");
  SCADA_REQUIRE_PROGRAM("socat");
  // Declared before `peer`, so the slave process object goes first and the pair it uses after it.
  testing_util::PtyPair pty(testing_support::FindProgram("socat"));
  ASSERT_TRUE(pty.ready());
  std::vector<std::string> args = {kPeerPath, "rtu", "1", pty.slave_end()};
  args.insert(args.end(), kPeerMapping.begin(), kPeerMapping.end());
  PeerProcess peer(args);
  // Printed once the slave has opened its end of the pair, so no request is sent before that.
  ASSERT_EQ(peer.ReadLine(), "ready");
  // Protocol 0 selects RTU. The link takes the end of the pair that the slave didn't open, at the
  // slave's 9600 baud.
  ModbusDevice& device =
      StartLink(0, "SERIAL;Name=" + pty.master_end() + ";BaudRate=9600");
  ExpectMappingReadAndWritten(device);
}

}  // namespace
}  // namespace modbus
