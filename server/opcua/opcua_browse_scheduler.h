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
// After each slice's answer the next step waits as long as the slice took
// from its ask to its answer (at least kMinPause, at most kMaxPause), so
// that browse loops leave the io thread idle at least as long as they hold
// it: a login, a poll or a timer that comes meanwhile runs at once, not
// behind the next slice, and a busy io thread (whose queue lengthens that
// time) is asked less often.
//
// Owned by the OPC UA server and shared by the chains under way; any
// thread. Stop (or the destructor) ends the thread and drops the steps
// left, whose clients get no answer: their endpoint is closing.

#ifndef SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_
#define SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

  // The pause after a slice's answer, whatever the slice took: a slice
  // answered at once still leaves the io thread a gap for what came
  // meanwhile, and one held up long behind others' work still lets the
  // browse go on.
  static constexpr base::TimeDelta kMinPause =
      base::TimeDelta::FromMicroseconds(200);
  static constexpr base::TimeDelta kMaxPause =
      base::TimeDelta::FromMilliseconds(20);

  // `clock`: the pauses are measured on it (a test's clock that any
  // thread may read); it outlives the scheduler.
  explicit BrowseScheduler(
      const base::TickClock* clock = base::DefaultTickClock());
  ~BrowseScheduler();

  BrowseScheduler(const BrowseScheduler&) = delete;
  BrowseScheduler& operator=(const BrowseScheduler&) = delete;

  // Queues `step` of `principal`'s chain. `answers_slice`: posted by the
  // answer to the slice that is out, which frees the services for the next
  // step after the pause.
  void Post(const std::string& principal, Step step,
            bool answers_slice = false);

  void Stop();

 private:
  void Run();

  const base::TickClock* const clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The steps waiting, by principal; a principal without any has no entry.
  std::map<std::string, std::deque<Step>> waiting_;
  // The principal whose step ran last: the next turn is the one after it.
  std::string last_;
  // A step's slice is out at the services.
  bool slice_out_ = false;
  // When the slice out was asked for (the end of its step, or its start
  // while it runs).
  base::TimeTicks asked_at_;
  // No step runs before it: the pause after the last slice's answer.
  base::TimeTicks next_step_at_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace opcua::server::detail

#endif  // SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_
