#include "server/sessions/login_throttle.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "server/logging/test_log_sink.h"

namespace {

using base::TimeDelta;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One failed attempt from `address`, checked when the throttle says (the
  // clock moves there); false when it was refused unchecked.
  bool Fail(const std::string& address, const std::string& user = "oper") {
    std::optional<TimeDelta> wait = throttle_.Admit(address);
    if (!wait) return false;
    clock_.Advance(*wait);
    throttle_.Record({"SessionManager", user, address}, false, "Wrong");
    return true;
  }

  std::vector<TestLogRecord> Warnings() { return log_.Find("Authorization error"); }

  TestLogSink log_;
  boost::asio::io_context io_context_;
  base::TestTickClock clock_;
  LoginThrottle throttle_{io_context_, &clock_};
};

TEST(LoginThrottleAddressTest, CountsIPv6ByPrefixAndMappedAsIPv4) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoginThrottle::AddressKey(c.address), c.key) << c.address;
}

TEST_F(LoginThrottleTest, DelaysDoubleAfterFiveFailuresUpTo30Seconds) {
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(throttle_.Admit("192.0.2.1"), TimeDelta());
    throttle_.Record({"SessionManager", "oper", "192.0.2.1"}, false, "");
  }
  // Each attempt comes as soon as the previous one was answered.
  for (int seconds : {1, 2, 4, 8, 16, 30, 30}) {
    std::optional<TimeDelta> wait = throttle_.Admit("192.0.2.1");
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, TimeDelta::FromSeconds(seconds));
    clock_.Advance(*wait);
    throttle_.Record({"SessionManager", "oper", "192.0.2.1"}, false, "");
  }
  // Another address, the same /64 of another, a mapped form: own counts.
  EXPECT_EQ(throttle_.Admit("192.0.2.2"), TimeDelta());
  EXPECT_EQ(throttle_.Admit("::ffff:192.0.2.1"), TimeDelta::FromSeconds(30));
}

TEST_F(LoginThrottleTest, AttackerGetsFewGuessesAMinuteSequentialOrParallel) {
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    ASSERT_TRUE(Fail("2001:db8::1"));
  // One connection after another, for a minute.
  const base::TimeTicks start = clock_.NowTicks();
  int checked = 0;
  while (clock_.NowTicks() - start < TimeDelta::FromMinutes(1)) {
    ASSERT_TRUE(Fail("2001:db8::2"));  // the same /64
    ++checked;
  }
  EXPECT_LE(checked, 60);
  EXPECT_LE(checked, 7);

  // Many at once: those past 30 s of waiting are refused unchecked.
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += throttle_.Admit("2001:db8::3").has_value();
  EXPECT_LE(admitted, 2);
}

TEST_F(LoginThrottleTest, SuccessResetsAndSlowFailuresNeverThrottle) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(throttle_.Admit("192.0.2.1"), TimeDelta());
    throttle_.Record({"OpcUa", "oper", "192.0.2.1"}, false, "");
    // Five failures span more than a minute.
    clock_.Advance(TimeDelta::FromSeconds(16));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Fail("192.0.2.5"));
  EXPECT_GT(*throttle_.Admit("192.0.2.5"), TimeDelta());
  throttle_.Record({"OpcUa", "oper", "192.0.2.5"}, true, "");
  EXPECT_EQ(throttle_.Admit("192.0.2.5"), TimeDelta());

  // An address quiet for a minute starts again, flushed or not.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Fail("192.0.2.6"));
  clock_.Advance(LoginThrottle::kMaxDelay + LoginThrottle::kFailureWindow);
  EXPECT_EQ(throttle_.Admit("192.0.2.6"), TimeDelta());
}

