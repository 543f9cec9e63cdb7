// Speed of the OPC UA server's deep copy: a notification message of 1,000
// data changes copied through the binary codec (encode, then decode), beside
// the baseline, a hand-written field-by-field copy of the same structures.

#include "benchmark/benchmark.h"
#include "server/opcua/opcua_conversions.h"

namespace {

constexpr int kEntries = 1000;

// One data-change notification of `entries` Double values with both times.
void FillMessage(OpcUa_NotificationMessage& message, int entries) {
  message.SequenceNumber = 42;
  message.PublishTime = OpcUa_DateTime_UtcNow();
  opcua::Vector<OpcUa_ExtensionObject> data(1);
  OpcUa_DataChangeNotification* change = nullptr;
  opcua::Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &data[0],
      reinterpret_cast<void**>(&change)));
  opcua::Vector<OpcUa_MonitoredItemNotification> items(entries);
  for (int i = 0; i < entries; ++i) {
    items[i].ClientHandle = static_cast<OpcUa_UInt32>(i);
    items[i].Value.Value.Datatype = OpcUaType_Double;
    items[i].Value.Value.Value.Double = i * 0.5;
    items[i].Value.SourceTimestamp = 133000000000000000 + i;
    items[i].Value.ServerTimestamp = 133000000000000000 + i;
  }
  items.release(&change->NoOfMonitoredItems, &change->MonitoredItems);
  data.release(&message.NoOfNotificationData, &message.NotificationData);
}

// The baseline: what a copy written for exactly these structures does.
void CopyDataValueByHand(const OpcUa_DataValue& source,
                         OpcUa_DataValue& target) {
  target.Value.Datatype = source.Value.Datatype;
  target.Value.ArrayType = source.Value.ArrayType;
  target.Value.Value.Double = source.Value.Value.Double;  // scalars only
  target.StatusCode = source.StatusCode;
  target.SourceTimestamp = source.SourceTimestamp;
  target.ServerTimestamp = source.ServerTimestamp;
  target.SourcePicoseconds = source.SourcePicoseconds;
  target.ServerPicoseconds = source.ServerPicoseconds;
}

void CopyMessageByHand(const OpcUa_NotificationMessage& source,
                       OpcUa_NotificationMessage& target) {
  target.SequenceNumber = source.SequenceNumber;
  target.PublishTime = source.PublishTime;
  opcua::Vector<OpcUa_ExtensionObject> data(source.NoOfNotificationData);
  for (OpcUa_Int32 i = 0; i < source.NoOfNotificationData; ++i) {
    const auto& from = *static_cast<const OpcUa_DataChangeNotification*>(
        source.NotificationData[i].Body.EncodeableObject.Object);
    OpcUa_DataChangeNotification* to = nullptr;
    opcua::Check(OpcUa_EncodeableObject_CreateExtension(
        &OpcUa_DataChangeNotification_EncodeableType, &data[i],
        reinterpret_cast<void**>(&to)));
    opcua::Vector<OpcUa_MonitoredItemNotification> items(
        from.NoOfMonitoredItems);
    for (OpcUa_Int32 j = 0; j < from.NoOfMonitoredItems; ++j) {
      items[j].ClientHandle = from.MonitoredItems[j].ClientHandle;
      CopyDataValueByHand(from.MonitoredItems[j].Value, items[j].Value);
    }
    items.release(&to->NoOfMonitoredItems, &to->MonitoredItems);
  }
  data.release(&target.NoOfNotificationData, &target.NotificationData);
}

void BM_NotificationDeepCopy(benchmark::State& state) {
  opcua::Owned<OpcUa_NotificationMessage> source;
  FillMessage(source.get(), kEntries);
  for (auto _ : state) {
    opcua::Owned<OpcUa_NotificationMessage> copy;
    opcua::DeepCopy(source.get(), copy.get());
    benchmark::DoNotOptimize(copy->NotificationData);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_NotificationDeepCopy);

void BM_NotificationCopyByHand_Baseline(benchmark::State& state) {
  opcua::Owned<OpcUa_NotificationMessage> source;
  FillMessage(source.get(), kEntries);
  for (auto _ : state) {
    opcua::Owned<OpcUa_NotificationMessage> copy;
    CopyMessageByHand(source.get(), copy.get());
    benchmark::DoNotOptimize(copy->NotificationData);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_NotificationCopyByHand_Baseline);

}  // namespace

BENCHMARK_MAIN();
