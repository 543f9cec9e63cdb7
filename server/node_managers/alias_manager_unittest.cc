/*
 * Runs the alias table and its node manager over a real address space, with a notifier that
 * records model changes. The fixture builds the type model, giving the `Aliases` id its special
 * folder, and tests then add items, change them and look at the result through the folder's browse
 * and read services. Items added without announcement are seen only by a later `Initialize`;
 * announced ones reach a manager that is already initialized. Starting the folder matters only for
 * notifications: browsing and reading answer from the table without it.
 */
#include "server/node_managers/alias_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/interfaces/event_notifier.h"

namespace {

using scada::NodeId;

// Keeps model changes only, so a test can count how often the folder reported one; the other
// notifications are dropped.
class AliasTestNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event&) override {}
  void NotifyModelChanged(const scada::ModelChangeEvent& event) override {
    model_changes.push_back(event);
  }
  void NotifyNodeSemanticsChanged(const NodeId&, const NodeId&) override {}
  std::vector<scada::ModelChangeEvent> model_changes;
};

// Makes the `Aliases` folder as the server does and everything else as
// plain nodes.
class AliasTestFactory : public NodeFactory {
 public:
  AliasTestFactory(AddressSpaceImpl& address_space,
                   AliasNodeManagerContext context)
      : address_space_(address_space), generic_(address_space),
        context_(context) {}

  // The folder bypasses the generic factory, so its id and browse name are copied from the state
  // by hand; nothing else of the state is applied to it.
  Result CreateNode(const scada::NodeState& state) override {
    if (state.node_id != scada::id::Aliases) return generic_.CreateNode(state);
    // The folder takes its context as an rvalue, so it gets a copy and `context_` stays usable.
    auto folder = std::make_unique<AliasesFolder>(
        AliasNodeManagerContext{context_});
    folder->SetNodeId(state.node_id);
    folder->SetBrowseName(state.attributes.browse_name);
    // Ownership moves to the address space here; the raw pointer is kept only for the result.
    AliasesFolder* raw = address_space_.AddNode(std::move(folder));
    return {scada::StatusCode::Good, raw};
  }

 private:
  AddressSpaceImpl& address_space_;
  GenericNodeFactory generic_;
  AliasNodeManagerContext context_;
};

class AliasTest : public testing::Test {
 protected:
  AliasTest() {
    // The factory may be local: the folder keeps its own context, whose references point at the
    // fixture's members, not at the factory.
    AliasTestFactory factory(*space_, {*space_, aliases_, notifier_});
    CreateScadaAddressSpace(*space_, factory);
  }
  ~AliasTest() override {
    aliases_.Shutdown();
    // The folder's manager observes `aliases_`, which goes before the
    // address space that owns the folder: stop it first, as the server node
    // manager does.
    if (AliasesFolder* aliases_folder = folder())
      aliases_folder->node_manager().Stop();
  }

  // Null when the node is absent or is not an `AliasesFolder`; the destructor relies on that to
  // skip the stop.
  AliasesFolder* folder() {
    return dynamic_cast<AliasesFolder*>(space_->GetNode(scada::id::Aliases));
  }

  // A data item under `DataItems`, announced unless told otherwise.
  void AddItem(uint32_t number, const std::string& alias,
               bool announce = true,
               const NodeId& type = scada::id::DataItemType) {
    scada::NodeState state;
    state.node_id = NodeId(number, 7);
    state.node_class = scada::NodeClass::Variable;
    state.type_definition_id = type;
    state.parent_id = scada::id::DataItems;
    state.reference_type_id = scada::id::Organizes;
    state.attributes.browse_name = scada::QualifiedName("Item");
    state.attributes.data_type = scada::id::Double;
    scada::NodeState property;
    // The offset keeps property ids clear of item ids: item 1001 gets property 101001.
    property.node_id = NodeId(number + 100000, 7);
    property.node_class = scada::NodeClass::Variable;
    property.type_definition_id = scada::id::PropertyType;
    property.reference_type_id = scada::id::HasProperty;
    property.attributes.browse_name = scada::QualifiedName("Alias");
    property.attributes.data_type = scada::id::String;
    state.children = {property};
    // The child above only makes the property node; its value comes from here, keyed by the
    // declaration's id.
    state.properties = {{scada::id::Alias, scada::Variant(alias)}};
    GenericNodeFactory factory(*space_);
    auto [status, node] = factory.CreateNode(state);
    // A failed assertion leaves only this helper, not the calling test, which goes on without the
    // item.
    ASSERT_TRUE(status.good()) << std::hex << status.full_code();
    // Without this call an initialized manager does not learn of the item; tests that pass false
    // let `Initialize` find it.
    if (announce) space_->NotifyNodeAdded(*node);
  }

