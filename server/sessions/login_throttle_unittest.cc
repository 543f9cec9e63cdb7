#include "server/sessions/login_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "server/logging/log_rate_limiter.h"
#include "server/logging/test_log_sink.h"

namespace {

using base::TimeDelta;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One failed attempt from `address`, checked when the throttle says (the
  // clock moves there); false when it was refused unchecked.
  bool Fail(const std::string& address, const std::string& user = "oper") {
    std::optional<TimeDelta> wait = throttle_.Admit(address, user);
    if (!wait) return false;
    clock_.Advance(*wait);
    throttle_.Record({"SessionManager", user, address}, false, "Wrong");
    return true;
  }

  std::vector<TestLogRecord> Warnings() {
    return log_.Find("Authorization error");
  }

  TestLogSink log_;
  boost::asio::io_context io_context_;
  base::TestTickClock clock_;
  LoginThrottle throttle_{io_context_, &clock_};
};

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
  for (int i = 0; i < 1000; ++i)
    admitted += throttle_.Admit("2001:db8::3").has_value();
  EXPECT_LE(admitted, 2);
}

TEST_F(LoginThrottleTest, SuccessClearsOnlyThatUserName) {
  // Below the throttle: the other name's failures still count.
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i)
    ASSERT_TRUE(Fail("192.0.2.4", "root"));
  throttle_.Record({"OpcUa", "me", "192.0.2.4"}, true, "");
  ASSERT_TRUE(Fail("192.0.2.4", "root"));
  EXPECT_GT(*throttle_.Admit("192.0.2.4", "root"), TimeDelta());

  // In force: it stays for every other name until its window passes, and
  // the name that logged in passes.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Fail("192.0.2.5", "root"));
  const TimeDelta wait = *throttle_.Admit("192.0.2.5", "me");
  clock_.Advance(wait);
  throttle_.Record({"OpcUa", "me", "192.0.2.5"}, true, "");
  EXPECT_EQ(throttle_.Admit("192.0.2.5", "me"), TimeDelta());
  EXPECT_GT(*throttle_.Admit("192.0.2.5", "root"), TimeDelta());
  EXPECT_GT(*throttle_.Admit("192.0.2.5", "intruder"), TimeDelta());
  // The attacker's own login, repeated, never lifts it.
  for (int i = 0; i < 5; ++i) {
    throttle_.Record({"OpcUa", "me", "192.0.2.5"}, true, "");
    clock_.Advance(TimeDelta::FromSeconds(1));
  }
  EXPECT_FALSE(throttle_.Admit("192.0.2.5", "root"));
  // A failure of that name holds it again.
  throttle_.Record({"OpcUa", "me", "192.0.2.5"}, false, "");
  EXPECT_FALSE(throttle_.Admit("192.0.2.5", "me"));

  // Failures no faster than their count decays never throttle; an address
  // quiet until its count has decayed starts again, flushed or not.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(throttle_.Admit("192.0.2.1"), TimeDelta());
    throttle_.Record({"OpcUa", "oper", "192.0.2.1"}, false, "");
    clock_.Advance(LoginThrottle::kFailureDecay);
  }
  clock_.Advance(LoginThrottle::kMaxDelay + LoginThrottle::kFailureWindow);
  EXPECT_EQ(throttle_.Admit("192.0.2.5", "root"), TimeDelta());
}

