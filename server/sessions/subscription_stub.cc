#include "server/sessions/subscription_stub.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "server/sessions/message_sender.h"

namespace {

// Set on the last value of a variable that shut down or was deleted.
constexpr scada::Qualifier kSubscriptionQualifierFailed = 0x40;

constexpr size_t kNoIndex = static_cast<size_t>(-1);

}  // namespace

// MonitoredItemPool ---------------------------------------------------------

// The server item of one node's value, shared by the clients' items of that
// node. Delivers each value to them in the call stack of the change, and
// keeps the last one for items that start later. Each shared item knows its
// slot, so that it leaves in constant time.
class MonitoredItemPool::Source : public std::enable_shared_from_this<Source> {
 public:
  Source(std::shared_ptr<scada::MonitoredItem> server_item,
         std::shared_ptr<SourceMap> sources, scada::NodeId node_id)
      : server_item_(std::move(server_item)),
        sources_(std::move(sources)),
        node_id_(std::move(node_id)) {}

  ~Source() {
    server_item_->set_data_change_handler(nullptr);
    Forget();
  }

  void Add(SharedItem& item);
  void Remove(SharedItem& item);
  const std::optional<scada::DataValue>& last_value() const {
    return last_value_;
  }

 private:
  void OnDataChange(const scada::DataValue& data_value);
  // Takes this source out of the map, so that the next item of the node
  // gets a server item of its own.
  void Forget() {
    auto i = sources_->find(node_id_);
    if (i != sources_->end() &&
        (i->second.expired() || i->second.lock().get() == this)) {
      sources_->erase(i);
    }
  }

  const std::shared_ptr<scada::MonitoredItem> server_item_;
  const std::shared_ptr<SourceMap> sources_;
  const scada::NodeId node_id_;
  std::vector<SharedItem*> items_;
  std::optional<scada::DataValue> last_value_;
  bool started_ = false;
  // A delivery runs: leaving items null their slots, compacted after it.
  bool delivering_ = false;
  bool has_holes_ = false;
};

class MonitoredItemPool::SharedItem : public scada::MonitoredItem {
 public:
  explicit SharedItem(std::shared_ptr<Source> source)
      : source_(std::move(source)) {}
  ~SharedItem() override {
    if (index_ != kNoIndex) source_->Remove(*this);
  }

  // scada::MonitoredItem:
  void Subscribe() override {
    if (index_ == kNoIndex) source_->Add(*this);
  }

  const Source& source() const { return *source_; }

 private:
  friend class Source;

  // Holds the source; the source's slot of this item while subscribed.
  const std::shared_ptr<Source> source_;
  size_t index_ = kNoIndex;
};

void MonitoredItemPool::Source::Add(SharedItem& item) {
  item.index_ = items_.size();
  items_.push_back(&item);
  if (!started_) {
    started_ = true;
    // Delivers the current value, when there is one, to `item`.
    server_item_->set_data_change_handler(
        [this](const scada::DataValue& data_value) {
          OnDataChange(data_value);
        });
    server_item_->Subscribe();
    return;
  }
  if (last_value_) {
    // Copied: the handler may end the item.
    scada::DataValue value = *last_value_;
    item.ForwardData(value);
  }
}

void MonitoredItemPool::Source::Remove(SharedItem& item) {
  const size_t index = std::exchange(item.index_, kNoIndex);
  if (delivering_) {
    items_[index] = nullptr;
    has_holes_ = true;
    return;
  }
  items_[index] = items_.back();
  items_[index]->index_ = index;
  items_.pop_back();
}

void MonitoredItemPool::Source::OnDataChange(
    const scada::DataValue& data_value) {
  // The last of the items may leave during the delivery, and the source
  // with it.
  std::shared_ptr<Source> self = shared_from_this();
  last_value_ = data_value;
  if (data_value.qualifier & kSubscriptionQualifierFailed) Forget();
  const bool outer = !std::exchange(delivering_, true);
  // Items that start during the delivery are in `items_` and get the value
  // too, as they would from a handle.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (SharedItem* item = items_[i]) item->ForwardData(data_value);
  }
  if (!outer) return;
  delivering_ = false;
  if (std::exchange(has_holes_, false)) {
    std::erase(items_, nullptr);
    for (size_t i = 0; i < items_.size(); ++i) items_[i]->index_ = i;
  }
}

