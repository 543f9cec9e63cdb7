#include "server/log_repeat_fold.h"

#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace {

using Repeat = LogRepeatFold::Repeat;

class LogRepeatFoldTest : public testing::Test {
 protected:
  // Offers one record; whether it is written. Reports go to `reports_`.
  bool Offer(const std::string& message, const std::string& source = "Server",
             int severity = 3) {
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
  EXPECT_EQ(TakeReports(),
            std::vector<std::string>{"Server|3|Disk full|599"});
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
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Device|3|A|1"});

  // Quiet for 10 s: "A" is written again, its count reported first.
  Advance(10'000);
  EXPECT_TRUE(Offer("A"));
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Server|3|A|3"});
  EXPECT_FALSE(Offer("A"));
  EXPECT_TRUE(Offer("B"));
}

// Past the number of records it follows, new ones are written unfolded.
TEST_F(LogRepeatFoldTest, ManyDistinctRecordsAreWritten) {
  for (size_t i = 0; i < LogRepeatFold::kMaxFollowed; ++i)
    EXPECT_TRUE(Offer("record " + std::to_string(i)));
  EXPECT_TRUE(Offer("one more"));
  EXPECT_TRUE(Offer("one more"));
  EXPECT_FALSE(Offer("record 0"));
}

}  // namespace
