#include "base/memory/memory_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
    released_ += bytes;
    last_release_ = std::chrono::steady_clock::now();
    if (released_ < kMemoryTrimThreshold) return;
    if (!thread_started_) {
      thread_started_ = true;
      // Never joined: the trimmer lives as long as the process.
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
  }

  uint64_t trims() const { return trims_.load(); }
  void set_delay(std::chrono::milliseconds delay) {
    delay_ = delay.count() ? delay : kMemoryTrimDelay;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return released_ >= kMemoryTrimThreshold; });
      // Each release puts the trim off again, so that a burst is trimmed
      // once, after its last release.
      const auto due = last_release_ + delay_.load();
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      released_ = 0;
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
  size_t released_ = 0;
  std::chrono::steady_clock::time_point last_release_;
  bool thread_started_ = false;
  std::atomic<std::chrono::milliseconds> delay_{kMemoryTrimDelay};
  std::atomic<uint64_t> trims_{0};
};

Trimmer& GetTrimmer() {
  // Never destroyed: its thread runs until the process ends.
  static Trimmer* trimmer = new Trimmer;
  return *trimmer;
}

}  // namespace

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
