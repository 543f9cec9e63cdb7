/*
 * Drives a concrete `Link` through connecting, timing out, reconnecting, accepting and closing,
 * over loopback sockets, a pseudo-terminal pair or a transport that never answers. A test makes
 * its link with `AddLink`, starts it and pumps the shared io_context with `RunUntil` until a
 * counter or log line shows the awaited state. Link and test share one thread, so a blocking wait
 * for the link's answer outside that pump would hang. Results come from the published variables,
 * the event text gathered in `log_` and the server log caught by a `TestLogSink`. Tests that swap
 * the transport factory do so before `AddLink`, which passes the context to the new node.
 */
#include "server/device/link.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/peer_test.h"
#include "net/asio_transport.h"
#include "net/transport_factory_impl.h"
#include "net/transport_string.h"
#include "server/logging/log.h"
#include "server/logging/test_log_sink.h"
#include "server/device/device_connection.h"
#include "server/device/device_test_util.h"
#include "gtest/gtest.h"

namespace {

using boost::asio::ip::tcp;
using std::chrono::steady_clock;

// A trivial line protocol: every received line is answered with itself;
// the line "flood" makes the connection send until its transport refuses.
class LineConnection : public DeviceConnection {
 public:
  // `Init` takes over the transport here, as `Link::CreateConnection` requires, so the link gets
  // back an object that is already attached to it.
  LineConnection(Link& link, std::unique_ptr<net::Transport> transport) {
    Init(link, std::move(transport));
  }

  // Drains the transport and splits the bytes at newlines, wherever the reads happen to cut them:
  // "he" followed by "llo\nab" delivers "hello" and keeps "ab" for the next call.
  void OnTransportDataReceived() override {
    char buffer[4096];
    for (;;) {
      // Handling a line can fail the connection (a flood does), after which its transport must not
      // be read again.
      if (failed()) return;
      const int count = transport()->Read(buffer, sizeof buffer);
      // Zero and negative counts both end the loop; an unfinished line stays in `pending_`.
      if (count <= 0) return;
      pending_.append(buffer, count);
      size_t end;
      // `failed()` is tested before the search, so lines queued behind the one that failed the
      // connection are not processed.
      while (!failed() && (end = pending_.find('\n')) != std::string::npos) {
        // The line is copied before the erase, which would otherwise move the bytes under the
        // pointer passed on below. The newline is left out, so "hello\n" counts as 5 received
        // bytes.
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // Goes through the inherited entry point rather than straight to `ProcessMessage`; the
        // base class drops messages there once the connection has failed.
        OnTransportMessageReceived(line.data(), line.size());
      }
    }
  }

 protected:
  void ProcessMessage(const char* data, size_t size) override {
    const std::string line(data, size);
    if (line == "flood") {
      // With the 1 MiB limit of `SmallWriteLimitFactory`, 16 chunks of 64 KiB fill the queue. The
      // loop ends only through `failed()`, so it needs a transport that refuses at some point.
      const std::string chunk(64 << 10, 'x');
      while (!failed()) Send(chunk.data(), chunk.size());
      return;
    }
    // The newline goes back on, so an echo sends one byte more than was counted on receipt: 5 in,
    // 6 out. The temporary string lives until the call returns.
    Send((line + "\n").data(), line.size() + 1);
  }

 private:
  // Bytes received after the last newline; they wait here for the rest of their line.
  std::string pending_;
};

// The smallest concrete link: it supplies the line protocol and ties connecting and disconnecting
// to the node's start and stop, leaving the rest to `Link`.
class LineLink : public Link {
 public:
  using Link::Link;

