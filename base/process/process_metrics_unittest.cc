/*
 * Checks the usage arithmetic against scripted readings, then the real sources against loose
 * bounds. ScriptedProcessMetrics replaces the two virtual reads that GetCPUUsage makes, so a call
 * uses up one queued pair, in the order of the Add calls. The memory tests feed text straight to
 * the parser, apart from the last, which reads the running machine.
 */
#include "base/process/process_metrics.h"

#include <unistd.h>

#include <deque>

#include "gtest/gtest.h"

namespace base {
namespace {

// Feeds scripted CPU and clock readings.
class ScriptedProcessMetrics : public ProcessMetrics {
 public:
  ScriptedProcessMetrics() : ProcessMetrics(GetCurrentProcessHandle()) {}

  void Add(int64_t cpu_us, int64_t now_us) {
    cpu_.push_back(TimeDelta::FromMicroseconds(cpu_us));
    now_.push_back(TimeTicks() + TimeDelta::FromMicroseconds(now_us));
  }

  TimeDelta GetCumulativeCPUUsage() override {
    // Calling front on an empty queue is undefined behaviour, so a test may not sample more often
    // than it has called Add.
    const TimeDelta value = cpu_.front();
    cpu_.pop_front();
    return value;
  }

 protected:
  TimeTicks NowTicks() override {
    const TimeTicks value = now_.front();
    now_.pop_front();
    return value;
  }

 private:
  std::deque<TimeDelta> cpu_;
  std::deque<TimeTicks> now_;
};

TEST(ProcessMetricsTest, CpuUsageSamples) {
  ScriptedProcessMetrics metrics;
  metrics.Add(1'000'000, 10'000'000);  // First sample.
  metrics.Add(1'250'000, 11'000'000);  // 0.25 s of CPU in 1 s.
  metrics.Add(1'300'000, 11'000'000);  // Same tick: sample kept.
  // Measured from the second sample, because the third had no elapsed time and was not stored:
  // 3250000 - 1250000 is 2000000 microseconds over 1000000, or 200 percent.
  metrics.Add(3'250'000, 12'000'000);  // Two CPUs busy for 1 s.
  EXPECT_DOUBLE_EQ(0.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(25.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(0.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(200.0, metrics.GetCPUUsage());
}

TEST(ProcessMetricsTest, FailedReadingNeverGivesANegativeFigure) {
  ScriptedProcessMetrics metrics;
  metrics.Add(2'000'000, 10'000'000);
  metrics.Add(0, 11'000'000);          // The reading failed.
  metrics.Add(2'100'000, 12'000'000);  // Starts over: a first sample.
  // 500000 over the 1000000 microseconds since the restart gives 50 percent.
  metrics.Add(2'600'000, 13'000'000);
  metrics.Add(1'000'000, 14'000'000);  // Went backwards.
  // The backward reading became the new baseline, so 100000 over 1000000 gives 10 percent.
  metrics.Add(1'100'000, 15'000'000);
  EXPECT_DOUBLE_EQ(0.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(0.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(0.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(50.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(0.0, metrics.GetCPUUsage());
  EXPECT_DOUBLE_EQ(10.0, metrics.GetCPUUsage());
}

TEST(ProcessMetricsTest, RealProcessReadings) {
  auto self = ProcessMetrics::CreateProcessMetrics(GetCurrentProcessHandle());
  // Burn a little CPU so that the cumulative time is not zero.
  volatile uint64_t sink = 0;
  // Because sink is volatile, the compiler must keep these writes and cannot drop the loop.
  for (uint64_t i = 0; i < 20'000'000; ++i) sink = sink + i;
  EXPECT_GT(self->GetCumulativeCPUUsage(), TimeDelta());
  EXPECT_EQ(0.0, self->GetCPUUsage());
  EXPECT_GE(self->GetCPUUsage(), 0.0);

  // Another process is read through /proc: the parent of this one.
  auto parent = ProcessMetrics::CreateProcessMetrics(getppid());
  EXPECT_GE(parent->GetCumulativeCPUUsage(), TimeDelta());

  auto none = ProcessMetrics::CreateProcessMetrics(kNullProcessHandle);
  EXPECT_EQ(TimeDelta(), none->GetCumulativeCPUUsage());
  EXPECT_EQ(0.0, none->GetCPUUsage());
  // A zero reading never becomes a baseline, so the second call is still treated as a first
  // sample.
  EXPECT_EQ(0.0, none->GetCPUUsage());
}

TEST(SystemMemoryInfoTest, ParsesMeminfo) {
  const char kMeminfo[] =
      "MemTotal:        8388608 kB\n"
      "MemFree:          100000 kB\n"
      "MemAvailable:    2097152 kB\n"
      "CommitLimit:     6000000 kB\n"
      "Committed_AS:    1000000 kB\n";
  SystemMemoryInfoKB info;
  ASSERT_TRUE(ParseProcMeminfo(kMeminfo, &info));
  EXPECT_EQ(8388608, info.total);
  EXPECT_EQ(2097152, info.available);
  EXPECT_EQ(6000000, info.page_file_total);
  EXPECT_EQ(5000000, info.page_file_available);
}

TEST(SystemMemoryInfoTest, OvercommitAndHugeFiguresAndMissingLines) {
  SystemMemoryInfoKB info;
  ASSERT_TRUE(
      ParseProcMeminfo("MemTotal: 99999999999 kB\nMemAvailable: 1 kB\n"
                       "CommitLimit: 10 kB\nCommitted_AS: 20 kB\n",
                       &info));
  // The total exceeds the int range and saturates; the commit figures 10 and 20 would give -10 and
  // are held at 0.
  EXPECT_EQ(2147483647, info.total);
  EXPECT_EQ(0, info.page_file_available);

  SystemMemoryInfoKB untouched;
  untouched.total = 5;
  // One known line out of four is not enough, and the figure it did give must not leak into the
  // caller's struct.
  EXPECT_FALSE(ParseProcMeminfo("MemTotal: 10 kB\n", &untouched));
  EXPECT_FALSE(ParseProcMeminfo("", &untouched));
  EXPECT_EQ(5, untouched.total);
  EXPECT_EQ(0, untouched.available);
}

TEST(SystemMemoryInfoTest, ReadsThisMachine) {
  SystemMemoryInfoKB info;
  ASSERT_TRUE(GetSystemMemoryInfo(&info));
  EXPECT_GT(info.total, 0);
  EXPECT_LE(info.available, info.total);
}

}  // namespace
}  // namespace base