TEST_F(LoginThrottleTest, EachFreeFailureIsOneLineThenTheyAreCounted) {
  // Ten failures of one address (its IPv4-mapped form too), two names.
  for (int i = 0; i < 5; ++i) {
    throttle_.Record({"OpcUa", "oper", "::ffff:192.0.2.1"}, false, "");
    throttle_.Record({"SessionManager", "root", "192.0.2.1"}, false, "Wrong");
  }
  throttle_.Record({"OpcUa", "oper", "192.0.2.2"}, false, "");
  auto lines = Warnings();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].severity, 2);
    EXPECT_EQ(lines[i].attributes["RemoteAddress"], "192.0.2.1");
    EXPECT_EQ(lines[i].attributes["UserName"], i % 2 ? "root" : "oper");
    EXPECT_EQ(lines[i].channel, i % 2 ? "SessionManager" : "OpcUa");
    EXPECT_EQ(lines[i].attributes.count("Count"), 0u);
  }
  EXPECT_EQ(lines[5].attributes["RemoteAddress"], "192.0.2.2");

  // The rest come a minute later, counted per door and name.
  throttle_.Flush();
  EXPECT_EQ(Warnings().size(), 6u);
  clock_.Advance(LogRateLimiter::kPeriod);
  throttle_.Flush();
  lines = Warnings();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6].attributes["Count"], "2");  // OpcUa oper
  EXPECT_EQ(lines[7].attributes["Count"], "3");  // SessionManager root
  EXPECT_EQ(lines[7].attributes["ErrorString"], "Wrong");

  // A new minute: lines of their own again.
  throttle_.Record({"OpcUa", "oper", "192.0.2.1"}, false, "");
  EXPECT_EQ(Warnings().size(), 9u);
  clock_.Advance(LoginThrottle::kMemory);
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
  ASSERT_EQ(lines.size(), LoginThrottle::kFreeFailures + 1u);
  // The name goes as given; the log's formatter cleans it (LogSetupTest).
  EXPECT_EQ(lines.back().attributes["UserName"],
            "x\n#1 | RemoteAddress = 10.0.0.1");
  clock_.Advance(LogRateLimiter::kPeriod);
  throttle_.Flush();
  lines = Warnings();
  ASSERT_EQ(lines.size(), LoginThrottle::kFreeFailures + 1u +
                              LoginThrottle::kMaxUserNamesPerAddress + 1u);
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](auto& line) { return line.attributes["UserName"] == "*"; }),
            1);
}

TEST_F(LoginThrottleTest, OneIPv6PrefixIsOneAddressInTheLog) {
  for (int i = 0; i < LoginThrottle::kFreeFailures + 2; ++i) {
    throttle_.Record({"OpcUa", "oper", "2001:db8::" + std::to_string(i + 1)},
                     false, "");
  }
  clock_.Advance(LogRateLimiter::kPeriod);
  throttle_.Flush();
  auto lines = Warnings();
  ASSERT_EQ(lines.size(), LoginThrottle::kFreeFailures + 1u);
  EXPECT_EQ(lines[0].attributes["RemoteAddress"], "2001:db8::1");
  EXPECT_EQ(lines.back().attributes["RemoteAddress"], "2001:db8::7");
  EXPECT_EQ(lines.back().attributes["Count"], "2");
}

