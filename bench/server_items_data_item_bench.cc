// The update path of data items: one source variable feeding 1,000 analog
// items, each through a single-item channel or a formula channel
// ("X * 2 + 1"), each item with one subscriber: conversion, qualifier,
// change detection and the item's handle per value. The baseline, in the
// same run, publishes the same values straight into 1,000 bare variable
// handles with one subscriber each.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/items/analog_item.h"
#include "server/items/data_item_test_util.h"

namespace {

namespace id = scada::id;
using data_item_testing::ItemModelFactory;
using data_item_testing::ItemTestDelegate;
using data_item_testing::ItemTestNotifier;
using data_item_testing::ItemTestServices;
using data_item_testing::ItemTestStorage;

constexpr int kItemCount = 1000;

// Keeps one source variable and kItemCount analog items wired to it in a private address space.
// Publish writes the source, and each data change that reaches a subscriber adds one to
// delivered_, so a caller can check that no update was lost.
class ItemUpdateFixture {
 public:
  explicit ItemUpdateFixture(bool formula) : space_(nullptr) {
    ItemModelFactory factory(space_);
    CreateScadaAddressSpace(space_, factory);
    source_ = space_.AddNode(std::make_unique<scada::GenericVariable>(
        scada::NodeId(100000, 7), "Source", u"Source", nullptr,
        scada::Variant()));
    const std::string source_ref =
        scada::NodeIdToScadaString(source_->id());
    // The channel input is text: the source's reference alone, or that reference inside a formula.
    // A published 3 should then reach the formula items as 3 * 2 + 1 = 7.
    const std::string input = formula ? source_ref + " * 2 + 1" : source_ref;
    const DataItemContext context{io_context_, services_, services_,
                                  services_,   notifier_, storage_,
                                  delegate_};
    for (int i = 0; i < kItemCount; ++i) {
      NodeBuilderImpl builder(space_);
      auto item = std::make_unique<AnalogItem>(builder, context, nullptr);
      // Ids run from 200000 to 200999, clear of the source's 100000 in the same namespace.
      item->SetNodeId(scada::NodeId(static_cast<uint32_t>(200000 + i), 7));
      builder.AddReference(id::HasTypeDefinition, *item,
                           *space_.GetNode(id::AnalogItemType));
      // One limit band that no value leaves: no events.
      item->limit_hi().SetValue(
          scada::DataValue(scada::Variant(1e12), 0, {}, {}));
      item->input1().SetValue(scada::DataValue(scada::Variant(input), 0, {}, {}));
      // The address space takes ownership; the raw pointer is kept for Shutdown. Limit and input
      // are set before Startup.
      AnalogItem* raw = space_.AddNode(std::move(item));
      raw->Startup();
      auto subscriber = scada::CreateMonitoredItem(raw->GetVariableHandle());
      // The handler captures this, so the fixture must stay at one address while subscribers
      // exist.
      subscriber->set_data_change_handler(
          [this](const scada::DataValue&) { ++delivered_; });
      subscriber->Subscribe();
      subscribers_.push_back(std::move(subscriber));
      items_.push_back(raw);
    }
  }

  // Subscribers go first, so none is left counting while its item shuts down. The items themselves
  // are freed later, with space_.
  ~ItemUpdateFixture() {
    subscribers_.clear();
    for (AnalogItem* item : items_) item->Shutdown();
  }

  // Source and server times are the same instant.
  void Publish(double value) {
    const base::Time now = base::Time::Now();
    source_->SetValue(scada::DataValue(scada::Variant(value), 0, now, now));
  }

  size_t delivered() const { return delivered_; }

 private:
  // Members are destroyed in reverse order: the context, notifier, storage and delegate handed to
  // the items outlive space_, which owns those items. services_ is built from space_ and so must
  // follow it.
  boost::asio::io_context io_context_;
  ItemTestNotifier notifier_;
  ItemTestStorage storage_;
  ItemTestDelegate delegate_;
  AddressSpaceImpl2 space_;
  ItemTestServices services_{space_};
  scada::GenericVariable* source_ = nullptr;
  std::vector<AnalogItem*> items_;
  std::vector<std::unique_ptr<scada::MonitoredItem>> subscribers_;
  size_t delivered_ = 0;
};

void RunItemUpdates(benchmark::State& state, bool formula) {
  ItemUpdateFixture fixture(formula);
  double value = 0;
  // Leaves out whatever was delivered during set-up.
  const size_t before = fixture.delivered();
  // The value grows at each step, so change detection has no repeat to drop.
  for (auto _ : state) fixture.Publish(value += 1);
  const size_t delivered = fixture.delivered() - before;
  // Three iterations must give exactly 3,000 deliveries. io_context_ is never run here, so they
  // must all happen inside Publish.
  if (delivered != static_cast<size_t>(state.iterations()) * kItemCount)
    state.SkipWithError("an item missed a value");
  state.SetItemsProcessed(state.iterations() * kItemCount);
}

void BM_SingleItemChannels(benchmark::State& state) {
  RunItemUpdates(state, /*formula=*/false);
}
BENCHMARK(BM_SingleItemChannels);

void BM_FormulaChannels(benchmark::State& state) {
  RunItemUpdates(state, /*formula=*/true);
}
BENCHMARK(BM_FormulaChannels);

// Baseline: the values published straight into bare handles.
void BM_BareHandles(benchmark::State& state) {
  std::vector<std::shared_ptr<scada::VariableHandleImpl>> handles;
  std::vector<std::unique_ptr<scada::MonitoredItem>> subscribers;
  // Counted from zero without a starting mark, so the check below also fails if subscribing alone
  // delivers something.
  size_t delivered = 0;
  for (int i = 0; i < kItemCount; ++i) {
    handles.push_back(scada::VariableHandleImpl::Create());
    auto subscriber = scada::CreateMonitoredItem(handles.back());
    subscriber->set_data_change_handler(
        [&delivered](const scada::DataValue&) { ++delivered; });
    subscriber->Subscribe();
    subscribers.push_back(std::move(subscriber));
  }
  double value = 0;
  for (auto _ : state) {
    const base::Time now = base::Time::Now();
    // One record is built per iteration and passed to all the handles, so its construction is
    // spread over 1,000 updates.
    const scada::DataValue data(scada::Variant(value += 1), 0, now, now);
    for (auto& handle : handles) handle->UpdateData(data);
  }
  if (delivered != static_cast<size_t>(state.iterations()) * kItemCount)
    state.SkipWithError("a handle missed a value");
  state.SetItemsProcessed(state.iterations() * kItemCount);
}
BENCHMARK(BM_BareHandles);

}  // namespace

BENCHMARK_MAIN();
