/*
 * Exercises the serial transport against real pseudo-terminals. The fixture starts socat, which
 * links two of them under a fresh temporary directory; a test opens one end through the transport
 * and, where it needs a peer, the other as a plain descriptor. Covered are name mapping, a round
 * trip of data, failing opens, reopening and destruction inside a callback. Counts of open
 * descriptors show whether ports are released.
 */
#include "net/serial_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/testing/peer_test.h"
#include "net/net_test_util.h"

extern char** environ;

namespace net {
namespace {

using boost::asio::serial_port_base;
using test::RecordingDelegate;
using test::RunFor;
using test::RunUntil;

// The descriptor that reads the directory is counted too. It is there on each call, so compare two
// counts rather than rely on one.
int CountOpenFds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    (void)entry, ++count;
  return count;
}

// Two pseudo-terminals joined by socat: what one end writes the other reads.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) : a_(dir + "/a"), b_(dir + "/b") {
    // raw and echo=0 keep the terminal from altering or echoing the bytes; link= creates the path
    // that WaitReady looks for.
    std::string left = "pty,raw,echo=0,link=" + a_;
    std::string right = "pty,raw,echo=0,link=" + b_;
    const char* argv[] = {"socat", left.c_str(), right.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv),
                     environ) != 0) {
      // After a failed spawn the content of pid_ is unspecified. With -1 the destructor signals
      // nothing and WaitReady gives up at once.
      pid_ = -1;
    }
  }
  ~PtyPair() {
    // The check matters: kill(-1, ...) would signal every process the test is permitted to signal.
    // waitpid then reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (30 s at most: socat may start slowly on a loaded machine) until
  // both ends exist.
  bool WaitReady() {
    // 3000 rounds of 10 ms make the 30 s.
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      if (std::filesystem::exists(a_) && std::filesystem::exists(b_))
        return true;
      usleep(10000);
    }
    return false;
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_;
  std::string b_;
  pid_t pid_ = -1;
};

class SerialTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    SCADA_REQUIRE_PROGRAM("socat");
    // mkdtemp writes the final name into this array, so it cannot be a string literal. dir_ is set
    // only on success; while it is empty TearDown removes nothing.
    char dir[] = "/tmp/net_serial_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    pair_ = std::make_unique<PtyPair>(dir_);
    ASSERT_TRUE(pair_->WaitReady());
  }
  void TearDown() override {
    // socat ends before the directory holding its links is removed.
    pair_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Sets all five members, so an open with these options takes each setting through to the port.
  SerialPortOptions Options() {
    SerialPortOptions options;
    options.baud_rate = serial_port_base::baud_rate(9600);
    options.parity = serial_port_base::parity(serial_port_base::parity::even);
    options.stop_bits =
        serial_port_base::stop_bits(serial_port_base::stop_bits::one);
    options.character_size = serial_port_base::character_size(8);
    options.flow_control =
        serial_port_base::flow_control(serial_port_base::flow_control::none);
    return options;
  }

  boost::asio::io_context io_context_;
  std::string dir_;
  std::unique_ptr<PtyPair> pair_;
};

// "COM10" shows that the whole number is read, not one digit. "COM0", "COMx" and "com2" are not
// taken as COM ports (zero, no digit, lower case) and just get the "/dev/" prefix.
TEST(SerialDevicePathTest, MapsNames) {
  const struct {
    const char* name;
    const char* path;
  } kCases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COM1", "/dev/ttyS0"},
      {"COM10", "/dev/ttyS9"},
      {"ttyUSB1", "/dev/ttyUSB1"},
      {"COM0", "/dev/COM0"},
      {"COMx", "/dev/COMx"},
      {"com2", "/dev/com2"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.path, SerialTransport::GetDevicePath(c.name)) << c.name;
}