  // Goes through node modification instead of `SetAlias`, so that the manager's observer path is
  // what gets tested.
  void SetAliasProperty(uint32_t number, const std::string& alias) {
    space_->ModifyNode(NodeId(number, 7), {},
                       {{scada::id::Alias, scada::Variant(alias)}});
  }

  NodeId AliasNode(const std::string& alias) {
    return scada::MakeNestedNodeId(scada::id::Aliases, alias);
  }

  // `result` is filled by reference and returned straight away, which works only because the
  // callback runs before the service's `Browse` returns.
  scada::BrowseResult Browse(scada::BrowseDescription description) {
    scada::BrowseResult result;
    folder()->GetViewService()->Browse(
        {description},
        [&](scada::Status&& status, std::vector<scada::BrowseResult>&& results) {
          EXPECT_TRUE(status.good());
          result = results.at(0);
        });
    return result;
  }

  // Returns ids in the order the folder lists them, so tests can compare order as well as content.
  // The hierarchical filter leaves out the folder's type definition.
  std::vector<NodeId> ListedAliases() {
    std::vector<NodeId> ids;
    for (const auto& reference :
         Browse({scada::id::Aliases, scada::BrowseDirection::Both,
                 scada::id::HierarchicalReferences, true})
             .references) {
      EXPECT_EQ(reference.reference_type_id, scada::id::Organizes);
      ids.push_back(reference.node_id);
    }
    return ids;
  }

  // Members are destroyed in reverse order, so the address space, and the folder in it, outlives
  // both the manager and the notifier the folder refers to.
  std::shared_ptr<AddressSpaceImpl2> space_ =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  AliasTestNotifier notifier_;
  AliasManager aliases_{{*space_}};
};

TEST_F(AliasTest, StartUpCollectsAndTheFirstHolderKeepsAnAlias) {
  ASSERT_NE(folder(), nullptr);
  AddItem(1001, "Pump", false);
  AddItem(1002, "pump", false);  // letter case counts
  AddItem(1003, "Pump", false);  // taken by 1001
  AddItem(1004, "", false);
  // A subtype of `DataItemType` counts as a data item too.
  AddItem(1005, "A!b", false, scada::id::AnalogItemType);
  aliases_.Initialize();
  folder()->Startup();
  // Byte order puts "A" (0x41) before "P" (0x50) before "p" (0x70). Items 1003 and 1004 add no
  // entry: one lost its alias to 1001, the other has none.
  EXPECT_EQ(ListedAliases(), (std::vector<NodeId>{AliasNode("A!b"),
                                                  AliasNode("Pump"),
                                                  AliasNode("pump")}));
  const auto refs = Browse({AliasNode("Pump"), scada::BrowseDirection::Both,
                            scada::id::References, true})
                        .references;
  // The folder, the type and the data item, in this order; the target is 1001, the first holder,
  // not 1003.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].reference_type_id, scada::id::Organizes);
  EXPECT_FALSE(refs[0].forward);
  EXPECT_EQ(refs[1].node_id, scada::id::AliasType);
  EXPECT_EQ(refs[2].reference_type_id, scada::id::AliasOf);
  EXPECT_EQ(refs[2].node_id, NodeId(1001, 7));
  // An alias holding "!" resolves like any other.
  const auto nested = Browse({AliasNode("A!b"), scada::BrowseDirection::Forward,
                              scada::id::AliasOf, false})
                          .references;
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].node_id, NodeId(1005, 7));
  // An unknown alias fails its own result only; the helper still expects a good status for the
  // call as a whole.
  EXPECT_EQ(Browse({AliasNode("Nope")}).status_code,
            scada::StatusCode::Bad_WrongNodeId);
  // Only the reference back to the folder is inverse; type and `AliasOf` point forward.
  EXPECT_EQ(Browse({AliasNode("Pump"), scada::BrowseDirection::Inverse,
                    scada::id::References, true})
                .references.size(),
            1u);
}

