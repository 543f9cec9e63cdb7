/*
 * Exercises the Model from the rules on path texts up to a device with a fake session, and then
 * the variable registry on its own. The fixture sends requests straight to the node manager and
 * plays the session's side by invoking recorded browse callbacks. Poll runs the work posted to the
 * io context, so checks made before and after it show which answers are immediate and which are
 * deferred. The registry tests concentrate on receivers that create, drop or detach variables
 * while a batch is being delivered.
 */
#include "server/device/iec61850/model.h"

#include <memory>
#include <string>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"
#include "server/device/iec61850/device_fixture_for_testing.h"
#include "server/device/iec61850/model_node_manager.h"
#include "server/device/iec61850/variable.h"
#include "server/device/iec61850/variable_registry.h"

namespace iec61850 {
namespace {

namespace id = scada::id;
using Calls = std::vector<std::string>;

// Each row checks all five rules for one path, so a change to the shared constraint test shows up
// in node class and type definition together.
TEST(ModelPathTest, AttributesFollowThePath) {
  struct Case {
    const char* path;
    scada::NodeClass node_class;
    scada::NodeId type_definition;
    const char* browse_name;
    scada::NodeId data_type;
  };
  const scada::NodeId kLogicalNode = id::Iec61850LogicalNodeType;
  const scada::NodeId kData = id::Iec61850DataVariableType;
  const scada::NodeId kControl = id::Iec61850ControlObjectType;
  const auto kObject = scada::NodeClass::Object;
  const auto kVariable = scada::NodeClass::Variable;
  // In "$ST$" the first "$" opens the constraint and the second one ends it, so the path counts as
  // below ST with an empty last component. "/$" has one "$" followed by nothing, which is no
  // constraint, and stays an Object.
  const Case cases[] = {
      {"", kObject, kLogicalNode, "", id::BaseDataType},
      {"LD1", kObject, kLogicalNode, "LD1", id::BaseDataType},
      {"LD1/GGIO1", kObject, kLogicalNode, "GGIO1", id::BaseDataType},
      {"LD1/GGIO1$ST", kObject, kLogicalNode, "ST", id::Boolean},
      {"LD1/GGIO1$ST$Ind1", kVariable, kData, "Ind1", id::Boolean},
      {"LD1/GGIO1$ST$Ind1$stVal", kVariable, kData, "stVal", id::Boolean},
      {"LD1/GGIO1$MX$AnIn1$mag$f", kVariable, kData, "f", id::Double},
      {"LD1/GGIO1$CO$Pos", kObject, kControl, "Pos", id::BaseDataType},
      {"LD1/GGIO1$CF$Pos$ctlModel", kObject, kLogicalNode, "ctlModel",
       id::BaseDataType},
      // A data set or a name that only starts like a constraint.
      {"LD1/LLN0$DataSet1", kObject, kLogicalNode, "DataSet1",
       id::BaseDataType},
      {"LD1/LLN0$STATUS$x", kObject, kLogicalNode, "x", id::BaseDataType},
      {"LD1/LLN0$BR$brcb01", kObject, kLogicalNode, "brcb01",
       id::BaseDataType},
      // Odd texts from clients.
      {"$ST$", kVariable, kData, "", id::Boolean},
      {"LD1/", kObject, kLogicalNode, "", id::BaseDataType},
      {"/$", kObject, kLogicalNode, "", id::BaseDataType},
      {"a/b/c", kObject, kLogicalNode, "c", id::BaseDataType},
  };
  for (const Case& c : cases) {
    // Several checks share a row, so the trace adds the path to the message of whichever one
    // fails.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetPathNodeClass(c.path), c.node_class);
    EXPECT_EQ(GetPathTypeDefinition(c.path), c.type_definition);
    EXPECT_EQ(GetPathBrowseName(c.path), scada::QualifiedName(c.browse_name));
    EXPECT_EQ(GetPathDisplayName(c.path),
              scada::ToLocalizedText(std::string(c.browse_name)));
    EXPECT_EQ(GetPathDataType(c.path), c.data_type);
  }
}

class ModelTest : public test_util::Iec61850DeviceTestBase,
                  public testing::Test {
 protected:
  ModelTest() : device_(AddDevice()) {}

  ModelNodeManager& manager() { return device_.model().node_manager(); }
  scada::NodeId Path(const std::string& path) {
    return scada::MakeNestedNodeId(device_.model().id(), path);
  }

  // Brings the device online and then forgets the model changes and session calls this caused, so
  // that tests count from zero. Startup has to precede the state report.
  void Online() {
    device_.Startup();
    ReportState(true);
    model_notifier_.model_changes.clear();
    sessions_->Take();
  }

  std::vector<scada::DataValue> Read(
      const std::vector<scada::ReadValueId>& ids) {
    std::vector<scada::DataValue> result;
    // The lambda writes to a local by reference, which relies on Read invoking its callback before
    // it returns. A deferred answer would leave the returned vector empty.
    manager().Read(ids, [&](scada::Status&& status,
                            std::vector<scada::DataValue>&& values) {
      EXPECT_TRUE(status.good());
      result = std::move(values);
    });
    return result;
  }

  // `done` separates an answer that has not arrived from one that arrived with status Good and no
  // results.
  struct BrowseAnswer {
    bool done = false;
    scada::StatusCode status = scada::StatusCode::Good;
    std::vector<scada::BrowseResult> results;
  };
  std::shared_ptr<BrowseAnswer> Browse(
      const std::vector<scada::BrowseDescription>& descriptions) {
    // The answer is shared with the callback because a browse that needs the session completes
    // only after this helper has returned.
    auto answer = std::make_shared<BrowseAnswer>();
    manager().Browse(descriptions,
                     [answer](scada::Status&& status,
                              std::vector<scada::BrowseResult>&& results) {
                       answer->done = true;
                       answer->status = status.code();
                       answer->results = std::move(results);
                     });
    return answer;
  }

  scada::StatusCode Call(const scada::NodeId& node_id) {
    // Good_Pending stands for "no answer yet": if the callback is not invoked by the end of Poll,
    // the test sees this value and fails its comparison.
    scada::StatusCode result = scada::StatusCode::Good_Pending;
    manager().Call(node_id, id::Select, {scada::Variant(true)}, {},
                   [&](scada::Status&& status) { result = status.code(); });
    // The queue must run before the return, as the callback refers to the local result.
    Poll();
    return result;
  }

  // A subscribed Value item on the path, recording what it receives.
  struct Item {
    std::shared_ptr<scada::MonitoredItem> item;
    std::vector<scada::DataValue> values;
  };
  std::unique_ptr<Item> Monitor(const std::string& path) {
    // The item lives on the heap so that the raw pointer in the handler stays valid when the
    // unique_ptr is moved to the caller.
    auto item = std::make_unique<Item>();
    item->item = manager().CreateMonitoredItem(
        {Path(path), scada::AttributeId::VALUE}, {});
    if (!item->item) return nullptr;
    // The handler is set before Subscribe, so whatever the subscription delivers is recorded.
    item->item->set_data_change_handler(
        [raw = item.get()](const scada::DataValue& v) {
          raw->values.push_back(v);
        });
    item->item->Subscribe();
    return item;
  }

  // The cast is unchecked and holds only for items made over a variable handle, as the manager's
  // are. The returned pointer keeps the variable alive, so a test that wants it gone must release
  // this one too.
  static std::shared_ptr<scada::VariableHandle> HandleOf(const Item& item) {
    return static_cast<scada::VariableMonitoredItem&>(*item.item).handle();
  }

  Device& device_;
};

TEST_F(ModelTest, ReadsAttributesOfPaths) {
  const auto before = base::Time::Now();
  const scada::NodeId variable = Path("LD1/GGIO1$ST$Ind1");
  const scada::NodeId object = Path("LD1/GGIO1$CO$Pos");
  // The checks below go by position in this list: 0 to 5 read the variable, 6 to 8 the object, and
  // 9 a node outside the Model.
  const auto values = Read({{variable, scada::AttributeId::NODE_CLASS},
                            {variable, scada::AttributeId::BROWSE_NAME},
                            {variable, scada::AttributeId::DISPLAY_NAME},
                            {variable, scada::AttributeId::VALUE},
                            {variable, scada::AttributeId::DATA_TYPE},
                            {variable, scada::AttributeId::DESCRIPTION},
                            {object, scada::AttributeId::VALUE},
                            {object, scada::AttributeId::DATA_TYPE},
                            {object, scada::AttributeId::NODE_CLASS},
                            {kDeviceId, scada::AttributeId::NODE_CLASS}});
  ASSERT_EQ(values.size(), 10u);
  // The node class travels as a number: 2 for a Variable, and 1 for the Object at position 8.
  EXPECT_EQ(values[0].value, scada::Variant(int32_t{2}));
  EXPECT_GE(values[0].source_time, before);
  EXPECT_EQ(values[0].server_time, values[0].source_time);
  EXPECT_EQ(values[1].value, scada::Variant(scada::QualifiedName("Ind1")));
  EXPECT_EQ(values[2].value,
            scada::Variant(scada::ToLocalizedText(std::string("Ind1"))));
  // The value only monitored items know.
  EXPECT_TRUE(values[3].value.is_null());
  EXPECT_EQ(static_cast<int>(values[3].status_code), 0x4004);
  EXPECT_EQ(values[4].value, scada::Variant(id::Boolean));
  // The description of the variable, and the value and data type of the control object, are
  // attributes the model does not keep.
  for (int i : {5, 6, 7}) {
    EXPECT_TRUE(values[i].value.is_null()) << i;
    EXPECT_EQ(static_cast<int>(values[i].status_code), 0x8020) << i;
  }
  EXPECT_EQ(values[8].value, scada::Variant(int32_t{1}));
  // Not below the Model.
  EXPECT_EQ(values[9].status_code, scada::StatusCode::Bad_WrongNodeId);
  EXPECT_GE(values[9].server_time, before);

  // Starts as Good, so a callback that is not invoked would fail the check as surely as a wrong
  // status.
  scada::StatusCode write = scada::StatusCode::Good;
  manager().Write({variable, scada::AttributeId::VALUE, scada::Variant(true)},
                  {}, [&](scada::Status&& s) { write = s.code(); });
  EXPECT_EQ(write, scada::StatusCode::Bad);
}

TEST_F(ModelTest, BrowsesThroughTheSession) {
  const scada::NodeId model = device_.model().id();
  // Offline the whole browse fails.
  auto offline = Browse({{model}});
  EXPECT_TRUE(offline->done);
  EXPECT_EQ(offline->status, scada::StatusCode::Bad_Disconnected);
  EXPECT_TRUE(offline->results.empty());

  Online();
  // Organizes is a hierarchical reference and HasTypeDefinition is not, so this description asks
  // for children only.
  scada::BrowseDescription hierarchical{model, scada::BrowseDirection::Forward,
                                        id::HierarchicalReferences, true};
  scada::BrowseDescription all{Path("LD1/GGIO1$ST"),
                               scada::BrowseDirection::Both, id::References,
                               true};
  // The manager produces forward references only, which is why the inverse direction yields an
  // empty result and sends nothing to the session.
  scada::BrowseDescription inverse{Path("LD1"),
                                   scada::BrowseDirection::Inverse};
  scada::BrowseDescription type_only{Path("LD1/GGIO1$CO$Pos"),
                                     scada::BrowseDirection::Forward,
                                     id::HasTypeDefinition, false};
  auto answer = Browse({hierarchical, {kDeviceId}, all, inverse, type_only});
  EXPECT_FALSE(answer->done);
  // Only two of the five descriptions reach the session. The two spaces are the Model's empty path
  // followed by the separator before the second path.
  EXPECT_EQ(sessions_->Take(), Calls{"browse  LD1/GGIO1$ST"});
  ASSERT_EQ(sessions_->browses.size(), 1u);
  // The lists come in the order of the paths sent, not of the descriptions: the first belongs to
  // result 0 and the second to result 2.
  sessions_->browses[0].callback(
      IED_ERROR_OK, {{0, {"LD1", "LD2"}}, {0, {"LD1/GGIO1$ST$Ind1"}}});
  // The session has answered, but the completion is only posted; it must not run on the thread
  // that delivered the answer.
  EXPECT_FALSE(answer->done);
  Poll();
  ASSERT_TRUE(answer->done);
  EXPECT_EQ(answer->status, scada::StatusCode::Good);
  ASSERT_EQ(answer->results.size(), 5u);
  using R = scada::ReferenceDescription;
  EXPECT_EQ(answer->results[0].references,
            (std::vector<R>{{id::Organizes, true, Path("LD1")},
                            {id::Organizes, true, Path("LD2")}}));
  EXPECT_EQ(answer->results[1].status_code,
            scada::StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(answer->results[2].references,
            (std::vector<R>{
                {id::HasTypeDefinition, true, id::Iec61850LogicalNodeType},
                {id::Organizes, true, Path("LD1/GGIO1$ST$Ind1")}}));
  EXPECT_TRUE(answer->results[3].references.empty());
  EXPECT_EQ(answer->results[4].references,
            (std::vector<R>{
                {id::HasTypeDefinition, true, id::Iec61850ControlObjectType}}));

  // Nothing for the session: answered at once.
  sessions_->browses.clear();
  auto direct = Browse({type_only});
  // No Poll is needed here: a type definition follows from the path, so the callback has already
  // run.
  EXPECT_TRUE(direct->done);
  EXPECT_TRUE(sessions_->browses.empty());

  // A failed session browse leaves the results Good and without children.
  auto failed = Browse({hierarchical});
  ASSERT_EQ(sessions_->browses.size(), 1u);
  // The error comes with a child list on purpose, to show that the list is ignored when the
  // session reports a failure.
  sessions_->browses[0].callback(IED_ERROR_TIMEOUT, {{0, {"LD1"}}});
  Poll();
  ASSERT_TRUE(failed->done);
  ASSERT_EQ(failed->results.size(), 1u);
  EXPECT_EQ(failed->results[0].status_code, scada::StatusCode::Good);
  EXPECT_TRUE(failed->results[0].references.empty());
}

TEST_F(ModelTest, CallsNeedAModelNodeAndASession) {
  const scada::NodeId control = Path("LD1/CSWI1$CO$Pos");
  // The device is still offline, yet the answer is Bad and not Bad_Disconnected, because the node
  // id is checked before the session.
  EXPECT_EQ(Call(kDeviceId), scada::StatusCode::Bad);
  EXPECT_EQ(Call(control), scada::StatusCode::Bad_Disconnected);
  Online();
  EXPECT_EQ(Call(control), scada::StatusCode::Good);
  EXPECT_EQ(Call(kDeviceId), scada::StatusCode::Bad);
  // A single recorded call proves that the foreign id was turned down before it reached the
  // session.
  EXPECT_EQ(sessions_->Take(), Calls{"select LD1/CSWI1$CO$Pos true"});
}

TEST_F(ModelTest, MonitoredItemsFollowValuesAndTheSession) {
  // Only the Value of a node below the Model.
  EXPECT_EQ(manager().CreateMonitoredItem(
                {Path("LD1/GGIO1$ST$Ind1"), scada::AttributeId::DISPLAY_NAME},
                {}),
            nullptr);
  EXPECT_EQ(manager().CreateMonitoredItem({kDeviceId}, {}), nullptr);
  EXPECT_EQ(manager().CreateMonitoredItem({device_.model().id()}, {}),
            nullptr);

  auto first = Monitor("LD1/GGIO1$MX$AnIn1");
  auto second = Monitor("LD1/GGIO1$MX$AnIn1");
  auto other = Monitor("LD1/GGIO1$ST$Ind1");
  ASSERT_TRUE(first && second && other);
  // Two items on the same path do not share a variable, so three items on two paths make three
  // registry entries.
  EXPECT_NE(HandleOf(*first), HandleOf(*second));
  EXPECT_EQ(device_.registry().size(), 3u);
  // Nothing until a report.
  EXPECT_TRUE(first->values.empty());

  Online();
  // The variables were never valued: coming online publishes their cleared
  // qualifier, stamped now.
  first->values.clear();
  second->values.clear();
  other->values.clear();

  const base::Time t = base::Time::Now();
  const scada::DataValue value(scada::Variant(2.5), 0, t, t);
  // The three members cover three cases: a value for two variables, an empty value for the
  // monitored "LD1/GGIO1$ST$Ind1", and a reference no variable has. Only the first may reach a
  // receiver.
  device_.registry().ApplyValues(
      {"LD1/GGIO1$MX$AnIn1", "LD1/GGIO1$ST$Ind1", "LD1/GGIO1$ST$Other"},
      {value, scada::DataValue(), value});
  ASSERT_EQ(first->values.size(), 1u);
  EXPECT_EQ(first->values[0], value);
  EXPECT_EQ(second->values, first->values);
  // A member the report did not include.
  EXPECT_TRUE(other->values.empty());

  // Offline: OFFLINE set and the model-change event; online again: cleared
  // with the value kept.
  ReportState(false);
  ASSERT_EQ(first->values.size(), 2u);
  // Going offline republishes the last value with the qualifier set instead of dropping it, so
  // clients keep seeing 2.5.
  EXPECT_EQ(first->values[1].value, scada::Variant(2.5));
  EXPECT_EQ(first->values[1].qualifier, scada::qualifier::OFFLINE);
  ASSERT_EQ(model_notifier_.model_changes.size(), 1u);
  // 12 is the sum of the bits for added and deleted references, 4 and 8. The event sets both
  // whether the session came or went.
  EXPECT_EQ(model_notifier_.model_changes[0],
            (scada::ModelChangeEvent{device_.model().id(),
                                     id::Iec61850LogicalNodeType, 12}));
  ReportState(true);
  ASSERT_EQ(first->values.size(), 3u);
  EXPECT_EQ(first->values[2].value, scada::Variant(2.5));
  EXPECT_EQ(first->values[2].qualifier, 0u);
  // One change for going offline and one for returning; the change from the first connection was
  // cleared in Online.
  EXPECT_EQ(model_notifier_.model_changes.size(), 2u);

  // A call on a variable goes to the device's session; a write is refused.
  auto handle = HandleOf(*first);
  scada::StatusCode status = scada::StatusCode::Good_Pending;
  // This goes through the variable's handle and not through the manager's Call, yet it must end at
  // the same session.
  handle->Call(id::Operate, {scada::Variant(false)}, {},
               [&](scada::Status&& s) { status = s.code(); });
  Poll();
  EXPECT_EQ(status, scada::StatusCode::Good);
  EXPECT_EQ(sessions_->Take(), Calls{"operate LD1/GGIO1$MX$AnIn1 false"});
  handle->Write(scada::AttributeId::VALUE, scada::Variant(1.0), {}, {},
                [&](scada::Status&& s) { status = s.code(); });
  // The variable refuses a write with a status of its own, unlike the manager's Write, which
  // answers Bad.
  EXPECT_EQ(status, scada::StatusCode::Bad_WrongMethodId);

  // An item dropped while others hear a value.
  handle.reset();
  // Dropping `first` from inside another item's handler changes the registry while it is
  // delivering to that same reference.
  second->item->set_data_change_handler(
      [&](const scada::DataValue&) { first.reset(); });
  device_.registry().ApplyValues({"LD1/GGIO1$MX$AnIn1"},
                                 {scada::DataValue(scada::Variant(3.0), 0,
                                                   t, t)});
  EXPECT_EQ(device_.registry().size(), 2u);

  // The Model's shut-down hook detaches them for good.
  device_.model().Shutdown();
  // The items are still held by the test, so the count shows that Clear detaches variables without
  // waiting for their owners.
  EXPECT_EQ(device_.registry().size(), 0u);
  EXPECT_TRUE(other->values.back().qualifier & scada::qualifier::FAILED);
  // A report after the shut-down must not arrive: the last value stays null, as this item had
  // received no value before it was detached.
  device_.registry().ApplyValues({"LD1/GGIO1$ST$Ind1"}, {value});
  EXPECT_TRUE(other->values.back().value.is_null());
  HandleOf(*other)->Call(id::Select, {scada::Variant(true)}, {},
                         [&](scada::Status&& s) { status = s.code(); });
  // There is no Poll before this check, so a detached variable has to answer the call at once.
  EXPECT_EQ(status, scada::StatusCode::Bad_Disconnected);
}

}  // namespace
}  // namespace iec61850

namespace iec61850 {
namespace {

// Receivers of a batch may drop variables of the batch, or detach them all,
// while it is being delivered; nothing dropped is reached afterwards.
TEST(VariableRegistryTest, ReceiversMayDropOrClearMidBatch) {
  // The registry is built without the object its constructor otherwise takes, as these tests only
  // deliver values and make no calls on variables.
  VariableRegistry registry(nullptr);
  struct Watched {
    std::unique_ptr<scada::MonitoredItem> item;
    int values = 0;
  };
  std::vector<Watched> watched(4);
  // Three variables share a reference and one has another, so the drops hit both the rest of the
  // current member and a different member of the batch.
  const char* const kReferences[] = {"a", "a", "a", "b"};
  for (size_t i = 0; i < watched.size(); ++i) {
    watched[i].item = scada::CreateMonitoredItem(
        std::make_shared<Variable>(registry, kReferences[i]));
    // The handler keeps a reference to the vector and its own index. This needs the vector to keep
    // its size, as a reallocation would not be visible to the index but would move the items.
    watched[i].item->set_data_change_handler(
        [&watched, i](const scada::DataValue& value) {
          ++watched[i].values;
          // A detached variable publishes FAILED, which also lands here; without this test the
          // later Clear would set off another round of drops.
          if (!(value.qualifier & scada::qualifier::FAILED)) {
            // The first to hear drops every other variable of its batch.
            for (size_t j = 0; j < watched.size(); ++j) {
              if (j != i && watched[j].values == 0) watched[j].item.reset();
            }
          }
        });
    watched[i].item->Subscribe();
  }
  const base::Time now = base::Time::Now();
  const scada::DataValue value(scada::Variant(1.0), 0, now, now);
  registry.ApplyValues({"a", "b"}, {value, value});
  int heard = 0;
  // Dropped items count as zero, so the sum is the number of values the survivor heard. One means
  // that the first receiver heard the batch once and the other three are gone.
  for (const Watched& w : watched) heard += w.item ? w.values : 0;
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(registry.size(), 1u);

  // A receiver that clears the registry ends the batch.
  auto first = scada::CreateMonitoredItem(
      std::make_shared<Variable>(registry, "c"));
  auto second = scada::CreateMonitoredItem(
      std::make_shared<Variable>(registry, "c"));
  int cleared_heard = 0;
  for (auto* item : {first.get(), second.get()}) {
    item->set_data_change_handler([&](const scada::DataValue& v) {
      // Clear itself publishes FAILED to both items, from inside the handler of the first.
      // Ignoring those values keeps the counter on real data and prevents Clear from being called
      // again within itself.
      if (v.qualifier & scada::qualifier::FAILED) return;
      ++cleared_heard;
      registry.Clear();
    });
    item->Subscribe();
  }
  const scada::DataValue later(scada::Variant(2.0), 0, now, now);
  // "a" follows "c" in the batch, so delivery has to stop for the remaining variable of "c" and
  // also for the members after it.
  registry.ApplyValues({"c", "a"}, {later, later});
  EXPECT_EQ(cleared_heard, 1);
  // The survivor of the first half was still registered, so zero shows that Clear took it along as
  // well.
  EXPECT_EQ(registry.size(), 0u);
}

// A member list kept from report to report: what each member has is
// remembered only while no variable comes or goes.
TEST(VariableRegistryTest, SharedMembersFollowNewAndDroppedVariables) {
  VariableRegistry registry(nullptr);
  // The same list object is passed with every batch. That identity is what lets the registry
  // remember its lookups, so a fresh copy for each batch would not exercise this case.
  auto members = std::make_shared<const std::vector<mms::reference>>(
      std::vector<mms::reference>{"a", "b"});
  const base::Time now = base::Time::Now();
  auto batch = [&](double value) {
    const scada::DataValue data(scada::Variant(value), 0, now, now);
    registry.ApplyValues(members, {data, data});
  };
  // Reads the value kept by the variable itself, so most of this test needs no monitored item or
  // subscription.
  auto last = [](const std::shared_ptr<Variable>& variable) {
    return variable->last_value().value;
  };

  auto a = std::make_shared<Variable>(registry, "a");
  batch(1);
  EXPECT_EQ(last(a), scada::Variant(1.0));
  // The first batch ran when "b" had no variable. If that finding were still remembered, the
  // second batch would pass the new variable by.
  auto b = std::make_shared<Variable>(registry, "b");
  batch(2);
  EXPECT_EQ(last(a), scada::Variant(2.0));
  EXPECT_EQ(last(b), scada::Variant(2.0));
  // Here a remembered entry for "a" would refer to a destroyed variable, so dropping one must
  // invalidate the lookups just as adding one does.
  a.reset();
  batch(3);
  EXPECT_EQ(last(b), scada::Variant(3.0));

  // A receiver of the first member makes a variable of the second one,
  // which hears the rest of the same batch.
  std::shared_ptr<Variable> made;
  auto watcher = std::make_shared<Variable>(registry, "a");
  auto item = scada::CreateMonitoredItem(watcher);
  item->set_data_change_handler([&](const scada::DataValue&) {
    // The guard keeps the first variable made; without it, each further value for "a" would
    // replace it with a new one.
    if (!made) made = std::make_shared<Variable>(registry, "b");
  });
  item->Subscribe();
  // "a" comes first in the list, so `made` exists by the time "b" is delivered. Both variables of
  // "b" must then hear 4.0, the older one and the one created halfway through.
  batch(4);
  ASSERT_TRUE(made);
  EXPECT_EQ(last(made), scada::Variant(4.0));
  EXPECT_EQ(last(b), scada::Variant(4.0));
}

}  // namespace
}  // namespace iec61850
