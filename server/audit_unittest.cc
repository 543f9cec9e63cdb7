/*
 * Tests the audit layer that passes attribute and view calls on to the real services and writes
 * duration statistics of reads and browses once per period. A fake plays both services, a recorder
 * takes the place of the log, and the fixture turns an io_context by hand, so the test decides
 * when a periodic tick can run. The arithmetic of the statistics and the text of the log line are
 * tested without a timer.
 */
#include "server/audit.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "server/test_log_capture.h"

namespace {

// The root node manager's stand-in: completes at once unless asked to hold
// the completions, and records what was forwarded.
class AuditFakeServices : public scada::AttributeService,
                          public scada::ViewService {
 public:
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override {
    // Owns the callback and the count, because a held completion runs after `Read` has returned
    // and `value_ids` may be gone.
    auto complete = [callback = std::move(callback), size = value_ids.size()] {
      callback(scada::Status(), std::vector<scada::DataValue>(size));
    };
    // A held completion also keeps alive whatever its callback captured, until `held` is cleared.
    if (hold) held.push_back(std::move(complete)); else complete();
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback callback) override {
    calls.push_back("Write");
    // A failure, unlike the good default status, shows that the answer really came from here.
    callback(scada::StatusCode::Bad);
  }
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    callback(scada::Status(),
             std::vector<scada::BrowseResult>(descriptions.size()));
  }
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback callback) override {
    calls.push_back("TranslateBrowsePath");
    // The 7 differs from the 0 that the test starts with, so a lost index is noticed.
    callback(scada::Status(), {}, 7);
  }
  void Subscribe(scada::ViewEvents&) override { calls.push_back("Subscribe"); }
  void Unsubscribe(scada::ViewEvents&) override {
    calls.push_back("Unsubscribe");
  }

  bool hold = false;
  std::vector<std::function<void()>> held;
  std::vector<std::string> calls;
};

class AuditRecorder : public AuditLogger {
 public:
  void Write(const char* name, const DurationStats& stats) override {
    // The name is copied into a string, so the record does not depend on the caller's pointer.
    records.emplace_back(name, stats);
  }
  std::vector<std::pair<std::string, DurationStats>> records;
};

TEST(DurationStatsTest, AddKeepsExtremesTotalAndCount) {
  DurationStats stats;
  EXPECT_TRUE(stats.empty());
  // The first is the largest: later smaller ones lower only the minimum.
  for (int64_t d : {9000, 3000, 5000, 1000}) stats.Add(d);
  EXPECT_EQ(stats.maximum, 9000);
  EXPECT_EQ(stats.minimum, 1000);
  EXPECT_EQ(stats.total, 18000);
  EXPECT_EQ(stats.count, 4u);
  // A new largest value after smaller ones must still raise the maximum.
  stats.Add(12000);
  EXPECT_EQ(stats.maximum, 12000);
}

TEST(AuditBoostLoggerTest, WritesMicrosecondsOnAuditChannel) {
  TestLogCapture capture;
  DurationStats stats;
  stats.Add(2500);
  AuditBoostLogger().Write("Read.DurationUs", stats);
  stats.Add(4999);
  stats.Add(1);
  AuditBoostLogger().Write("Browse.DurationUs", stats);
  // Durations go in as nanoseconds and come out as whole microseconds, rounded down. The second
  // record still includes the first value: 2500 + 4999 + 1 = 7500 gives total 7, the mean of 2500
  // gives 2, and the minimum of 1 gives 0.
  EXPECT_EQ(capture.Texts(),
            (std::vector<std::string>{
                "[Debug] Audit: Read.DurationUs | Min = 2 | Max = 2 | Mean = 2 "
                "| Total = 2 | Count = 1",
                "[Debug] Audit: Browse.DurationUs | Min = 0 | Max = 4 | Mean = "
                "2 | Total = 7 | Count = 3"}));
}

class AuditTest : public testing::Test {
 protected:
  // The one fake is passed twice, as the attribute service and as the view service.
  std::shared_ptr<Audit> MakeAudit(std::chrono::nanoseconds period) {
    return std::make_shared<Audit>(io_context_, recorder_, services_, services_,
                                   period);
  }

