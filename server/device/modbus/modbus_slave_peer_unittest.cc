// A link in slave mode against a real MODBUS master: Debian's libmodbus,
// over TCP (a passive link) and over RTU on a socat pseudo-terminal pair.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/loopback_peer.h"
#include "common/testing/peer_test.h"
#include "gtest/gtest.h"
#include "net/net_test_util.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_register_image.h"
#include "server/device/modbus/modbus_slave_test_util.h"

extern char** environ;

namespace modbus {
namespace {

#ifdef MODBUS_MASTER_PATH
constexpr const char* kMasterPath = MODBUS_MASTER_PATH;
#else
constexpr const char* kMasterPath = nullptr;
#endif

// The libmodbus master, driven one command line at a time; killed and
// reaped when destroyed.
class MasterProcess {
 public:
  explicit MasterProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    fcntl(output_, F_SETFL, O_NONBLOCK);
  }
  ~MasterProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }

  bool started() const { return pid_ > 0; }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(write(input_, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }

  // The next whole line of output, if one has arrived.
  bool TryReadLine(std::string& line) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(output_, chunk, sizeof(chunk))) > 0)
      buffer_.append(chunk, n);
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) return false;
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return true;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

class ModbusSlavePeerTest : public testing_util::SlaveTestBase,
                            public ::testing::Test {
 protected:
  ModbusSlavePeerTest() : factory_(io_context_) {
    context_.transport_factory_ = &factory_;
  }

  // A slave link with unit 1: holding registers 0 and 1, input register 0,
  // coils 0 and 1 and discrete input 0, each from its own source; and a
  // disabled unit 2.
  void StartLink(int protocol, const std::string& transport) {
    link_ = &AddSlaveLink(protocol, transport);
    ModbusDevice& device = AddDevice(*link_, 7501, 1);
    AddDevice(*link_, 7502, 2);
    holding_ = &AddSourceItem(device, 7601, 40001, false);
    holding2_ = &AddSourceItem(device, 7603, 40002, false);
    input_ = &AddSourceItem(device, 7605, 30001, false);
    coil_ = &AddSourceItem(device, 7607, 1, true);
    coil2_ = &AddSourceItem(device, 7609, 2, true);
    discrete_ = &AddSourceItem(device, 7611, 10001, true);
    Publish(*holding_, scada::Variant(1234.0));
    Publish(*holding2_, scada::Variant(7.0));
    Publish(*input_, scada::Variant(42.0));
    Publish(*coil_, scada::Variant(true));
    Publish(*coil2_, scada::Variant(false));
    Publish(*discrete_, scada::Variant(true));
    Start(*link_, {&device});
  }

  // One command of the master, with the link served meanwhile.
  std::string Command(MasterProcess& master, const std::string& command) {
    master.Send(command);
    std::string line;
    EXPECT_TRUE(net::test::RunUntil(io_context_, [&] {
      return master.TryReadLine(line);
    })) << command;
    return line;
  }

  // Reads of the four areas, writes that reach the sources, and values
  // changed at the sources read back.
  void ExpectServed(MasterProcess& master) {
    EXPECT_EQ(Command(master, "unit 1"), "ok");
    EXPECT_EQ(Command(master, "rh 0 3"), "ok 1234 7 0");
    EXPECT_EQ(Command(master, "ri 0 1"), "ok 42");
    EXPECT_EQ(Command(master, "rc 0 3"), "ok 1 0 0");
    EXPECT_EQ(Command(master, "rd 0 2"), "ok 1 0");

    EXPECT_EQ(Command(master, "wc 1 1"), "ok");
    EXPECT_EQ(coil2_->GetValue().value, scada::Variant(1.0));
    EXPECT_EQ(Command(master, "rc 0 2"), "ok 1 1");
    EXPECT_EQ(Command(master, "wh 0 100 65535"), "ok");
    EXPECT_EQ(holding_->GetValue().value, scada::Variant(100.0));
    EXPECT_EQ(holding2_->GetValue().value, scada::Variant(65535.0));
    EXPECT_EQ(Command(master, "rh 0 2"), "ok 100 65535");

    Publish(*input_, scada::Variant(43.0));
    Publish(*discrete_, scada::Variant(false));
    EXPECT_EQ(Command(master, "ri 0 1"), "ok 43");
    EXPECT_EQ(Command(master, "rd 0 1"), "ok 0");

    // Past the top of the numbering: zeros, never register 0 again.
    EXPECT_EQ(Command(master, "rh 65535 1"), "ok 0");
  }

  testing_util::LoopbackFactory factory_;
  ModbusLink* link_ = nullptr;
  scada::GenericVariable* holding_ = nullptr;
  scada::GenericVariable* holding2_ = nullptr;
  scada::GenericVariable* input_ = nullptr;
  scada::GenericVariable* coil_ = nullptr;
  scada::GenericVariable* coil2_ = nullptr;
  scada::GenericVariable* discrete_ = nullptr;
};

