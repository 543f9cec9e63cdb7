#include "server/log_repeat_fold.h"

#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "server/logging/log.h"

namespace {

using Repeat = LogRepeatFold::Repeat;

class LogRepeatFoldTest : public testing::Test {
 protected:
  // Offers one record; whether it is written. Reports go to `reports_`.
  bool Offer(const std::string& message, const std::string& source = "Server",
             int severity = kLogInfo) {
    return fold_.Admit(source, severity, message, &reports_);
  }
  void Advance(int milliseconds) {
    clock_.Advance(base::TimeDelta::FromMilliseconds(milliseconds));
  }
  // The reports so far as "source|severity|message|count", then forgotten.
  std::vector<std::string> TakeReports() {
    std::vector<std::string> texts;
    for (const Repeat& r : reports_) {
      texts.push_back(r.source + "|" + std::to_string(r.severity) + "|" +
                      r.message + "|" + std::to_string(r.count));
    }
    reports_.clear();
    return texts;
  }

  base::TestTickClock clock_;
  LogRepeatFold fold_{&clock_};
  std::vector<Repeat> reports_;
};

// A flood of one failure: written once, then one report a minute while it
// goes on, and the rest at the end of the run.
TEST_F(LogRepeatFoldTest, FloodIsWrittenOnceAndCountedEveryMinute) {
  EXPECT_TRUE(Offer("Disk full"));
  int folded = 0;
  // Ten a second for 59.9 s: nothing written, nothing reported yet.
  for (int i = 0; i < 599; ++i) {
    Advance(100);
    folded += !Offer("Disk full");
  }
  EXPECT_EQ(folded, 599);
  EXPECT_TRUE(TakeReports().empty());
  // The minute is up: what was counted before this repeat is reported.
  Advance(100);
  EXPECT_FALSE(Offer("Disk full"));
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Server|1|Disk full|599"});
  for (int i = 0; i < 5; ++i) {
    Advance(100);
    EXPECT_FALSE(Offer("Disk full"));
  }
  EXPECT_TRUE(TakeReports().empty());
  std::vector<Repeat> rest = fold_.TakeAll();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].count, 6u);
  EXPECT_EQ(LogRepeatFold::ReportText(rest[0]), "repeated 6 times: Disk full");
  EXPECT_TRUE(fold_.TakeAll().empty());
}

