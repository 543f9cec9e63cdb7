/*
 * Drives the registry, mostly through a full `AddressSpaceImpl2`, and judges it by what observers
 * record, what lookups return and which references remain on either side. Nodes are usually added
 * and linked first, which is silent; the operation under test then produces the lines that are
 * compared, so their order matters as much as their content. Callbacks hooked into the recorder
 * change the registry in the middle of a notification. The last tests clear spaces whose nodes are
 * linked to unregistered ones and count the unlinking work.
 */
#include "core/address_space/address_space_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace {

using scada::NodeId;

// Writes every notification as a line: "created 7.1", "deleted 7.2", ...
class RecordingObserver : public scada::NodeObserver {
 public:
  void OnNodeCreated(const scada::Node& node) override {
    Record("created", node);
  }
  void OnNodeDeleted(const scada::Node& node) override {
    // The references are gone before anyone hears of the deletion.
    EXPECT_EQ(scada::GetParent(node), nullptr);
    Record("deleted", node);
  }
  void OnNodeModified(const scada::Node& node, scada::AttributeMask attributes,
                      const scada::PropertyIds& properties) override {
    mask = attributes;
    property_ids = properties;
    Record("modified", node);
  }
  void OnNodeParentChanged(const scada::Node& node) override {
    Record("parent", node);
  }
  void OnReferenceAdded(const scada::ReferenceType& type,
                        const scada::Node& source,
                        const scada::Node& target) override {
    Record("ref+", target);
  }
  void OnReferenceDeleted(const scada::ReferenceType& type,
                          const scada::Node& source,
                          const scada::Node& target) override {
    Record("ref-", target);
  }

  std::vector<std::string> events;
  scada::AttributeMask mask = 0;
  scada::PropertyIds property_ids;
  // Runs inside the notification, so a test can change the address space or the observer list in
  // the middle of a pass.
  std::function<void(const std::string&)> on_event;

 private:
  void Record(const char* what, const scada::Node& node) {
    std::string line = std::string(what) + " " + node.id().ToString();
    // Recorded before the callback runs, so events that the callback causes come later in the
    // list. The callback gets the local string because nested events may reallocate the vector.
    events.push_back(line);
    if (on_event) on_event(line);
  }
};

class AddressSpaceImplTest : public ::testing::Test {
 protected:
  // An owned object with the given number in namespace 7, organized under
  // `parent` when given.
  scada::GenericObject* AddObject(scada::NumericId number,
                                  scada::Node* parent = nullptr) {
    // The number must be new in this space: AddNode returns null for an id that an owned node
    // holds, and linking below would dereference it. Neither step notifies anyone.
    auto* node = space_.AddNode(std::make_unique<scada::GenericObject>(
        NodeId(number, 7), scada::QualifiedName("O" + std::to_string(number)),
        scada::LocalizedText()));
    if (parent) scada::AddReference(std_.organizes, *parent, *node);
    return node;
  }

  // Declared first because `std_` refers into it. The null logger means that a refused node is
  // dropped without a log line.
  AddressSpaceImpl2 space_{nullptr};
  StandardAddressSpace& std_ = space_.standard_address_space();
  // Destroyed before `space_`, so a test that subscribes it unsubscribes it before ending.
  RecordingObserver global_;
};

