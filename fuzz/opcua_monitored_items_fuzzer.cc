// Drives one OPC UA subscription's monitored items from the input:
// CreateMonitoredItems batches whose items the fake service makes (pushed
// items, or the server's sampled adapter over a source the input feeds),
// refuses or fails on, ModifyMonitoredItems and DeleteMonitoredItems batches
// of known and unknown ids, values and events of live items, sampling ticks
// with the clock moved on, Publish, the id counter moved near its end, and
// the subscription closed. Ids are never given twice, each item is released
// exactly once, and the session's cap holds. A modification gets what the
// request asks, revised (an unknown id refused, a filter taken exactly when
// it is none or a DataChangeFilter with a known trigger and no or a finite
// absolute deadband of at least 0, a queue of 1 to what was asked, a larger
// queue refused only past the budgets), and leaves a refused item as it
// was. Each value published for an item with a queue
// larger than one is a change under its filter: after the last one
// published for the item, unless values were lost between them (the
// Overflow bit; a queue of one replaces its value unflagged), its status
// changed, or the trigger is not the status alone and the number moved by
// more than the deadband (any change without one; the source time too for
// the timestamp trigger). And nothing that is a change is kept back: once the
// clock has passed every interval, an item's last published value is its
// source's last good number whenever that one is a change from it.
//
// The values a source is fed carry qualities, and each value published for
// an item of the server's own is one it was fed, with the status the
// quality table gives (written out here, from the documented table, not
// taken from the code under test). A value of an item whose queue was
// never larger than one never carries the Overflow bit.
//
// The subscription's notifications count in an endpoint's budget of queued
// notifications, beside a rival principal the harness holds (its queue,
// grants of an anonymous place, its leaving): past the budget, whoever is
// shed holds no less than the one that queued; after every step the pool's
// books agree, and asked for the principal holding the most (as its next
// value asks), the budget names only holders of principals holding as much,
// until it is within its size or they have nothing that may go. The
// session may be activated as another user (the subscription moves to
// another principal, its queue, grants and sampling with it).
//
// The subscription samples on an endpoint sampler of its own, from the
// sampler's ticks (whose slices end early when the input makes each
// reading of the clock dear), from its publishing ticks, or by hand, and
// its allowance for notifications of no item is small enough for the input
// to pass, so that dropping the oldest there is reached.
//
// The input's last byte chooses the publishing interval and whether the
// session may hold enough items for a slice to end before it has gone
// round them. A publishing tick whose slice left items unsampled puts its
// publish off to the next slices: they run on the stack's timer on the
// test clock, as many as the input says, each a gap or later after the
// last, with Publish requests asked between them. While the publish is put
// off a Publish answers nothing and leaves the queue as it was; it waits
// for no more than kMaxPutOffSlices slices and half a publishing interval.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "base/time/tick_clock.h"
#include "core/address_space/variable_handle.h"
#include "server/ledger/client_ledger.h"
#include "core/data_value.h"
#include "server/opcua/opcua_subscription.h"
#include "server/opcua/stack/opcua_stack.h"

namespace {

class ItemsFuzzInput {
 public:
  ItemsFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void ItemsFuzzCheck(bool condition) {
  if (!condition) __builtin_trap();
}

struct ItemsFuzzCounts {
  size_t made = 0;
  size_t released = 0;
};

class ItemsFuzzItem final : public opcua::server::MonitoredItem {
 public:
  explicit ItemsFuzzItem(ItemsFuzzCounts& counts) : counts_(counts) {
    ++counts_.made;
  }
  ~ItemsFuzzItem() override { ++counts_.released; }
  void SubscribeDataChange(DataChangeHandler handler) override {
    ItemsFuzzCheck(!data_ && !events_);
    data_ = std::move(handler);
  }
  void SubscribeEvents(EventHandler handler) override {
    ItemsFuzzCheck(!data_ && !events_);
    events_ = std::move(handler);
  }
  void Fire(uint8_t value) {
    if (data_) {
      opcua::DataValue v;
      v->Value.Datatype = OpcUaType_Byte;
      v->Value.Value.Byte = value;
      data_(std::move(v));
    } else if (events_) {
      events_(opcua::Vector<OpcUa_Variant>());
    }
  }

