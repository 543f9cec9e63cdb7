/*
 * Reads CPU time and memory figures from the kernel and turns two CPU readings into a percentage.
 * GetCPUUsage takes a cumulative CPU time and a clock reading, compares them with the pair kept
 * from an earlier call, and normally stores the new pair for the next one. The CPU time comes from
 * getrusage for the calling process and from /proc for another one. A failed reading is passed on
 * as zero time, so zero doubles as the mark for having no sample.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/process_metrics.h"

namespace base {

namespace {

TimeDelta TimeValToDelta(const struct timeval& tv) {
  return TimeDelta::FromSeconds(tv.tv_sec) +
         TimeDelta::FromMicroseconds(tv.tv_usec);
}

// User plus system time of another process from /proc/<pid>/stat: fields
// 14 and 15, in clock ticks, counted after the ")" that closes the command
// name (which may itself hold spaces and parentheses).
TimeDelta CpuTimeFromProcStat(ProcessHandle process) {
  std::string stat;
  if (!ReadFileToString(FilePath("/proc/" + std::to_string(process) + "/stat"),
                        &stat)) {
    return TimeDelta();
  }
  // Searching from the end passes over parentheses inside the name: in "7 (a) b) S 1" the last one
  // is the real close.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return TimeDelta();
  // After ")": field 3 (state) is the first; utime is field 14.
  std::string_view rest = std::string_view(stat).substr(close + 1);
  uint64_t ticks[2] = {0, 0};
  int field = 2;
  while (!rest.empty() && field < 15) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    ++field;
    if (field == 14 || field == 15) {
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc()) return TimeDelta();
      ticks[field - 14] = value;
    }
    rest.remove_prefix(end);
  }
  if (field < 15) return TimeDelta();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return TimeDelta();
  // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second give
  // 2500000 microseconds, not 2 whole seconds.
  const uint64_t total = ticks[0] + ticks[1];
  return TimeDelta::FromMicroseconds(static_cast<int64_t>(
      total * 1000000 / static_cast<uint64_t>(ticks_per_second)));
}

int SaturatedKiB(uint64_t kib) {
  return static_cast<int>(std::min<uint64_t>(
      kib, static_cast<uint64_t>(std::numeric_limits<int>::max())));
}

}  // namespace

ProcessHandle GetCurrentProcessHandle() { return getpid(); }

// static
std::unique_ptr<ProcessMetrics> ProcessMetrics::CreateProcessMetrics(
    ProcessHandle process) {
  // make_unique cannot reach the protected constructor, so the object is created here with new.
  return std::unique_ptr<ProcessMetrics>(new ProcessMetrics(process));
}

ProcessMetrics::ProcessMetrics(ProcessHandle process) : process_(process) {}

ProcessMetrics::~ProcessMetrics() = default;

TimeDelta ProcessMetrics::GetCumulativeCPUUsage() {
  if (process_ == kNullProcessHandle) return TimeDelta();
  if (process_ == getpid()) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return TimeDelta();
    return TimeValToDelta(usage.ru_utime) + TimeValToDelta(usage.ru_stime);
  }
  return CpuTimeFromProcStat(process_);
}

TimeTicks ProcessMetrics::NowTicks() { return TimeTicks::Now(); }

double ProcessMetrics::GetCPUUsage() {
  const TimeDelta cpu = GetCumulativeCPUUsage();
  const TimeTicks now = NowTicks();

  // A process that has used no measurable CPU yet also lands here, so its baseline moves forward
  // until a nonzero reading arrives.
  if (last_cumulative_cpu_.is_zero()) {
    last_cumulative_cpu_ = cpu;
    last_cpu_time_ = now;
    return 0;
  }
  // A failed reading (zero) or one that went backwards would give a
  // negative figure: report 0 and start over from this reading.
  if (cpu.is_zero() || cpu < last_cumulative_cpu_) {
    last_cumulative_cpu_ = cpu;
    last_cpu_time_ = now;
    return 0;
  }

  const TimeDelta time_delta = now - last_cpu_time_;
  // The old pair stays, so CPU time used since then counts in the next interval instead of being
  // lost.
  if (time_delta <= TimeDelta()) return 0;
  const TimeDelta cpu_delta = cpu - last_cumulative_cpu_;
  last_cumulative_cpu_ = cpu;
  last_cpu_time_ = now;
  return cpu_delta.InMicrosecondsF() * 100 / time_delta.InMicrosecondsF();
}

bool ParseProcMeminfo(std::string_view text, SystemMemoryInfoKB* info) {
  struct Field {
    std::string_view name;
    uint64_t value = 0;
    bool found = false;
  };
  Field fields[] = {
      {"MemTotal:"}, {"MemAvailable:"}, {"CommitLimit:"}, {"Committed_AS:"}};

  while (!text.empty()) {
    const size_t eol = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, eol);
    // The last line may lack a newline; the cap keeps the removal within the text.
    text.remove_prefix(std::min(eol + 1, text.size()));
    for (Field& field : fields) {
      // The colon is part of the name, so a longer key that merely begins the same way does not
      // match.
      if (line.substr(0, field.name.size()) != field.name) continue;
      line.remove_prefix(field.name.size());
      const size_t digits = line.find_first_not_of(' ');
      if (digits == std::string_view::npos) return false;
      line.remove_prefix(digits);
      auto [ptr, ec] =
          std::from_chars(line.data(), line.data() + line.size(), field.value);
      if (ec != std::errc()) return false;
      field.found = true;
    }
  }
  // Nothing is written to info until the four figures are known, which keeps it untouched on
  // failure.
  for (const Field& field : fields) {
    if (!field.found) return false;
  }
  info->total = SaturatedKiB(fields[0].value);
  info->available = SaturatedKiB(fields[1].value);
  info->page_file_total = SaturatedKiB(fields[2].value);
  // The operands are unsigned, so subtracting a larger committed figure would wrap to a huge
  // number instead of going below zero.
  info->page_file_available = SaturatedKiB(
      fields[2].value > fields[3].value ? fields[2].value - fields[3].value
                                        : 0);
  return true;
}

bool GetSystemMemoryInfo(SystemMemoryInfoKB* info) {
  std::string meminfo;
  if (!ReadFileToString(FilePath("/proc/meminfo"), &meminfo)) return false;
  SystemMemoryInfoKB parsed;
  if (!ParseProcMeminfo(meminfo, &parsed)) return false;
  *info = parsed;
  return true;
}

}  // namespace base