  std::unique_ptr<DeviceConnection> CreateConnection(
      std::unique_ptr<net::Transport> transport) override {
    return std::make_unique<LineConnection>(*this, std::move(transport));
  }
  void OnStart() override { Connect(); }
  // Transports and connections are dropped first, while the base class has not yet stopped.
  void OnStop() override {
    Disconnect();
    Link::OnStop();
  }
};

// A transport that never opens and never fails: a silent host.
class SilentTransport : public net::Transport {
 public:
  // Reports success but never calls the delegate, so the link stays in its connecting state until
  // its own timer gives up.
  net::Error Open(Delegate&) override { return net::OK; }
  void Close() override {}
  int Read(char*, size_t) override { return 0; }
  int Write(const char*, size_t size) override { return static_cast<int>(size); }
  // This name shows up in the link's "Connecting transport" line, which a test looks for.
  std::string GetName() const override { return "silent"; }
  bool IsMessageOriented() const override { return false; }
  bool IsConnected() const override { return false; }
  bool IsActive() const override { return true; }
};

// Ignores the transport string, so a test can use addresses that could not be reached or bound
// here without opening a socket.
class SilentFactory : public net::TransportFactory {
 public:
  std::unique_ptr<net::Transport> CreateTransport(const net::TransportString&,
                                                  net::Logger*) override {
    return std::make_unique<SilentTransport>();
  }
};

// The real transports, with a write limit that a flood reaches in a few
// sends rather than 64 MiB of hex-dumped traffic.
class SmallWriteLimitFactory : public net::TransportFactory {
 public:
  // Keeps a reference only: the wrapped factory must outlive this one.
  explicit SmallWriteLimitFactory(net::TransportFactory& real) : real_(real) {}

  std::unique_ptr<net::Transport> CreateTransport(
      const net::TransportString& transport_string,
      net::Logger* logger) override {
    auto transport = real_.CreateTransport(transport_string, logger);
    // The cast yields null for a missing transport and for other kinds of transport, and those
    // pass through unchanged. The limit is 1 MiB.
    if (auto* asio = dynamic_cast<net::AsioTransport*>(transport.get()))
      asio->SetMaxWriteQueueSize(size_t{1} << 20);
    return transport;
  }

 private:
  net::TransportFactory& real_;
};

// A variable without a number reads as -1, a value no counter reaches, so a test that expects 0
// fails on an empty variable instead of passing by accident.
double Number(const scada::Variable& variable) {
  return variable.GetValue().value.GetOr(-1.0);
}

// A port that was free a moment ago.
int FreePort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the port then refuses
  // connections until something listens on it.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address(
                                                "127.0.0.1"),
                                            0));
  return acceptor.local_endpoint().port();
}

// Holds the factories and the captured events for a single link per test: `AddLink` uses a fixed
// node id.
class LinkTest : public device_testing::DeviceTestBase,
                 public ::testing::Test {
 protected:
  // The base class is constructed first, so `io_context_` already exists when the factory takes
  // it.
  LinkTest() : real_factory_(io_context_) {
    context_.transport_factory_ = &real_factory_;
  }

  // Returns a link that is enabled and configured but not started. The event subscription is in
  // place before the caller starts it, so lines written during `Startup` itself are captured too.
  LineLink& AddLink(const std::string& transport_string) {
    LineLink& link = AddNode<LineLink>(scada::NodeId(5001, 7),
                                       scada::id::Iec60870LinkType, {},
                                       context_);
    SetDisabled(link, false);
    EXPECT_EQ(link.transport_string().SetValue(scada::DataValue(
                  scada::Variant(transport_string), 0, {}, {})),
              scada::StatusCode::Good);
    // Every log line of the link, as text.
    events_ = link.CreateMonitoredItem(
        {link.id(), scada::AttributeId::EVENT_NOTIFIER}, {});
    events_->set_event_handler(
        [this](const scada::Status&, const scada::Event& event) {
          // Narrowing each UTF-16 unit to a char is enough for the ASCII texts the tests compare.
          std::string text;
          for (char16_t c : event.message) text += static_cast<char>(c);
          log_.push_back(text);
        });
    // Subscribes after the handler is set, so no event arrives without one.
    events_->Subscribe();
    return link;
  }

  // Checks the condition before running anything, so a state already reached returns at once;
  // false means the timeout passed. The condition is called again after each slice and may do work
  // itself, such as polling a peer's io_context or reading a descriptor.
  bool RunUntil(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = steady_clock::now() + timeout;
    while (!condition()) {
      if (steady_clock::now() >= deadline) return false;
      // An io_context that ran out of work stays stopped, and `run_for` would return immediately
      // without this.
      io_context_.restart();
      // Short slices bound how late a change is noticed, to about 5 ms beyond the handlers' own
      // time.
      io_context_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Matches only at the start of a line: `rfind` with position 0 looks nowhere else. Connection
  // lines begin with "[n]: ", so a search for a link's own text does not count them.
  int CountLog(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
          return line.rfind(prefix, 0) == 0;
        }));
  }
  bool HasLog(const std::string& prefix) const { return CountLog(prefix) > 0; }
  // The number in the "[n]: " prefix of the last connection line.
  int DeviceConnectionNumberOfLastLine() const {
    for (auto i = log_.rbegin(); i != log_.rend(); ++i) {
      // `stoi` stops at the bracket: "[12]: text" becomes "12]: text" and gives 12.
      if (!i->empty() && (*i)[0] == '[') return std::stoi(i->substr(1));
    }
    // No connection line yet; a prefix built from -1 is not expected to match anything.
    return -1;
  }

  net::TransportFactoryImpl real_factory_;
  SilentFactory silent_factory_;
  std::shared_ptr<scada::MonitoredItem> events_;
  // Event texts in order of arrival, so `back()` is the latest line.
  std::vector<std::string> log_;
};