MonitoredItemPool::MonitoredItemPool(const OperatorDoorLimits& limits)
    : places_(LedgerPool::Limits{.size = limits.max_monitored_items,
                                 .share = limits.monitored_items_share,
                                 .reserve = limits.monitored_items_reserve},
              "operator monitored items"),
      subscription_places_(
          LedgerPool::Limits{.size = limits.max_subscriptions_total,
                             .share = limits.subscriptions_share,
                             .reserve = limits.subscriptions_reserve},
          "operator subscriptions") {}

MonitoredItemPool::~MonitoredItemPool() = default;

std::optional<scada::DataValue> MonitoredItemPool::LastValueOf(
    const scada::MonitoredItem& item) {
  const auto* shared = dynamic_cast<const SharedItem*>(&item);
  if (!shared) return std::nullopt;
  return shared->source().last_value();
}

std::shared_ptr<scada::MonitoredItem> MonitoredItemPool::CreateItem(
    scada::MonitoredItemService& service, const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  if (value_id.attribute_id != scada::AttributeId::VALUE ||
      !std::holds_alternative<std::monostate>(params)) {
    return service.CreateMonitoredItem(value_id, params);
  }
  std::weak_ptr<Source>& entry = (*sources_)[value_id.node_id];
  std::shared_ptr<Source> source = entry.lock();
  if (!source) {
    std::shared_ptr<scada::MonitoredItem> server_item =
        service.CreateMonitoredItem(value_id, params);
    if (!server_item) {
      sources_->erase(value_id.node_id);
      return nullptr;
    }
    source = std::make_shared<Source>(std::move(server_item), sources_,
                                      value_id.node_id);
    (*sources_)[value_id.node_id] = source;
  }
  return std::make_shared<SharedItem>(std::move(source));
}

// DeliveryQueue -------------------------------------------------------------

DeliveryQueue::DeliveryQueue(boost::asio::io_context& io_context,
                             MessageSender& sender,
                             std::shared_ptr<Logger> logger,
                             const base::TickClock* clock)
    : io_context_(io_context),
      sender_(sender),
      logger_(std::move(logger)),
      clock_(clock ? clock : base::DefaultTickClock()) {}

DeliveryQueue::~DeliveryQueue() = default;

void DeliveryQueue::Schedule(SubscriptionStub& subscription) {
  if (!subscription.scheduled_) {
    subscription.scheduled_ = true;
    queue_.push_back(&subscription);
  }
  PostSlice();
}

void DeliveryQueue::PostSlice() {
  if (std::exchange(slice_posted_, true)) return;
  boost::asio::post(io_context_, [weak = weak_factory_.GetWeakPtr()] {
    if (DeliveryQueue* self = weak.get()) self->RunSlice();
  });
}

void DeliveryQueue::Cancel(SubscriptionStub& subscription) {
  if (!subscription.scheduled_) return;
  subscription.scheduled_ = false;
  std::erase(queue_, &subscription);
}

void DeliveryQueue::RunSlice() {
  slice_posted_ = false;
  protocol::Message message;
  size_t room = kMaxChangesPerSlice;
  while (room > 0 && !queue_.empty()) {
    SubscriptionStub* subscription = queue_.front();
    queue_.pop_front();
    subscription->scheduled_ = false;
    room -= subscription->TakeChanges(message, room);
    // What is left waits for a later slice, behind the others.
    if (subscription->has_changes()) {
      subscription->scheduled_ = true;
      queue_.push_back(subscription);
    }
  }
  // Behind whatever else waits, other clients' requests among them.
  if (!queue_.empty()) PostSlice();
  ReportMerged();
  // Last: a failing send may end the connection, never the session.
  if (message.notifications_size() > 0) sender_.Send(message);
}