TEST_F(AddressSpaceImplTest, RemovesSubtreeDeepestFirstAndUnlinksEverything) {
  auto* folder = AddObject(1, &std_.objects_folder);
  auto* subfolder = AddObject(2, folder);
  auto* leaf = AddObject(3, subfolder);
  auto* other = AddObject(4, &std_.objects_folder);
  scada::AddReference(std_.has_type_definition, *leaf, std_.folder_type);
  scada::AddReference(std_.organizes, *other, *leaf);  // A second parent.

  RecordingObserver leaf_observer;
  space_.Subscribe(global_);
  // Not unsubscribed later: removing the node drops the registration.
  space_.SubscribeNode(leaf->id(), leaf_observer);
  space_.RemoveNode(folder->id());

  // RemoveNode descends 1, 2, 3 and finishes a node once it has no children left, hence 3, 2, 1.
  // No "ref-" lines appear because these deletions are not announced.
  EXPECT_EQ(global_.events,
            (std::vector<std::string>{"deleted ns=7;i=3", "deleted ns=7;i=2",
                                      "deleted ns=7;i=1"}));
  EXPECT_EQ(leaf_observer.events,
            (std::vector<std::string>{"deleted ns=7;i=3"}));
  EXPECT_EQ(space_.GetNode(NodeId(3, 7)), nullptr);
  EXPECT_TRUE(other->forward_references().empty());
  // Its type definition, ModellingRules and `other`.
  EXPECT_EQ(std_.objects_folder.forward_references().size(), 3u);
  EXPECT_EQ(std_.folder_type.inverse_references().size(), 5u)
      << "only the standard nodes' references remain";
  space_.Unsubscribe(global_);
}

TEST_F(AddressSpaceImplTest, RemovalEndsOnReferenceCycles) {
  // A Organizes B Organizes A, and C Organizes C.
  auto* a = AddObject(1, &std_.objects_folder);
  auto* b = AddObject(2, a);
  scada::AddReference(std_.organizes, *b, *a);
  auto* c = AddObject(3, &std_.objects_folder);
  scada::AddReference(std_.organizes, *c, *c);

  space_.Subscribe(global_);
  // The walk goes from a to b and finds a again, already under removal. Only that reference is
  // deleted, b is finished, then a: 2 before 1.
  space_.RemoveNode(a->id());
  // c is its own child: the self-reference goes first, then c is removed once.
  space_.RemoveNode(c->id());
  EXPECT_EQ(global_.events,
            (std::vector<std::string>{"deleted ns=7;i=2", "deleted ns=7;i=1",
                                      "deleted ns=7;i=3"}));
  // Its type definition and ModellingRules.
  EXPECT_EQ(std_.objects_folder.forward_references().size(), 2u);
  space_.Unsubscribe(global_);
}

TEST_F(AddressSpaceImplTest, RemovesDeepChainsWithoutRecursion) {
  scada::Node* parent = &std_.objects_folder;
  // Each node becomes the parent of the next, so node i lies i levels below the objects folder.
  for (scada::NumericId i = 1; i <= 100000; ++i) parent = AddObject(i, parent);
  space_.RemoveNode(NodeId(1, 7));
  EXPECT_EQ(space_.GetNode(NodeId(100000, 7)), nullptr);
}

TEST_F(AddressSpaceImplTest, StaticNodesAreUnregisteredButNotDestroyed) {
  scada::GenericObject outside(NodeId(1, 7), scada::QualifiedName("Static"),
                               {});
  space_.AddStaticNode(outside);
  EXPECT_EQ(space_.GetNode(outside.id()), &outside);
  space_.RemoveNode(outside.id());
  EXPECT_EQ(space_.GetNode(outside.id()), nullptr);
  // Reads the object after its removal, which is valid only because the registry let go of the
  // pointer without destroying it.
  EXPECT_EQ(outside.GetBrowseName().name, "Static");

  // A standard node too.
  space_.RemoveNode(scada::id::ModellingRule_Mandatory);
  EXPECT_EQ(space_.GetNode(scada::id::ModellingRule_Mandatory), nullptr);
  // The object still belongs to the standard address space; the nodes that pointed to it have been
  // unlinked from it.
  EXPECT_TRUE(std_.mandatory.inverse_references().empty());
}

