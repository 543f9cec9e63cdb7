// Serves a session's browse requests through the view service, one node at
// a time and against the largest message (see list_answer.h), and passes
// the address space's model changes on to the client: while it exists it
// observes the view service, merges the changes per node, and sends them in
// one message once no change has come for 100 ms, once the oldest waiting
// change is 1 s old (a steady stream of changes still goes out), or once
// 10,000 changes wait.
//
// Owned by its session. io thread only: view events, browse completions
// and the timer all arrive there. May be destroyed inside its own
// OnModelChanged (the view service's observer list allows it).

#ifndef SERVER_SESSIONS_VIEW_SERVICE_STUB_H_
#define SERVER_SESSIONS_VIEW_SERVICE_STUB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "common/logger.h"
#include "common/timer.h"
#include "core/callbacks.h"
#include "core/view_service.h"

namespace protocol {
class Request;
}  // namespace protocol

class MessageSender;

struct ViewServiceStubContext {
  std::shared_ptr<Logger> logger_;
  boost::asio::io_context& io_context_;
  MessageSender& sender_;
  scada::ViewService& view_service_;
  const base::TickClock* tick_clock_ = base::DefaultTickClock();
  // Told when a browse has been answered.
  std::function<void()> browse_done_;
  // The largest message a Browse answer is built against
  // (`OperatorDoorLimits::max_message_size`).
  size_t max_message_size_ = size_t{16} * 1024 * 1024;
};

class ViewServiceStub : private ViewServiceStubContext,
                        public scada::ViewEvents {
 public:
  // The quiet period after the last change, in nanoseconds.
  static constexpr int64_t kFlushDelayNs = 100000000;
  // The longest a change waits while others keep coming.
  static constexpr base::TimeDelta kMaxChangeAge =
      base::TimeDelta::FromSeconds(1);
  // The most changes kept before they are sent.
  static constexpr size_t kMaxPendingChanges = 10000;

  explicit ViewServiceStub(const ViewServiceStubContext& context);
  // Unsubscribes and discards what is pending, unsent.
  ~ViewServiceStub() override;

  ViewServiceStub(const ViewServiceStub&) = delete;
  ViewServiceStub& operator=(const ViewServiceStub&) = delete;

  void OnRequest(const protocol::Request& request);

  // scada::ViewEvents:
  void OnModelChanged(const scada::ModelChangeEvent& event) override;
  void OnNodeSemanticsChanged(const scada::NodeId& node_id) override;

  // Sends what is pending, as one message. Run by the timer.
  void Flush();

  size_t pending_count() const { return pending_.size(); }
  // Browses being answered.
  size_t browses_in_progress() const { return browses_in_progress_; }

 private:
  struct Entry {
    // A model change, or else a semantics change of `change.node_id`.
    bool model_change;
    scada::ModelChangeEvent change;
  };

  void Browse(uint32_t request_id,
              std::vector<scada::BrowseDescription> descriptions);
  void OnBrowseAnswered(std::string_view message, size_t node_count,
                        size_t answered);

  void AddModelChange(const scada::ModelChangeEvent& event);
  void AddSemanticsChange(const scada::NodeId& node_id);
  // After a change: flushes now when the list is too old or too long, else
  // restarts the quiet-period countdown.
  void ScheduleFlush();

  std::vector<Entry> pending_;
  // Where each node's pending model change and semantics change sit.
  std::map<scada::NodeId, size_t> model_change_index_;
  std::map<scada::NodeId, size_t> semantics_index_;
  // When the oldest pending change arrived.
  base::TimeTicks oldest_change_time_;
  Timer flush_timer_;
  size_t browses_in_progress_ = 0;
  // Browses in progress hold it weakly: they end with the stub.
  std::shared_ptr<ViewServiceStub*> self_ =
      std::make_shared<ViewServiceStub*>(this);
};

#endif  // SERVER_SESSIONS_VIEW_SERVICE_STUB_H_
