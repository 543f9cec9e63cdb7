/*
 * Runs a device's transmission map from start-up through value changes, upstream commands, item
 * restarts and source failures. The fixture supplies one device, an analog and a discrete source;
 * each test adds items, links them by references and starts the device before or after that.
 * Values published on a source should turn up in the map's entries, while the device counts the
 * notifications it gets as the map's observer. Upstream writes and calls end in the recording
 * services of the test base, where their targets and callers are checked.
 */
#include "server/device/device_transmission_map.h"

#include <memory>
#include <vector>

#include "server/device/device.h"
#include "server/device/device_test_util.h"
#include "server/device/transmission_item.h"
#include "gtest/gtest.h"

namespace {

using scada::DataValue;
using scada::Variant;

// A retransmitting device: it records what its map tells it.
class ObservingDevice : public Device {
 public:
  using Device::Device;

  void OnItemChanged(size_t index) override { changed.push_back(index); }
  void OnItemsReset() override { ++resets; }

  std::vector<size_t> changed;
  int resets = 0;
};

class TransmissionMapTest : public device_testing::DeviceTestBase,
                            public ::testing::Test {
 protected:
  TransmissionMapTest()
      : device_(AddNode<ObservingDevice>(scada::NodeId(2001, 7),
                                         scada::id::Iec60870DeviceType, {},
                                         context_)),
        analog_(AddVariable(scada::NodeId(3001, 7), scada::id::DataItemType)),
        discrete_(AddVariable(scada::NodeId(3002, 7),
                              scada::id::DiscreteItemType)) {
    SetDisabled(device_, false);
  }

  TransmissionItem& AddItem(int number, int info_address) {
    // The address is set before any link exists, so the item has no target device yet that the
    // change could restart.
    auto& item = AddNode<TransmissionItem>(
        scada::NodeId(number, 7), scada::id::TransmissionItemType, {});
    EXPECT_EQ(item.info_address_property().SetValue(DataValue(
                  Variant(int32_t{info_address}), 0, {}, {})),
              scada::StatusCode::Good);
    return item;
  }
  void Link(TransmissionItem& item, const scada::NodeId& reference_type,
            scada::Node& target) {
    // ASSERT_EQ leaves only this helper, not the test that called it, so a failed link is recorded
    // and the test goes on.
    ASSERT_EQ(scada::AddReference(space_, reference_type, item, target),
              scada::StatusCode::Good);
  }
  static void Publish(scada::Variable& variable, double number,
                      scada::Qualifier qualifier = 0) {
    const base::Time now = base::Time::Now();
    // The number is stored as a double whatever the test passes: Publish(analog_, 1) must be
    // compared with Variant(1.0).
    variable.SetValue(DataValue(Variant(number), qualifier, now, now));
  }
  scada::Status WriteUpstream(size_t index, double value) {
    scada::Status status = scada::StatusCode::Good;
    // The callback writes to a local by reference, so it must run before Write returns; this
    // helper suits only commands answered at once.
    device_.GetTransmissionMap()->Write(
        index, value, scada::NodeId(5, 7), scada::WriteFlags(1),
        [&](scada::Status&& s) { status = s; });
    return status;
  }
  const std::vector<TransmissionMap::Item>& items() {
    return device_.GetTransmissionMap()->items();
  }

  ObservingDevice& device_;
  scada::GenericVariable& analog_;
  scada::GenericVariable& discrete_;
};

// The two items are linked in opposite orders, target first and source first, to show that the
// order of the references does not matter.
TEST_F(TransmissionMapTest, ItemsFollowTheirSourcesAfterStartUp) {
  TransmissionItem& a = AddItem(4001, 100);
  Link(a, scada::id::IecTransmitTargetDevice, device_);
  Link(a, scada::id::IecTransmitSource, analog_);
  TransmissionItem& b = AddItem(4002, 200);
  Link(b, scada::id::IecTransmitSource, discrete_);
  Link(b, scada::id::IecTransmitTargetDevice, device_);
  EXPECT_TRUE(items().empty());  // Nothing before the map starts.

  auto events = device_.CreateMonitoredItem(
      {device_.id(), scada::AttributeId::EVENT_NOTIFIER}, {});
  std::vector<std::u16string> messages;
  events->set_event_handler([&](const scada::Status&, const scada::Event& e) {
    messages.push_back(e.message);
  });
  // Subscribing has to come before Startup, or the messages sent during start-up would be missed.
  events->Subscribe();
  device_.Startup();
  // The length before the map starts.
  EXPECT_EQ(messages, (std::vector<std::u16string>{
                          u"Start", u"Transmission map contains 0 items"}));

  ASSERT_EQ(items().size(), 2u);
  // Two items start, yet the device hears of one reset, not one for each item.
  EXPECT_EQ(device_.resets, 1);
  Publish(analog_, 12.5);
  Publish(discrete_, 1);
  // The indices are looked up by address, so the test does not depend on which item the map starts
  // first.
  const size_t ia = device_.GetTransmissionMap()->FindItem(100);
  const size_t ib = device_.GetTransmissionMap()->FindItem(200);
  ASSERT_NE(ia, TransmissionMap::kNoItem);
  ASSERT_NE(ib, TransmissionMap::kNoItem);
  EXPECT_EQ(items()[ia].value.value, Variant(12.5));
  EXPECT_FALSE(items()[ia].discrete);
  EXPECT_TRUE(items()[ib].discrete);
  EXPECT_EQ(device_.GetTransmissionMap()->FindItem(300),
            TransmissionMap::kNoItem);
  EXPECT_FALSE(device_.changed.empty());
  // The discrete source was published last, so the latest change must carry its index.
  EXPECT_EQ(device_.changed.back(), ib);

  // Upstream writes and calls reach the source; the write acts for no user
  // (a peer of the retransmission has no account here), whatever user the
  // link names, and names the retransmission item that carried it, so that
  // a refusal says which link passed it on.
  EXPECT_EQ(WriteUpstream(ia, 3), scada::StatusCode::Good);
  ASSERT_EQ(attributes_.writes.size(), 1u);
  EXPECT_EQ(attributes_.writes[0].node_id, analog_.id());
  EXPECT_EQ(attributes_.writes[0].value, Variant(3.0));
  EXPECT_EQ(attributes_.writes[0].flags, scada::WriteFlags(1));
  EXPECT_TRUE(attributes_.users[0].IsNull());
  EXPECT_FALSE(attributes_.callers[0].is_user());
  EXPECT_FALSE(attributes_.callers[0].is_server());
  EXPECT_EQ(attributes_.callers[0].via(), a.id());
  // Starting from Bad means that the Good expected below can only come from the callback.
  scada::Status status = scada::StatusCode::Bad;
  device_.GetTransmissionMap()->Call(
      ib, scada::NodeId(9, 7), {Variant(true)}, scada::NodeId(5, 7),
      [&](scada::Status&& s) { status = s; });
  EXPECT_EQ(status, scada::StatusCode::Good);
  ASSERT_EQ(methods_.calls.size(), 1u);
  EXPECT_EQ(methods_.calls[0].node_id, discrete_.id());
  // Unlike the write, the call keeps the user named by the link.
  EXPECT_EQ(methods_.calls[0].user_id, scada::NodeId(5, 7));

  // Only indices 0 and 1 exist here; one past the end is answered with a status.
  EXPECT_EQ(WriteUpstream(77, 1), scada::StatusCode::Bad_WrongIndex);
}

// The entry made at start-up has index 0. The restart appends index 1 under the same address 100,
// which makes FindItem choose between a dead entry and a live one.
TEST_F(TransmissionMapTest, ModifiedItemRestartsUnderANewIndex) {
  TransmissionItem& item = AddItem(4001, 100);
  Link(item, scada::id::IecTransmitTargetDevice, device_);
  Link(item, scada::id::IecTransmitSource, analog_);
  device_.Startup();
  Publish(analog_, 1);
  const size_t old_index = device_.GetTransmissionMap()->FindItem(100);
  const int resets = device_.resets;

  // Called directly and with the address unchanged: the notification alone restarts the item,
  // without a comparison of old and new properties.
  item.OnModified(0, {scada::id::InfoAddress});

  EXPECT_EQ(device_.resets, resets + 1);
  // The dead entry is still counted, as the list never shrinks.
  ASSERT_EQ(items().size(), 2u);
  const size_t new_index = device_.GetTransmissionMap()->FindItem(100);
  EXPECT_NE(new_index, old_index);
  EXPECT_FALSE(device_.GetTransmissionMap()->IsLive(old_index));
  EXPECT_EQ(WriteUpstream(old_index, 1), scada::StatusCode::Bad_WrongIndex);
  EXPECT_EQ(WriteUpstream(new_index, 1), scada::StatusCode::Good);
  // The new entry starts from the source's current value.
  EXPECT_EQ(items()[new_index].value.value, Variant(1.0));

  // Removing the item leaves its entry dead.
  scada::DeleteReference(
      *scada::AsReferenceType(space_.GetNode(scada::id::IecTransmitTargetDevice)),
      item, device_);
  EXPECT_EQ(WriteUpstream(new_index, 1), scada::StatusCode::Bad_WrongIndex);
  // One reset came from the restart and one from the removal.
  EXPECT_EQ(device_.resets, resets + 2);
}

TEST_F(TransmissionMapTest, FailedSourceStopsItUntilTheItemChanges) {
  TransmissionItem& item = AddItem(4001, 100);
  Link(item, scada::id::IecTransmitTargetDevice, device_);
  Link(item, scada::id::IecTransmitSource, analog_);
  device_.Startup();
  Publish(analog_, 1);
  const size_t index = device_.GetTransmissionMap()->FindItem(100);
  const int resets = device_.resets;

  // The failed value 2 is not taken over, and the good value 3 after it does not revive the entry,
  // so 1.0 from before the failure stays.
  Publish(analog_, 2, scada::qualifier::FAILED);
  Publish(analog_, 3);
  EXPECT_EQ(items()[index].value.value, Variant(1.0));
  EXPECT_EQ(WriteUpstream(index, 1), scada::StatusCode::Bad_WrongIndex);
  EXPECT_EQ(device_.resets, resets);  // No reset for a failed source.

  // An empty set of changed properties is enough to restart the item.
  item.OnModified(0, {});
  const size_t restarted = device_.GetTransmissionMap()->FindItem(100);
  EXPECT_NE(restarted, index);
  Publish(analog_, 4);
  EXPECT_EQ(items()[restarted].value.value, Variant(4.0));
}

// With the device already running, the target reference alone creates no entry. The source
// reference then reaches the device through OnTransmissionItemChanged, which starts the item.
TEST_F(TransmissionMapTest, SourceArrivingLateStartsTheItem) {
  device_.Startup();
  TransmissionItem& item = AddItem(4001, 100);
  Link(item, scada::id::IecTransmitTargetDevice, device_);
  EXPECT_TRUE(items().empty());

  Link(item, scada::id::IecTransmitSource, analog_);
  // A fatal check, because the lines below read entry 0 without testing the size.
  ASSERT_EQ(items().size(), 1u);
  Publish(analog_, 6);
  EXPECT_EQ(items()[0].value.value, Variant(6.0));
  EXPECT_TRUE(device_.GetTransmissionMap()->IsLive(0));
}

TEST_F(TransmissionMapTest, SourceWithoutSubscriptionKeepsAnEmptyEntry) {
  // A source that no service can monitor.
  auto& folder = *space_.AddNode(std::make_unique<scada::GenericObject>(
      scada::NodeId(3003, 7), scada::QualifiedName("F"), u"F"));
  device_.Startup();
  TransmissionItem& item = AddItem(4001, 100);
  Link(item, scada::id::IecTransmitTargetDevice, device_);
  Link(item, scada::id::IecTransmitSource, folder);
  ASSERT_EQ(items().size(), 1u);
  EXPECT_TRUE(items()[0].value.value.is_null());
  // The entry counts as live although no value ever arrives, so an upstream write is still passed
  // on.
  EXPECT_EQ(WriteUpstream(0, 1), scada::StatusCode::Good);
}

}  // namespace
