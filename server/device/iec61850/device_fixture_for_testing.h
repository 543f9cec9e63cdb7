// Test-only: the fixture of the IEC 61850 device and model tests. An address
// space with the server's type model, one `iec61850::Device` whose sessions
// are `FakeSession`s (their contexts kept, so that a test can play the
// session's state and data handlers, stale ones included), `RCB` objects
// under it, and an event notifier that records model changes. The io
// context runs on the test thread (`Poll`).

#ifndef SERVER_DEVICE_IEC61850_DEVICE_FIXTURE_FOR_TESTING_H_
#define SERVER_DEVICE_IEC61850_DEVICE_FIXTURE_FOR_TESTING_H_

#include <memory>
#include <string>
#include <vector>

#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/device/device_test_util.h"
#include "server/device/iec61850/configurable_object.h"
#include "server/device/iec61850/device.h"
#include "server/device/iec61850/fake_session_for_testing.h"
#include "server/device/iec61850/model_node_manager.h"

namespace iec61850::test_util {

class ModelChangeNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event& event) override {}
  void NotifyModelChanged(const scada::ModelChangeEvent& event) override {
    model_changes.push_back(event);
  }
  void NotifyNodeSemanticsChanged(const scada::NodeId&,
                                  const scada::NodeId&) override {}

  std::vector<scada::ModelChangeEvent> model_changes;
};

class Iec61850DeviceTestBase : public device_testing::DeviceTestBase {
 protected:
  const scada::NodeId kDeviceId{1, 17};

  Device& AddDevice(bool enabled = true) {
    Device& device = AddNode<Device>(
        kDeviceId, scada::id::Iec61850DeviceType, scada::NodeId(),
        iec_context_, [this](SessionContext&& context) {
          contexts_.push_back(context);
          return std::make_unique<FakeSession>(sessions_);
        });
    if (enabled) SetDisabled(device, false);
    return device;
  }

  // An `RCB` object organized below the device, then given its address
  // as node management would.
  ConfigurableObject& AddRcb(const scada::NodeId& node_id,
                             const std::string& address,
                             const scada::NodeId& type_id = scada::id::RCB) {
    auto& rcb = AddNode<ConfigurableObject>(node_id, type_id, kDeviceId);
    SetAddress(node_id, address);
    return rcb;
  }

  void SetAddress(const scada::NodeId& node_id, const std::string& address) {
    space_.ModifyNode(
        node_id, {},
        {{scada::id::ConfigurableObject_Address, scada::Variant(address)}});
  }

  void Stop(Device& device) {
    SetDisabled(device, true);
    device.OnModified(0, {});
  }

  void Start(Device& device) {
    SetDisabled(device, false);
    device.OnModified(0, {});
  }

  // Runs what the handlers posted.
  void Poll() {
    io_context_.restart();
    io_context_.poll();
  }

  // The handlers of the last session made.
  void ReportState(bool connected) {
    ASSERT_FALSE(contexts_.empty());
    contexts_.back().connection_state_handler(connected);
    Poll();
  }

  ModelChangeNotifier model_notifier_;
  DeviceContext iec_context_{io_context_,       space_,       &model_notifier_,
                             &methods_,         &attributes_, nullptr,
                             &monitored_items_, &clock_};
  const std::shared_ptr<FakeSessionLog> sessions_ =
      std::make_shared<FakeSessionLog>();
  std::vector<SessionContext> contexts_;
};

}  // namespace iec61850::test_util

#endif  // SERVER_DEVICE_IEC61850_DEVICE_FIXTURE_FOR_TESTING_H_