TEST_F(LinkTest, RefusedConnectionIsRetriedAfterTheReconnectDelay) {
  const int port = FreePort();
  LineLink& link =
      AddLink("TCP;Active;Host=127.0.0.1;Port=" + std::to_string(port));
  EXPECT_EQ(link.reconnect_delay(), 1);
  link.Startup();
  ASSERT_TRUE(RunUntil([&] { return HasLog("Transport closed ("); }));
  // Taken when the test notices the closure, slightly after the link scheduled its retry. The
  // bound of 900 ms below allows for that lag against the 1 second delay.
  const auto closed_at = steady_clock::now();
  EXPECT_TRUE(HasLog("Transport will be reconnected in 1 seconds"));
  EXPECT_FALSE(link.online());
  // The counter counts attempts, not successes: the refused one is already in it.
  EXPECT_EQ(Number(link.connect_count()), 1);

  ASSERT_TRUE(RunUntil([&] { return Number(link.connect_count()) == 2; }));
  EXPECT_GE(steady_clock::now() - closed_at, std::chrono::milliseconds(900));
  link.Shutdown();
}

// A mistyped key would leave its default in force unseen ("Hst=" polls the
// default host): each is named once, not at every reconnect.
TEST_F(LinkTest, UnknownTransportKeysAreWarnedOnce) {
  TestLogSink sink;
  const int port = FreePort();
  LineLink& link = AddLink(
      "TCP;Active;Host=127.0.0.1;Hst=10.0.0.5;Prot=1;Port=" +
      std::to_string(port));
  link.Startup();
  // The second attempt uses the same string again; two records rather than four show that the
  // warnings were not repeated.
  ASSERT_TRUE(RunUntil([&] { return Number(link.connect_count()) == 2; }));
  const auto records =
      sink.Find("Unknown key in the transport string is ignored");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, kLogWarning);
  EXPECT_EQ(records[0].attributes.at("Key"), "Hst");
  EXPECT_EQ(records[1].attributes.at("Key"), "Prot");
  EXPECT_EQ(records[0].attributes.at("NodeId"), "SCADA.5001");
  link.Shutdown();
}