TEST_F(SerialTransportTest, OpensReadsWritesAndCloses) {
  SerialTransport serial(io_context_, pair_->a(), Options());
  EXPECT_EQ(pair_->a(), serial.GetName());
  EXPECT_TRUE(serial.IsActive());
  RecordingDelegate delegate;
  ASSERT_EQ(OK, serial.Open(delegate));
  // Opened before Open returned.
  EXPECT_EQ(1, delegate.opened);
  EXPECT_TRUE(serial.IsConnected());

  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes an
  // empty read return -1 instead of blocking the loop below, which must go on running the
  // io_context.
  int peer = ::open(pair_->b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_NE(-1, peer);
  ASSERT_EQ(4, ::write(peer, "ping", 4));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.data_received; }));
  std::string got;
  // A byte stream may deliver "ping" in pieces, so the text is collected until four bytes are
  // there.
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    char buffer[16];
    int n = serial.Read(buffer, sizeof(buffer));
    if (n > 0) got.append(buffer, n);
    return got.size() >= 4;
  }));
  EXPECT_EQ("ping", got);

  EXPECT_EQ(4, serial.Write("pong", 4));
  std::string answer;
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    char buffer[16];
    ssize_t n = ::read(peer, buffer, sizeof(buffer));
    if (n > 0) answer.append(buffer, n);
    return answer.size() >= 4;
  }));
  EXPECT_EQ("pong", answer);

  // Close forgets the delegate: neither the close itself nor the bytes the peer sends afterwards
  // may reach it, so closed stays 0.
  serial.Close();
  EXPECT_FALSE(serial.IsConnected());
  EXPECT_EQ(ERR_FAILED, serial.Write("x", 1));
  ::write(peer, "late", 4);
  RunFor(io_context_, std::chrono::milliseconds(50));
  EXPECT_EQ(0, delegate.closed);
  ::close(peer);
}

TEST_F(SerialTransportTest, OpenFailuresAreReportedBeforeOpenReturns) {
  struct Case {
    const char* what;
    std::string port;
    SerialPortOptions options;
  };
  SerialPortOptions zero_baud;
  zero_baud.baud_rate = serial_port_base::baud_rate(0);
  // 12345 is not among the standard termios rates, so set_option reports an error; rate 0 is
  // turned down earlier, by the core's own check.
  SerialPortOptions odd_baud;
  odd_baud.baud_rate = serial_port_base::baud_rate(12345);
  SerialPortOptions one_and_half;
  one_and_half.stop_bits =
      serial_port_base::stop_bits(serial_port_base::stop_bits::onepointfive);
  const Case kCases[] = {
      {"missing port", dir_ + "/missing", {}},
      {"baud rate 0", pair_->a(), zero_baud},
      {"baud rate refused", pair_->a(), odd_baud},
      {"1.5 stop bits", pair_->a(), one_and_half},
  };
  // The first pass may open what lives on (the io_context's reactor, the
  // log file); the second must leave the descriptor count as it was.
  test::LogCapture log;
  int fds = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // Taken after the first pass and before the second, so only descriptors left by the second
    // pass's four failed opens would show.
    if (pass == 1) fds = CountOpenFds();
    for (const Case& c : kCases) {
      SerialTransport serial(io_context_, c.port, c.options);
      RecordingDelegate delegate;
      EXPECT_EQ(OK, serial.Open(delegate)) << c.what;
      EXPECT_EQ(1, delegate.closed) << c.what;
      EXPECT_EQ(ERR_FAILED, delegate.close_error) << c.what;
      EXPECT_EQ(0, delegate.opened) << c.what;
      EXPECT_FALSE(serial.IsConnected()) << c.what;
    }
  }
  EXPECT_EQ(fds, CountOpenFds());
  // One warning for each of the two passes.
  EXPECT_EQ(2, log.Count("baud rate 0"));
  EXPECT_EQ(2, log.Count("1.5 stop bits are not supported"));
}

TEST_F(SerialTransportTest, OpenAgainReleasesThePreviousPort) {
  SerialTransport serial(io_context_, pair_->a(), Options());
  RecordingDelegate delegate;
  ASSERT_EQ(OK, serial.Open(delegate));
  // Baseline with one port open. Each further Open must release the earlier port, so the count
  // stays equal while opened reaches 1 + 3 = 4.
  int fds = CountOpenFds();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(OK, serial.Open(delegate));
  RunFor(io_context_, std::chrono::milliseconds(20));
  EXPECT_EQ(fds, CountOpenFds());
  EXPECT_EQ(4, delegate.opened);
  EXPECT_TRUE(serial.IsConnected());
}

// The callback resets the pointer while Open is still running on the object. Open must still
// return OK, and running the context afterwards, with the delegate alive, lets any handlers left
// behind finish.
TEST_F(SerialTransportTest, DelegateMayDestroyTransportDuringOpen) {
  for (bool fail : {false, true}) {
    auto serial = std::make_unique<SerialTransport>(
        io_context_, fail ? dir_ + "/missing" : pair_->a(), Options());
    RecordingDelegate delegate;
    (fail ? delegate.on_closed : delegate.on_opened) = [&] { serial.reset(); };
    EXPECT_EQ(OK, serial->Open(delegate));
    EXPECT_FALSE(serial);
    RunFor(io_context_, std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace net