 private:
  ItemsFuzzCounts& counts_;
  DataChangeHandler data_;
  EventHandler events_;
};

// A server item whose values the input gives.
class ItemsFuzzSource final : public scada::MonitoredItem {
 public:
  void Subscribe() override {}
};

using opcua::server::DataChangeFilter;
using opcua::server::NotificationBudget;

// A test clock whose every reading, while `cost` is set, moves it on: the
// sampler's slices end early, as on a busy stack thread. Its stack timers
// (the slices of a put-off publish) tick when `RunDue` is called, on the
// stack thread while the harness waits.
class ItemsFuzzClock final : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    now_ += cost;
    return now_;
  }
  // Its reading, without the cost.
  base::TimeTicks Peek() const { return now_; }
  void Advance(base::TimeDelta delta) { now_ += delta; }
  void RunDue() const { OpcUa_RunDueOnClock(this); }
  base::TimeDelta cost;

 private:
  mutable base::TimeTicks now_ =
      base::TimeTicks() + base::TimeDelta::FromSeconds(1);
};

// The status of a value fed with `qualifier` (and a value or none), as the
// documented quality table says: the first row that matches.
OpcUa_StatusCode ItemsFuzzExpectedStatus(scada::Qualifier qualifier,
                                         bool has_value) {
  static constexpr struct {
    scada::Qualifier bit;
    OpcUa_StatusCode status;
  } kRows[] = {
      {0x200, 0x80890000},  // MISCONFIGURED: BadConfigurationError
      {0x40, 0x808D0000},   // FAILED: BadOutOfService
      {0x20, 0x80310000},   // OFFLINE: BadNoCommunication
      {0x1, 0x80000000},    // BAD: Bad
      {0x80, 0x40900000},   // STALE: UncertainLastUsableValue
  };
  for (const auto& row : kRows) {
    if (qualifier & row.bit) return row.status;
  }
  if (!has_value) return 0x80320000;     // BadWaitingForInitialData
  if (qualifier & 0x2) return 0x00960000;  // MANUAL: GoodLocalOverride
  return 0;
}

// The qualities a source is fed with.
constexpr scada::Qualifier kItemsFuzzQualifiers[] = {
    scada::qualifier::OFFLINE,
    scada::qualifier::FAILED,
    scada::qualifier::MISCONFIGURED,
    scada::qualifier::BAD,
    scada::qualifier::STALE,
    scada::qualifier::MANUAL,
    scada::qualifier::BACKUP | scada::qualifier::SPORADIC,
    scada::qualifier::OFFLINE | scada::qualifier::STALE,
    scada::qualifier::MISCONFIGURED | scada::qualifier::OFFLINE,
    scada::qualifier::MANUAL | scada::qualifier::STALE,
    scada::qualifier::SIMULATED,
};

// A principal beside the subscription's in the budget of queued
// notifications: it queues, is granted queue sizes for an anonymous place,
// and leaves when the input says. Asked to shed, it checks that it holds
// no less than the principal of the subscription, the only other one.
class ItemsFuzzRival final
    : public NotificationBudget::Holder,
      public std::enable_shared_from_this<ItemsFuzzRival> {
 public:
  // `other` is the subscription's principal, which may change.
  ItemsFuzzRival(std::shared_ptr<NotificationBudget> budget, Principal self,
                 const Principal* other)
      : budget_(std::move(budget)), self_(std::move(self)), other_(*other) {}

  void Queue(size_t count) {
    if (!id_) id_ = budget_->Join(weak_from_this());
    queued_ += count;
    auto shed = budget_->Set(self_, id_, queued_);
    // As a subscription does: the next holder is asked while the budget
    // is over, at most its rounds a value.
    for (int round = 0; shed && shed->holder; ++round) {
      // Another principal shed for this one holds at least as much.
      if (shed->holder.get() != this)
        ItemsFuzzCheck(budget_->HeldBy(other_) >= budget_->HeldBy(self_));
      ItemsFuzzCheck(shed->count > 0);
      shed->holder->ShedOldest(shed->count);
      if (round + 1 == NotificationBudget::kMaxShedRounds) break;
      shed = budget_->NextShed(*shed);
    }
  }
  void Publish() {
    if (!id_) return;
    queued_ = 0;
    budget_->Set(self_, id_, 0);
  }
  void Grant(uint32_t asked) {
    if (!id_) id_ = budget_->Join(weak_from_this());
    const Principal at = Principal::ForAddress("192.0.2.1");
    const size_t granted = budget_->Reserve(self_, id_, 0, asked, &at);
    ItemsFuzzCheck(granted >= 1 && granted <= std::max<uint32_t>(asked, 1));
    granted_ += granted;
    ItemsFuzzCheck(budget_->AnonymousReservedByAddress(at) == granted_);
    ItemsFuzzCheck(granted_ <= budget_->anonymous_address_share() +
                                   ++grants_);
  }
  void Ungrant() {
    if (!id_ || !granted_) return;
    budget_->Unreserve(id_, 1);
    --granted_;
  }
  void Leave() {
    if (!id_) return;
    budget_->Leave(id_);
    id_ = 0;
    queued_ = 0;
    granted_ = 0;
    grants_ = 0;
  }

  // NotificationBudget::Holder:
  void ShedOldest(size_t count) override {
    // Chosen for the subscription's principal: it held no less.
    ItemsFuzzCheck(budget_->HeldBy(self_) >= budget_->HeldBy(other_));
    ItemsFuzzCheck(count > 0);
    queued_ -= std::min(count, queued_);
    budget_->Set(self_, id_, queued_);
  }

 private:
  const std::shared_ptr<NotificationBudget> budget_;
  const Principal self_;
  const Principal& other_;
  LedgerHolderId id_ = 0;
  size_t queued_ = 0;
  size_t granted_ = 0;
  size_t grants_ = 0;
};