// Source, severity and text together tell records apart; a record that
// comes back after a quiet window is written again, after the count of its
// earlier repeats.
TEST_F(LogRepeatFoldTest, DistinctRecordsAndQuietWindows) {
  EXPECT_TRUE(Offer("A"));
  EXPECT_TRUE(Offer("A", "Device"));
  EXPECT_TRUE(Offer("A", "Server", 2));
  EXPECT_TRUE(Offer("B"));
  EXPECT_FALSE(Offer("A"));
  EXPECT_FALSE(Offer("A", "Device"));

  // Repeats within 10 s of the last one keep folding, also past 10 s of the
  // first; the quiet "Device" one is reported as it is forgotten.
  Advance(9'000);
  EXPECT_FALSE(Offer("A"));
  EXPECT_TRUE(TakeReports().empty());
  Advance(9'000);
  EXPECT_FALSE(Offer("A"));
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Device|1|A|1"});

  // Quiet for 10 s: "A" is written again, its count reported first.
  Advance(10'000);
  EXPECT_TRUE(Offer("A"));
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Server|1|A|3"});
  EXPECT_FALSE(Offer("A"));
  EXPECT_TRUE(Offer("B"));
}

// A full table of records within their minute is not made room in: a new
// text is counted by its kind instead, so that distinct texts cycling
// through the table cannot each be forgotten and written again. The
// records' minute over, the table has room again.
TEST_F(LogRepeatFoldTest, FullTableCountsNewTextsByKindWithinTheMinute) {
  const size_t kMax = LogRepeatFold::kMaxFollowed;
  const auto warn = [&](const std::string& text, const std::string& kind) {
    return fold_.Admit("SessionManager", kLogWarning, text, &reports_,
                       /*audit=*/false, kind);
  };
  size_t written = 0;
  for (size_t i = 0; i < kMax; ++i)
    written += warn("Failure | RemoteAddress = " + std::to_string(i), "");
  EXPECT_EQ(written, kMax);
  // Quiet records that keep their time are followed to the end of their
  // minute: 3,000 new texts over 30 s write their kind's first few.
  for (int i = 0; i < 3000; ++i) {
    Advance(10);
    written += warn("Other | RemoteAddress = " + std::to_string(i), "Other");
  }
  EXPECT_EQ(written, kMax + LogRepeatFold::kLinesPerKind);
  EXPECT_TRUE(TakeReports().empty());

  Advance(31'000);
  EXPECT_TRUE(warn("Other | RemoteAddress = 1", "Other"));
  EXPECT_EQ(TakeReports(),
            std::vector<std::string>{"SessionManager|2|Other|2995"});
  EXPECT_TRUE(warn("Failure | RemoteAddress = 1", ""));
}

// The server's own Info lines, thousands of distinct ones at a start (a
// line per node created), are all written: past the table they push out
// the least recently seen, which keep no time.
TEST_F(LogRepeatFoldTest, DistinctInfoLinesPastTheTableAreAllWritten) {
  size_t written = 0;
  for (size_t i = 0; i < 3 * LogRepeatFold::kMaxFollowed; ++i) {
    written += fold_.Admit("NodeManager", kLogInfo,
                           "Create node | NodeId = " + std::to_string(i),
                           &reports_);
  }
  EXPECT_EQ(written, 3 * LogRepeatFold::kMaxFollowed);
  EXPECT_TRUE(TakeReports().empty());
}

// With no record after a burst, the periodic check reports its count once
// the record is quiet, and keeps reporting every minute while a flood goes
// on.
TEST_F(LogRepeatFoldTest, TakeDueReportsWithoutAFurtherRecord) {
  EXPECT_TRUE(Offer("Disk full"));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(Offer("Disk full"));
  EXPECT_TRUE(fold_.TakeDue().empty());
  Advance(9'999);
  EXPECT_TRUE(fold_.TakeDue().empty());
  Advance(1);
  std::vector<Repeat> due = fold_.TakeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].count, 50u);
  EXPECT_TRUE(fold_.TakeDue().empty());
  EXPECT_TRUE(fold_.TakeAll().empty());

  // A flood that lasts: a report every minute from the periodic check.
  EXPECT_TRUE(Offer("Disk full"));
  for (int i = 0; i < 59; ++i) {
    Advance(1'000);
    EXPECT_FALSE(Offer("Disk full"));
  }
  EXPECT_TRUE(fold_.TakeDue().empty());
  Advance(1'000);
  due = fold_.TakeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].count, 59u);
  EXPECT_TRUE(TakeReports().empty());
}

// A Warning keeps its time: the first few repeats of a minute are written,
// each as its own line, and only the rest are counted.
TEST_F(LogRepeatFoldTest, WarningsAreWrittenTheFirstFewTimesAMinute) {
  const int n = static_cast<int>(LogRepeatFold::kLinesPerKind);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(Offer("Authorization error", "SessionManager", kLogWarning));
    Advance(1'000);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(Offer("Authorization error", "SessionManager", kLogWarning));
    Advance(1'000);
  }
  // Errors too.
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(Offer("Disk full", "Server", kLogError));
  EXPECT_FALSE(Offer("Disk full", "Server", kLogError));
  EXPECT_TRUE(TakeReports().empty());
  // The minute is over: the count, then a new minute's first few.
  Advance(35'000);
  EXPECT_TRUE(Offer("Authorization error", "SessionManager", kLogWarning));
  EXPECT_EQ(TakeReports(), (std::vector<std::string>{
                               "Server|3|Disk full|1",
                               "SessionManager|2|Authorization error|20"}));
  EXPECT_TRUE(Offer("Authorization error", "SessionManager", kLogWarning));
}

// Kinds are few, but a message may carry a value: past the table's size,
// new kinds of a source count together and memory stays bounded.
TEST_F(LogRepeatFoldTest, NewKindsPastTheCapCountTogether) {
  const size_t kMax = LogRepeatFold::kMaxFollowed;
  size_t written = 0;
  for (size_t i = 0; i < kMax + 100; ++i) {
    written += fold_.AdmitKind("Session 'a'", kLogInfo,
                               "request " + std::to_string(i), &reports_);
  }
  EXPECT_EQ(written, kMax + LogRepeatFold::kLinesPerKind);
  Advance(60'000);
  std::vector<Repeat> due = fold_.TakeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(LogRepeatFold::ReportText(due[0]),
            "repeated 95 times: (lines of other kinds)");
  EXPECT_TRUE(fold_.TakeAll().empty());
}

}  // namespace
