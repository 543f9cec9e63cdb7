// One subscription of a client session: a numbered set of monitored items,
// each watching one attribute of one node through the monitored item
// service. Item ids count from 1 and are never reused within the
// subscription.
//
// Data changes are not sent in the call stack of the change: each item
// keeps its latest undelivered value (a newer one replaces it, so what
// waits is bounded by the items), and the session's `DeliveryQueue` sends
// what waits in slices of at most kMaxChangesPerSlice, each slice a task of
// its own, so that other clients' logins and reads are served between
// them. A server that keeps up delivers every change; one that falls
// behind delivers each item's latest value. Events are sent at once, one
// notification each.
//
// Value items of the same node share one server item for the whole server
// (`MonitoredItemPool`): the node's value source sees one observer however
// many clients watch it, and a client's items come and go in constant time.
//
// Owned by its session. io thread only; items call their handlers there, in
// the call stack of the change, and an item may be erased from inside its
// own handler.

#ifndef SERVER_SESSIONS_SUBSCRIPTION_STUB_H_
#define SERVER_SESSIONS_SUBSCRIPTION_STUB_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "base/memory/weak_ptr.h"
#include "base/time/tick_clock.h"
#include "common/logger.h"
#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"
#include "core/status.h"
#include "server/ledger/client_ledger.h"
#include "server/sessions/operator_door_limits.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace scada {
class MonitoredItem;
}  // namespace scada

class MessageSender;
class SubscriptionStub;

namespace protocol {
class Message;
}  // namespace protocol

// Monitored items of one session counted against its limit.
struct MonitoredItemCap {
  size_t count = 0;
  size_t limit = 0;
};

// What the sessions of one server share for their monitored items and
// subscriptions: the server's places for items and for subscriptions, charged to the account of each session's user
// in a `LedgerPool` (each account at most its share over all its sessions,
// attached or detached, and a reserve that only users with full rights
// take), and one server item per node whose value is watched. Held by the
// session manager and by every session (the last one frees it). io thread
// only.
class MonitoredItemPool {
 public:
  // Operator monitored items of all sessions together, up to
  // `limits.max_monitored_items`. Each takes a few hundred bytes with its
  // waiting value, so the cap keeps them to about 100 MB, and the CPU of
  // delivering a change of one node to all of them to tens of
  // milliseconds.
  explicit MonitoredItemPool(const OperatorDoorLimits& limits = {});
  ~MonitoredItemPool();

  MonitoredItemPool(const MonitoredItemPool&) = delete;
  MonitoredItemPool& operator=(const MonitoredItemPool&) = delete;

  // Whose places a session's items take: its user's account, and the
  // session among the account's holders.
  struct Holder {
    Principal account;
    LedgerHolderId id = 0;
  };
  Holder NewHolder(Principal account) {
    return Holder{std::move(account), ++last_holder_id_};
  }
  // A place for one more item of `holder`: kTaken, or why not.
  LedgerPool::Verdict TakeItem(const Holder& holder) {
    return places_.Take(holder.account, holder.id);
  }
  void ReleaseItems(const Holder& holder, size_t count) {
    places_.Release(holder.id, count);
  }
  // The same for subscriptions, against their own server-wide places
  // (`OperatorDoorLimits::max_subscriptions_total`, with an account's share
  // and a reserve for full rights).
  LedgerPool::Verdict TakeSubscription(const Holder& holder) {
    return subscription_places_.Take(holder.account, holder.id);
  }
  void ReleaseSubscriptions(const Holder& holder, size_t count) {
    subscription_places_.Release(holder.id, count);
  }
  size_t subscription_count() const { return subscription_places_.total(); }
  // Items of all sessions, and of one account.
  size_t item_count() const { return places_.total(); }
  size_t ItemsOf(const Principal& account) const {
    return places_.HeldBy(account);
  }

  // An item of `value_id`. A Value item without an aggregate filter shares
  // the server item of its node with the other clients' items (made from
  // `service` when there is none, or the one there delivered its last
  // value); any other is made from `service` alone. Null when `service`
  // gives null.
  std::shared_ptr<scada::MonitoredItem> CreateItem(
      scada::MonitoredItemService& service, const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params);

  // Server items now shared.
  size_t source_count() const { return sources_->size(); }

  // The last value that the server item behind `item` delivered, when it
  // is a shared Value item and one came.
  static std::optional<scada::DataValue> LastValueOf(
      const scada::MonitoredItem& item);

 private:
  class Source;
  class SharedItem;
  using SourceMap = std::map<scada::NodeId, std::weak_ptr<Source>>;

  LedgerPool places_;
  LedgerPool subscription_places_;
  LedgerHolderId last_holder_id_ = 0;
  // Shared with the sources, which take themselves out when they go.
  std::shared_ptr<SourceMap> sources_ = std::make_shared<SourceMap>();
};

