#include "server/device/iec61850/device.h"

#include <memory>
#include <string>
#include <vector>

#include "core/address_space/node_builder_impl.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/device/iec61850/device_fixture_for_testing.h"
#include "server/device/iec61850/model_node_manager.h"
#include "server/device/iec61850/variable.h"

namespace iec61850 {
namespace {

namespace id = scada::id;
using Calls = std::vector<std::string>;

class Iec61850DeviceTest : public test_util::Iec61850DeviceTestBase,
                           public testing::Test {
 protected:
  // Runs a command through the registry, as a model variable does.
  scada::StatusCode Command(Device& device, const scada::NodeId& method) {
    scada::StatusCode result = scada::StatusCode::Good_Pending;
    device.OnCommand("LD1/CSWI1$CO$Pos", method, {scada::Variant(true)},
                     [&](scada::Status&& status) { result = status.code(); });
    Poll();
    return result;
  }

  std::shared_ptr<Variable> AddVariable(Device& device,
                                        const std::string& reference) {
    return std::make_shared<Variable>(device.registry(), reference);
  }

  // A batch as the session's data handler delivers it.
  void Deliver(const SessionContext& context, const std::string& reference,
               double value) {
    const base::Time now = base::Time::Now();
    context.data_handler(
        std::make_shared<const std::vector<mms::reference>>(
            std::vector<mms::reference>{reference}),
        {scada::DataValue(scada::Variant(value), 0, now, now)});
  }
};

TEST_F(Iec61850DeviceTest, FollowsItsRcbObjects) {
  const scada::NodeId rcb1(1, 18), rcb2(2, 18), other(3, 18), loose(4, 18);
  Device& device = AddDevice();
  // Linked before the start: subscribed at the start.
  AddRcb(rcb1, "LD1/LLN0$BR$brcb01");
  EXPECT_EQ(sessions_->Take(), Calls{});
  device.Startup();
  EXPECT_EQ(sessions_->Take(), Calls{"subscribe LD1/LLN0$BR$brcb01"});

  // Linked while started: subscribed at once.
  AddRcb(rcb2, "LD1/LLN0$RP$urcb01");
  EXPECT_EQ(sessions_->Take(), Calls{"subscribe LD1/LLN0$RP$urcb01"});

  // An address changed, then cleared.
  SetAddress(rcb1, "LD1/LLN0$BR$brcb02");
  EXPECT_EQ(sessions_->Take(), (Calls{"unsubscribe LD1/LLN0$BR$brcb01",
                                     "subscribe LD1/LLN0$BR$brcb02"}));
  SetAddress(rcb1, "");
  EXPECT_EQ(sessions_->Take(), Calls{"unsubscribe LD1/LLN0$BR$brcb02"});
  SetAddress(rcb1, "");
  EXPECT_EQ(sessions_->Take(), Calls{});

  // Two objects with one block share the subscription, and removing either
  // of them ends it for both.
  SetAddress(rcb1, "LD1/LLN0$RP$urcb01");
  EXPECT_EQ(sessions_->Take(), Calls{"subscribe LD1/LLN0$RP$urcb01"});
  space_.RemoveNode(rcb1);
  EXPECT_EQ(sessions_->Take(), Calls{"unsubscribe LD1/LLN0$RP$urcb01"});
  EXPECT_EQ(device.rcbs().size(), 1u);

  // Neither an object of another type nor another reference type counts.
  AddRcb(other, "LD1/LLN0$BR$other", id::ConfigurableObject);
  AddNode<ConfigurableObject>(loose, id::RCB, scada::NodeId());
  scada::AddReference(space_, id::HasComponent, kDeviceId, loose);
  SetAddress(loose, "LD1/LLN0$BR$loose");
  EXPECT_EQ(sessions_->Take(), Calls{});

  // Stopped: the map follows the configuration, nothing is subscribed; the
  // next start subscribes what it holds then.
  Stop(device);
  EXPECT_EQ(sessions_->Take(), Calls{"destroy"});
  SetAddress(rcb2, "LD1/LLN0$BR$brcb03");
  EXPECT_EQ(sessions_->Take(), Calls{});
  Start(device);
  EXPECT_EQ(sessions_->Take(), Calls{"subscribe LD1/LLN0$BR$brcb03"});
}

TEST_F(Iec61850DeviceTest, StartStopOnlineAndCommands) {
  Device& device = AddDevice(/*enabled=*/false);
  space_.ModifyNode(kDeviceId, {},
                    {{id::Host, scada::Variant(std::string("10.0.0.5"))},
                     {id::Port, scada::Variant(int32_t{10102})}});
  // No session yet.
  EXPECT_EQ(Command(device, id::Select), scada::StatusCode::Bad_Disconnected);
  // The device node has no commands nor addresses of its own.
  scada::StatusCode call = scada::StatusCode::Good;
  static_cast<scada::Object&>(device).Call(
      id::Select, {}, {}, [&](scada::Status&& s) { call = s.code(); });
  EXPECT_EQ(call, scada::StatusCode::Bad_WrongMethodId);
  EXPECT_EQ(device.CreateVariableHandle("1"), nullptr);

  SetDisabled(device, false);
  device.Startup();
  ASSERT_EQ(contexts_.size(), 1u);
  EXPECT_EQ(contexts_[0].host, "10.0.0.5");
  EXPECT_EQ(contexts_[0].port, 10102);
  EXPECT_TRUE(device.started());
  EXPECT_FALSE(device.online());
  EXPECT_EQ(device.model().node_manager().session(), nullptr);
  // Offline, the session still takes commands.
  EXPECT_EQ(Command(device, id::Select), scada::StatusCode::Good);
  EXPECT_EQ(sessions_->Take(), Calls{"select LD1/CSWI1$CO$Pos true"});

  ReportState(true);
  EXPECT_TRUE(device.online());
  EXPECT_EQ(device.model().node_manager().session(), device.session());
  sessions_->command_error = IED_ERROR_ACCESS_DENIED;
  EXPECT_NE(Command(device, id::Operate), scada::StatusCode::Good);
  EXPECT_EQ(sessions_->Take(), Calls{"operate LD1/CSWI1$CO$Pos true"});

  ReportState(false);
  EXPECT_FALSE(device.online());
  EXPECT_EQ(device.model().node_manager().session(), nullptr);

  ReportState(true);
  Stop(device);
  EXPECT_EQ(sessions_->Take(), Calls{"destroy"});
  EXPECT_FALSE(device.started());
  EXPECT_FALSE(device.online());
  EXPECT_EQ(device.session(), nullptr);
  EXPECT_EQ(device.model().node_manager().session(), nullptr);
  EXPECT_EQ(Command(device, id::Select), scada::StatusCode::Bad_Disconnected);
}

// A state or a batch of values that a session posted just before the device
// stopped must not reach the device after it: neither once it is stopped nor
// once a new session runs.
TEST_F(Iec61850DeviceTest, DropsStaleReportsOfAnOldSession) {
  Device& device = AddDevice();
  device.Startup();
  ReportState(true);
  auto variable = AddVariable(device, "LD1/GGIO1$MX$AnIn1");
  const SessionContext first = contexts_.back();

  // Posted, then the device stops before they run.
  first.connection_state_handler(true);
  Deliver(first, "LD1/GGIO1$MX$AnIn1", 1.5);
  Stop(device);
  Poll();
  EXPECT_FALSE(device.online());
  EXPECT_TRUE(variable->last_value().value.is_null());

  // Posted before a quick stop and start.
  Start(device);
  ASSERT_EQ(contexts_.size(), 2u);
  first.connection_state_handler(true);
  Deliver(first, "LD1/GGIO1$MX$AnIn1", 2.5);
  Poll();
  EXPECT_FALSE(device.online());
  EXPECT_TRUE(variable->last_value().value.is_null());

  // The current session's reports arrive.
  ReportState(true);
  EXPECT_TRUE(device.online());
  Deliver(contexts_.back(), "LD1/GGIO1$MX$AnIn1", 3.5);
  Poll();
  EXPECT_EQ(variable->last_value().value, scada::Variant(3.5));
  EXPECT_EQ(variable->last_value().qualifier, 0u);
}

// The model's variables may outlive their device: once it is gone they are
// FAILED, receive nothing and answer calls with Bad_Disconnected, and what
// its session posted is dropped.
TEST_F(Iec61850DeviceTest, VariablesOutliveTheirDevice) {
  Device& device = AddDevice();
  device.Startup();
  ReportState(true);
  auto variable = AddVariable(device, "LD1/CSWI1$CO$Pos");
  const SessionContext context = contexts_.back();
  Deliver(context, "LD1/CSWI1$CO$Pos", 1);
  context.connection_state_handler(false);

  // Without the Model's shut-down hook.
  space_.RemoveNode(kDeviceId);
  EXPECT_EQ(space_.GetNode(kDeviceId), nullptr);
  Poll();
  EXPECT_FALSE(variable->attached());
  EXPECT_TRUE(variable->last_value().qualifier & scada::qualifier::FAILED);
  EXPECT_TRUE(variable->last_value().value.is_null());
  scada::StatusCode call = scada::StatusCode::Good;
  variable->Call(id::Select, {scada::Variant(true)}, {},
                 [&](scada::Status&& s) { call = s.code(); });
  EXPECT_EQ(call, scada::StatusCode::Bad_Disconnected);
}

TEST_F(Iec61850DeviceTest, FactoryMakesDevicesAndConfigurableObjects) {
  NodeBuilderImpl builder(space_);
  struct Case {
    scada::NodeId type_id;
    bool device;
    bool object;
  };
  for (const Case& c : {Case{id::Iec61850DeviceType, true, false},
                        Case{id::RCB, false, true},
                        Case{id::ConfigurableObject, false, true},
                        Case{id::Iec60870DeviceType, false, false},
                        Case{id::DataGroupType, false, false}}) {
    auto* type = scada::AsTypeDefinition(space_.GetNode(c.type_id));
    ASSERT_TRUE(type);
    std::unique_ptr<scada::Node> node =
        CreateIec61850Node(builder, *type, iec_context_);
    EXPECT_EQ(dynamic_cast<Device*>(node.get()) != nullptr, c.device)
        << scada::NodeIdToScadaString(c.type_id);
    EXPECT_EQ(dynamic_cast<ConfigurableObject*>(node.get()) != nullptr,
              c.object)
        << scada::NodeIdToScadaString(c.type_id);
    if (auto* device = dynamic_cast<Device*>(node.get())) {
      // The Model component hangs below it.
      bool has_model = false;
      for (const scada::Reference& reference :
           scada::FilterReferences(*device, id::HasComponent))
        has_model |= reference.node == &device->model();
      EXPECT_TRUE(has_model);
      EXPECT_EQ(device->model().GetBrowseName().name, "Model");
    }
    // Unlinked from the type model before it goes, members first.
    if (node) {
      std::vector<scada::Node*> members;
      for (const scada::Reference& reference :
           scada::FilterReferences(*node, id::Aggregates))
        members.push_back(reference.node);
      for (scada::Node* member : members) scada::DeleteAllReferences(*member);
      scada::DeleteAllReferences(*node);
    }
  }
}

}  // namespace
}  // namespace iec61850
