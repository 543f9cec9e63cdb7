// Drives one OPC UA subscription's monitored items from the input:
// CreateMonitoredItems batches whose items the fake service makes, refuses
// or fails on, DeleteMonitoredItems batches of known and unknown ids, values
// and events of live items, Publish, the id counter moved near its end, and
// the subscription closed. Ids are never given twice, each item is released
// exactly once, and the session's cap holds.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "server/opcua/opcua_subscription.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using opcua::server::Subscription;
  ItemsFuzzInput input(data, size);
  ItemsFuzzCounts counts;
  const size_t limit = 1 + input.Byte() % 16;
  auto budget = std::make_shared<opcua::server::MonitoredItemBudget>(limit);
  std::vector<std::weak_ptr<ItemsFuzzItem>> items;
  // What the service decides for the next items, one byte each.
  std::vector<uint8_t> decisions;

  opcua::server::SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 5.0;
  params.lifetime_count = 100;
  params.item_budget = budget;
  params.create_monitored_item =
      [&](const opcua::ReadValueId&, const opcua::MonitoringParameters&) {
        const uint8_t decision = decisions.empty() ? 0 : decisions.back();
        if (!decisions.empty()) decisions.pop_back();
        switch (decision % 4) {
          case 0:
            return opcua::server::CreateMonitoredItemResult{OpcUa_Bad, nullptr};
          case 1:
            throw std::bad_alloc();
          default: {
            auto item = std::make_shared<ItemsFuzzItem>(counts);
            items.push_back(item);
            return opcua::server::CreateMonitoredItemResult{OpcUa_Good, item};
          }
        }
      };
  auto subscription = std::make_shared<Subscription>(std::move(params));

  std::set<uint32_t> given;  // every id ever given
  std::set<uint32_t> live;   // ids not yet deleted
  bool closed = false;
  // Moved once only: moving it back would hand out ids again.
  bool counter_moved = false;
  while (!input.empty()) {
    switch (input.Byte() % 6) {
      case 0: {
        const int count = input.Byte() % 9;
        opcua::Owned<OpcUa_CreateMonitoredItemsRequest> request;
        opcua::Vector<OpcUa_MonitoredItemCreateRequest> list(count);
        decisions.clear();
        for (int i = 0; i < count; ++i) {
          list[i].ItemToMonitor.AttributeId = input.Byte() % 2 ? 12 : 13;
          list[i].RequestedParameters.ClientHandle = input.Byte();
          decisions.insert(decisions.begin(), input.Byte());
        }
        list.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
        bool answered = false;
        subscription->CreateMonitoredItems(
            request.get(),
            [&](opcua::Owned<OpcUa_CreateMonitoredItemsResponse>&& response) {
              ItemsFuzzCheck(!answered);
              answered = true;
              if (closed) {
                ItemsFuzzCheck(response->ResponseHeader.ServiceResult ==
                               opcua::server::kBadNoSubscription);
                return;
              }
              ItemsFuzzCheck(response->NoOfResults == count);
              for (int i = 0; i < count; ++i) {
                const auto& result = response->Results[i];
                if (OpcUa_IsBad(result.StatusCode)) continue;
                const uint32_t id = result.MonitoredItemId;
                ItemsFuzzCheck(id != 0 && id != 0xFFFFFFFF);
                ItemsFuzzCheck(given.insert(id).second);
                live.insert(id);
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
                const bool held = live.erase(asked[static_cast<size_t>(i)]) != 0;
                ItemsFuzzCheck(response->Results[i] ==
                               (held ? OpcUa_Good : OpcUa_BadInvalidArgument));
              }
            });
        break;
      }
      case 2: {
        const uint8_t pick = input.Byte();
        if (items.empty()) break;
        if (auto item = items[pick % items.size()].lock())
          item->Fire(input.Byte());
        break;
      }
      case 3: {
        opcua::PublishResponse response;
        subscription->Publish(response.get());
        break;
      }
      case 4:
        if (!counter_moved)
          subscription->SetNextMonitoredItemIdForTesting(0xFFFFFFFF -
                                                         input.Byte() % 4);
        counter_moved = true;
        break;
      case 5:
        if (input.Byte() % 8 == 0) {
          subscription->Close();
          closed = true;
        }
        break;
    }
    ItemsFuzzCheck(budget->used() <= limit);
    ItemsFuzzCheck(budget->used() == subscription->monitored_item_count());
    ItemsFuzzCheck(live.size() == subscription->monitored_item_count());
    ItemsFuzzCheck(counts.made - counts.released == live.size());
  }
  subscription.reset();
  ItemsFuzzCheck(counts.made == counts.released);
  ItemsFuzzCheck(budget->used() == 0);
  return 0;
}