// What the harness knows of one live item.
struct ItemsFuzzModel {
  // Its revised queue size.
  uint32_t queue = 1;
  bool data = false;
  // Set for an adapter over a source the input feeds.
  std::weak_ptr<ItemsFuzzSource> source;
  DataChangeFilter filter;
  // The last value published for it.
  bool published = false;
  OpcUa_StatusCode status = 0;
  bool number = false;
  double value = 0;
  base::Time source_time;
  // The last value its source got, when a good number.
  bool last_fed_number = false;
  double last_fed = 0;
  // Every value its source got: the status and value each may be
  // published with.
  struct Fed {
    OpcUa_StatusCode status = 0;
    bool number = false;
    double value = 0;
  };
  std::vector<Fed> fed;
  // Whether its queue was ever larger than one.
  bool ever_larger = false;
};

// Whether `value` is a change from the last value published for `item`.
bool ItemsFuzzIsChange(const ItemsFuzzModel& item, OpcUa_StatusCode status,
                       bool number, double value, base::Time source_time) {
  if (!item.published || status != item.status) return true;
  if (item.filter.trigger == DataChangeFilter::Trigger::kStatus) return false;
  bool moved = number != item.number;
  if (number && item.number) {
    moved = item.filter.deadband > 0
                ? std::abs(value - item.value) > item.filter.deadband
                : value != item.value;
  } else if (!number && !item.number) {
    // Values the harness gives that are no numbers are all empty.
    moved = false;
  }
  return moved || (item.filter.trigger ==
                       DataChangeFilter::Trigger::kStatusValueTimestamp &&
                   source_time != item.source_time);
}

// Whether an answer carries results: one for each item asked, unless the
// subscription closed, which refuses the whole request.
template <class Response>
bool ItemsFuzzHasResults(const Response& response, int count, bool closed) {
  if (closed) {
    ItemsFuzzCheck(response.ResponseHeader.ServiceResult ==
                   opcua::server::kBadNoSubscription);
    return false;
  }
  ItemsFuzzCheck(response.NoOfResults == count);
  return true;
}