// Connection lines name what was tried, defaults included: a mistyped
// "Hst=" shows the default host that was tried instead.
TEST_F(LinkTest, ConnectionLinesNameTheAddressTried) {
  // Covers the defaults as well as explicit values: "Host=plc;Port=0" names neither TCP nor
  // Active, yet reads as an active TCP link. The link is not started during these cases, so the
  // address comes from the string alone.
  const struct {
    const char* transport_string;
    const char* address;
  } kCases[] = {
      {"TCP;Active;Hst=10.0.0.5;Port=502", "TCP localhost:502"},
      {"TCP;Active;Host=10.0.0.5;Port=502", "TCP 10.0.0.5:502"},
      {"Host=plc;Port=0", "TCP plc:0"},
      // Without a host a listener takes the loopback address only.
      {"TCP;Passive;Port=2404", "TCP listening on localhost:2404"},
      {"TCP;Passive;Host=0.0.0.0;Port=2404", "TCP listening on 0.0.0.0:2404"},
      {"TCP;Passive;Host=127.0.0.1;Port=2404",
       "TCP listening on 127.0.0.1:2404"},
      {"Serial;Name=/dev/ttyS1;BaudRate=9600", "Serial /dev/ttyS1"},
      {"Pipe;Name=plc", "Pipe plc"},
  };
  const int port = FreePort();
  LineLink& link = AddLink("TCP;Active;Port=" + std::to_string(port));
  for (const auto& c : kCases) {
    ASSERT_EQ(link.transport_string().SetValue(scada::DataValue(
                  scada::Variant(std::string(c.transport_string)), 0, {}, {})),
              scada::StatusCode::Good);
    EXPECT_EQ(link.GetConnectionAddress(), c.address) << c.transport_string;
  }

  // On the failure line itself.
  TestLogSink sink;
  // The table left a pipe string behind, so the refusing local port is set again before the link
  // starts.
  ASSERT_EQ(link.transport_string().SetValue(scada::DataValue(
                scada::Variant("TCP;Active;Port=" + std::to_string(port)), 0,
                {}, {})),
            scada::StatusCode::Good);
  link.Startup();
  ASSERT_TRUE(
      RunUntil([&] { return !sink.Find("Connection failed").empty(); }));
  EXPECT_EQ(sink.Find("Connection failed")[0].attributes.at("Address"),
            "TCP localhost:" + std::to_string(port));
  link.Shutdown();
}

TEST_F(LinkTest, SilentHostIsAbandonedAfterTheConnectTimeout) {
  context_.transport_factory_ = &silent_factory_;
  LineLink& link = AddLink("TCP;Active;Host=192.0.2.1;Port=2404");
  link.set_connect_timeout(1);
  const auto started = steady_clock::now();
  link.Startup();
  // Checked without pumping the io_context: the first attempt begins inside `Startup`.
  EXPECT_TRUE(HasLog("Connecting transport silent"));
  // The third attempt comes after two abandoned ones of 1 second each, hence at least 2 seconds,
  // less 100 ms of slack, and exactly two time-out lines.
  ASSERT_TRUE(RunUntil([&] { return Number(link.connect_count()) == 3; }));
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(1900));
  EXPECT_EQ(CountLog("Transport connection timeout"), 2);
  link.Shutdown();
}

// Measures the default instead of only reading it: the second attempt may not come before about 5
// seconds.
TEST_F(LinkTest, DefaultConnectTimeoutIsFiveSeconds) {
  context_.transport_factory_ = &silent_factory_;
  LineLink& link = AddLink("TCP;Active;Host=192.0.2.1;Port=2404");
  EXPECT_EQ(link.connect_timeout(), 5);
  const auto started = steady_clock::now();
  link.Startup();
  ASSERT_TRUE(RunUntil([&] { return Number(link.connect_count()) == 2; }));
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(4900));
  link.Shutdown();
}

// The factory makes no transport for this string, so `CreateTransport` throws. The link logs the
// error during `Startup` and tries again later; both attempts are counted although no transport
// ever existed.
TEST_F(LinkTest, TransportThatCannotBeMadeIsRetriedAfterTheConnectTimeout) {
  LineLink& link = AddLink("UDP;Host=127.0.0.1;Port=1");
  link.set_connect_timeout(1);
  link.Startup();
  EXPECT_TRUE(
      HasLog("Create transport error - Can't create connecting transport"));
  ASSERT_TRUE(RunUntil([&] { return Number(link.connect_count()) == 2; }));
  link.Shutdown();
}