void DeliveryQueue::ReportMerged() {
  if (merged_ == 0) return;
  const base::TimeTicks now = clock_->NowTicks();
  if (merged_reported_ && now - *merged_reported_ < kMergedReportPeriod)
    return;
  merged_reported_ = now;
  merged_total_ += merged_;
  if (logger_) {
    logger_->WriteF(kLogSeverityWarning,
                    "%llu data changes replaced by newer ones of their items "
                    "before they were sent: the client got each item's "
                    "latest value",
                    static_cast<unsigned long long>(merged_));
  }
  merged_ = 0;
}

// SubscriptionStub ----------------------------------------------------------

SubscriptionStub::SubscriptionStub(const SubscriptionContext& context,
                                   uint32_t subscription_id)
    : SubscriptionContext(context), subscription_id_(subscription_id) {}

SubscriptionStub::~SubscriptionStub() {
  delivery_queue_.Cancel(*this);
  session_items_.count -= items_.size();
  pool_.ReleaseItems(items_holder_, items_.size());
  auto items = std::move(items_);
  for (auto& [id, entry] : items) {
    // Another owner may keep the item alive; it must not call back here.
    entry.item->set_data_change_handler(nullptr);
    entry.item->set_event_handler(nullptr);
  }
}

uint32_t SubscriptionStub::NextItemId() {
  uint32_t id = next_item_id_;
  while (id == 0 || items_.count(id)) ++id;
  next_item_id_ = id + 1;
  return id;
}

bool SubscriptionStub::RefuseOverCap(protocol::Message& message) {
  const char* refusal = nullptr;
  if (session_items_.count >= session_items_.limit) {
    refusal = "Monitored item refused: the session holds its most items";
  } else {
    switch (pool_.TakeItem(items_holder_)) {
      case LedgerPool::Verdict::kTaken:
        return false;
      case LedgerPool::Verdict::kOverShare:
        refusal =
            "Monitored item refused: the user's sessions hold the user's "
            "share of the server's items";
        break;
      case LedgerPool::Verdict::kFull:
        refusal = "Monitored item refused: the server holds its most items";
        break;
    }
  }
  // The same text each time, so that the log folds a client's repeats.
  if (logger_) logger_->Write(kLogSeverityWarning, refusal);
  ToProtocol(scada::Status(scada::StatusCode::Bad),
             *message.mutable_responses(0)->mutable_status());
  sender_.Send(message);
  return true;
}

void SubscriptionStub::CreateMonitoredItem(
    uint32_t request_id, const scada::ReadValueId& read_value_id,
    const scada::MonitoringParameters& parameters) {
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  if (RefuseOverCap(message)) return;

  std::shared_ptr<scada::MonitoredItem> item =
      pool_.CreateItem(monitored_item_service_, read_value_id, parameters);
  if (!item) {
    pool_.ReleaseItems(items_holder_, 1);
    ToProtocol(scada::Status(scada::StatusCode::Bad_WrongNodeId),
               *response.mutable_status());
    response.mutable_create_monitored_item_result();
    sender_.Send(message);
    return;
  }

  const uint32_t item_id = NextItemId();
  Item* entry = &items_.emplace(item_id, Item{item}).first->second;
  ++session_items_.count;
  ToProtocol(scada::Status(scada::StatusCode::Good),
             *response.mutable_status());
  response.mutable_create_monitored_item_result()->set_monitored_item_id(
      item_id);
  // The answer goes out before the item can deliver anything.
  sender_.Send(message);

  if (read_value_id.attribute_id == scada::AttributeId::VALUE) {
    item->set_data_change_handler(
        [this, item_id, entry](const scada::DataValue& data_value) {
          OnDataChange(item_id, entry, data_value);
        });
  } else if (read_value_id.attribute_id == scada::AttributeId::EVENT_NOTIFIER) {
    item->set_event_handler([this, item_id](const scada::Status& status,
                                            const scada::Event& event) {
      OnEvent(item_id, status, event);
    });
  }
  // `item` keeps the item alive should its first value end it.
  item->Subscribe();
}