// The stack's platform, for the timers of put-off publishes; cleaned at
// exit so that its thread ends.
struct ItemsFuzzPlatform {
  ItemsFuzzPlatform() { OpcUa_P_Initialize(&handle); }
  ~ItemsFuzzPlatform() { OpcUa_P_Clean(&handle); }
  OpcUa_Handle handle = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ItemsFuzzPlatform platform;
  (void)platform;
  using opcua::server::Subscription;
  // The last byte shapes the subscription (the publishing interval, and
  // room for more items than one clock reading of a slice samples); the
  // rest are the steps.
  const uint8_t shape = size > 1 ? data[--size] : 0;
  static constexpr double kPublishingIntervals[] = {5,   10,  20,   50,
                                                    100, 250, 1000, 2};
  const double publishing_interval = kPublishingIntervals[shape % 8];
  ItemsFuzzInput input(data, size);
  ItemsFuzzCounts counts;
  const uint8_t first = input.Byte();
  static constexpr size_t kMoreItems[] = {0, 48, 144, 288};
  const size_t limit = 1 + first % 16 + kMoreItems[shape >> 6];
  auto budget = std::make_shared<opcua::server::MonitoredItemBudget>(limit);
  // A budget of queued notifications small enough to be passed: 8 to 68,
  // a principal's share half of it.
  const size_t notes_size = 8 + (first / 16) * 4u;
  auto notes = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = notes_size, .share = notes_size / 2});
  const Principal first_owner = Principal::ForUser("owner", false);
  const Principal second_owner = Principal::ForUser("owner2", false);
  // The subscription's principal now.
  Principal owner = first_owner;
  const Principal rival_principal = Principal::ForUser("(anonymous)", false);
  auto rival = std::make_shared<ItemsFuzzRival>(notes, rival_principal, &owner);
  // The items made, pushed ones and the sources of adapters, to fire.
  std::vector<std::weak_ptr<ItemsFuzzItem>> items;
  std::vector<std::pair<uint32_t, std::weak_ptr<ItemsFuzzSource>>> sources;
  std::map<uint32_t, std::weak_ptr<ItemsFuzzSource>> source_of_handle;
  // What the service decides for the next items, one byte each.
  std::vector<uint8_t> decisions;
  ItemsFuzzClock clock;
  auto sampler =
      std::make_shared<opcua::server::Sampler>(&clock, /*timed=*/false);
  bool closed = false;
  base::Time next_source_time =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'600'000'000);

  opcua::server::SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = publishing_interval;
  params.lifetime_count = 100;
  params.item_budget = budget;
  params.notification_budget = notes;
  params.principal = owner;
  params.sampler = sampler;
  // Its lifetime may pass on its publishing ticks.
  params.expire = [&closed] { closed = true; };
  params.create_monitored_item = [&](const opcua::ReadValueId&,
                                     const opcua::MonitoringParameters& asked)
      -> opcua::server::CreateMonitoredItemResult {
    const uint8_t decision = decisions.empty() ? 0 : decisions.back();
    if (!decisions.empty()) decisions.pop_back();
    switch (decision % 4) {
      case 0:
        return {OpcUa_Bad, nullptr};
      case 1:
        throw std::bad_alloc();
      case 2: {
        auto item = std::make_shared<ItemsFuzzItem>(counts);
        items.push_back(item);
        return {OpcUa_Good, item};
      }
      default: {
        // The server's own item, filtered as the server's service does.
        DataChangeFilter filter;
        const OpcUa_StatusCode status =
            opcua::server::ParseDataChangeFilter(asked->Filter, filter);
        if (OpcUa_IsBad(status)) return {status, nullptr};
        auto source = std::make_shared<ItemsFuzzSource>();
        sources.emplace_back(asked->ClientHandle, source);
        source_of_handle[asked->ClientHandle] = source;
        auto item =
            std::make_shared<opcua::server::detail::MonitoredItemAdapter>(
                source, &clock);
        item->SetFilter(filter);
        return {OpcUa_Good, item};
      }
    }
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  // The revised interval, which bounds a put-off publish's wait.
  const double interval = subscription->revised_publishing_interval();

  std::set<uint32_t> given;                   // every id ever given
  std::map<uint32_t, ItemsFuzzModel> live;    // ids not yet deleted
  std::map<uint32_t, uint32_t> id_of_handle;  // client handle -> id
  uint32_t next_handle = 1;
  subscription->SetQueueCapacityWithoutItemsForTesting(1 + first % 8);
  // Moved once only: moving it back would hand out ids again.
  bool counter_moved = false;
  // The clock when the publishing tick that put its publish off began,
  // and the slices run since.
  base::TimeTicks put_off_at;
  uint32_t put_off_slices = 0;

  auto sample = [&] {
    subscription->SampleDue(
        (clock.NowTicks() - base::TimeTicks()).InMilliseconds());
  };
  // Publishes what is queued, checking each value against its item.
  auto drain = [&] {
    for (int round = 0; round < 1000 && subscription->queue_size() > 0;
         ++round) {
      opcua::PublishResponse response;
      if (!subscription->Publish(response.get())) break;
      const OpcUa_NotificationMessage& message = response->NotificationMessage;
      for (OpcUa_Int32 i = 0; i < message.NoOfNotificationData; ++i) {
        const OpcUa_ExtensionObject& note = message.NotificationData[i];
        if (note.Encoding != OpcUa_ExtensionObjectEncoding_EncodeableObject ||
            note.Body.EncodeableObject.Type !=
                &OpcUa_DataChangeNotification_EncodeableType)
          continue;
        const auto& change = *static_cast<const OpcUa_DataChangeNotification*>(
            note.Body.EncodeableObject.Object);
        for (OpcUa_Int32 j = 0; j < change.NoOfMonitoredItems; ++j) {
          const OpcUa_MonitoredItemNotification& item =
              change.MonitoredItems[j];
          auto id = id_of_handle.find(item.ClientHandle);
          if (id == id_of_handle.end()) continue;
          auto model = live.find(id->second);
          if (model == live.end() || !model->second.data) continue;
          ItemsFuzzModel& m = model->second;
          const OpcUa_DataValue& value = item.Value;
          const bool flagged =
              (value.StatusCode & opcua::server::kOverflowInfoBits) != 0;
          // A queue of one holds its newest value: nothing it replaced is
          // a loss to flag; only a sample of another publish or interval
          // that it held beside the newest, shed by the budget, is.
          ItemsFuzzCheck(!flagged || m.ever_larger ||
                         subscription->dropped_notifications() > 0);
          if (m.source.expired()) continue;
          const OpcUa_StatusCode status =
              value.StatusCode & ~opcua::server::kOverflowInfoBits;
          const bool number =
              value.Value.Datatype == OpcUaType_Double &&
              value.Value.ArrayType == OpcUa_VariantArrayType_Scalar;
          const double v = number ? value.Value.Value.Double : 0;
          const base::Time source_time =
              opcua::ConvertDateTime(value.SourceTimestamp);
          // A value it was fed, with the status of its quality.
          bool fed = false;
          for (const ItemsFuzzModel::Fed& given : m.fed) {
            fed = fed || (given.status == status && given.number == number &&
                          (!number || given.value == v));
          }
          ItemsFuzzCheck(fed);
          // A queue of one holds the newest value, in the item and in the
          // subscription's queue: a value it replaced is no loss and is not
          // flagged, so only a larger queue shows every change.
          if (!flagged && m.queue > 1) {
            ItemsFuzzCheck(
                ItemsFuzzIsChange(m, status, number, v, source_time));
          }
          m.published = true;
          m.status = status;
          m.number = number;
          m.value = v;
          m.source_time = source_time;
        }
      }
    }
  };

  // A Publish asked while the tick's publish waits for its slices: no
  // answer, the queue as it was. Otherwise the queue is published.
  auto ask_publish = [&] {
    if (!subscription->publish_put_off_for_testing()) {
      drain();
      return;
    }
    const size_t queued = subscription->queue_size();
    opcua::PublishResponse response;
    ItemsFuzzCheck(!subscription->Publish(response.get()));
    ItemsFuzzCheck(subscription->queue_size() == queued);
  };
  // The next slices of the stack's timers, each a gap or later after the
  // last; a Publish asked before some.
  auto run_slices = [&] {
    const int count = 1 + input.Byte() % 24;
    for (int i = 0; i < count && !input.empty(); ++i) {
      const uint8_t how = input.Byte();
      if (how & 0x10) ask_publish();
      const bool was_put_off = subscription->publish_put_off_for_testing();
      clock.Advance(base::TimeDelta::FromMilliseconds(
          opcua::server::kSliceGapMs + (how & 0x0F) * (how & 0x20 ? 4 : 1)));
      const base::TimeTicks before = clock.Peek();
      clock.RunDue();
      if (!was_put_off) continue;
      ++put_off_slices;
      // Still waiting: within the slices and half an interval. The wait is
      // counted in whole milliseconds, from the tick's first reading.
      if (subscription->publish_put_off_for_testing()) {
        ItemsFuzzCheck(put_off_slices < opcua::server::kMaxPutOffSlices);
        ItemsFuzzCheck((before - put_off_at).InMicroseconds() / 1000.0 <
                       interval / 2 + 1);
      }
    }
  };

  static constexpr double kDeadbands[] = {
      0,
      0.25,
      0.5,
      1,
      2.5,
      -1,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity()};
  static constexpr double kSamplingIntervals[] = {
      -1, 0, 100, 250, 1000, std::numeric_limits<double>::quiet_NaN()};

  while (!input.empty()) {
    switch (input.Byte() % 8) {
      case 0: {
        const int count = input.Byte() % 9;
        opcua::Owned<OpcUa_CreateMonitoredItemsRequest> request;
        opcua::Vector<OpcUa_MonitoredItemCreateRequest> list(count);
        std::vector<ItemsFuzzModel> asked(static_cast<size_t>(count));
        std::vector<uint32_t> handles(static_cast<size_t>(count));
        decisions.clear();
        for (int i = 0; i < count; ++i) {
          const size_t k = static_cast<size_t>(i);
          list[i].ItemToMonitor.AttributeId = input.Byte() % 2 ? 12 : 13;
          // The byte that was the client handle is the queue size: handles
          // are the harness's own, to find the items' values by.
          handles[k] = next_handle++;
          list[i].RequestedParameters.ClientHandle = handles[k];
          list[i].RequestedParameters.QueueSize = input.Byte() % 16;
          asked[k].data = list[i].ItemToMonitor.AttributeId == 13;
          decisions.insert(decisions.begin(), input.Byte());
        }
        list.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
        bool answered = false;
        subscription->CreateMonitoredItems(
            request.get(),
            [&](opcua::Owned<OpcUa_CreateMonitoredItemsResponse>&& response) {
              ItemsFuzzCheck(!answered);
              answered = true;
              if (!ItemsFuzzHasResults(response.get(), count, closed)) return;
              for (int i = 0; i < count; ++i) {
                const auto& result = response->Results[i];
                if (OpcUa_IsBad(result.StatusCode)) continue;
                const uint32_t id = result.MonitoredItemId;
                ItemsFuzzCheck(id != 0 && id != 0xFFFFFFFF);
                ItemsFuzzCheck(given.insert(id).second);
                const size_t k = static_cast<size_t>(i);
                ItemsFuzzModel& m = live[id] = asked[k];
                m.queue = result.RevisedQueueSize;
                m.ever_larger = m.queue > 1;
                auto source = source_of_handle.find(handles[k]);
                if (source != source_of_handle.end()) m.source = source->second;
                id_of_handle[handles[k]] = id;
              }
            });
        ItemsFuzzCheck(answered);
        break;
      }
      case 1: {
        const int count = input.Byte() % 5;
        opcua::Owned<OpcUa_DeleteMonitoredItemsRequest> request;
        opcua::Vector<OpcUa_UInt32> ids(count);
        for (int i = 0; i < count; ++i) {
          const uint8_t pick = input.Byte();
          ids[i] = pick % 2 && !given.empty()
                       ? *std::next(given.begin(),
                                    static_cast<long>(pick % given.size()))
                       : pick;
        }
        std::vector<uint32_t> asked(ids.begin(), ids.end());
        ids.release(&request->NoOfMonitoredItemIds, &request->MonitoredItemIds);
        subscription->DeleteMonitoredItems(
            request.get(),
            [&](opcua::Owned<OpcUa_DeleteMonitoredItemsResponse>&& response) {
              if (closed) return;
              ItemsFuzzCheck(response->NoOfResults == count);
              for (int i = 0; i < count; ++i) {
                const bool held =
                    live.erase(asked[static_cast<size_t>(i)]) != 0;
                ItemsFuzzCheck(response->Results[i] ==
                               (held ? OpcUa_Good : OpcUa_BadInvalidArgument));
              }
            });
        break;
      }
      case 2: {
        const uint8_t pick = input.Byte();
        const size_t choices = items.size() + sources.size();
        if (choices == 0) break;
        const size_t k = pick % choices;
        if (k < items.size()) {
          if (auto item = items[k].lock()) item->Fire(input.Byte());
          break;
        }
        // A source: a number in quarters (0xFF: no value), a quality, and
        // a source time that moves or not.
        const auto& [handle, weak] = sources[k - items.size()];
        const uint8_t value = input.Byte();
        const uint8_t how = input.Byte();
        auto source = weak.lock();
        if (!source) break;
        const scada::Qualifier qualifier =
            how & 1 ? kItemsFuzzQualifiers[(how >> 2) %
                                           std::size(kItemsFuzzQualifiers)]
                    : 0;
        if (how & 2) next_source_time += base::TimeDelta::FromSeconds(1);
        const bool number = value != 0xFF;
        const double v = static_cast<int8_t>(value) / 4.0;
        source->ForwardData(
            scada::DataValue(number ? scada::Variant(v) : scada::Variant(),
                             qualifier, next_source_time, next_source_time));
        auto id = id_of_handle.find(handle);
        if (id != id_of_handle.end()) {
          auto model = live.find(id->second);
          if (model != live.end()) {
            const OpcUa_StatusCode status =
                ItemsFuzzExpectedStatus(qualifier, number);
            model->second.last_fed_number = number && status == 0;
            model->second.last_fed = v;
            model->second.fed.push_back({status, number, number ? v : 0});
          }
        }
        break;
      }
      case 3:
        drain();
        break;
      case 4:
        if (!counter_moved)
          subscription->SetNextMonitoredItemIdForTesting(0xFFFFFFFF -
                                                         input.Byte() % 4);
        counter_moved = true;
        break;
      case 5: {
        // The subscription closes, or the rival principal acts.
        const uint8_t how = input.Byte();
        switch (how % 8) {
          case 0:
            subscription->Close();
            closed = true;
            break;
          case 1:
            rival->Queue(1 + how / 8);
            break;
          case 2:
            rival->Publish();
            break;
          case 3:
            rival->Grant(how / 8);
            break;
          case 4:
            rival->Ungrant();
            break;
          case 5:
            rival->Leave();
            break;
          case 6:
            // Its session is activated as the other user.
            owner = owner == first_owner ? second_owner : first_owner;
            subscription->MoveTo(owner);
            break;
          case 7:
            // A notification of no item, within the allowance.
            if (!closed) {
              opcua::Owned<OpcUa_ExtensionObject> note;
              void* body = nullptr;
              opcua::Check(OpcUa_EncodeableObject_CreateExtension(
                  &OpcUa_EventNotificationList_EncodeableType, &note.get(),
                  &body));
              subscription->Enqueue(std::move(note));
            }
            break;
        }
        break;
      }
      case 6: {
        // What was sampled under the filters in force goes out first.
        drain();
        const int count = input.Byte() % 4;
        opcua::Owned<OpcUa_ModifyMonitoredItemsRequest> request;
        opcua::Vector<OpcUa_MonitoredItemModifyRequest> list(count);
        for (int i = 0; i < count; ++i) {
          const uint8_t pick = input.Byte();
          list[i].MonitoredItemId =
              pick % 2 && !given.empty()
                  ? *std::next(given.begin(),
                               static_cast<long>(pick % given.size()))
                  : pick;
          OpcUa_MonitoringParameters& parameters = list[i].RequestedParameters;
          const uint8_t queue = input.Byte();
          parameters.QueueSize = queue == 0xFF ? 1000 : queue % 24;
          parameters.SamplingInterval = kSamplingIntervals[input.Byte() % 6];
          const uint8_t kind = input.Byte() % 5;
          if (kind == 0) continue;
          void* body = nullptr;
          if (kind == 4) {
            opcua::Check(OpcUa_EncodeableObject_CreateExtension(
                &OpcUa_EventFilter_EncodeableType, &parameters.Filter, &body));
            continue;
          }
          opcua::Check(OpcUa_EncodeableObject_CreateExtension(
              &OpcUa_DataChangeFilter_EncodeableType, &parameters.Filter,
              &body));
          auto& filter = *static_cast<OpcUa_DataChangeFilter*>(body);
          filter.Trigger =
              static_cast<OpcUa_DataChangeTrigger>(input.Byte() % 4);
          filter.DeadbandType = input.Byte() % 4;
          filter.DeadbandValue = kDeadbands[input.Byte() % 8];
        }
        list.release(&request->NoOfItemsToModify, &request->ItemsToModify);
        bool answered = false;
        subscription->ModifyMonitoredItems(
            request.get(),
            [&](opcua::Owned<OpcUa_ModifyMonitoredItemsResponse>&& response) {
              ItemsFuzzCheck(!answered);
              answered = true;
              if (!ItemsFuzzHasResults(response.get(), count, closed)) return;
              for (int i = 0; i < count; ++i) {
                const auto& asked = request->ItemsToModify[i];
                const auto& result = response->Results[i];
                auto model = live.find(asked.MonitoredItemId);
                if (model == live.end()) {
                  ItemsFuzzCheck(result.StatusCode ==
                                 opcua::server::kBadMonitoredItemIdInvalid);
                  continue;
                }
                ItemsFuzzModel& m = model->second;
                const OpcUa_ExtensionObject& filter =
                    asked.RequestedParameters.Filter;
                DataChangeFilter wanted;
                bool filter_taken =
                    filter.Encoding == OpcUa_ExtensionObjectEncoding_None;
                if (!filter_taken &&
                    filter.Body.EncodeableObject.Type ==
                        &OpcUa_DataChangeFilter_EncodeableType) {
                  const auto& f = *static_cast<const OpcUa_DataChangeFilter*>(
                      filter.Body.EncodeableObject.Object);
                  filter_taken =
                      f.Trigger >= 0 && f.Trigger <= 2 &&
                      (f.DeadbandType == 0 ||
                       (f.DeadbandType == 1 && f.DeadbandValue >= 0 &&
                        std::isfinite(f.DeadbandValue)));
                  wanted.trigger =
                      static_cast<DataChangeFilter::Trigger>(f.Trigger);
                  wanted.deadband = f.DeadbandType == 1 ? f.DeadbandValue : 0;
                }
                if (m.data && !filter_taken) {
                  ItemsFuzzCheck(OpcUa_IsBad(result.StatusCode) &&
                                 result.StatusCode !=
                                     opcua::server::kBadTooManyMonitoredItems);
                  continue;
                }
                const uint32_t queue = std::min<uint32_t>(
                    std::max<uint32_t>(asked.RequestedParameters.QueueSize, 1),
                    opcua::server::kMaxMonitoredItemQueueSize);
                // Past the budgets a larger queue is refused, or revised
                // down to what they hold.
                if (result.StatusCode ==
                    opcua::server::kBadTooManyMonitoredItems) {
                  ItemsFuzzCheck(queue > 1);
                  continue;
                }
                ItemsFuzzCheck(result.StatusCode == OpcUa_Good);
                ItemsFuzzCheck(result.RevisedQueueSize >= 1 &&
                               result.RevisedQueueSize <= queue);
                ItemsFuzzCheck(m.data ? result.RevisedSamplingInterval >= 100
                                      : result.RevisedSamplingInterval == 0);
                m.queue = result.RevisedQueueSize;
                m.ever_larger = m.ever_larger || m.queue > 1;
                if (m.data) m.filter = wanted;
              }
            });
        ItemsFuzzCheck(answered);
        break;
      }
      case 7: {
        const uint8_t how = input.Byte();
        clock.Advance(base::TimeDelta::FromMilliseconds(input.Byte() * 20));
        // By hand, on the sampler's tick (its readings of the clock dear
        // or not: its slices end early), on the slices of the stack's
        // timers, or on the publishing tick.
        clock.cost = base::TimeDelta::FromMicroseconds((how >> 2) * 40);
        switch (how % 4) {
          case 0:
            sample();
            break;
          case 1:
            sampler->Tick();
            break;
          case 2:
            run_slices();
            break;
          case 3:
            put_off_at = clock.Peek();
            put_off_slices = 0;
            subscription->OnTimer();
            break;
        }
        clock.cost = base::TimeDelta();
        break;
      }
    }
    ItemsFuzzCheck(notes->books_agree());
    // Past the size, the largest principal that may shed is the one asked.
    // Grants given back shrink the size with nobody asked (the next value
    // sheds): the harness asks for the principal holding the most, as its
    // next value would, and sheds whom the budget names.
    if (notes->total() > std::max(notes_size, notes->reserved_total())) {
      const Principal* largest = &rival_principal;
      for (const Principal* who : {&first_owner, &second_owner}) {
        if (notes->HeldBy(*who) > notes->HeldBy(*largest)) largest = who;
      }
      auto shed = notes->NextShed(
          NotificationBudget::Shed{.holder = nullptr, .queued_by = *largest});
      for (int round = 0; shed && shed->holder; ++round) {
        ItemsFuzzCheck(round < NotificationBudget::kMaxShedRounds);
        ItemsFuzzCheck(shed->count > 0);
        // Asked for the largest, only one holding as much gives way.
        const Principal& named =
            shed->holder.get() == rival.get() ? rival_principal : owner;
        ItemsFuzzCheck(notes->HeldBy(named) >= notes->HeldBy(*largest));
        shed->holder->ShedOldest(shed->count);
        shed = notes->NextShed(*shed);
      }
      // Nobody named: within the size, or nobody holding the most has
      // anything that may go.
      ItemsFuzzCheck(notes->books_agree());
    }
    ItemsFuzzCheck(budget->used() <= limit);
    ItemsFuzzCheck(budget->used() >= live.size());
    ItemsFuzzCheck(live.size() == subscription->monitored_item_count());
    // What the subscription queues is what the budget holds for it.
    ItemsFuzzCheck(notes->HeldBy(owner) == subscription->queue_size());
  }
  if (!closed) {
    // Every interval passed: what is a change has gone out. A publish put
    // off goes with its next slice.
    drain();
    clock.Advance(base::TimeDelta::FromHours(2));
    clock.RunDue();
    ItemsFuzzCheck(closed || !subscription->publish_put_off_for_testing());
  }
  if (!closed) {
    sample();
    drain();
    for (const auto& [id, m] : live) {
      if (!m.data || m.source.expired() || !m.last_fed_number) continue;
      if (!ItemsFuzzIsChange(m, OpcUa_Good, true, m.last_fed, m.source_time))
        continue;
      ItemsFuzzCheck(m.published && m.status == OpcUa_Good && m.number &&
                     m.value == m.last_fed);
    }
  }
  const size_t pushed_live = [&] {
    size_t n = 0;
    for (const auto& weak : items) n += !weak.expired();
    return n;
  }();
  ItemsFuzzCheck(counts.made - counts.released == pushed_live);
  subscription.reset();
  ItemsFuzzCheck(counts.made == counts.released);
  ItemsFuzzCheck(budget->used() == 0);
  // The subscription gave back all it queued and was granted.
  for (const Principal* who : {&first_owner, &second_owner}) {
    ItemsFuzzCheck(notes->HeldBy(*who) == 0 && notes->ReservedBy(*who) == 0);
  }
  ItemsFuzzCheck(sampler->set_count() == 0);
  rival->Leave();
  ItemsFuzzCheck(notes->total() == 0 && notes->reserved_total() == 0);
  for (const auto& [handle, weak] : sources) ItemsFuzzCheck(weak.expired());
  return 0;
}