TEST_F(AddressSpaceImplTest, AddNodeRefusesAnIdThatAnOwnedNodeHolds) {
  auto* original = AddObject(1, &std_.objects_folder);
  auto duplicate = std::make_unique<scada::GenericObject>(
      NodeId(1, 7), scada::QualifiedName("Dup"), scada::LocalizedText());
  // The type now lists the duplicate as an instance. Were the refused node destroyed while still
  // linked, that entry would point to freed memory.
  scada::AddReference(std_.has_type_definition, *duplicate, std_.folder_type);
  // Counted with the duplicate's link in place, so the refusal has to leave one less.
  size_t type_references = std_.folder_type.inverse_references().size();

  EXPECT_EQ(space_.AddNode(std::move(duplicate)), nullptr);
  EXPECT_EQ(space_.GetNode(NodeId(1, 7)), original);
  EXPECT_EQ(std_.folder_type.inverse_references().size(), type_references - 1)
      << "the refused node's references are unlinked";
  EXPECT_EQ(scada::GetParent(*original), &std_.objects_folder);
}

TEST_F(AddressSpaceImplTest, ObserversMayChangeTheListDuringAPass) {
  RecordingObserver late, self_removing;
  self_removing.on_event = [&](const std::string&) {
    space_.Unsubscribe(self_removing);
    space_.Subscribe(late);
  };
  space_.Subscribe(self_removing);
  space_.Subscribe(global_);

  auto* node = AddObject(1);
  space_.NotifyNodeAdded(*node);
  space_.NotifyNodeAdded(*node);
  EXPECT_EQ(self_removing.events.size(), 1u);
  EXPECT_EQ(global_.events.size(), 2u);
  // Added while the first pass is running, it is still reached by that pass: one event from each
  // of the two.
  EXPECT_EQ(late.events.size(), 2u) << "subscribed during the first pass";
  space_.Unsubscribe(global_);
  space_.Unsubscribe(late);
}

TEST_F(AddressSpaceImplTest, PerNodeObserversHearEachChangeOnce) {
  auto* folder = AddObject(1, &std_.objects_folder);
  auto* child = AddObject(2, folder);
  RecordingObserver child_observer, folder_observer, future_observer;
  space_.SubscribeNode(child->id(), child_observer);
  space_.SubscribeNode(folder->id(), folder_observer);
  // Subscribing by id works before the node exists; the entry waits in the map.
  space_.SubscribeNode(NodeId(3, 7), future_observer);

  space_.NotifyNodeAdded(*child);
  // With nothing to change, the modification is still announced.
  space_.ModifyNode(child->id(), {}, {});
  EXPECT_EQ(
      child_observer.events,
      (std::vector<std::string>{"created ns=7;i=2", "modified ns=7;i=2"}));
  EXPECT_TRUE(folder_observer.events.empty());

  space_.NotifyNodeAdded(*AddObject(3, folder));
  EXPECT_EQ(future_observer.events,
            (std::vector<std::string>{"created ns=7;i=3"}));
}

TEST_F(AddressSpaceImplTest,
       NotifyReferenceAnnouncesParentChangeOnlyIfHierarchical) {
  auto* a = AddObject(1);
  auto* b = AddObject(2);
  space_.Subscribe(global_);
  scada::AddReference(std_.organizes, *a, *b);
  // AddReference alone tells no observer; the caller links first and then announces, so that
  // observers see the finished link.
  space_.NotifyReference(std_.organizes, *a, *b, true);
  scada::AddReference(std_.has_type_definition, *b, std_.folder_type);
  // This type is no subtype of HierarchicalReferences, so it yields "ref+" without a "parent"
  // line.
  space_.NotifyReference(std_.has_type_definition, *b, std_.folder_type, true);
  scada::DeleteReference(std_.organizes, *a, *b);
  space_.NotifyReference(std_.organizes, *a, *b, false);
  EXPECT_EQ(global_.events, (std::vector<std::string>{
                                "ref+ ns=7;i=2", "parent ns=7;i=2", "ref+ i=61",
                                "ref- ns=7;i=2", "parent ns=7;i=2"}));
  space_.Unsubscribe(global_);
}

