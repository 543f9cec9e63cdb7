#include "server/opcua/opcua_browse_scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/threading/platform_thread.h"

namespace opcua::server::detail {

namespace {

// A wait for the pause's end wakes at least this often, so that a test's
// clock, which moves without notice, is seen moving.
constexpr base::TimeDelta kLongestSleep = base::TimeDelta::FromMilliseconds(5);

}  // namespace

BrowseScheduler::BrowseScheduler(const base::TickClock* clock) : clock_(clock) {
  thread_ = std::thread([this] {
    base::PlatformThread::SetName("OpcUaBrowse");
    Run();
  });
}

BrowseScheduler::~BrowseScheduler() { Stop(); }

void BrowseScheduler::Post(const std::string& principal, Step step,
                           bool answers_slice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_slice && slice_out_) {
      slice_out_ = false;
      // The io thread is left alone as long as the slice held it, its wait
      // in the io thread's queue included.
      const base::TimeTicks now = clock_->NowTicks();
      next_step_at_ = now + std::clamp(now - asked_at_, kMinPause, kMaxPause);
    }
    if (stopped_) return;
    waiting_[principal].push_back(std::move(step));
  }
  wake_.notify_one();
}

void BrowseScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    waiting_.clear();
  }
  wake_.notify_one();
  // A step that stops the scheduler from its own thread leaves the join to
  // the destructor of whoever owns it from another.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void BrowseScheduler::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock,
               [&] { return stopped_ || (!slice_out_ && !waiting_.empty()); });
    if (stopped_) return;
    const base::TimeTicks now = clock_->NowTicks();
    if (now < next_step_at_) {
      const base::TimeDelta left = std::min(next_step_at_ - now, kLongestSleep);
      wake_.wait_for(lock, std::chrono::microseconds(left.InMicroseconds()));
      continue;
    }
    // The next principal after the last one served, round the map.
    auto turn = waiting_.upper_bound(last_);
    if (turn == waiting_.end()) turn = waiting_.begin();
    last_ = turn->first;
    Step step = std::move(turn->second.front());
    turn->second.pop_front();
    if (turn->second.empty()) waiting_.erase(turn);
    slice_out_ = true;
    asked_at_ = now;
    lock.unlock();
    bool asked = false;
    try {
      asked = step();
    } catch (...) {
      // The chains answer their own failures; a step that still throws
      // asked for nothing that will answer.
    }
    // Released before the lock is taken again: what it holds may post.
    step = nullptr;
    const base::TimeTicks done = clock_->NowTicks();
    lock.lock();
    // A step that asked nothing frees the services itself; one whose slice
    // was answered within the step has freed them already. The slice of
    // one still out was asked at the step's end.
    if (!asked)
      slice_out_ = false;
    else if (slice_out_)
      asked_at_ = done;
  }
}

}  // namespace opcua::server::detail