TEST_F(LinkTest, PassiveLinkServesSeveralClients) {
  const int port = FreePort();
  LineLink& link =
      AddLink("TCP;Passive;Host=127.0.0.1;Port=" + std::to_string(port));
  Device& device = AddNode<Device>(scada::NodeId(5002, 7),
                                   scada::id::Iec60870DeviceType, link.id(),
                                   context_);
  SetDisabled(device, false);
  link.Startup();
  device.Startup();
  ASSERT_TRUE(RunUntil([&] { return HasLog("Transport connected"); }));
  // An open listener alone does not make the link online; that takes a connection.
  EXPECT_FALSE(link.online());

  boost::asio::io_context client_io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  auto first = std::make_unique<tcp::socket>(client_io);
  auto second = std::make_unique<tcp::socket>(client_io);
  // The system completes the connection from the listen backlog, so this blocking call returns
  // even though the link has not accepted yet.
  first->connect(endpoint);
  second->connect(endpoint);
  ASSERT_TRUE(RunUntil(
      [&] { return Number(link.active_connections()) == 2; }));
  EXPECT_TRUE(link.online());
  EXPECT_EQ(CountLog("Transport connection accepted"), 2);
  // Set by hand, since no protocol runs here that would do it; the test later checks that the
  // device goes offline with the link's last connection, not with the first one to leave.
  device.SetOnline(true);

  boost::asio::write(*first, boost::asio::buffer("hello\n", 6));
  ASSERT_TRUE(RunUntil([&] { return Number(link.messages_out()) == 1; }));
  // The echo may still be queued in the link's transport, which only this
  // thread's io runs: a blocking read before it arrives would never end.
  ASSERT_TRUE(RunUntil([&] { return first->available() >= 6; }));
  boost::asio::streambuf answer;
  boost::asio::read_until(*first, answer, '\n');
  EXPECT_EQ(std::string(boost::asio::buffers_begin(answer.data()),
                        boost::asio::buffers_end(answer.data())),
            "hello\n");
  // One line of 5 bytes came in without its newline, and 6 bytes went out with it.
  EXPECT_EQ(Number(link.messages_in()), 1);
  EXPECT_EQ(Number(link.bytes_in()), 5);
  EXPECT_EQ(Number(link.bytes_out()), 6);
  const uint32_t number = link.connections().front()->number();
  EXPECT_TRUE(HasLog("[" + std::to_string(number) +
                     "]: #RX: 68656C6C6F (5 bytes)"));
  EXPECT_TRUE(HasLog("[" + std::to_string(number) +
                     "]: $TX: 68656C6C6F0A (6 bytes)"));

  // An orderly close by the client is a close by the peer, not an error.
  first.reset();
  ASSERT_TRUE(RunUntil(
      [&] { return Number(link.active_connections()) == 1; }));
  // One client is left, so neither the link nor its device goes offline.
  EXPECT_TRUE(link.online());
  EXPECT_TRUE(device.online());
  EXPECT_TRUE(HasLog("[" + std::to_string(number) +
                     "]: Disconnected by remote request"));
  EXPECT_EQ(CountLog("Transport connection closed"), 1);

  second.reset();
  ASSERT_TRUE(RunUntil(
      [&] { return Number(link.active_connections()) == 0; }));
  EXPECT_FALSE(link.online());
  EXPECT_FALSE(device.online());

  // Still listening.
  auto third = std::make_unique<tcp::socket>(client_io);
  third->connect(endpoint);
  ASSERT_TRUE(RunUntil(
      [&] { return Number(link.active_connections()) == 1; }));
  // Accepted clients are not connect attempts, and the listener was never reopened: the count
  // still stands at its first opening.
  EXPECT_EQ(Number(link.connect_count()), 1);

  link.Disconnect();
  // Checked without pumping: `Disconnect` drops the connections and updates the state before it
  // returns, and only the deletion of failed objects waits for a fresh stack.
  EXPECT_EQ(Number(link.active_connections()), 0);
  EXPECT_FALSE(link.online());
  link.Shutdown();
  device.Shutdown();
}