TEST_F(AddressSpaceImplTest, ModifyNodeAppliesGivenAttributesAndProperties) {
  // A type with 60 property declarations, an instance with those properties.
  auto type = std::make_unique<scada::ObjectType>(
      NodeId(100, 7), scada::QualifiedName("T"), scada::LocalizedText());
  auto* type_node = space_.AddNode(std::move(type));
  auto* object = AddObject(1);
  scada::AddReference(std_.has_type_definition, *object, *type_node);
  scada::NodeProperties properties;
  // Declaration 200 + i on the type and property 300 + i on the object share the name "P" + i. The
  // value i is filed under the declaration's id, not the property's.
  for (scada::NumericId i = 0; i < 60; ++i) {
    std::string name = "P" + std::to_string(i);
    auto* declaration = space_.AddNode(std::make_unique<scada::GenericVariable>(
        NodeId(200 + i, 7), scada::QualifiedName(name), scada::LocalizedText(),
        &std_.int32_type, scada::Variant(0)));
    scada::AddReference(std_.has_property, *type_node, *declaration);
    auto* property = space_.AddNode(std::make_unique<scada::GenericVariable>(
        NodeId(300 + i, 7), scada::QualifiedName(name), scada::LocalizedText(),
        &std_.int32_type, scada::Variant(0)));
    scada::AddReference(std_.has_property, *object, *property);
    properties.emplace_back(declaration->id(), scada::Variant(int32_t(i)));
  }
  properties.emplace_back(NodeId(999, 7), scada::Variant(1));  // Unknown.

  space_.Subscribe(global_);
  space_.ModifyNode(object->id(), {}, properties);
  EXPECT_EQ(global_.mask, 0u);
  // Each id is listed before its value is set, so the unknown one is reported too: 60 + 1 = 61,
  // the last at index 60.
  ASSERT_EQ(global_.property_ids.size(), 61u) << "every id, past 50 too";
  EXPECT_EQ(global_.property_ids[60], NodeId(999, 7));
  // 259 is 200 + 59, the declaration of P59; the object's own property 359 holds the value.
  EXPECT_EQ(scada::GetPropertyValue(*object, NodeId(259, 7)),
            scada::Variant(int32_t{59}));

  // Names: an empty browse name in namespace 0 and an empty display name
  // change nothing; a value for an object is ignored.
  space_.ModifyNode(object->id(),
                    scada::NodeAttributes().SetValue(scada::Variant(1)), {});
  EXPECT_EQ(global_.mask, 0u);
  space_.ModifyNode(object->id(),
                    scada::NodeAttributes()
                        .SetBrowseName(scada::QualifiedName("New"))
                        .SetDisplayName(u"Новое"),
                    {});
  // Browse name is attribute 3 and display name attribute 4: 0x08 + 0x10 = 0x18.
  EXPECT_EQ(global_.mask, 0x18u);
  EXPECT_EQ(object->GetDisplayName(), u"Новое");

  // A variable takes the value.
  auto* variable = space_.AddNode(
      std::make_unique<scada::GenericVariable>(&std_.int32_type));
  space_.ModifyNode(variable->id(),
                    scada::NodeAttributes().SetValue(scada::Variant(7)), {});
  // Value is attribute 13: 1 << 13 = 0x2000.
  EXPECT_EQ(global_.mask, 0x2000u);
  EXPECT_EQ(variable->GetValue().value, scada::Variant(7));

  global_.events.clear();
  space_.ModifyNode(NodeId(12345, 7),
                    scada::NodeAttributes().SetDisplayName(u"x"), {});
  EXPECT_TRUE(global_.events.empty());
  space_.Unsubscribe(global_);
}