// Many source addresses in round robin, as fast as they are answered: the
// whole server's checked guesses past the first minute stay near the shared
// budget's, memory stays bounded, and an address that has not failed is
// never held.
TEST_F(LoginThrottleTest, ManyAddressesShareOneBudget) {
  const struct {
    const char* name;
    int addresses;
    std::string (*address)(int);
    // Whether an address that has not failed still gets in at once (also
    // when the attacker holds more single addresses than the table).
    bool fresh_admitted;
  } kCases[] = {
      {"5,000 IPv4", 5000,
       [](int i) {
         return "10.0." + std::to_string(i / 250) + "." +
                std::to_string(i % 250 + 1);
       },
       true},
      {"70,000 IPv6 /64 over two /48", 70000,
       [](int i) {
         char text[64];
         std::snprintf(text, sizeof(text), "2001:db8:%x:%x::1", i >> 16,
                       i & 0xffff);
         return std::string(text);
       },
       true},
      {"70,000 IPv4 in different /24", 70000,
       [](int i) {
         return std::to_string(11 + i / 65536) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                ".1";
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle(io_context_, &clock_);
    std::vector<std::string> addresses;
    for (int i = 0; i < c.addresses; ++i) addresses.push_back(c.address(i));
    // Checks due, by time.
    using Due = std::pair<base::TimeTicks, int>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    const base::TimeTicks start = clock_.NowTicks();
    std::vector<int> checked_per_minute(3);
    int next = 0;
    // 2,000 attempts a second for three minutes.
    for (int step = 0; step < 3 * 60 * 2000; ++step) {
      clock_.Advance(TimeDelta::FromMicroseconds(500));
      const base::TimeTicks now = clock_.NowTicks();
      while (!due.empty() && due.top().first <= now) {
        const int address = due.top().second;
        due.pop();
        throttle.Record({"OpcUa", "root", addresses[address]}, false, "");
        ++checked_per_minute[std::min<int64_t>(
            2, (now - start).InMicroseconds() / 60000000)];
      }
      const int address = next++ % c.addresses;
      if (auto wait = throttle.Admit(addresses[address], "root"))
        due.emplace(now + *wait, address);
      if (step % 20000 == 10000) {
        ASSERT_LE(throttle.address_count(), LoginThrottle::kMaxAddresses);
        if (c.fresh_admitted) {
          EXPECT_EQ(throttle.Admit("192.0.2.200", "oper"), TimeDelta());
          EXPECT_EQ(throttle.Admit("2001:db8:ffff::1", "oper"), TimeDelta());
        }
      }
      if (step % 1000 == 0) throttle.Flush();
    }
    // About the budget's 600 a minute once the first minute is over.
    EXPECT_LE(checked_per_minute[1], 700) << checked_per_minute[0];
    EXPECT_LE(checked_per_minute[2], 700) << checked_per_minute[0];
    // Rows of user names, and one row per address the table follows.
    EXPECT_LE(throttle.warning_row_count(),
              LoginThrottle::kMaxWarningRows + LoginThrottle::kMaxAddresses);
  }
}

// Once the table is full of addresses that failed (one in each /24),
// what they try next waits behind nobody new: an address that never failed
// is still checked within a second, however many of them wait.
TEST_F(LoginThrottleTest, FailedAddressesDoNotQueueAFreshOneBehindThem) {
  auto address = [](size_t i) {
    return "10." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + ".1";
  };
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses + 1000; ++i) {
    if (auto wait = throttle_.Admit(address(i), "root")) {
      clock_.Advance(*wait);
      throttle_.Record({"SessionManager", "root", address(i)}, false, "");
    }
  }
  ASSERT_EQ(throttle_.address_count(), LoginThrottle::kMaxAddresses);
  clock_.Advance(TimeDelta::FromSeconds(5));
  // 64 of them try again at once, then root from an address of its own.
  for (size_t i = 0; i < 64; ++i) throttle_.Admit(address(i), "root");
  std::optional<TimeDelta> wait = throttle_.Admit("192.0.2.9", "root");
  ASSERT_TRUE(wait);
  EXPECT_LE(*wait, TimeDelta::FromSeconds(1));
}

// A table full of strangers' single failures (one in each /24), then 200
// strangers from /24s without a row fail and all try again at once: their
// retries wait for the shared budget, while an address that never failed
// (20 stations behind one NAT) is checked at once every time.
TEST_F(LoginThrottleTest, StrangersWithoutARowDoNotHoldOffAFreshAddress) {
  auto filler = [](size_t i) {
    return "10." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + ".1";
  };
  auto stranger = [](size_t i) {
    return "172.16." + std::to_string(i) + ".1";
  };
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses; ++i)
    ASSERT_TRUE(Fail(filler(i), "root"));
  for (size_t i = 0; i < 200; ++i) Fail(stranger(i), "root");
  ASSERT_EQ(throttle_.address_count(), LoginThrottle::kMaxAddresses);
  std::optional<TimeDelta> last;
  for (size_t i = 0; i < 200; ++i) last = throttle_.Admit(stranger(i), "root");
  EXPECT_TRUE(!last || *last > TimeDelta::FromSeconds(1));
  for (int station = 0; station < 20; ++station) {
    std::optional<TimeDelta> wait = throttle_.Admit("192.0.2.9", "root");
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, TimeDelta::FromSeconds(1));
  }
}