// A listening link that stations of the network can reach is named once
// per transport string when it starts; loopback and active links are not.
TEST_F(LinkTest, ListeningBeyondLoopbackIsWarnedOnce) {
  // With silent transports nothing is bound, so the addresses in the table need not belong to this
  // machine.
  context_.transport_factory_ = &silent_factory_;
  // A host name other than localhost, such as "plc.example", counts as beyond loopback, while a
  // missing host does not, because the listener then defaults to loopback. Active and serial links
  // are not warned about, whatever their address.
  const struct {
    const char* transport_string;
    bool warned;
  } kCases[] = {
      {"TCP;Passive;Host=0.0.0.0;Port=2404", true},
      {"TCP;Passive;Host=::;Port=2404", true},
      {"TCP;Passive;Host=192.168.1.5;Port=2404", true},
      {"TCP;Passive;Host=plc.example;Port=2404", true},
      {"TCP;Passive;Port=2404", false},
      {"TCP;Passive;Host=localhost;Port=2404", false},
      {"TCP;Passive;Host=127.0.0.1;Port=2404", false},
      {"TCP;Passive;Host=::1;Port=2404", false},
      {"TCP;Active;Host=0.0.0.0;Port=2404", false},
      {"Serial;Name=ttyS0", false},
  };
  LineLink& link = AddLink("TCP;Active;Port=1");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.transport_string);
    // A new sink per case keeps the records of one string from counting for the next.
    TestLogSink sink;
    ASSERT_EQ(link.transport_string().SetValue(scada::DataValue(
                  scada::Variant(std::string(c.transport_string)), 0, {}, {})),
              scada::StatusCode::Good);
    // Connects twice with the same string, so a warning given per attempt would show up as two
    // records.
    link.Connect();
    link.Connect();
    link.Disconnect();
    const auto records = sink.Find(
        "The device link listens beyond loopback: any station that reaches "
        "this address from the network is served (set Host to one of this "
        "machine's addresses to listen on that interface only)");
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(records[0].severity, kLogWarning);
      EXPECT_EQ(records[0].attributes.at("Address"),
                link.GetConnectionAddress());
    }
  }
  link.Shutdown();
}

// Each station that connects or leaves is an Info line naming its address
// and the link's connections; a station that connects and leaves at will is
// folded past 20 lines a minute into a line a minute with its count.
TEST_F(LinkTest, StationLinesNameThePeerAndAreBounded) {
  TestLogSink sink;
  const int port = FreePort();
  LineLink& link =
      AddLink("TCP;Passive;Host=127.0.0.1;Port=" + std::to_string(port));
  link.Startup();
  ASSERT_TRUE(RunUntil([&] { return HasLog("Transport connected"); }));

  boost::asio::io_context client_io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  auto first = std::make_unique<tcp::socket>(client_io);
  first->connect(endpoint);
  ASSERT_TRUE(
      RunUntil([&] { return !sink.Find("Station connected").empty(); }));
  auto connected = sink.Find("Station connected");
  EXPECT_EQ(connected[0].severity, kLogInfo);
  EXPECT_EQ(connected[0].attributes.at("Peer"), "127.0.0.1");
  // The count includes the station that has just connected.
  EXPECT_EQ(connected[0].attributes.at("Connections"), "1");
  EXPECT_EQ(connected[0].attributes.at("Address"),
            "TCP listening on 127.0.0.1:" + std::to_string(port));
  // A link that may serve several stations warns of none.
  auto second = std::make_unique<tcp::socket>(client_io);
  second->connect(endpoint);
  ASSERT_TRUE(
      RunUntil([&] { return sink.Find("Station connected").size() == 2; }));
  EXPECT_TRUE(sink.Find("A second station connected to a link that serves "
                        "one: the link serves both, each gets its own data "
                        "transfer and interrogations, and the values of "
                        "either update the devices")
                  .empty());
  second.reset();
  ASSERT_TRUE(
      RunUntil([&] { return !sink.Find("Station disconnected").empty(); }));
  const auto left = sink.Find("Station disconnected");
  EXPECT_EQ(left[0].attributes.at("Peer"), "127.0.0.1");
  // On leaving, the count is of those that remain: two were connected and one is left.
  EXPECT_EQ(left[0].attributes.at("Connections"), "1");
  EXPECT_NE(left[0]
                .attributes.at("ErrorString")
                .find("Disconnected by remote request"),
            std::string::npos);

  // 24 more lines: 17 fill the minute's 20, the next is written as the
  // first of the fold, and the other 6 wait for the minute to pass.
  for (int i = 0; i < 12; ++i) {
    auto station = std::make_unique<tcp::socket>(client_io);
    station->connect(endpoint);
    // Waiting for both changes in each round makes a station arrive and leave separately, which
    // gives two lines a round and 24 in total.
    ASSERT_TRUE(
        RunUntil([&] { return Number(link.active_connections()) == 2; }));
    station.reset();
    ASSERT_TRUE(
        RunUntil([&] { return Number(link.active_connections()) == 1; }));
  }
  const size_t written = sink.Find("Station connected").size() +
                         sink.Find("Station disconnected").size();
  // Three lines were written before the loop, so 17 more reach the limit of 20; the first folded
  // line makes 21 and 6 are held back.
  EXPECT_EQ(written, 21u);
  // A minute later the next line carries the count of those it stands for.
  clock_.Advance(base::TimeDelta::FromMinutes(1));
  first.reset();
  ASSERT_TRUE(RunUntil([&] { return Number(link.active_connections()) == 0; }));
  const auto last = sink.Find("Station disconnected").back();
  // The 6 lines held back plus this one.
  EXPECT_EQ(last.attributes.at("Count"), "7");
  link.Shutdown();
}