TEST_F(AddressSpaceImplTest, ObserverMayRemoveNodesDuringNotifications) {
  // Run under AddressSanitizer: no observer pass may meet a destroyed node.
  auto* folder = AddObject(1, &std_.objects_folder);
  auto* child = AddObject(2, folder);
  RecordingObserver remover, per_node;
  remover.on_event = [&](const std::string& line) {
    // Only the creation triggers; the "deleted" lines that this removal causes reach the same
    // callback and are ignored.
    if (line == "created ns=7;i=2")
      space_.RemoveNode(NodeId(1, 7));  // The announced node's ancestor.
  };
  space_.Subscribe(remover);
  space_.Subscribe(global_);
  space_.SubscribeNode(child->id(), per_node);
  // The removal runs nested in this pass. Both nodes leave the registry at once but are kept in
  // the doomed list until the outermost notification returns.
  space_.NotifyNodeAdded(*child);
  // `global_` comes after `remover`, so it hears both deletions before the creation that set them
  // off, with a reference to a node already unregistered but still alive.
  EXPECT_EQ(global_.events,
            (std::vector<std::string>{"deleted ns=7;i=2", "deleted ns=7;i=1",
                                      "created ns=7;i=2"}));
  EXPECT_EQ(space_.GetNode(NodeId(2, 7)), nullptr);
  space_.Unsubscribe(remover);
  space_.Unsubscribe(global_);
}

TEST_F(AddressSpaceImplTest, MonitoredItemMayRemoveItsVariable) {
  auto* variable = space_.AddNode(std::make_unique<scada::GenericVariable>(
      NodeId(1, 7), scada::QualifiedName("V"), scada::LocalizedText(),
      &std_.int32_type, scada::Variant(0)));
  scada::AddReference(std_.organizes, std_.objects_folder, *variable);
  auto item = scada::CreateMonitoredItem(variable->GetVariableHandle());
  item->set_data_change_handler(
      [&](const scada::DataValue&) { space_.RemoveNode(NodeId(1, 7)); });
  item->Subscribe();
  // A removal from inside SetValue leaves the node in the doomed list until ModifyNode ends; the
  // lookup after the properties then no longer finds it and skips OnModified and the announcement.
  space_.ModifyNode(NodeId(1, 7),
                    scada::NodeAttributes().SetValue(scada::Variant(5)), {});
  EXPECT_EQ(space_.GetNode(NodeId(1, 7)), nullptr);
}

TEST_F(AddressSpaceImplTest, NodesAreKeptInIdOrderAndCleared) {
  // The plain base class starts without standard nodes, so the count below is exactly the three
  // added here.
  AddressSpaceImpl space(nullptr);
  scada::GenericObject a(NodeId(2, 7), {}, {}), b(NodeId(1, 7), {}, {});
  space.AddStaticNode(a);
  space.AddStaticNode(b);
  space.AddNode(std::make_unique<scada::GenericObject>(
      NodeId(1, 0), scada::QualifiedName(), scada::LocalizedText()));
  std::vector<NodeId> ids;
  for (scada::Node& node : space.nodes()) ids.push_back(node.id());
  // Namespace is compared before number, and the order of adding (2, 1, then namespace 0) has no
  // effect.
  EXPECT_EQ(ids,
            (std::vector<NodeId>{NodeId(1, 0), NodeId(1, 7), NodeId(2, 7)}));
  EXPECT_EQ(space.node_count(), 3u);
  // `a` and `b` are destroyed before `space`, whose destructor walks the registered nodes, so they
  // have to be unregistered by then.
  space.Clear();
  EXPECT_EQ(space.node_count(), 0u);
  EXPECT_EQ(space.GetNode(NodeId(1, 0)), nullptr);
}

TEST_F(AddressSpaceImplTest, ClearUnlinksNodesOutsideAndDropsTheRest) {
  // A node that is not registered points at a registered one, and a
  // registered folder holds many children, as the Users folder does.
  scada::GenericObject outside(NodeId(999999, 7), scada::QualifiedName("X"),
                               scada::LocalizedText());
  auto* folder = AddObject(1, &std_.objects_folder);
  for (scada::NumericId i = 2; i <= 50000; ++i) {
    auto* child = AddObject(i, folder);
    scada::AddReference(std_.has_type_definition, *child, std_.folder_type);
  }
  // One link in each direction across the border of the registry: Clear() must find one in the
  // folder's inverse list and the other in its forward list.
  scada::AddReference(std_.organizes, outside, *folder);
  scada::AddReference(std_.organizes, *folder, outside);

  space_.Clear();
  EXPECT_EQ(space_.node_count(), 0u);
  EXPECT_TRUE(outside.forward_references().empty());
  EXPECT_TRUE(outside.inverse_references().empty());
  EXPECT_TRUE(std_.folder_type.forward_references().empty());
  EXPECT_TRUE(std_.folder_type.inverse_references().empty());
  EXPECT_EQ(std_.folder_type.supertype(), nullptr);
}