TEST_F(LoginThrottleTest, FailuresAreLoggedOncePerAddressAndUserAMinute) {
  for (int i = 0; i < 3; ++i) {
    throttle_.Record({"OpcUa", "oper", "::ffff:192.0.2.1"}, false, "");
    throttle_.Record({"OpcUa", "root", "192.0.2.1"}, false, "");
    throttle_.Record({"OpcUa", "oper", "192.0.2.2"}, false, "");
  }
  auto lines = Warnings();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].channel, "OpcUa");
  EXPECT_EQ(lines[0].severity, 2);
  EXPECT_EQ(lines[0].attributes["UserName"], "oper");
  EXPECT_EQ(lines[0].attributes["RemoteAddress"], "192.0.2.1");
  EXPECT_EQ(lines[0].attributes.count("Count"), 0u);

  throttle_.Flush();
  EXPECT_EQ(Warnings().size(), 3u);
  clock_.Advance(LogRateLimiter::kPeriod);
  throttle_.Flush();
  lines = Warnings();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].attributes["Count"], "2");

  // Quiet rows and addresses are forgotten.
  clock_.Advance(LoginThrottle::kFailureWindow);
  throttle_.Flush();
  EXPECT_EQ(throttle_.warning_row_count(), 0u);
  EXPECT_EQ(throttle_.address_count(), 0u);
}

TEST_F(LoginThrottleTest, UserNamesCannotFloodOrForgeTheLog) {
  for (int i = 0; i < 1000; ++i)
    throttle_.Record({"OpcUa", "user" + std::to_string(i), "192.0.2.1"}, false,
                     "");
  throttle_.Record({"OpcUa", "x\n#1 | RemoteAddress = 10.0.0.1", "192.0.2.9"},
                   false, "");
  auto lines = Warnings();
  ASSERT_EQ(lines.size(), LoginThrottle::kMaxUserNamesPerAddress + 2);
  EXPECT_EQ(lines[LoginThrottle::kMaxUserNamesPerAddress].attributes["UserName"],
            "*");
  // The name goes as given; the log's formatter cleans it (LogSetupTest).
  EXPECT_EQ(lines.back().attributes["UserName"],
            "x\n#1 | RemoteAddress = 10.0.0.1");
}

TEST_F(LoginThrottleTest, MemoryIsBoundedUnderManyAddresses) {
  for (int i = 0; i < 20000; ++i) {
    const std::string address =
        "2001:db8:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) +
        "::1";
    throttle_.Record({"OpcUa", "oper", address}, false, "");
  }
  EXPECT_LE(throttle_.address_count(), LoginThrottle::kMaxAddresses);
  EXPECT_LE(throttle_.warning_row_count(), LoginThrottle::kMaxWarningRows);
  // Lines too: the addresses past the minute's budget share one row.
  auto lines = Warnings();
  EXPECT_EQ(lines.size(), LoginThrottle::kMaxNewWarningRowsPerMinute + 1);
  EXPECT_EQ(lines.back().attributes["RemoteAddress"], "*");
}

TEST_F(LoginThrottleTest, OneIPv6PrefixIsOneAddressInTheLog) {
  throttle_.Record({"OpcUa", "oper", "2001:db8::1"}, false, "");
  throttle_.Record({"OpcUa", "oper", "2001:db8::2"}, false, "");
  clock_.Advance(LogRateLimiter::kPeriod);
  throttle_.Flush();
  auto lines = Warnings();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].attributes["RemoteAddress"], "2001:db8::1");
  EXPECT_EQ(lines[1].attributes["RemoteAddress"], "2001:db8::2");
  EXPECT_EQ(lines[1].attributes["Count"], "1");
}

// The wait is a timer: the io thread goes on, and other addresses are
// checked at once.
TEST(LoginThrottleTimerTest, DelayedCheckRunsFromATimer) {
  boost::asio::io_context io_context;
  LoginThrottle throttle(io_context);
  auto submit = [&](const std::string& address, bool* ran) {
    throttle.Submit({"SessionManager", "oper", address},
                    [ran](LoginThrottle::Done done) {
                      *ran = true;
                      done(false, "Wrong");
                    },
                    [] { FAIL() << "refused"; });
  };
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    bool ran = false;
    submit("127.0.0.2", &ran);
    ASSERT_TRUE(ran);
  }
  bool delayed = false;
  submit("127.0.0.2", &delayed);
  EXPECT_FALSE(delayed);
  bool other = false;
  submit("127.0.0.3", &other);
  EXPECT_TRUE(other);

  const auto start = std::chrono::steady_clock::now();
  while (!delayed &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    io_context.run_one_for(std::chrono::seconds(1));
  EXPECT_TRUE(delayed);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(900));
}

}  // namespace
