/*
 * Runs the view service against in-memory address spaces and checks its browse answers, its
 * merging of delegate answers and its notifications. The first two tests use a bare standard
 * space; the others share a fixture with a folder, an analog item and an object that serves a view
 * of its own. A fake delegate holds back its callbacks until the test completes them, so the
 * moment, the thread and the content of each completion are under control. Notifications are
 * provoked through the address space or the service's own Notify methods and compared, in order,
 * with what a recording subscriber collected.
 */
#include "core/services/view_service_impl.h"

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/services/test_model.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace scada {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in namespace scada
// itself; inside the unnamed namespace below it would not be found for the type.
void PrintTo(const ReferenceDescription& r, std::ostream* os) {
  *os << "{" << r.reference_type_id.ToString()
      << (r.forward ? " fwd " : " inv ") << r.node_id.ToString() << "}";
}

// The verb goes through int so that it prints as a number; a uint8_t would be streamed as a
// character.
void PrintTo(const ModelChangeEvent& e, std::ostream* os) {
  *os << "{" << e.node_id.ToString() << " type "
      << e.type_definition_id.ToString() << " verb " << int{e.verb} << "}";
}

namespace {

using test::N;

// Subtypes are included by default because the service answers Bad without them; a test that wants
// that refusal passes false.
BrowseDescription Describe(NodeId node_id, BrowseDirection direction,
                           NodeId reference_type_id,
                           bool include_subtypes = true) {
  BrowseDescription description;
  description.node_id = std::move(node_id);
  description.direction = direction;
  description.reference_type_id = std::move(reference_type_id);
  description.include_subtypes = include_subtypes;
  return description;
}

struct BrowseReply {
  Status status;
  std::vector<BrowseResult> results;
};

// Works only with a service that completes before Browse returns: the lambda writes to a local by
// reference, so a later completion would hit a dead variable. An empty result means that the
// callback did not run. Tests with a pending delegate therefore pass their own callback instead.
std::optional<BrowseReply> Browse(ViewService& service,
                                  std::vector<BrowseDescription> descriptions) {
  std::optional<BrowseReply> reply;
  service.Browse(descriptions,
                 [&](Status&& status, std::vector<BrowseResult>&& results) {
                   EXPECT_FALSE(reply) << "completed twice";
                   reply = BrowseReply{status, std::move(results)};
                 });
  return reply;
}

using Refs = std::vector<ReferenceDescription>;

TEST(ViewServiceStandardTest, BrowsesTheRootFolder) {
  AddressSpaceImpl2 space(nullptr);
  ViewServiceImpl service({space});
  using D = BrowseDirection;
  // Results are checked by position below, so a new description belongs at the end, or the indexes
  // must move with it.
  auto reply =
      Browse(service,
             {Describe(id::RootFolder, D::Forward, id::Organizes),
              Describe(id::RootFolder, D::Forward, id::HierarchicalReferences),
              Describe(id::RootFolder, D::Forward, id::Organizes, false),
              Describe(N(5999), D::Both, id::References),
              Describe(id::RootFolder, D::Forward, NodeId()),
              Describe(id::ObjectsFolder, D::Both, id::Organizes)});
  // ASSERT rather than EXPECT, since the lines below dereference the reply and index its results.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, StatusCode::Good);
  ASSERT_EQ(reply->results.size(), 6u);

  const Refs children = {{id::Organizes, true, id::ObjectsFolder},
                         {id::Organizes, true, id::TypesFolder}};
  EXPECT_EQ(reply->results[0].status_code, StatusCode::Good);
  EXPECT_EQ(reply->results[0].references, children);
  // Subtypes are reported with their own type; HasTypeDefinition is no
  // hierarchical reference.
  EXPECT_EQ(reply->results[1].references, children);
  // Only browses that include subtypes are served.
  EXPECT_EQ(reply->results[2].status_code, StatusCode::Bad);
  EXPECT_TRUE(reply->results[2].references.empty());
  // No node has this id. The failure stays in its own result, while the status of the whole reply
  // is still Good.
  EXPECT_EQ(reply->results[3].status_code, StatusCode::Bad_WrongNodeId);
  // A null reference type matches nothing.
  EXPECT_EQ(reply->results[4].status_code, StatusCode::Good);
  EXPECT_TRUE(reply->results[4].references.empty());
  // Forward matches come before inverse ones.
  ASSERT_FALSE(reply->results[5].references.empty());
  // Only the two ends of the list are pinned: a forward reference first and the inverse one to the
  // root last. The test does not depend on which children the folder has.
  EXPECT_TRUE(reply->results[5].references.front().forward);
  EXPECT_EQ(reply->results[5].references.back(),
            (ReferenceDescription{id::Organizes, false, id::RootFolder}));
}

TEST(ViewServiceStandardTest, TranslateBrowsePathIsAlwaysBad) {
  AddressSpaceImpl2 space(nullptr);
  ViewServiceImpl service({space});
  std::optional<Status> status;
  // Starts non-empty, so the check for no targets at the end proves that the callback delivered an
  // empty list.
  std::vector<NodeId> targets{id::RootFolder};
  service.TranslateBrowsePath(
      id::RootFolder, {},
      [&](Status&& s, std::vector<NodeId>&& ids, int index) {
        status = s;
        targets = ids;
      });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, StatusCode::Bad);
  EXPECT_TRUE(targets.empty());
}

// Answers every Browse with a result that the test sets.
class FakeViewService : public ViewService {
 public:
  // Completes nothing by itself: the test runs the stored callback when and where it likes. The
  // descriptions are copied, as the caller's vector need not outlive the call.
  void Browse(const std::vector<BrowseDescription>& descriptions,
              BrowseCallback callback) override {
    requests.push_back(descriptions);
    callbacks.push_back(std::move(callback));
  }
  void TranslateBrowsePath(const NodeId&, const RelativePath&,
                           TranslateBrowsePathCallback callback) override {}
  void Subscribe(ViewEvents&) override {}
  void Unsubscribe(ViewEvents&) override {}

  // Entry i of both vectors belongs to the same Browse call, so they are cleared together.
  std::vector<std::vector<BrowseDescription>> requests;
  std::vector<BrowseCallback> callbacks;
};

// A node that makes the service delegate: browses of its id, and of ids nested under it, also go
// to the given view service. The pointer is not owned and must stay valid while such browses are
// made.
class ViewServingObject : public GenericObject {
 public:
  ViewServingObject(NodeId id, ViewService* view)
      : GenericObject(std::move(id), QualifiedName("Serving"), {}),
        view_(view) {}
  ViewService* GetViewService() override { return view_; }

 private:
  ViewService* const view_;
};

class ViewServiceImplTest : public ::testing::Test {
 protected:
  // The service already exists when this body runs, so it observes these additions too, though
  // nobody has subscribed yet. The folder comes first because the other two nodes hang under it.
  ViewServiceImplTest() {
    model_.AddObject(N(5000), "Folder", id::FolderType, id::ObjectsFolder,
                     id::Organizes);
    item_ = &model_.AddVariable(N(5001), "Item", id::AnalogItemType, N(5000),
                                id::Organizes);
    model_.address_space().AddNode(
        std::make_unique<ViewServingObject>(N(5002), &delegate_));
    // AddNode stores the bare node only, so its type definition and its place in the folder are
    // linked by hand.
    model_.Link(id::HasTypeDefinition, N(5002), id::BaseObjectType);
    model_.Link(id::Organizes, N(5000), N(5002));
  }

  test::TestModel model_;
  FakeViewService delegate_;
  // Declared after the model, hence destroyed before it: the service observes the address space
  // until its destructor has run. It is held by pointer so that a test can destroy it early.
  std::unique_ptr<ViewServiceImpl> service_ = std::make_unique<ViewServiceImpl>(
      ViewServiceImplContext{model_.address_space()});
  Variable* item_ = nullptr;
};

TEST_F(ViewServiceImplTest, NestedIdOfADeclaredPropertyBrowsesTheDeclaration) {
  using D = BrowseDirection;
  // The property is no node of its own. The service has to derive both of its references from the
  // declaration in the item's type.
  NodeId property = MakeNestedNodeId(item_->id(), "DisplayFormat");
  auto reply = Browse(
      *service_, {Describe(property, D::Both, id::References),
                  Describe(property, D::Forward, id::HasTypeDefinition),
                  Describe(property, D::Inverse, id::HierarchicalReferences),
                  Describe(property, D::Both, id::References, false),
                  Describe(MakeNestedNodeId(item_->id(), "NoSuch"), D::Both,
                           id::References),
                  Describe(MakeNestedNodeId(N(5000), "DisplayFormat"), D::Both,
                           id::References)});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->results.size(), 6u);
  const ReferenceDescription type_definition{id::HasTypeDefinition, true,
                                             id::PropertyType};
  const ReferenceDescription parent{id::HasProperty, false, item_->id()};
  EXPECT_EQ(reply->results[0].status_code, StatusCode::Good);
  EXPECT_EQ(reply->results[0].references, (Refs{type_definition, parent}));
  // The filters split the pair: HasTypeDefinition is not hierarchical and points forward, whereas
  // HasProperty is a hierarchical subtype seen from the property, so it is inverse.
  EXPECT_EQ(reply->results[1].references, (Refs{type_definition}));
  EXPECT_EQ(reply->results[2].references, (Refs{parent}));
  EXPECT_EQ(reply->results[3].status_code, StatusCode::Bad);
  EXPECT_EQ(reply->results[4].status_code, StatusCode::Bad_WrongNodeId);
  // A folder's type declares no such property.
  EXPECT_EQ(reply->results[5].status_code, StatusCode::Bad_WrongNodeId);
  // Neither the item nor the folder has a view service, so even the unknown names were settled
  // locally.
  EXPECT_TRUE(delegate_.requests.empty());
}

