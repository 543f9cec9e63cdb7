/*
 * Builds small trees of groups and analog items by hand and checks how the simulated state travels
 * through them. Nodes are added first and linked to their parent afterwards, then started by the
 * test itself. Changing the flag by node management triggers the re-evaluation, while setting the
 * property value directly leaves the state to be picked up at startup.
 */
#include "server/node_managers/data_group.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/items/analog_item.h"
#include "server/items/data_item_test_util.h"

namespace {

using scada::NodeId;
using data_item_testing::ItemModelFactory;
using data_item_testing::ItemTestDelegate;
using data_item_testing::ItemTestNotifier;
using data_item_testing::ItemTestServices;
using data_item_testing::ItemTestStorage;

class DataGroupTest : public testing::Test {
 protected:
  DataGroupTest() {
    ItemModelFactory factory(space_);
    // Must come first: the helpers look up their type nodes and the `DataItems` parent in this
    // model.
    CreateScadaAddressSpace(space_, factory);
  }

  // Ids far above the type model's.
  DataGroup& AddGroup(uint32_t number, const NodeId& parent_id,
                      const NodeId& reference_type = scada::id::Organizes) {
    NodeBuilderImpl builder(space_);
    auto group = std::make_unique<DataGroup>(builder);
    group->SetNodeId(NodeId(50000 + number, 7));
    // Propagation picks its targets by type definition, so a group made without a factory needs
    // this reference to be found.
    builder.AddReference(scada::id::HasTypeDefinition, *group,
                         *space_.GetNode(scada::id::DataGroupType));
    DataGroup& added = *space_.AddNode(std::move(group));
    Link(reference_type, parent_id, added);
    return added;
  }

  AnalogItem& AddItem(uint32_t number, const NodeId& parent_id,
                      const NodeId& reference_type = scada::id::Organizes) {
    NodeBuilderImpl builder(space_);
    auto item = std::make_unique<AnalogItem>(
        builder,
        DataItemContext{io_context_, services_, services_, services_,
                        notifier_, storage_, delegate_},
        nullptr);
    item->SetNodeId(NodeId(50000 + number, 7));
    builder.AddReference(scada::id::HasTypeDefinition, *item,
                         *space_.GetNode(scada::id::AnalogItemType));
    AnalogItem& added = *space_.AddNode(std::move(item));
    Link(reference_type, parent_id, added);
    return added;
  }

  void Link(const NodeId& reference_type, const NodeId& parent_id,
            scada::Node& child) {
    NodeBuilderImpl builder(space_);
    builder.AddReference(reference_type, *space_.GetNode(parent_id), child);
  }

  // Uses `ModifyNode` so that the group's `OnModified` runs and the change spreads.
  void SetSimulated(DataGroup& group, bool value) {
    space_.ModifyNode(group.id(), {},
                      {{scada::id::DataGroupType_Simulated, value}});
  }

  boost::asio::io_context io_context_;
  AddressSpaceImpl2 space_{nullptr};
  ItemTestServices services_{space_};
  ItemTestNotifier notifier_;
  ItemTestStorage storage_;
  ItemTestDelegate delegate_;
};

TEST_F(DataGroupTest, SimulatedReachesNestedGroupsAndItemsByEitherReference) {
  DataGroup& top = AddGroup(1, scada::id::DataItems);
  DataGroup& nested = AddGroup(2, top.id());
  DataGroup& built = AddGroup(3, top.id(), scada::id::HasComponent);
  AnalogItem& direct = AddItem(10, top.id());
  AnalogItem& deep = AddItem(11, nested.id());
  AnalogItem& component = AddItem(12, built.id(), scada::id::HasComponent);
  // Parents are started before their children, and shut down after them at the end.
  for (scada::Node* node : std::initializer_list<scada::Node*>{
           &top, &nested, &built, &direct, &deep, &component})
    node->Startup();

  SetSimulated(top, true);
  EXPECT_TRUE(nested.simulated());
  EXPECT_TRUE(built.simulated());
  EXPECT_TRUE(direct.simulated());
  EXPECT_TRUE(deep.simulated());
  EXPECT_TRUE(component.simulated());

  // Inside a simulated group an inner flag changes nothing.
  SetSimulated(nested, true);
  // `top` is still simulated, so the effective state of `nested` stays true through both changes
  // and `deep` keeps its own.
  SetSimulated(nested, false);
  EXPECT_TRUE(deep.simulated());

  SetSimulated(top, false);
  EXPECT_FALSE(nested.simulated());
  EXPECT_FALSE(deep.simulated());
  // Reached through two `HasComponent` steps, from `top` to `built` and on to the item.
  EXPECT_FALSE(component.simulated());
  for (scada::Node* node : std::initializer_list<scada::Node*>{
           &component, &deep, &direct, &built, &nested, &top})
    node->Shutdown();
}

TEST_F(DataGroupTest, StartupTakesTheStateWithoutTellingChildren) {
  DataGroup& top = AddGroup(1, scada::id::DataItems);
  AnalogItem& item = AddItem(10, top.id());
  // Sets the value ahead of startup; no group has evaluated its state yet.
  ASSERT_EQ(scada::SetPropertyValue(top, scada::id::DataGroupType_Simulated,
                                    true),
            scada::Status());
  top.Startup();
  EXPECT_TRUE(top.simulated());
  // The item is below the group but was neither started nor told, so it keeps its initial state.
  EXPECT_FALSE(item.simulated());
  // A group simulated by its own flag keeps it when a rename re-evaluates.
  space_.ModifyNode(top.id(),
                    scada::NodeAttributes().SetDisplayName(u"Renamed"), {});
  EXPECT_TRUE(top.simulated());
  // The rename re-evaluates true against true and returns before the walk, so the item still hears
  // nothing.
  EXPECT_FALSE(item.simulated());
}

}  // namespace
