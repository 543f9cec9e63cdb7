// `BrowseScheduler`: runs the steps of the endpoint's Browse and BrowseNext
// chains on a thread of its own, so that browsing takes a bounded share of
// the io thread, which runs the services and also polls the devices, fires
// the timers and serves every other client. A step asks the services for
// one bounded slice at most (one io-thread task); no step runs while a
// slice is out, and the principals with steps waiting take turns. What a
// step makes of its slice, and the response built and encoded at the end,
// run on this thread. A Browse of a thousand nodes so becomes many short
// io-thread tasks with others' work between them, not one long one.
//
// After each slice's answer the scheduler sends a marker through the io
// thread's queue, twice over (the answer runs on the io thread, and the
// sockets and timers that became ready during the slice are queued only
// when the io thread next polls, behind a marker posted at once; the
// second marker goes behind them). The next step runs once the marker is
// back, so whatever the io thread had to do meanwhile (a login's hops, a
// poll, a timer) runs before any further slice; and it pauses as long as
// the marker waited (at most kMaxPause), so that the work that came then
// and what it posts next get the io thread to themselves again. An io
// thread with nothing else to do costs the browses only the two hops.
//
// Owned by the OPC UA server and shared by the chains under way; any
// thread. Stop (or the destructor) ends the thread and drops the steps
// left, whose clients get no answer: their endpoint is closing.

#ifndef SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_
#define SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace opcua::server::detail {

class BrowseScheduler {
 public:
  // A step: true when it asked the services for a slice, whose answer
  // posts the next step with `answers_slice`; false when it asked nothing
  // (it ended its chain).
  using Step = std::function<bool()>;

  // Runs a task on the io thread behind every task queued there; any
  // thread, the io thread included.
  using PostToIo = std::function<void(std::function<void()>)>;

  // The longest pause after a marker's return, however long it waited:
  // a browse held up behind a busy io thread still goes on.
  static constexpr base::TimeDelta kMaxPause =
      base::TimeDelta::FromMilliseconds(20);

  // `post_to_io`: how the markers reach the io thread; without it (services
  // of no io thread) the next step runs as soon as the answer comes.
  // `clock`: the markers' waits and the pauses are measured on it (a
  // test's clock that any thread may read); it outlives the scheduler.
  explicit BrowseScheduler(
      PostToIo post_to_io = nullptr,
      const base::TickClock* clock = base::DefaultTickClock());
  ~BrowseScheduler();

  BrowseScheduler(const BrowseScheduler&) = delete;
  BrowseScheduler& operator=(const BrowseScheduler&) = delete;

  // Queues `step` of `principal`'s chain. `answers_slice`: posted by the
  // answer to the slice that is out (on the io thread, where the services
  // answer), which frees the services for the next step once the markers
  // are back and the pause has passed.
  void Post(const std::string& principal, Step step,
            bool answers_slice = false);

  void Stop();

 private:
  // What the thread, the markers in flight and the posters share: a marker
  // may come back, and the thread may end, after the scheduler is gone.
  struct Core;

  const std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace opcua::server::detail

#endif  // SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_