void SubscriptionStub::DeleteMonitoredItem(uint32_t request_id,
                                           uint32_t item_id) {
  EraseItem(item_id, /*drop_waiting=*/true);
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(scada::Status(scada::StatusCode::Good),
             *response.mutable_status());
  sender_.Send(message);
}

void SubscriptionStub::EraseItem(uint32_t item_id, bool drop_waiting) {
  auto i = items_.find(item_id);
  if (i == items_.end()) return;
  if (Waiting* waiting = i->second.waiting) {
    waiting->item = nullptr;
    if (drop_waiting) waiting->item_id = 0;
  }
  // Destroyed after the map no longer refers to it: its destruction may
  // reach back into this subscription.
  std::shared_ptr<scada::MonitoredItem> item = std::move(i->second.item);
  items_.erase(i);
  items_erased_ = true;
  --session_items_.count;
  pool_.ReleaseItems(items_holder_, 1);
}

void SubscriptionStub::ResendLastValues() {
  // Collected first: a queued change may end its item.
  std::vector<std::pair<uint32_t, scada::DataValue>> values;
  for (const auto& [id, entry] : items_) {
    if (auto value = MonitoredItemPool::LastValueOf(*entry.item))
      values.emplace_back(id, std::move(*value));
  }
  for (const auto& [id, value] : values) OnDataChange(id, value);
}

void SubscriptionStub::OnDataChange(uint32_t item_id,
                                    const scada::DataValue& data_value) {
  auto i = items_.find(item_id);
  if (i != items_.end()) OnDataChange(item_id, &i->second, data_value);
}

void SubscriptionStub::OnDataChange(uint32_t item_id, Item* entry,
                                    const scada::DataValue& data_value) {
  if (items_erased_) {
    auto i = items_.find(item_id);
    if (i == items_.end() || &i->second != entry) return;
  }
  if (entry->waiting) {
    // Not sent yet: the client gets the latest value, and the log says
    // that one was lost.
    entry->waiting->value = data_value;
    delivery_queue_.CountMerged();
  } else {
    entry->waiting =
        &waiting_.emplace_back(Waiting{item_id, entry, data_value});
  }
  // A failed value is the item's last.
  if (data_value.qualifier & kSubscriptionQualifierFailed)
    EraseItem(item_id, /*drop_waiting=*/false);
  delivery_queue_.Schedule(*this);
}

size_t SubscriptionStub::TakeChanges(protocol::Message& message,
                                     size_t max_changes) {
  protocol::Notification* notification = nullptr;
  size_t taken = 0;
  while (taken < max_changes && !waiting_.empty()) {
    Waiting& waiting = waiting_.front();
    if (waiting.item_id != 0) {
      if (waiting.item) waiting.item->waiting = nullptr;
      if (!notification) {
        notification = message.add_notifications();
        notification->set_subscription_id(subscription_id_);
      }
      protocol::DataChange& change = *notification->add_data_changes();
      change.set_monitored_item_id(waiting.item_id);
      ToProtocol(waiting.value, *change.mutable_data_value());
      ++taken;
    }
    waiting_.pop_front();
  }
  return taken;
}

void SubscriptionStub::OnEvent(uint32_t item_id, const scada::Status& status,
                               const scada::Event& event) {
  if (!items_.count(item_id)) return;
  protocol::Message message;
  protocol::Notification& notification = *message.add_notifications();
  notification.set_subscription_id(subscription_id_);
  protocol::Event& target = *notification.add_events();
  ToProtocol(event, target);
  target.set_monitored_item_id(item_id);
  if (status.bad()) {
    ToProtocol(status, *target.mutable_status());
    EraseItem(item_id, /*drop_waiting=*/false);
  }
  sender_.Send(message);
}