TEST_F(LinkTest, PeerThatStopsReadingFailsTheConnectionOnce) {
  SmallWriteLimitFactory factory(real_factory_);
  context_.transport_factory_ = &factory;
  boost::asio::io_context peer_io;
  // This acceptor stays open, so the link's first attempt finds a listener.
  tcp::acceptor acceptor(
      peer_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  LineLink& link = AddLink("TCP;Active;Host=127.0.0.1;Port=" +
                           std::to_string(acceptor.local_endpoint().port()));
  link.Startup();
  tcp::socket peer(peer_io);
  bool accepted = false;
  // A blocking accept would wait for a link that only this thread can run, so both sides are
  // polled in turn below.
  acceptor.async_accept(peer, [&](const boost::system::error_code& error) {
    accepted = !error;
  });
  ASSERT_TRUE(RunUntil([&] {
    peer_io.poll();
    return accepted && link.online();
  }));

  // The peer asks for a flood and never reads.
  boost::asio::write(peer, boost::asio::buffer("flood\n", 6));
  ASSERT_TRUE(RunUntil([&] { return HasLog("Transport connection closed"); }));
  EXPECT_FALSE(link.online());
  EXPECT_TRUE(link.connections().empty());
  // Run on: the transport's own close report must not fail it again.
  const auto until = steady_clock::now() + std::chrono::milliseconds(200);
  // The result is ignored: the point is to keep the loop running for 200 ms so that any late close
  // report is delivered.
  RunUntil([&] { return steady_clock::now() >= until; });
  EXPECT_EQ(CountLog("Transport connection closed"), 1);
  const std::string prefix =
      "[" + std::to_string(DeviceConnectionNumberOfLastLine()) + "]: ";
  // The failure may be reported by the refused write or by the transport's close, whichever comes
  // first; the sum of 1 accepts either but not both.
  EXPECT_EQ(CountLog(prefix + "Transport write failed") +
                CountLog(prefix + "Disconnected because of error -12"),
            1);
  link.Shutdown();
}

TEST_F(LinkTest, ClosedConnectionTellsWhy) {
  LineLink& link = AddLink("");
  const struct {
    net::Error error;
    const char* text;
  } kCases[] = {
      {net::OK, "Disconnected by remote request"},
      // The peer's orderly close (end of stream) as the transports map it.
      {net::ERR_FILE_NOT_FOUND, "Disconnected by remote request"},
      {net::ERR_CONNECTION_RESET,
       "Disconnected because of error -101 - net::ERR_CONNECTION_RESET"},
  };
  for (const auto& c : kCases) {
    // The link is not started and the test owns this connection itself, so the notifications below
    // are direct calls that need no io loop.
    auto connection =
        link.CreateConnection(std::make_unique<SilentTransport>());
    const std::string prefix =
        "[" + std::to_string(connection->number()) + "]: ";
    connection->OnTransportClosed(c.error);
    EXPECT_TRUE(connection->failed());
    // Reported once; later notifications are dropped.
    connection->OnTransportClosed(c.error);
    // A message after the failure must be neither logged nor counted, which the single line and
    // the zero counter below confirm.
    connection->OnTransportMessageReceived("x", 1);
    EXPECT_EQ(CountLog(prefix), 1);
    EXPECT_EQ(log_.back(), prefix + c.text);
    EXPECT_EQ(Number(link.messages_in()), 0);
  }
}

// Two joined pseudo-terminals made by socat; stopped with the test.
class SocatPair {
 public:
  // Starts socat and returns without waiting; the two links appear in `dir` some time later, so
  // call `Wait` before using them.
  explicit SocatPair(const std::string& dir) : a_(dir + "/a"), b_(dir + "/b") {
    const std::string program = testing_support::FindProgram("socat");
    const std::string left = "pty,raw,echo=0,link=" + a_;
    const std::string right = "pty,raw,echo=0,link=" + b_;
    const char* argv[] = {program.c_str(), left.c_str(), right.c_str(),
                          nullptr};
    // `posix_spawn` takes non-const argument pointers but does not change the strings, and they
    // need to live only until it returns.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr,
                    const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~SocatPair() {
    // A failed spawn leaves -1, and `kill` with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that no zombie remains and socat is gone when the destructor returns.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Wait() const {
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    struct stat info;
    while (steady_clock::now() < deadline) {
      // `stat` follows symbolic links, so this succeeds only when both terminals exist behind
      // their links.
      if (stat(a_.c_str(), &info) == 0 && stat(b_.c_str(), &info) == 0)
        return true;
      usleep(10000);
    }
    return false;
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  pid_t pid_ = -1;
};

TEST_F(LinkTest, SerialLinkOverSocatPseudoTerminals) {
  SCADA_REQUIRE_PROGRAM("socat");
  char dir_template[] = "/tmp/scada_link_XXXXXX";
  // `mkdtemp` replaces the X characters in place, which is why the template is a writable array.
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string dir = dir_template;
  {
    // The inner block ends socat before the directory is removed, and the link is shut down inside
    // it while its terminal still exists.
    SocatPair pair(dir);
    ASSERT_TRUE(pair.Wait());
    LineLink& link = AddLink("SERIAL;Name=" + pair.a() + ";BaudRate=9600");
    link.Startup();
    ASSERT_TRUE(RunUntil([&] { return link.online(); }));

    // `O_NOCTTY` keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int fd = open(pair.b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ping\n", 5), 5);
    // The answer leaves from the io loop, which this thread runs: it must
    // keep running it while it waits to read, or the write never starts.
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    std::string answer;
    EXPECT_TRUE(RunUntil([&] {
      char buffer[8];
      const ssize_t count = read(fd, buffer, sizeof buffer);
      // A non-blocking read returns -1 while nothing has arrived; that is skipped and the next
      // slice tries again. The answer may also come in pieces, so it is collected until 5 bytes
      // are there.
      if (count > 0) answer.append(buffer, static_cast<size_t>(count));
      return answer.size() >= 5;
    }));
    EXPECT_EQ(answer, "ping\n");
    close(fd);
    link.Shutdown();
  }
  // Results are ignored, since socat may already have removed its links; `rmdir` works only on an
  // empty directory, so the links go first.
  unlink((dir + "/a").c_str());
  unlink((dir + "/b").c_str());
  rmdir(dir.c_str());
}

TEST_F(LinkTest, MissingSerialPortIsRetried) {
  LineLink& link = AddLink("SERIAL;Name=/dev/ttyNoSuchPortForTests;BaudRate=9600");
  link.Startup();
  ASSERT_TRUE(RunUntil([&] {
    return HasLog("Transport will be reconnected in 1 seconds");
  }));
  // The missing device may be reported as an error of the connect call or through the transport's
  // close; either way a retry must follow.
  EXPECT_TRUE(HasLog("Transport connect error") ||
              HasLog("Transport closed ("));
  EXPECT_FALSE(link.online());
  ASSERT_TRUE(RunUntil([&] { return Number(link.connect_count()) == 2; }));
  link.Shutdown();
}

}  // namespace