TEST_F(ModbusSlavePeerTest, ServesALibmodbusMasterOverTcp) {
  SCADA_REQUIRE_PEER(kMasterPath != nullptr, "libmodbus-dev (modbus_master)");
  StartLink(kModbusProtocolTcp, "TCP;Passive;Host=127.0.0.1");
  int port = 0;
  ASSERT_TRUE(net::test::RunUntil(
      io_context_, [&] { return (port = factory_.ListeningPort()) != 0; }));
  MasterProcess master({kMasterPath, "tcp", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(master.started());
  ASSERT_EQ(Command(master, "timeout 300"), "ok");
  ASSERT_EQ(Command(master, "connect"), "ok");
  // Every answer carries the id of its request: libmodbus checks it.
  ExpectServed(master);

  // Units without an enabled device stay silent, and the connection stays.
  EXPECT_EQ(Command(master, "unit 2"), "ok");
  EXPECT_EQ(Command(master, "rh 0 1"), "error Connection timed out");
  EXPECT_EQ(Command(master, "unit 9"), "ok");
  EXPECT_EQ(Command(master, "rh 0 1"), "error Connection timed out");
  EXPECT_EQ(link_->connections().size(), 1u);

  // An illegal request ends the connection; the master connects again.
  EXPECT_EQ(Command(master, "unit 1"), "ok");
  EXPECT_NE(Command(master, "rh 0 51").rfind("error", 0), std::string::npos);
  EXPECT_TRUE(net::test::RunUntil(
      io_context_, [&] { return link_->connections().empty(); }));
  EXPECT_EQ(Command(master, "connect"), "ok");
  EXPECT_EQ(Command(master, "rh 0 1"), "ok 100");
  EXPECT_EQ(link_->connections().size(), 1u);
}

TEST_F(ModbusSlavePeerTest, ServesALibmodbusMasterOverRtu) {
  SCADA_REQUIRE_PEER(kMasterPath != nullptr, "libmodbus-dev (modbus_master)");
  SCADA_REQUIRE_PROGRAM("socat");
  testing_util::PtyPair pty(testing_support::FindProgram("socat"));
  ASSERT_TRUE(pty.ready());
  StartLink(0, "SERIAL;Name=" + pty.slave_end() + ";BaudRate=9600");
  ASSERT_TRUE(net::test::RunUntil(
      io_context_, [&] { return link_->connections().size() == 1; }));
  MasterProcess master({kMasterPath, "rtu", pty.master_end()});
  ASSERT_TRUE(master.started());
  ASSERT_EQ(Command(master, "timeout 500"), "ok");
  ASSERT_EQ(Command(master, "connect"), "ok");
  ExpectServed(master);
  // A unit without an enabled device stays silent.
  EXPECT_EQ(Command(master, "unit 2"), "ok");
  EXPECT_EQ(Command(master, "rh 0 1"), "error Connection timed out");
  // The serial port closes before socat goes.
  link_->Shutdown();
}

// A slave of the test on a plain socket: it answers the first request with
// the request's transaction id and the second with the id 0.
class FixedIdSlave {
 public:
  int port() const { return peer_.port(); }

 private:
  static void Serve(int client) {
    timeval timeout = {5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ModbusRegisterImage image;
    for (int answer = 0; answer < 2; ++answer) {
      // A read request: 7 header bytes and a 5-byte PDU.
      uint8_t request[12];
      if (!testing_support::ReadExactly(client, request, sizeof(request)))
        return;
      uint8_t unit = 0;
      uint16_t transaction_id = 0;
      const auto pdu =
          DecodeAdu(kModbusProtocolTcp, request, unit, &transaction_id);
      const auto frame =
          EncodeAdu(kModbusProtocolTcp, unit, image.BuildResponse(pdu),
                    answer == 0 ? transaction_id : 0);
      if (!testing_support::WriteAll(client, frame.data(), frame.size()))
        return;
    }
  }

  testing_support::LoopbackPeer peer_{&Serve};
};

TEST_F(ModbusSlavePeerTest, LibmodbusRefusesAnAnswerWithAnotherTransactionId) {
  SCADA_REQUIRE_PEER(kMasterPath != nullptr, "libmodbus-dev (modbus_master)");
  FixedIdSlave slave;
  ASSERT_NE(slave.port(), 0);
  MasterProcess master(
      {kMasterPath, "tcp", "127.0.0.1", std::to_string(slave.port())});
  ASSERT_TRUE(master.started());
  ASSERT_EQ(Command(master, "timeout 500"), "ok");
  ASSERT_EQ(Command(master, "connect"), "ok");
  ASSERT_EQ(Command(master, "unit 1"), "ok");
  // Its own id is accepted; 0 answering its second request is not.
  EXPECT_EQ(Command(master, "rh 0 2"), "ok 0 0");
  EXPECT_EQ(Command(master, "rh 0 2"), "error Invalid data");
}

}  // namespace
}  // namespace modbus
