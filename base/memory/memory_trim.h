// Gives the heap's free pages back to the system after large releases.
//
// The allocator keeps what the process frees for reuse, so a burst of
// deletions (a client's sessions, thousands of monitored items, a large
// request) leaves the process's RSS high long after. malloc_trim returns
// those pages, but it walks every arena under its lock and takes tens of
// milliseconds on a fragmented heap: it runs on a thread of its own, once
// the releases reported since the last trim reach kMemoryTrimThreshold and
// none came for kMemoryTrimDelay, never on a thread that serves clients and
// never after small releases. Releases that keep coming (another client
// logging in and out every half second) put the trim off no longer than
// kMemoryTrimMaxDelay after the threshold was reached.
//
// Thread-safe; callers only report, they never wait for a trim.

#ifndef BASE_MEMORY_MEMORY_TRIM_H_
#define BASE_MEMORY_MEMORY_TRIM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace base {

inline constexpr size_t kMemoryTrimThreshold = size_t{8} << 20;
// Long enough for deletions that a release starts on other threads (posted
// tasks) to have run.
inline constexpr std::chrono::milliseconds kMemoryTrimDelay{2000};
// The most a stream of small releases puts a due trim off: a trim takes
// tens of milliseconds, so trimming every 10 s under steady churn costs
// well under 1 % of one thread.
inline constexpr std::chrono::milliseconds kMemoryTrimMaxDelay{10000};

// When the trimmer trims: the releases reported and their times, without a
// thread or a clock of its own (the trimmer gives it the steady clock's
// time, tests any time they like). Not thread-safe.
class MemoryTrimSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit MemoryTrimSchedule(
      std::chrono::milliseconds delay = kMemoryTrimDelay,
      std::chrono::milliseconds max_delay = kMemoryTrimMaxDelay)
      : delay_(delay), max_delay_(max_delay) {}

  void Note(size_t bytes, TimePoint now);
  // When the trim is due: nullopt while the releases since the last trim
  // are below the threshold; else kMemoryTrimDelay after the last release,
  // but no later than kMemoryTrimMaxDelay after the threshold was reached.
  std::optional<TimePoint> Due() const;
  // A trim ran: what was reported before it is given back.
  void Trimmed();

 private:
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds max_delay_;
  size_t released_ = 0;
  TimePoint last_release_;
  TimePoint threshold_reached_;
};

// About `bytes` of heap memory were freed (an estimate is enough).
void NoteMemoryReleased(size_t bytes);

// Keeps blocks of kLargeBlockSize and more out of the heap (each is mapped
// on its own and unmapped when freed) and lets a heap give back the free
// space at its top past kHeapTopKept at once. Without it the allocator
// raises both thresholds after a large block is freed, and a thread's heap
// then keeps tens of MB that a trim cannot return. Call once, first thing
// in main.
inline constexpr size_t kLargeBlockSize = size_t{4} << 20;
inline constexpr size_t kHeapTopKept = size_t{8} << 20;
void LimitHeapRetention();

// Test hooks: the trims run so far, and the delay (0 restores it).
uint64_t MemoryTrimCountForTesting();
void SetMemoryTrimDelayForTesting(std::chrono::milliseconds delay);

}  // namespace base

#endif  // BASE_MEMORY_MEMORY_TRIM_H_
