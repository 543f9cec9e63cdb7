// CPU usage of a process and the machine's memory figures, sampled once a
// second by the server's statistics. A ProcessMetrics is used by one thread
// at a time (the io thread in the server) and takes no lock;
// GetSystemMemoryInfo has no state.

#ifndef BASE_PROCESS_PROCESS_METRICS_H_
#define BASE_PROCESS_PROCESS_METRICS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/time/time.h"

namespace base {

// A process is named by its id here.
using ProcessHandle = pid_t;
constexpr ProcessHandle kNullProcessHandle = 0;

ProcessHandle GetCurrentProcessHandle();

class ProcessMetrics {
 public:
  // A null handle gives an object whose readings fail and count as zero CPU
  // time.
  static std::unique_ptr<ProcessMetrics> CreateProcessMetrics(
      ProcessHandle process);

  virtual ~ProcessMetrics();

  // Percent of one CPU used since the previous call (a process keeping two
  // CPUs busy reports 200). The first call, a call with no elapsed time, and
  // a call whose CPU reading failed or went backwards return 0; the last
  // two start the sampling over, so no negative figure is ever published.
  double GetCPUUsage();

  // Total user plus system CPU time so far; zero when it cannot be read.
  virtual TimeDelta GetCumulativeCPUUsage();

 protected:
  explicit ProcessMetrics(ProcessHandle process);

  // The clock of the samples; tests replace it.
  virtual TimeTicks NowTicks();

 private:
  const ProcessHandle process_;
  TimeTicks last_cpu_time_;
  // Zero: no sample taken yet.
  TimeDelta last_cumulative_cpu_;
};

// KiB counts. Figures that do not fit saturate at the int32 maximum.
struct SystemMemoryInfoKB {
  int total = 0;
  int available = 0;
  int page_file_total = 0;
  int page_file_available = 0;
};

// Fills `info` from /proc/meminfo: MemTotal, MemAvailable, CommitLimit and
// CommitLimit - Committed_AS (not below 0). False with `info` untouched when
// the file cannot be read or lacks a figure.
bool GetSystemMemoryInfo(SystemMemoryInfoKB* info);

// The parsing step of GetSystemMemoryInfo, for text in /proc/meminfo form.
bool ParseProcMeminfo(std::string_view text, SystemMemoryInfoKB* info);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_METRICS_H_