TEST_F(ViewServiceImplTest, DelegateReferencesFollowTheLocalOnes) {
  using D = BrowseDirection;
  // No type declares this name, so only the delegate of the enclosing node can know it.
  NodeId nested = MakeNestedNodeId(N(5002), "LD");
  std::vector<BrowseDescription> descriptions = {
      Describe(N(5002), D::Inverse, id::HierarchicalReferences),
      Describe(N(5001), D::Inverse, id::HierarchicalReferences),
      Describe(nested, D::Forward, id::HierarchicalReferences)};
  // Serves for the first two descriptions alike, as both nodes are organized by the same folder.
  const ReferenceDescription local{id::Organizes, false, N(5000)};
  const ReferenceDescription added{id::HasComponent, true, N(6000)};

  // One way for the delegate to answer. The entries of `delivered` follow the delegated
  // descriptions, so the second one belongs to the nested id, which is third in the request. A
  // result that is bad drops its references, as in "bad result", where `added` does not appear; a
  // bad status for the whole request leaves the local answers as they were.
  struct Case {
    const char* what;
    Status status;
    std::vector<BrowseResult> delivered;
    Refs expected_plain;
    StatusCode expected_nested;
  } cases[] = {
      {"good",
       StatusCode::Good,
       {BrowseResult{StatusCode::Good, {added}},
        BrowseResult{StatusCode::Good, {added}}},
       {local, added},
       StatusCode::Good},
      {"bad result",
       StatusCode::Good,
       {BrowseResult{StatusCode::Bad_Timeout, {added}},
        BrowseResult{StatusCode::Good, {added}}},
       {local},
       StatusCode::Good},
      {"bad request",
       StatusCode::Bad_Disconnected,
       {},
       {local},
       StatusCode::Bad_WrongNodeId},
      // Only what was delivered is merged.
      {"short answer",
       StatusCode::Good,
       {BrowseResult{StatusCode::Good, {added}}},
       {local, added},
       StatusCode::Bad_WrongNodeId},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake is shared by all rounds; without clearing, index 0 would still mean the first case.
    delegate_.requests.clear();
    delegate_.callbacks.clear();
    std::optional<BrowseReply> reply;
    service_->Browse(descriptions,
                     [&](Status&& status, std::vector<BrowseResult>&& results) {
                       reply = BrowseReply{status, std::move(results)};
                     });
    // The reply waits for the delegate, although the local part needs nothing from it.
    ASSERT_FALSE(reply);
    ASSERT_EQ(delegate_.requests.size(), 1u);
    // The plain item is left out of the delegated request, so answer 1 has to be merged into
    // result 2.
    EXPECT_EQ(delegate_.requests[0], (std::vector<BrowseDescription>{
                                         descriptions[0], descriptions[2]}));
    // The callback takes rvalues, so the status is passed as a temporary copy; the results are
    // moved out, which is fine as each case runs once.
    delegate_.callbacks[0](Status(c.status), std::move(c.delivered));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, StatusCode::Good);
    ASSERT_EQ(reply->results.size(), 3u);
    EXPECT_EQ(reply->results[0].references, c.expected_plain);
    EXPECT_EQ(reply->results[1].references, (Refs{local}));
    // The nested name is no declaration: locally Bad_WrongNodeId, replaced
    // by the delegate's Good answer.
    EXPECT_EQ(reply->results[2].status_code, c.expected_nested);
  }
}

