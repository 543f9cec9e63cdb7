/*
 * Collects reports of freed memory in one process-wide Trimmer and calls malloc_trim from a
 * background thread. A report updates the schedule under the mutex; once a trim is due, it starts
 * the thread if needed and wakes it. The thread sleeps until the due time, which later reports can
 * move.
 */
#include "base/memory/memory_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

namespace {

class Trimmer {
 public:
  void Note(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    schedule_.Note(bytes, std::chrono::steady_clock::now());
    if (!schedule_.Due()) return;
    if (!thread_started_) {
      thread_started_ = true;
      // Never joined: the trimmer lives as long as the process.
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
  }

  uint64_t trims() const { return trims_.load(); }
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new schedule also starts from zero released bytes.
    schedule_ = MemoryTrimSchedule(delay.count() ? delay : kMemoryTrimDelay);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return schedule_.Due().has_value(); });
      // Each release puts the trim off again, within its bound, so that a
      // burst is trimmed once, after its last release.
      const auto due = *schedule_.Due();
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      // Resets the count before the lock is dropped, so that releases reported during the trim
      // count towards the next one.
      schedule_.Trimmed();
      lock.unlock();
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
      ++trims_;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  MemoryTrimSchedule schedule_;
  bool thread_started_ = false;
  std::atomic<uint64_t> trims_{0};
};

Trimmer& GetTrimmer() {
  // Never destroyed: its thread runs until the process ends.
  static Trimmer* trimmer = new Trimmer;
  return *trimmer;
}

}  // namespace

void MemoryTrimSchedule::Note(size_t bytes, TimePoint now) {
  // Only the release that crosses the threshold sets this time. With 8 MB as the threshold, 6 MB
  // and then 4 MB set it at the second call; a further 1 MB moves last_release_ alone.
  if (released_ < kMemoryTrimThreshold &&
      released_ + bytes >= kMemoryTrimThreshold)
    threshold_reached_ = now;
  released_ += bytes;
  last_release_ = now;
}

std::optional<MemoryTrimSchedule::TimePoint> MemoryTrimSchedule::Due() const {
  if (released_ < kMemoryTrimThreshold) return std::nullopt;
  // With the default delays, a last release 3 s after the threshold gives 5 s; one at 9.5 s gives
  // 10 s, not 11.5 s.
  return std::min(last_release_ + delay_, threshold_reached_ + max_delay_);
}

void MemoryTrimSchedule::Trimmed() { released_ = 0; }

void LimitHeapRetention() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockSize));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKept));
#endif
}

void NoteMemoryReleased(size_t bytes) {
  if (bytes) GetTrimmer().Note(bytes);
}

uint64_t MemoryTrimCountForTesting() { return GetTrimmer().trims(); }

void SetMemoryTrimDelayForTesting(std::chrono::milliseconds delay) {
  GetTrimmer().set_delay(delay);
}

}  // namespace base