TEST_F(AliasTest, NotificationsFollowCreateModifyAndDelete) {
  aliases_.Initialize();
  folder()->Startup();
  AddItem(1001, "Pump");
  EXPECT_EQ(ListedAliases(), std::vector<NodeId>{AliasNode("Pump")});
  // Only the item is announced, not its property, hence a single change.
  ASSERT_EQ(notifier_.model_changes.size(), 1u);
  EXPECT_EQ(notifier_.model_changes[0].node_id, scada::id::Aliases);
  EXPECT_EQ(notifier_.model_changes[0].verb, 12);

  // Renamed: the old alias goes, the new one comes, one notification.
  SetAliasProperty(1001, "Valve");
  EXPECT_EQ(ListedAliases(), std::vector<NodeId>{AliasNode("Valve")});
  EXPECT_EQ(notifier_.model_changes.size(), 2u);
  // The same alias again changes nothing and tells nobody.
  SetAliasProperty(1001, "Valve");
  EXPECT_EQ(notifier_.model_changes.size(), 2u);

  // Every deleted node is reported, the item and its property alike.
  space_->RemoveNode(NodeId(1001, 7));
  EXPECT_TRUE(ListedAliases().empty());
  EXPECT_EQ(notifier_.model_changes.size(), 4u);

  // Once the folder stopped, changes are no longer reported.
  folder()->Shutdown();
  AddItem(1002, "Fan");
  EXPECT_EQ(notifier_.model_changes.size(), 4u);
  // The manager is still subscribed and the stopped folder still browses its table, so the new
  // alias shows up unreported.
  EXPECT_EQ(ListedAliases(), std::vector<NodeId>{AliasNode("Fan")});
}

TEST_F(AliasTest, ReadsNamesAndRefusesOtherAttributesAndIds) {
  AddItem(1001, "Pump", false);
  aliases_.Initialize();
  std::vector<scada::DataValue> values;
  folder()->GetAttributeService()->Read(
      {{AliasNode("Pump"), scada::AttributeId::NODE_CLASS},
       {AliasNode("Pump"), scada::AttributeId::BROWSE_NAME},
       {AliasNode("Pump"), scada::AttributeId::DISPLAY_NAME},
       {AliasNode("Pump"), scada::AttributeId::VALUE},
       {AliasNode("Other"), scada::AttributeId::BROWSE_NAME},
       {scada::id::Aliases, scada::AttributeId::BROWSE_NAME},
       {NodeId(1001, 7), scada::AttributeId::BROWSE_NAME}},
      [&](scada::Status&& status, std::vector<scada::DataValue>&& results) {
        // Four of the seven reads fail below, yet the call succeeds: errors are given per value.
        EXPECT_TRUE(status.good());
        values = std::move(results);
      });
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0].value, scada::Variant(int32_t{1}));
  EXPECT_EQ(values[1].value, scada::Variant(scada::QualifiedName("Pump", 0)));
  EXPECT_EQ(values[2].value, scada::Variant(scada::ToLocalizedText("Pump")));
  EXPECT_EQ(static_cast<uint32_t>(values[3].status_code), 0x8020u);
  // An unknown alias, the folder's own id and the data item's id: this service answers for
  // existing alias nodes only.
  for (int i : {4, 5, 6})
    EXPECT_EQ(values[i].status_code, scada::StatusCode::Bad_WrongNodeId) << i;

  scada::Status write_status;
  folder()->GetAttributeService()->Write(
      {}, {}, [&](scada::Status&& status) { write_status = status; });
  // Even a write with nothing in it is refused, and the answer arrives before `Write` returns.
  EXPECT_EQ(write_status, scada::Status(scada::StatusCode::Bad));
}

TEST_F(AliasTest, ObserverRemovedDuringNotificationIsSkipped) {
  struct Remover : AliasObserver {
    void OnAliasesChanged() override {
      ++calls;
      // Runs at each notification, so the second one removes an observer that is already gone,
      // which must do no harm.
      if (other) manager->RemoveObserver(*other);
    }
    AliasManager* manager = nullptr;
    AliasObserver* other = nullptr;
    int calls = 0;
  } first, second;
  first.manager = &aliases_;
  first.other = &second;
  // Order matters: `first` has to be called before `second` to remove it while its turn is still
  // to come.
  aliases_.AddObserver(first);
  aliases_.AddObserver(second);
  aliases_.AddObserver(first);  // once only
  // The manager needs neither `Initialize` nor an existing node for this: the id is only a key in
  // its table.
  aliases_.SetAlias(NodeId(1, 7), "x");
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  // A different alias is needed here, since repeating "x" would notify nobody.
  aliases_.SetAlias(NodeId(1, 7), "y");
  EXPECT_EQ(first.calls, 2);
  EXPECT_EQ(second.calls, 0);
  // `first` dies with the test body while the manager lives on in the fixture, so its pointer must
  // not stay registered.
  aliases_.RemoveObserver(first);
}

}  // namespace