TEST_F(ViewServiceImplTest, CallbackRunsOnTheLastCompletionsThread) {
  FakeViewService other;
  // Left without type or parent, since only an id nested under it is browsed.
  model_.address_space().AddNode(
      std::make_unique<ViewServingObject>(N(5003), &other));
  using D = BrowseDirection;
  std::optional<BrowseReply> reply;
  std::thread::id reply_thread;
  service_->Browse({Describe(MakeNestedNodeId(N(5002), "A"), D::Forward,
                             id::HierarchicalReferences),
                    Describe(MakeNestedNodeId(N(5003), "B"), D::Forward,
                             id::HierarchicalReferences)},
                   [&](Status&& status, std::vector<BrowseResult>&& results) {
                     ASSERT_FALSE(reply);
                     reply = BrowseReply{status, std::move(results)};
                     reply_thread = std::this_thread::get_id();
                   });
  // Two different delegates get one request each, so the reply depends on two completions.
  ASSERT_EQ(delegate_.callbacks.size(), 1u);
  ASSERT_EQ(other.callbacks.size(), 1u);

  const ReferenceDescription from_first{id::HasComponent, true, N(6000)};
  const ReferenceDescription from_second{id::HasComponent, true, N(6001)};
  // The threads may finish in either order, so the test accepts either as the last one.
  std::thread first([&] {
    delegate_.callbacks[0](StatusCode::Good,
                           {BrowseResult{StatusCode::Good, {from_first}}});
  });
  std::thread second([&] {
    other.callbacks[0](StatusCode::Good,
                       {BrowseResult{StatusCode::Good, {from_second}}});
  });
  // Taken before the joins: a joined thread object reports the empty id.
  std::thread::id first_id = first.get_id();
  std::thread::id second_id = second.get_id();
  first.join();
  second.join();

  // The joins order the callback's writes before these reads, so no lock is needed here.
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply_thread == first_id || reply_thread == second_id);
  ASSERT_EQ(reply->results.size(), 2u);
  // Results keep the order of the descriptions, whichever delegate finished first.
  EXPECT_EQ(reply->results[0].references, (Refs{from_first}));
  EXPECT_EQ(reply->results[1].references, (Refs{from_second}));
}

