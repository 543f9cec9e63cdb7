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

namespace opcua::server::detail {

class BrowseScheduler {
 public:
  // A step: true when it asked the services for a slice, whose answer
  // posts the next step with `answers_slice`; false when it asked nothing
  // (it ended its chain).
  using Step = std::function<bool()>;

  BrowseScheduler();
  ~BrowseScheduler();

  BrowseScheduler(const BrowseScheduler&) = delete;
  BrowseScheduler& operator=(const BrowseScheduler&) = delete;

  // Queues `step` of `principal`'s chain. `answers_slice`: posted by the
  // answer to the slice that is out, which frees the services for the next
  // step.
  void Post(const std::string& principal, Step step,
            bool answers_slice = false);

  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  // The steps waiting, by principal; a principal without any has no entry.
  std::map<std::string, std::deque<Step>> waiting_;
  // The principal whose step ran last: the next turn is the one after it.
  std::string last_;
  // A step's slice is out at the services.
  bool slice_out_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace opcua::server::detail

#endif  // SERVER_OPCUA_OPCUA_BROWSE_SCHEDULER_H_
