/*
 * Checks the factory through the strings a user would write: a text is parsed, the transport
 * built, and the concrete object inspected through dynamic_cast, or the log where null is
 * expected. Nothing is opened, so no port, device or pipe has to exist on the machine. The last
 * test calls the serial value parsers directly.
 */
#include "net/transport_factory_impl.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "net/asio_tcp_transport.h"
#include "net/net_test_util.h"
#include "net/pipe_transport.h"
#include "net/serial_transport.h"
#include "net/transport_string.h"

namespace net {
namespace {

using test::LogCapture;

class TransportFactoryImplTest : public testing::Test {
 protected:
  // The TransportString is a temporary that is gone when this returns, so the tests also rely on
  // transports keeping nothing that points into it.
  std::unique_ptr<Transport> Create(const char* text) {
    return factory_.CreateTransport(TransportString(text), nullptr);
  }

  // Must stay declared before `factory_`, which is built from it and keeps a reference to it.
  boost::asio::io_context io_context_;
  TransportFactoryImpl factory_{io_context_};
};

// The cases cover an implied TCP kind, a listener without a host, lower-case keys and the top
// port. "+80" comes out as service "80" because the port is parsed to an int and printed again.
TEST_F(TransportFactoryImplTest, Tcp) {
  const struct {
    const char* text;
    const char* host;
    const char* service;
    bool active;
  } kCases[] = {
      {"Host=10.0.0.5;Port=2404", "10.0.0.5", "2404", true},
      {"TCP;Passive;Port=2000", "", "2000", false},
      {"tcp;active;host=h;port=65535", "h", "65535", true},
      {"TCP;Host=h;Port=+80", "h", "80", true},
  };
  for (const auto& c : kCases) {
    auto transport = Create(c.text);
    // The cast gives null both for no transport and for one of another class, so the assertion
    // catches either.
    auto* tcp = dynamic_cast<AsioTcpTransport*>(transport.get());
    ASSERT_TRUE(tcp) << c.text;
    EXPECT_EQ(c.host, tcp->host()) << c.text;
    EXPECT_EQ(c.service, tcp->service()) << c.text;
    EXPECT_EQ(c.active, tcp->IsActive()) << c.text;
    EXPECT_FALSE(tcp->IsConnected());
    EXPECT_EQ("TCP", tcp->GetName());
  }
}

// Counting "WARNING" as well as the expected text makes a second, different warning fail the case.
// 65536 is the first port above the range, and "Port=x" reads as 0.
TEST_F(TransportFactoryImplTest, MissingNamesGiveNullAndOneWarning) {
  const struct {
    const char* text;
    const char* warning;
  } kCases[] = {
      {"TCP;Port=0", "TCP port is not specified"},
      {"TCP;Host=h", "TCP port is not specified"},
      {"TCP;Host=h;Port=x", "TCP port is not specified"},
      {"TCP;Host=h;Port=-1", "TCP port is not specified"},
      {"TCP;Host=h;Port=65536", "TCP port is not specified"},
      {"SERIAL;BaudRate=9600", "Serial port name is not specified"},
      {"SERIAL;Name=", "Serial port name is not specified"},
      {"PIPE;Passive", "Pipe name is not specified"},
  };
  for (const auto& c : kCases) {
    // A fresh capture for each case keeps the counts from adding up over the loop.
    LogCapture log;
    EXPECT_FALSE(Create(c.text)) << c.text;
    EXPECT_EQ(1, log.Count(c.warning)) << c.text;
    EXPECT_EQ(1, log.Count("WARNING")) << c.text;
  }
}

TEST_F(TransportFactoryImplTest, UdpGivesNullSilently) {
  LogCapture log;
  EXPECT_FALSE(Create("UDP;Host=h;Port=1"));
  EXPECT_EQ("", log.Text());
}

TEST_F(TransportFactoryImplTest, Serial) {
  using boost::asio::serial_port_base;
  auto transport =
      Create("SERIAL;Name=COM2;Parity=even;StopBits=1;BaudRate=9600");
  auto* serial = dynamic_cast<SerialTransport*>(transport.get());
  ASSERT_TRUE(serial);
  EXPECT_EQ("COM2", serial->GetName());
  EXPECT_TRUE(serial->IsActive());
  const SerialPortOptions& options = serial->options();
  ASSERT_TRUE(options.parity);
  EXPECT_EQ(serial_port_base::parity::even, options.parity->value());
  ASSERT_TRUE(options.stop_bits);
  EXPECT_EQ(serial_port_base::stop_bits::one, options.stop_bits->value());
  ASSERT_TRUE(options.baud_rate);
  EXPECT_EQ(9600u, options.baud_rate->value());
  // Keys missing from the string leave their options unset instead of filling in a default.
  EXPECT_FALSE(options.flow_control);
  EXPECT_FALSE(options.character_size);

  // This assignment destroys the first transport, so `serial` is stale until it is cast again and
  // `options` must not be read any more.
  transport = Create(
      "SERIAL;Name=ttyUSB0;ByteSize=7;FlowControl=XON/XOFF;BaudRate=fast");
  serial = dynamic_cast<SerialTransport*>(transport.get());
  ASSERT_TRUE(serial);
  EXPECT_EQ(7u, serial->options().character_size->value());
  EXPECT_EQ(serial_port_base::flow_control::software,
            serial->options().flow_control->value());
  // Not a number: rate 0, which the port refuses when it opens.
  EXPECT_EQ(0u, serial->options().baud_rate->value());
}

TEST_F(TransportFactoryImplTest, BadSerialOptionsThrow) {
  const struct {
    const char* text;
    const char* what;
  } kCases[] = {
      {"SERIAL;Name=COM2;StopBits=1.0", "Wrong stop bits string"},
      {"SERIAL;Name=COM2;FlowControl=none", "Wrong flow control string"},
      {"SERIAL;Name=COM2;Parity=mark", "Wrong parity string"},
  };
  for (const auto& c : kCases) {
    try {
      Create(c.text);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(c.what, e.what());
    }
  }
  // These come from asio's character_size and not from the text parsers, hence the other exception
  // type.
  EXPECT_THROW(Create("SERIAL;Name=COM2;ByteSize=9"), std::out_of_range);
  EXPECT_THROW(Create("SERIAL;Name=COM2;ByteSize=x"), std::out_of_range);
}

TEST_F(TransportFactoryImplTest, Pipe) {
  auto transport = Create("PIPE;Name=link1;Passive");
  auto* pipe = dynamic_cast<PipeTransport*>(transport.get());
  ASSERT_TRUE(pipe);
  EXPECT_EQ(u"\\\\.\\pipe\\link1", pipe->path());
  EXPECT_TRUE(pipe->server());
  EXPECT_EQ("PIPE \\\\.\\pipe\\link1", pipe->GetName());

  // Without "Passive" the pipe is the client end.
  transport = Create("PIPE;Name=link2");
  pipe = dynamic_cast<PipeTransport*>(transport.get());
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(pipe->server());
}

TEST(SerialValueParsersTest, Tables) {
  EXPECT_EQ(0, ParseParity("no"));
  EXPECT_EQ(1, ParseParity("ODD"));
  EXPECT_EQ(2, ParseParity("Even"));
  EXPECT_EQ(0, ParseStopBits("1"));
  EXPECT_EQ(1, ParseStopBits("1.5"));
  EXPECT_EQ(2, ParseStopBits("2"));
  EXPECT_EQ(0, ParseFlowControl("No"));
  EXPECT_EQ(1, ParseFlowControl("XON/XOFF"));
  EXPECT_EQ(2, ParseFlowControl("Hardware"));
  // Only parity ignores case. The blank in " 1" fails here, though in a whole transport string it
  // would be trimmed before the parser sees it.
  EXPECT_THROW(ParseFlowControl("hardware"), std::invalid_argument);
  EXPECT_THROW(ParseStopBits(" 1"), std::invalid_argument);
}

}  // namespace
}  // namespace net