// Writes down every notification.
class RecordingEvents : public ViewEvents {
 public:
  // Records before running the hook, so an event whose hook unsubscribes this object still counts.
  void OnModelChanged(const ModelChangeEvent& event) override {
    changes.push_back(event);
    if (on_change) on_change();
  }
  void OnNodeSemanticsChanged(const NodeId& node_id) override {
    semantics.push_back(node_id);
  }

  std::vector<ModelChangeEvent> changes;
  std::vector<NodeId> semantics;
  std::function<void()> on_change;
};

TEST_F(ViewServiceImplTest, ModelChangesReachSubscribers) {
  RecordingEvents events;
  service_->Subscribe(events);
  // The second call must have no effect: the lists below hold each event once, and a single
  // Unsubscribe ends delivery.
  service_->Subscribe(events);
  AddressSpaceImpl2& space = model_.address_space();

  // A variable created under a folder: the variable, then the folder.
  auto* variable = space.AddNode(std::make_unique<GenericVariable>(
      N(5100), QualifiedName("New"), LocalizedText(),
      &model_.standard().double_type, Variant()));
  AddReference(model_.standard().has_type_definition, *variable,
               model_.standard().base_variable_type);
  AddReference(model_.standard().organizes, *space.GetNode(N(5000)), *variable);
  // The references are in place before this call, because the events carry the type definition and
  // the parent is found through them.
  space.NotifyNodeAdded(*variable);
  // Verb 5 is 1 for the added node plus 4 for an added reference; the folder only gained a
  // reference, hence 4.
  EXPECT_EQ(events.changes,
            (std::vector<ModelChangeEvent>{{N(5100), id::BaseVariableType, 5},
                                           {N(5000), id::FolderType, 4}}));

  // HasTypeDefinition from an object to an object type: only the object.
  events.changes.clear();
  Node& object = *space.GetNode(N(5002));
  auto& type = *space.GetNode(id::FolderType);
  space.NotifyReference(model_.standard().has_type_definition, object, type,
                        true);
  // A reference between two types adds nothing to the expected list.
  space.NotifyReference(model_.standard().has_subtype,
                        *space.GetNode(id::BaseObjectType), type, false);
  space.NotifyReference(model_.standard().organizes, *space.GetNode(N(5000)),
                        object, false);
  // Verb 8 marks a deleted reference and is reported for the source first, then for the target.
  EXPECT_EQ(events.changes,
            (std::vector<ModelChangeEvent>{{N(5002), id::BaseObjectType, 4},
                                           {N(5000), id::FolderType, 8},
                                           {N(5002), id::BaseObjectType, 8}}));

  events.changes.clear();
  // An empty change still yields a semantics event, but no model change: the list checked after
  // the removal holds the removal alone.
  space.ModifyNode(N(5001), {}, {});
  EXPECT_EQ(events.semantics, std::vector<NodeId>{N(5001)});
  space.RemoveNode(N(5100));
  // A deletion is a single event with verb 2 and a null type definition; the former parent gets
  // none.
  EXPECT_EQ(events.changes,
            (std::vector<ModelChangeEvent>{{N(5100), NodeId(), 2}}));

  // Direct calls forward their arguments as given, with no change in the address space behind
  // them.
  service_->NotifyNodeSemanticsChanged(N(7));
  service_->NotifyModelChanged({N(8), NodeId(), 1});
  EXPECT_EQ(events.semantics, (std::vector<NodeId>{N(5001), N(7)}));
  EXPECT_EQ(events.changes.back(), (ModelChangeEvent{N(8), NodeId(), 1}));

  service_->Unsubscribe(events);
  service_->NotifyNodeSemanticsChanged(N(9));
  EXPECT_EQ(events.semantics.size(), 2u);
}

