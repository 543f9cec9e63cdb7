#include "server/opcua/opcua_browse_scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/threading/platform_thread.h"

namespace opcua::server::detail {

namespace {

// A wait for the pause's end wakes at least this often, so that a test's
// clock, which moves without notice, is seen moving.
constexpr base::TimeDelta kLongestSleep = base::TimeDelta::FromMilliseconds(5);

}  // namespace

struct BrowseScheduler::Core : std::enable_shared_from_this<Core> {
  Core(PostToIo post_to_io, const base::TickClock* clock)
      : post_to_io(std::move(post_to_io)), clock(clock) {}

  void Post(const std::string& principal, Step step, bool answers_slice);
  void Stop();
  void Run();
  // Sends the marker through the io thread's queue twice over; the second
  // calls MarkerBack.
  void SendMarker();
  void MarkerBack();

  const PostToIo post_to_io;
  const base::TickClock* const clock;

  std::mutex mutex;
  std::condition_variable wake;
  // The steps waiting, by principal; a principal without any has no entry.
  std::map<std::string, std::deque<Step>> waiting;
  // The principal whose step ran last: the next turn is the one after it.
  std::string last;
  // Where the services stand for the next step: free, a slice out, or the
  // slice answered and its marker out.
  enum class Services { kFree, kSliceOut, kMarkerOut };
  Services services = Services::kFree;
  // When the marker out was sent.
  base::TimeTicks marker_sent_at;
  // No step runs before it: the pause after the last marker's return.
  base::TimeTicks next_step_at;
  bool stopped = false;
};

void BrowseScheduler::Core::Post(const std::string& principal, Step step,
                                 bool answers_slice) {
  bool send_marker = false;
  bool runnable = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (answers_slice && services == Services::kSliceOut) {
      if (post_to_io && !stopped) {
        services = Services::kMarkerOut;
        marker_sent_at = clock->NowTicks();
        send_marker = true;
      } else {
        services = Services::kFree;
      }
    }
    if (stopped) return;
    waiting[principal].push_back(std::move(step));
    runnable = services == Services::kFree;
  }
  if (send_marker) SendMarker();
  // Woken only when the step may run: a thread woken for nothing would
  // take the io thread's core from the markers and lengthen their wait.
  if (runnable) wake.notify_one();
}

void BrowseScheduler::Core::SendMarker() {
  try {
    post_to_io([self = shared_from_this()] {
      try {
        self->post_to_io([self] { self->MarkerBack(); });
      } catch (...) {
        self->MarkerBack();
      }
    });
  } catch (...) {
    // An io thread that takes no more tasks waits for nothing either.
    MarkerBack();
  }
}

void BrowseScheduler::Core::MarkerBack() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (services != Services::kMarkerOut) return;
    services = Services::kFree;
    const base::TimeTicks now = clock->NowTicks();
    next_step_at = now + std::min(now - marker_sent_at, kMaxPause);
  }
  wake.notify_one();
}

void BrowseScheduler::Core::Stop() {
  std::map<std::string, std::deque<Step>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    dropped.swap(waiting);
  }
  wake.notify_one();
  // Released without the lock: what a step holds may hold the scheduler.
}

void BrowseScheduler::Core::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] {
      return stopped || (services == Services::kFree && !waiting.empty());
    });
    if (stopped) return;
    const base::TimeTicks now = clock->NowTicks();
    if (now < next_step_at) {
      const base::TimeDelta left = std::min(next_step_at - now, kLongestSleep);
      wake.wait_for(lock, std::chrono::microseconds(left.InMicroseconds()));
      continue;
    }
    // The next principal after the last one served, round the map.
    auto turn = waiting.upper_bound(last);
    if (turn == waiting.end()) turn = waiting.begin();
    last = turn->first;
    Step step = std::move(turn->second.front());
    turn->second.pop_front();
    if (turn->second.empty()) waiting.erase(turn);
    services = Services::kSliceOut;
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
    lock.lock();
    // A step that asked nothing frees the services itself; one whose slice
    // was answered within the step has moved them on already.
    if (!asked && services == Services::kSliceOut)
      services = Services::kFree;
  }
}

BrowseScheduler::BrowseScheduler(PostToIo post_to_io,
                                 const base::TickClock* clock)
    : core_(std::make_shared<Core>(std::move(post_to_io), clock)) {
  thread_ = std::thread([core = core_] {
    base::PlatformThread::SetName("OpcUaBrowse");
    core->Run();
  });
}

BrowseScheduler::~BrowseScheduler() {
  Stop();
  // The last owner may be a step's chain, released on the thread itself,
  // which then ends on its own: it holds what it uses.
  if (thread_.joinable()) thread_.detach();
}

void BrowseScheduler::Post(const std::string& principal, Step step,
                           bool answers_slice) {
  core_->Post(principal, std::move(step), answers_slice);
}

void BrowseScheduler::Stop() {
  core_->Stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

}  // namespace opcua::server::detail