// Sends the waiting data changes of one session's subscriptions: each slice
// is one posted task and one message of at most kMaxChangesPerSlice changes,
// taken from the subscriptions in turn. Owned by the session; outlives its
// subscriptions.
class DeliveryQueue {
 public:
  // Data changes of one slice. A change is some tens of bytes, so a slice
  // is a message of some tens of kilobytes and a fraction of a millisecond
  // of work.
  static constexpr size_t kMaxChangesPerSlice = 1000;

  // How often a Warning counts the changes that a newer one replaced.
  static constexpr base::TimeDelta kMergedReportPeriod =
      base::TimeDelta::FromMinutes(1);

  DeliveryQueue(boost::asio::io_context& io_context, MessageSender& sender,
                std::shared_ptr<Logger> logger = nullptr,
                const base::TickClock* clock = nullptr);
  ~DeliveryQueue();

  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // `subscription` has changes waiting; a slice is posted unless one is.
  void Schedule(SubscriptionStub& subscription);
  // Forgets a subscription that goes.
  void Cancel(SubscriptionStub& subscription);
  // A waiting change was replaced by a newer one of its item before it
  // went: the client never gets it. Counted, and said in a Warning.
  void CountMerged() { ++merged_; }
  uint64_t merged_total() const { return merged_total_; }

 private:
  void PostSlice();
  void RunSlice();
  void ReportMerged();

  boost::asio::io_context& io_context_;
  MessageSender& sender_;
  std::shared_ptr<Logger> logger_;
  const base::TickClock* clock_;
  std::deque<SubscriptionStub*> queue_;
  bool slice_posted_ = false;
  uint64_t merged_ = 0;
  uint64_t merged_total_ = 0;
  std::optional<base::TimeTicks> merged_reported_;
  base::WeakPtrFactory<DeliveryQueue> weak_factory_{this};
};

// What a subscription works with; all of it outlives the subscription.
struct SubscriptionContext {
  MessageSender& sender_;
  scada::MonitoredItemService& monitored_item_service_;
  DeliveryQueue& delivery_queue_;
  // The session's items and the server's, where the session's places are
  // charged to `items_holder_`.
  MonitoredItemCap& session_items_;
  MonitoredItemPool& pool_;
  const MonitoredItemPool::Holder& items_holder_;
  std::shared_ptr<Logger> logger_;
};

class SubscriptionStub : private SubscriptionContext {
 public:
  SubscriptionStub(const SubscriptionContext& context,
                   uint32_t subscription_id);
  // Ends every item's delivery; changes still waiting are dropped.
  ~SubscriptionStub();

  SubscriptionStub(const SubscriptionStub&) = delete;
  SubscriptionStub& operator=(const SubscriptionStub&) = delete;

  void CreateMonitoredItem(uint32_t request_id,
                           const scada::ReadValueId& read_value_id,
                           const scada::MonitoringParameters& parameters);
  void DeleteMonitoredItem(uint32_t request_id, uint32_t item_id);

  void OnDataChange(uint32_t item_id, const scada::DataValue& data_value);
  void OnEvent(uint32_t item_id, const scada::Status& status,
               const scada::Event& event);

  // Moves up to `max_changes` waiting changes, oldest first, into one
  // notification of `message`; returns how many it moved.
  size_t TakeChanges(protocol::Message& message, size_t max_changes);
  // Queues the last value of each Value item again, for a client that lost
  // what came meanwhile.
  void ResendLastValues();
  bool has_changes() const { return !waiting_.empty(); }

  uint32_t subscription_id() const { return subscription_id_; }
  size_t item_count() const { return items_.size(); }

 private:
  friend class DeliveryQueue;

  struct Item;
  // A change waiting to be sent; `item_id` 0 once the client deleted its
  // item, `item` null once the item is gone.
  struct Waiting {
    uint32_t item_id;
    Item* item;
    scada::DataValue value;
  };
  struct Item {
    std::shared_ptr<scada::MonitoredItem> item;
    // Its change in `waiting_`, if any.
    Waiting* waiting = nullptr;
  };

  // `entry`: the item's entry, valid while no item was erased.
  void OnDataChange(uint32_t item_id, Item* entry,
                    const scada::DataValue& data_value);

  // `drop_waiting`: the client deleted the item, so a waiting change of it
  // is not sent; a failed item's last change is.
  void EraseItem(uint32_t item_id, bool drop_waiting);
  // The next free id after the last one given; skips 0 and ids in use
  // should the counter ever wrap.
  uint32_t NextItemId();
  // Takes a place for one item, or logs and answers Bad when the session,
  // its account or the server holds its most items.
  bool RefuseOverCap(protocol::Message& message);

  const uint32_t subscription_id_;
  uint32_t next_item_id_ = 1;
  // Entries stay in place until erased.
  std::map<uint32_t, Item> items_;
  // Until an item is erased, a change finds its entry without a lookup;
  // afterwards an erased item that still lives (held elsewhere) is told
  // apart by one.
  bool items_erased_ = false;
  // In arrival order; a deque keeps its elements in place as it grows at
  // the back and shrinks at the front.
  std::deque<Waiting> waiting_;
  // Queued in the session's delivery queue.
  bool scheduled_ = false;
};

#endif  // SERVER_SESSIONS_SUBSCRIPTION_STUB_H_