TEST_F(ViewServiceImplTest, UnsubscribingInsideANotificationTakesEffect) {
  RecordingEvents quitter;
  RecordingEvents stayer;
  // Runs while the service is still passing over its subscribers, so the list changes under the
  // iteration.
  quitter.on_change = [&] { service_->Unsubscribe(quitter); };
  service_->Subscribe(quitter);
  service_->Subscribe(stayer);

  AddressSpaceImpl2& space = model_.address_space();
  auto* object = space.AddNode(std::make_unique<GenericObject>(
      N(5100), QualifiedName("New"), LocalizedText()));
  AddReference(model_.standard().organizes, *space.GetNode(N(5000)), *object);
  space.NotifyNodeAdded(*object);
  // The new object causes two events, one for itself and one for the folder. The quitter leaves
  // during the first and must miss the second, while the stayer, next in the list, must miss
  // neither.
  EXPECT_EQ(quitter.changes.size(), 1u);
  EXPECT_EQ(stayer.changes.size(), 2u);
}

TEST_F(ViewServiceImplTest, StopsObservingWhenDestroyed) {
  RecordingEvents events;
  service_->Subscribe(events);
  // The subscriber is still registered here, so an event that got through would be recorded.
  service_.reset();
  // Under ASan a dangling observer would show here.
  model_.address_space().ModifyNode(N(5001), {}, {});
  EXPECT_TRUE(events.semantics.empty());
}

}  // namespace
}  // namespace scada