  // Runs the io_context until `done` or a deadline.
  bool RunUntil(const std::function<bool()>& done) {
    // Limits only a failing test; a passing one returns within about one 5 ms slice of `done`
    // turning true.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work stays stopped, and `run_for` would then return at once
      // without running anything.
      io_context_.restart();
      io_context_.run_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  boost::asio::io_context io_context_;
  std::shared_ptr<AuditFakeServices> services_ =
      std::make_shared<AuditFakeServices>();
  std::shared_ptr<AuditRecorder> recorder_ = std::make_shared<AuditRecorder>();
};

TEST_F(AuditTest, EachPeriodWritesOnlyItsOwnNonEmptyStatistics) {
  auto audit = MakeAudit(std::chrono::milliseconds(20));
  int answered = 0;
  // The loop has not run yet, so no tick can fall between these reads: all three belong to the
  // first record. The fake answers inside the call, hence the check of `answered` without running
  // the loop.
  for (int i = 0; i < 3; ++i) {
    audit->Read({scada::ReadValueId{}, scada::ReadValueId{}},
                [&](scada::Status&& status,
                    std::vector<scada::DataValue>&& values) {
                  EXPECT_TRUE(status.good());
                  EXPECT_EQ(values.size(), 2u);
                  ++answered;
                });
  }
  EXPECT_EQ(answered, 3);
  ASSERT_TRUE(RunUntil([&] { return !recorder_->records.empty(); }));
  // No browse in this period: no browse record.
  ASSERT_EQ(recorder_->records.size(), 1u);
  EXPECT_EQ(recorder_->records[0].first, "Read.DurationUs");
  EXPECT_EQ(recorder_->records[0].second.count, 3u);

  audit->Browse({scada::BrowseDescription{}},
                [](scada::Status&&, std::vector<scada::BrowseResult>&&) {});
  ASSERT_TRUE(RunUntil([&] { return recorder_->records.size() >= 2; }));
  EXPECT_EQ(recorder_->records[1].first, "Browse.DurationUs");
  EXPECT_EQ(recorder_->records[1].second.count, 1u);
  // Reads were emptied by the first tick and none came since: ten periods
  // bring no record, even when the loop is held up on a loaded machine.
  io_context_.restart();
  io_context_.run_for(std::chrono::milliseconds(200));
  io_context_.restart();
  // Runs what is already due without waiting, so a tick that the time limit above cut off is
  // counted too.
  io_context_.poll();
  EXPECT_EQ(recorder_->records.size(), 2u);
}

TEST_F(AuditTest, OtherCallsPassThroughUnchanged) {
  auto audit = MakeAudit(Audit::kDefaultPeriod);
  scada::Status write_status;
  audit->Write({}, {}, [&](scada::Status&& status) { write_status = status; });
  EXPECT_FALSE(write_status.good());
  int remaining = 0;
  audit->TranslateBrowsePath(
      {}, {}, [&](scada::Status&&, std::vector<scada::NodeId>&&, int index) {
        remaining = index;
      });
  EXPECT_EQ(remaining, 7);
  // The handlers stay empty because the object is only handed through; no event is sent to it.
  struct : scada::ViewEvents {
    void OnModelChanged(const scada::ModelChangeEvent&) override {}
    void OnNodeSemanticsChanged(const scada::NodeId&) override {}
  } events;
  audit->Subscribe(events);
  audit->Unsubscribe(events);
  EXPECT_EQ(services_->calls,
            (std::vector<std::string>{"Write", "TranslateBrowsePath",
                                      "Subscribe", "Unsubscribe"}));
}

TEST_F(AuditTest, CompletionAfterReleaseStillAnswers) {
  services_->hold = true;
  auto audit = MakeAudit(Audit::kDefaultPeriod);
  std::weak_ptr<Audit> weak = audit;
  bool answered = false;
  audit->Read({scada::ReadValueId{}},
              [&](scada::Status&&, std::vector<scada::DataValue>&&) {
                answered = true;
              });
  // Drops the test's own reference while the fake still holds the completion.
  audit.reset();
  EXPECT_FALSE(weak.expired());  // the pending read keeps it
  ASSERT_EQ(services_->held.size(), 1u);
  services_->held[0]();
  EXPECT_TRUE(answered);
  // The completion's captures must go as well, or they could keep the audit alive.
  services_->held.clear();
  // Waits by running the loop, since a handler queued there may still hold a reference.
  EXPECT_TRUE(RunUntil([&] { return weak.expired(); }));
  // The audit ended before any tick, and its end must not write the read's statistics.
  EXPECT_TRUE(recorder_->records.empty());
}

}  // namespace