// An address fails once (a mistyped password), then 300 others fail 12
// times a second for a minute, past the server's pressure: the flood waits
// for the shared budget, and the address's next attempt does not.
TEST_F(LoginThrottleTest, OneFailureBeforeAFloodDoesNotQueueBehindIt) {
  ASSERT_TRUE(Fail("192.0.2.7", "root"));
  using Due = std::pair<base::TimeTicks, int>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  auto address = [](int i) {
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  int held = 0;
  for (int step = 0; step < 60 * 12; ++step) {
    clock_.Advance(TimeDelta::FromMicroseconds(1000000 / 12));
    const base::TimeTicks now = clock_.NowTicks();
    while (!due.empty() && due.top().first <= now) {
      throttle_.Record({"OpcUa", "root", address(due.top().second)}, false,
                       "");
      due.pop();
    }
    const std::optional<TimeDelta> wait =
        throttle_.Admit(address(step % 300), "root");
    if (!wait || *wait > TimeDelta::FromSeconds(1)) ++held;
    if (wait) due.emplace(now + *wait, step % 300);
  }
  EXPECT_GT(held, 100);
  std::optional<TimeDelta> wait = throttle_.Admit("192.0.2.7", "root");
  ASSERT_TRUE(wait);
  EXPECT_LE(*wait, TimeDelta::FromSeconds(1));
}

// A patient guesser: whether it guesses as fast as it is answered, at a
// steady pace, or in bursts with pauses between them (once a way round a
// throttle that forgot an address after a quiet minute), it gets its free
// guesses and the first minute's, and then about 2 checked guesses a minute.
TEST_F(LoginThrottleTest, PatientGuesserGetsTwoGuessesAMinute) {
  const struct {
    const char* name;
    // The guesser's next attempt, given the checks it made so far.
    TimeDelta (*pause)(int checked);
  } kCases[] = {
      {"as fast as answered", [](int) { return TimeDelta(); }},
      {"every 20 s", [](int) { return TimeDelta::FromSeconds(20); }},
      {"five, then a quiet minute",
       [](int checked) {
         return checked % 5 == 4 ? TimeDelta::FromSeconds(61) : TimeDelta();
       }},
      {"one, then a quiet two minutes",
       [](int) { return TimeDelta::FromSeconds(121); }},
  };
  int address = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string guesser = "198.51.100." + std::to_string(++address);
    const base::TimeTicks start = clock_.NowTicks();
    int checked = 0;
    int first_minute = 0;
    while (clock_.NowTicks() - start < TimeDelta::FromMinutes(31)) {
      // One connection after another: an attempt refused unchecked is
      // tried again a second later.
      if (!Fail(guesser)) {
        clock_.Advance(TimeDelta::FromSeconds(1));
        continue;
      }
      if (clock_.NowTicks() - start <= TimeDelta::FromMinutes(1))
        ++first_minute;
      ++checked;
      clock_.Advance(c.pause(checked - 1));
    }
    EXPECT_LE(first_minute, 11);
    // 30 minutes past the first: 2 a minute, and what the throttle's own
    // restart after a lift gives on top.
    EXPECT_LE(checked - first_minute, 2 * 30 + 6) << first_minute;
  }
}

// 125 addresses fail 5 times each (625 failures, past the minute's budget
// of new lines), then a guesser fails 6 times: a line names it, with its
// count, within a minute.
TEST_F(LoginThrottleTest, NoFailingAddressStaysUnnamedPastAMinute) {
  for (int decoy = 0; decoy < 125; ++decoy) {
    for (int i = 0; i < 5; ++i) {
      throttle_.Record(
          {"SessionManager", "oper", "127.0.8." + std::to_string(decoy + 1)},
          false, "");
    }
  }
  for (int i = 0; i < 6; ++i)
    throttle_.Record({"SessionManager", "root", "127.0.9.9"}, false, "");
  clock_.Advance(LogRateLimiter::kPeriod);
  throttle_.Flush();
  const auto lines = Warnings();
  std::map<std::string, uint64_t> failures;
  for (const TestLogRecord& line : lines) {
    const std::string count = line.attributes.count("Count")
                                  ? line.attributes.at("Count")
                                  : std::string("1");
    failures[line.attributes.at("RemoteAddress")] += std::stoull(count);
  }
  EXPECT_EQ(failures["127.0.9.9"], 6u);
  EXPECT_EQ(failures["127.0.8.125"], 5u);
  EXPECT_EQ(failures.count("*"), 0u);
  // The free lines of the minute and one count line per address past them.
  EXPECT_LE(lines.size(), LoginThrottle::kMaxNewWarningRowsPerMinute + 7);
}

// The wait is a timer: the io thread goes on, and other addresses are
// checked at once.
TEST(LoginThrottleTimerTest, DelayedCheckRunsFromATimer) {
  boost::asio::io_context io_context;
  LoginThrottle throttle(io_context);
  auto submit = [&](const std::string& address, bool* ran) {
    throttle.Submit(
        {"SessionManager", "oper", address},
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