TEST_F(AddressSpaceImplTest, ClearUnlinksEveryUnregisteredInstanceOfAType) {
  // The properties of items are no registered nodes, yet their property
  // type is: its long inverse list is unlinked from the back.
  auto* type = space_.AddNode(std::make_unique<scada::VariableType>(
      NodeId(1, 8), scada::QualifiedName("T"), scada::LocalizedText(),
      &std_.double_type));
  std::vector<std::unique_ptr<scada::GenericVariable>> instances;
  for (scada::NumericId i = 0; i < 1000; ++i) {
    instances.push_back(std::make_unique<scada::GenericVariable>(
        NodeId(i, 9), scada::QualifiedName(), scada::LocalizedText(),
        &std_.double_type, scada::Variant(0.0)));
    // The registry can reach the instance only through entries like this one in the inverse lists
    // of registered nodes; Clear() has to unlink it from there.
    scada::AddReference(std_.has_type_definition, *instances.back(), *type);
    // A second, registered target after it in the instance's own list.
    scada::AddReference(std_.organizes, *instances.back(),
                        std_.objects_folder);
  }

  space_.Clear();
  for (const auto& instance : instances) {
    EXPECT_TRUE(instance->forward_references().empty());
    EXPECT_EQ(instance->type_definition(), nullptr);
  }
}

// Counts the reference deletions that reach it.
class UnlinkCountingObject : public scada::GenericObject {
 public:
  UnlinkCountingObject(NodeId id, int& unlinks)
      : scada::GenericObject(std::move(id), scada::QualifiedName(),
                             scada::LocalizedText()),
        unlinks_(unlinks) {}

  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override {
    // Counts the call on this node's side only and then passes it on, so the lists still change as
    // usual.
    ++unlinks_;
    scada::GenericObject::DeleteReference(type, forward, other);
  }

 private:
  int& unlinks_;
};

// Stopping a server with a large folder: unlinking each child from the
// folder's list, one search each, is quadratic in the folder's size. Only
// the references that leave the cleared nodes may be unlinked one by one.
TEST_F(AddressSpaceImplTest, ClearOfALargeFolderUnlinksOnlyWhatLeavesIt) {
  constexpr scada::NumericId kChildren = 100000;
  int unlinks = 0;
  auto* folder = space_.AddNode(
      std::make_unique<UnlinkCountingObject>(NodeId(1, 7), unlinks));
  scada::AddReference(std_.organizes, std_.objects_folder, *folder);
  for (scada::NumericId i = 2; i <= kChildren + 1; ++i) {
    auto* child = space_.AddNode(
        std::make_unique<UnlinkCountingObject>(NodeId(i, 7), unlinks));
    scada::AddReference(std_.organizes, *folder, *child);
    scada::AddReference(std_.has_type_definition, *child, std_.folder_type);
  }
  // Two references lead out of the address space.
  scada::GenericObject outside(NodeId(999999, 7), scada::QualifiedName("X"),
                               scada::LocalizedText());
  // `outside` is a plain object, so deletions on its side are not counted.
  scada::AddReference(std_.organizes, outside, *folder);
  scada::AddReference(std_.organizes, *folder, outside);
  // Building the links must not have counted anything; what follows is then the work of Clear()
  // alone.
  ASSERT_EQ(0, unlinks);

  space_.Clear();
  EXPECT_EQ(space_.node_count(), 0u);
  EXPECT_TRUE(outside.forward_references().empty());
  EXPECT_TRUE(outside.inverse_references().empty());
  // One deletion per leaving reference reaches the folder's side.
  EXPECT_LE(unlinks, 2);
}

}  // namespace
