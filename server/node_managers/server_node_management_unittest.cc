/*
 * Drives a `ServerNodeManager` over an address space, a row database and a password map held in
 * memory, and checks that a requested change shows up, or stays out, in the nodes, the stored
 * rows, the passwords and the log alike. A test first puts rows into `database_`; the first
 * `Manager()` call then builds and starts the manager over them, so rows meant to be loaded must
 * be there before it. After that a request goes through a fixture helper, which polls the io
 * context and returns what the callback was given. Failures are staged by switching the database's
 * modes or the password map's throw flag, and later tests change who is asking by assigning
 * `caller_`.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <map>
#include <functional>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/testing/run_on_stack.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/view_service.h"
#include "server/interfaces/user_rights.h"
#include "server/logging/due_warnings.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/node_text_limits.h"
#include "server/node_managers/row_database_for_testing.h"
#include "server/node_managers/server_node_manager.h"
#include "server/node_managers/test_history_directory.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/configuration/password_storage.h"

namespace node_management_test {

namespace id = scada::id;
using scada::NodeId;
using scada::Status;
using scada::StatusCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps passwords as plain text in a map that tests read and seed directly. A user without an
// entry counts as having no password, which is a state of its own and not the same as an empty
// one.
class MapPasswordStorage : public PasswordStorage {
 public:
  void SetPassword(const NodeId& key, const base::string16& password) override {
    // Throws before the map is touched, so after a failed change the previous password is still
    // there to compare with. The exception's text is what the tests look for in the warning's
    // `ErrorString`.
    if (throw_on_set) throw std::runtime_error("Write error");
    passwords[key] = password;
  }
  bool CheckPassword(const NodeId& key,
                     const base::string16& password) const override {
    auto i = passwords.find(key);
    // With no entry every guess is accepted, so a first password can be set whatever is given as
    // the current one. Once there is an entry only an exact match passes.
    return i == passwords.end() || i->second == password;
  }
  bool HasPassword(const NodeId& key) const override {
    return passwords.count(key) != 0;
  }
  void RemovePasswords(const std::vector<NodeId>& keys) override {
    // Erasing a key that has no entry does nothing, so the list may name nodes that never had a
    // password.
    for (const NodeId& key : keys) passwords.erase(key);
  }
  std::map<NodeId, base::string16> passwords;
  bool throw_on_set = false;
};

// Holds every check until `Release`, as the login throttle does for a
// throttled address.
class HeldLoginGate : public LoginGate {
 public:
  // Neither runs the check nor answers: the request stays pending until the test calls `Release`.
  // The attempt and the third argument are dropped.
  void Submit(Attempt, Check check, std::function<void()>) override {
    held.push_back(std::move(check));
  }
  void Release() {
    // The list is emptied before the first check runs, so a check that submits again is added to
    // the fresh `held` and does not disturb this loop; it waits for the next `Release`. The answer
    // given to each check is discarded, since tests look at the requester's own callback instead.
    for (Check& check : std::exchange(held, {}))
      check([](bool, const std::string&) {});
  }
  // Its size tells a test that a change is really waiting at the gate and has not gone past it.
  std::vector<Check> held;
};

// Records model changes so that a test can tell whether an operation was announced. The tests keep
// it as a local, which ends before the fixture's manager does, so each one unsubscribes it before
// returning.
class ModelEvents : public scada::ViewEvents {
 public:
  void OnModelChanged(const scada::ModelChangeEvent& event) override {
    events.push_back(event);
  }
  void OnNodeSemanticsChanged(const NodeId&) override {}
  std::vector<scada::ModelChangeEvent> events;
};

// Makes a stored row as the database would hold it, for seeding before start-up: number 5 gives
// the id `NodeId(5, 14)`. The fields not set here keep the defaults of `NodeState`.
scada::NodeState GroupRow(uint32_t number, NodeId parent) {
  scada::NodeState row;
  row.node_id = NodeId(number, 14);
  row.type_definition_id = id::TsFormatType;
  row.parent_id = std::move(parent);
  return row;
}

// Holds the manager together with everything it works on, so that a test can look behind an answer
// at the nodes, rows and passwords. Nothing is started in the constructor; the first use of
// `Manager()` does that.
class NodeManagementTest : public ::testing::Test {
 protected:
  NodeManagementTest()
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())),
        database_(std::make_shared<RowDatabase>()),
        passwords_(std::make_shared<MapPasswordStorage>()) {
    TestHistoryDirectory();
  }
  ~NodeManagementTest() override {
    // The manager is shut down while the other members still exist. The pointer is null when a
    // test never started a manager or has already reset it, and then there is nothing to stop.
    if (manager_) manager_->Shutdown();
  }

  // Starts the manager on first use so that a test can seed rows and passwords and choose a login
  // gate beforehand. The gate pointer is copied only here; assigning `login_gate_` after the first
  // call has no effect on the running manager.
  ServerNodeManager& Manager() {
    if (!manager_) {
      ServerNodeManagerContext context{io_context_, address_space_, passwords_,
                                       database_};
      // Time is the test's own: a minute passes only when the clock is advanced, so the folding of
      // repeated warnings does not depend on how fast the test runs.
      context.tick_clock_ = &clock_;
      context.login_gate_ = login_gate_;
      manager_ = std::make_unique<ServerNodeManager>(context);
      manager_->Startup();
    }
    return *manager_;
  }

  // Gives null for an id that is not in the address space; tests use that to check that a node is
  // gone. Where the result is dereferenced, the node must exist.
  scada::Node* Node(const NodeId& node_id) {
    return address_space_->GetNode(node_id);
  }

  // The calls run on this thread, which is the io thread while it polls.
  std::pair<Status, NodeId> Create(
      const NodeId& requested_id, const NodeId& parent_id,
      const NodeId& type_id,
      scada::NodeClass node_class = scada::NodeClass::Object) {
    // Starts as Bad with a null id, so an answer that never arrives cannot pass for a created
    // node.
    std::pair<Status, NodeId> result{StatusCode::Bad, {}};
    Manager().CreateNode(requested_id, parent_id, node_class, type_id,
                         scada::NodeAttributes().SetDisplayName(u"made"),
                         caller_, [&](Status&& status, const NodeId& node_id) {
                           result = {status, node_id};
                         });
    // `poll` runs the handlers that are ready and returns; when no work is left the context counts
    // as stopped, and a later `poll` would do nothing. `restart` clears that state for the next
    // request. The callback refers to the local `result`, so it has to run before this function
    // returns.
    io_context_.poll();
    io_context_.restart();
    return result;
  }
  std::vector<Status> Modify(
      std::vector<std::pair<NodeId, scada::NodeAttributes>> nodes) {
    // One status per request, in the order of the requests, so a test can match answers to
    // requests by index. The overall status passed beside them is ignored.
    std::vector<Status> result;
    Manager().ModifyNodes(
        nodes, caller_,
        [&](Status&&, std::vector<Status>&& r) { result = std::move(r); });
    io_context_.poll();
    io_context_.restart();
    return result;
  }
  // `dependencies` asks for the ids of the nodes that hold the deletion back. With false the
  // deletion itself is tried all the same, but the returned list stays empty.
  std::pair<Status, std::vector<NodeId>> Delete(const NodeId& node_id,
                                                bool dependencies = true) {
    std::pair<Status, std::vector<NodeId>> result{StatusCode::Bad, {}};
    Manager().DeleteNode(node_id, dependencies, caller_,
                         [&](Status&& status, std::vector<NodeId>&& ids) {
                           result = {status, std::move(ids)};
                         });
    io_context_.poll();
    io_context_.restart();
    return result;
  }
  // Runs a request that answers with a status alone. `call` gets the callback to pass on, and the
  // answer may come either inside `call` or from the poll after it.
  template <class Call>
  Status StatusOf(Call&& call) {
    // The start value is Good, so it is `called` that catches a missing answer: the expectation
    // below fails the test when the callback has not run.
    Status result = StatusCode::Good;
    bool called = false;
    call([&](Status&& status) {
      result = status;
      called = true;
    });
    io_context_.poll();
    io_context_.restart();
    EXPECT_TRUE(called);
    return result;
  }
  Status AddRef(const NodeId& type, const NodeId& source,
                const NodeId& target) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().AddReference(type, source, target, caller_, std::move(cb));
    });
  }
  // The reference is named by its type and both ends, not by its type alone; the caller must give
  // the target it really points to.
  Status DeleteRef(const NodeId& type, const NodeId& source,
                   const NodeId& target) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().DeleteReference(type, source, target, caller_, std::move(cb));
    });
  }
  Status ChangePassword(const NodeId& user, const base::string16& current,
                        const base::string16& next) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().ChangePassword(user, current, next, caller_, std::move(cb));
    });
  }

  // Who the helpers' calls are made for.
  scada::Caller caller_ = scada::Caller::Server();
  // Not owned; set before the first `Manager()`.
  LoginGate* login_gate_ = nullptr;
  // Outlives the manager: its database workers log until they are joined.
  TestLogSink log_;
  // Stands still until a test advances it.
  base::TestTickClock clock_;
  boost::asio::io_context io_context_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  // Shared with the manager, so rows seeded here are what it loads, and a mode switched here
  // applies to its next database operation.
  std::shared_ptr<RowDatabase> database_;
  std::shared_ptr<MapPasswordStorage> passwords_;
  // Declared last and therefore destroyed first, while the io context, clock, address space and
  // storages it was given are still alive. Keep it below them.
  std::unique_ptr<ServerNodeManager> manager_;
};

// Follows one successful creation through everything it has to reach: the answer, the tree, the
// stored row, the subscribers and the log.
TEST_F(NodeManagementTest, CreatesPersistsStartsAndAnnounces) {
  TestLogSink& log = log_;
  ModelEvents events;
  Manager().Subscribe(events);

  // A null requested id asks the database for a number. The expected id combines that generated
  // number, 100, with the namespace of the format type, 14.
  auto [status, node_id] = Create(NodeId(), id::TsFormats, id::TsFormatType);
  ASSERT_TRUE(status.good()) << scada::ToString(status);
  EXPECT_EQ(node_id, NodeId(100, 14));
  ASSERT_NE(Node(node_id), nullptr);
  EXPECT_EQ(scada::GetParent(*Node(node_id)), Node(id::TsFormats));
  // The count is checked first because indexing the map would itself add an empty row for a
  // missing id, and the check after it would then say less.
  ASSERT_EQ(database_->rows.count(node_id), 1u);
  EXPECT_EQ(database_->rows[node_id].parent_id, id::TsFormats);
  EXPECT_FALSE(events.events.empty());

  // A requested id is kept; the same id again is refused by the factory.
  EXPECT_EQ(Create(NodeId(7, 14), node_id, id::TsFormatType).second,
            NodeId(7, 14));
  EXPECT_EQ(Create(NodeId(7, 14), node_id, id::TsFormatType).first,
            StatusCode::Bad_DuplicateNodeId);
  // Exactly one line: the first creation of number 7 raised no complaint, the second did.
  EXPECT_EQ(log.Find("Can't create node").size(), 1u);

  auto created = log.Find("Create node");
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0].attributes["NodeClass"], "Object");
  Manager().Unsubscribe(events);
}

// Creation can be refused at three stages, and each is tried in turn: finding the type, getting an
// id, and writing the row. Only the last happens after a node exists, so only there is something
// to be undone.
TEST_F(NodeManagementTest, CreateRefusalsLeaveNoNode) {
  TestLogSink& log = log_;
  EXPECT_EQ(Create(NodeId(5, 14), id::DataItems, NodeId(999, 7)).first,
            StatusCode::Bad_WrongTypeId);
  EXPECT_EQ(log.Find("Invalid type id").size(), 1u);

  // The type is valid here and no id is requested, so the failing generator is the only obstacle.
  // The answer is still `Bad_WrongTypeId`; the log line is what tells this case from the one
  // before.
  database_->generate = RowDatabase::Mode::kBad;
  EXPECT_EQ(Create(NodeId(), id::TsFormats, id::TsFormatType).first,
            StatusCode::Bad_WrongTypeId);
  EXPECT_EQ(log.Find("Can't allocate node id for the type id").size(), 1u);
  database_->generate = RowDatabase::Mode::kOk;

  // The row cannot be written: the node goes again, so a retry works.
  database_->insert = RowDatabase::Mode::kBad;
  EXPECT_EQ(Create(NodeId(5, 14), id::TsFormats, id::TsFormatType).first,
            StatusCode::Bad);
  EXPECT_EQ(log.Find("Can't add node to the database").size(), 1u);
  EXPECT_EQ(Node(NodeId(5, 14)), nullptr);
  // Looks from the parent's side as well: number 5 in namespace 14 is named `TS_PARAMS.5`, and a
  // reference left behind under that name would make the retry clash.
  EXPECT_EQ(scada::FindChild(*Node(id::TsFormats), "TS_PARAMS.5"), nullptr);
  database_->insert = RowDatabase::Mode::kOk;
  EXPECT_TRUE(
      Create(NodeId(5, 14), id::TsFormats, id::TsFormatType).first.good());
}

// A database that throws, unlike one that returns Bad, must have its exception caught on the way:
// the request gets a plain Bad, the error is logged, and the manager goes on working.
TEST_F(NodeManagementTest, ThrowingDatabaseAnswersBadAndTheServerRunsOn) {
  // Both groups are made while the database still works, because the modification and the
  // deletions below need nodes that exist.
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  Create(NodeId(2, 14), id::TsFormats, id::TsFormatType);
  TestLogSink& log = log_;
  database_->generate = database_->insert = database_->update =
      database_->erase = RowDatabase::Mode::kThrow;

  // With no id requested it is the generator that throws. The next call names its id, so it gets
  // past that point and throws in the insert.
  EXPECT_EQ(Create(NodeId(), id::TsFormats, id::TsFormatType).first,
            StatusCode::Bad);
  EXPECT_EQ(Create(NodeId(3, 14), id::TsFormats, id::TsFormatType).first,
            StatusCode::Bad);
  // The node made before the insert threw does not stay behind.
  EXPECT_EQ(Node(NodeId(3, 14)), nullptr);
  EXPECT_THAT(
      Modify({{NodeId(1, 14), scada::NodeAttributes().SetDisplayName(u"x")}}),
      ElementsAre(Status(StatusCode::Bad)));
  EXPECT_EQ(Delete(NodeId(1, 14)).first, StatusCode::Bad);
  // The row could not be erased, so the node stays too, and tree and database still agree.
  EXPECT_NE(Node(NodeId(1, 14)), nullptr);

  auto errors = log.Find("Node management error");
  // Two creations, one modification and one deletion failed, and each wrote one line: 2 + 1 + 1 =
  // 4.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].severity, kLogWarning);
  EXPECT_EQ(errors[0].attributes["ErrorString"], "disk on fire");

  // Still serving.
  database_->generate = database_->insert = database_->update =
      database_->erase = RowDatabase::Mode::kOk;
  EXPECT_TRUE(Delete(NodeId(2, 14)).first.good());
}

// One batch mixes attributes of a node, a value of one of its properties and ids that name
// nothing. Each request is answered at its own index, and the bad ones do not stop the good ones.
TEST_F(NodeManagementTest, ModifyGroupsRequestsByTarget) {
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  Create(NodeId(2, 14), id::TsFormats, id::TsFormatType);
  TestLogSink& log = log_;

  // A property can be addressed by the id of its node, an exclamation mark and its name, in
  // namespace 0. This one is the `OpenColor` of `NodeId(1, 14)`, the same node that requests 0 and
  // 3 change.
  const NodeId simulated_id("TS_PARAMS.1!OpenColor", 0);
  auto results =
      Modify({{NodeId(1, 14), scada::NodeAttributes().SetDisplayName(u"first")},
              {NodeId(404, 14), scada::NodeAttributes()},
              {simulated_id, scada::NodeAttributes().SetValue(7)},
              {NodeId(1, 14), scada::NodeAttributes().SetDisplayName(u"later")},
              {NodeId("TS_PARAMS.2!NoSuchProperty", 0),
               scada::NodeAttributes().SetValue(1)}});
  ASSERT_EQ(results.size(), 5u);
  // Of two attribute requests for one node only the later applies.
  EXPECT_EQ(results[0], StatusCode::Bad);
  EXPECT_EQ(results[1], StatusCode::Bad_WrongNodeId);
  // The property value and the display name belong to the same node but do not displace each
  // other: the 7 from request 2 and the name from request 3 are both found on it below.
  EXPECT_EQ(results[2], StatusCode::Good);
  EXPECT_EQ(results[3], StatusCode::Good);
  EXPECT_EQ(results[4], StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(Node(NodeId(1, 14))->display_name(), u"later");
  EXPECT_EQ(scada::GetPropertyValue(*Node(NodeId(1, 14)), id::OpenColor),
            scada::Variant(7));
  EXPECT_EQ(database_->rows[NodeId(1, 14)].attributes.display_name, u"later");
  // The id follows the text directly.
  EXPECT_EQ(log.Find("Wrong property idTS_PARAMS.2!NoSuchProperty").size(), 1u);
  EXPECT_EQ(log.Find("Wrong node id '%NodeId%'TS_PARAMS.404").size(), 1u);

  // A value the property's type cannot take.
  EXPECT_EQ(Manager().ModifyNode(NodeId(1, 14), {},
                                 {{id::OpenColor, scada::Variant("text")}}),
            StatusCode::Bad);
  // `AccessRights` is a property that exists for users but not for a format group, so the id is
  // refused for this node.
  EXPECT_EQ(Manager().ModifyNode(NodeId(1, 14), {},
                                 {{id::AccessRights, scada::Variant(1)}}),
            StatusCode::Bad_WrongPropertyId);
  EXPECT_EQ(log.Find("Wrong value type").size(), 2u);
}

// A write of a name or of a property is a configuration change, so it must reach the stored row
// and not just the node in memory.
TEST_F(NodeManagementTest, WritesOfNamesAndPropertiesArePersisted) {
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  auto write = [&](scada::WriteValue value) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().Write(value, caller_, std::move(cb));
    });
  };
  EXPECT_TRUE(write({NodeId(1, 14), scada::AttributeId::DISPLAY_NAME,
                     scada::Variant(u"renamed")})
                  .good());
  EXPECT_EQ(database_->rows[NodeId(1, 14)].attributes.display_name, u"renamed");

  // The id to write to is taken from the property node itself, so the test does not depend on how
  // nested ids are spelled.
  scada::Node* property = scada::FindChild(*Node(NodeId(1, 14)), "OpenColor");
  ASSERT_NE(property, nullptr);
  EXPECT_TRUE(
      write({property->id(), scada::AttributeId::VALUE, scada::Variant(9)})
          .good());
  // The value was written to the property's own node, yet it is stored in the row of the group
  // that owns it, under the declaration id `OpenColor`. Properties have no rows of their own.
  EXPECT_THAT(database_->rows[NodeId(1, 14)].properties,
              ::testing::Contains(
                  scada::NodeProperty{id::OpenColor, scada::Variant(9)}));

  // Values that are no nodes answer through their value source: the
  // statistics take neither writes nor calls.
  EXPECT_EQ(write({NodeId("Server!PCPU", 0), scada::AttributeId::VALUE,
                   scada::Variant(1.0)}),
            StatusCode::Bad_WrongMethodId);
  EXPECT_EQ(StatusOf([&](scada::StatusCallback cb) {
              Manager().Call(NodeId(226, 7), NodeId(1, 7), {}, {},
                             std::move(cb));
            }),
            StatusCode::Bad_WrongMethodId);

  // A name of the wrong type goes on to the other routes, which refuse it.
  EXPECT_TRUE(
      write({NodeId(1, 14), scada::AttributeId::BROWSE_NAME, scada::Variant(5)})
          .bad());
}

// Shows that deletion is not all or nothing: the children go before the node itself is tried, so a
// refusal at the top leaves a parent without its former children.
TEST_F(NodeManagementTest, DeletesChildrenFirstAndKeepsReferencedNodes) {
  // The tree is group 1 holding 2 and 3, with group 9 beside it. Only 9 lies outside the branch to
  // be deleted, so only its reference can hold the deletion back.
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  Create(NodeId(2, 14), NodeId(1, 14), id::TsFormatType);
  Create(NodeId(3, 14), NodeId(1, 14), id::TsFormatType);
  Create(NodeId(9, 14), id::TsFormats, id::TsFormatType);
  // Group 9 refers to group 1 (any non-hierarchical reference).
  scada::AddReference(*address_space_, id::HasTsFormat, *Node(NodeId(9, 14)),
                      *Node(NodeId(1, 14)));
  TestLogSink& log = log_;

  auto [status, dependencies] = Delete(NodeId(1, 14));
  EXPECT_EQ(status, StatusCode::Bad_CantDeleteDependentNode);
  EXPECT_THAT(dependencies, ElementsAre(NodeId(9, 14)));
  // The children are gone from the tree and, as checked below, child 2 from the rows as well,
  // although the request as a whole was refused. A caller must not read the Bad answer as "nothing
  // changed".
  EXPECT_EQ(Node(NodeId(2, 14)), nullptr);
  EXPECT_EQ(Node(NodeId(3, 14)), nullptr);
  EXPECT_NE(Node(NodeId(1, 14)), nullptr);
  EXPECT_EQ(database_->rows.count(NodeId(2, 14)), 0u);
  EXPECT_EQ(database_->rows.count(NodeId(1, 14)), 1u);
  EXPECT_EQ(log.Find("Can't delete dependent nodes").size(), 1u);
  // The same refusal again, now without asking for the list.
  EXPECT_THAT(Delete(NodeId(1, 14), false).second, IsEmpty());

  // Once the reference goes, so does the node, with its references
  // announced.
  ModelEvents events;
  Manager().Subscribe(events);
  // Done directly on the address space and not through the manager, in the same way the reference
  // was made. Group 9 itself stays and is used for the last case.
  scada::DeleteReference(*scada::AsReferenceType(Node(id::HasTsFormat)),
                         *Node(NodeId(9, 14)), *Node(NodeId(1, 14)));
  EXPECT_TRUE(Delete(NodeId(1, 14)).first.good());
  EXPECT_EQ(Node(NodeId(1, 14)), nullptr);
  EXPECT_EQ(database_->rows.count(NodeId(1, 14)), 0u);
  EXPECT_FALSE(events.events.empty());
  Manager().Unsubscribe(events);

  // An id that was never created, so there is neither a node nor a row to remove.
  EXPECT_EQ(Delete(NodeId(404, 14)).first, StatusCode::Bad_WrongNodeId);
  // The database refuses: the node stays.
  database_->erase = RowDatabase::Mode::kBad;
  EXPECT_EQ(Delete(NodeId(9, 14)).first, StatusCode::Bad);
  EXPECT_NE(Node(NodeId(9, 14)), nullptr);
  EXPECT_EQ(log.Find("Can't delete database node").size(), 1u);
}

// The depth comes from what a stored configuration may hold, so the work of a deletion has to be
// kept on the heap and not in nested calls.
TEST_F(NodeManagementTest, DeletesAVeryDeepChain) {
  // On a stack that a deletion with a frame per level would overflow.
  constexpr uint32_t kDepth = testing_support::kDeepInput;
  NodeId parent = id::TsFormats;
  // Row 1 hangs under `TsFormats`, row 2 under row 1, row 3 under row 2 and so on down to
  // `kDepth`. Seeding the rows leaves the building of the nodes to start-up.
  for (uint32_t i = 1; i <= kDepth; ++i) {
    database_->rows[NodeId(i, 14)] = GroupRow(i, parent);
    parent = NodeId(i, 14);
  }
  // The switch belongs to the logging core and so holds for the whole process; it has to be turned
  // on again for the tests that read log lines.
  boost::log::core::get()->set_logging_enabled(false);
  Manager();
  // Makes sure the chain was loaded to its very end, otherwise the deletion would be tried on a
  // shorter one and prove little.
  ASSERT_NE(Node(NodeId(kDepth, 14)), nullptr);
  // Only the deletion runs on the small stack; start-up is finished by then. `Delete` polls
  // inside, so handlers that run in that poll are held to the same stack.
  testing_support::RunOnStack(testing_support::kSmallStack, [&] {
    EXPECT_TRUE(Delete(NodeId(1, 14)).first.good());
  });
  boost::log::core::get()->set_logging_enabled(true);
  EXPECT_EQ(Node(NodeId(kDepth, 14)), nullptr);
  // An empty table means the row of each level was erased, not only that the top was cut off.
  EXPECT_TRUE(database_->rows.empty());
}

// A type declares which references its nodes may have and to what kind of target. The item's type
// allows one `HasTsFormat` to a format group, and the cases go round that declaration.
TEST_F(NodeManagementTest, ReferencesFollowTheTypeDeclarations) {
  ASSERT_TRUE(Create(NodeId(1, 1), id::DataItems, id::DiscreteItemType,
                     scada::NodeClass::Variable)
                  .first.good());
  ASSERT_TRUE(
      Create(NodeId(1, 14), id::TsFormats, id::TsFormatType).first.good());
  ASSERT_TRUE(
      Create(NodeId(2, 14), id::TsFormats, id::TsFormatType).first.good());
  const NodeId item(1, 1);

  // Each row breaks one condition: the id is not a reference type, the target does not exist, the
  // source's type declares no such reference, or the target has the wrong type. The wrong code
  // would point a client at the wrong argument, so the codes are compared exactly.
  const struct {
    const char* name;
    NodeId type, source, target;
    StatusCode expected;
  } kRefusals[] = {
      {"no reference type", id::DataItems, item, NodeId(1, 14),
       StatusCode::Bad_WrongReferenceId},
      {"missing target", id::HasTsFormat, item, NodeId(404, 14),
       StatusCode::Bad_WrongNodeId},
      {"undeclared", id::HasSimulationSignal, NodeId(1, 14), item,
       StatusCode::Bad_WrongReferenceId},
      {"target of another type", id::HasTsFormat, item, id::RootUser,
       StatusCode::Bad_WrongNodeId},
  };
  for (const auto& c : kRefusals) {
    EXPECT_EQ(AddRef(c.type, c.source, c.target), c.expected) << c.name;
  }

  EXPECT_TRUE(AddRef(id::HasTsFormat, item, NodeId(1, 14)).good());
  // The reference is stored in the row of its source, the item.
  EXPECT_EQ(database_->rows[item].references.size(), 1u);
  // The target differs from the one already set, but the item may hold only one reference of this
  // type. To change the format, the old reference has to be deleted first, as the end of this test
  // does.
  EXPECT_EQ(AddRef(id::HasTsFormat, item, NodeId(2, 14)),
            StatusCode::Bad_DuplicateNodeId);
  // The item has a `HasTsFormat`, only not to group 2. Deletion compares the target too and does
  // not remove whatever happens to be there.
  EXPECT_EQ(DeleteRef(id::HasTsFormat, item, NodeId(2, 14)),
            StatusCode::Bad_WrongReferenceId);

  database_->update = RowDatabase::Mode::kBad;
  EXPECT_EQ(DeleteRef(id::HasTsFormat, item, NodeId(1, 14)), StatusCode::Bad);
  // The row could not be updated, so the reference must still be in the tree. The last argument
  // asks for the forward direction, from the item to its format.
  EXPECT_TRUE(scada::FindReference(*Node(item), id::HasTsFormat, true));
  database_->update = RowDatabase::Mode::kOk;

  EXPECT_TRUE(DeleteRef(id::HasTsFormat, item, NodeId(1, 14)).good());
  EXPECT_TRUE(database_->rows[item].references.empty());
  // With the old reference gone the place is free again, and the target refused above is accepted.
  EXPECT_TRUE(AddRef(id::HasTsFormat, item, NodeId(2, 14)).good());

  // The item locks itself.
  EXPECT_TRUE(Manager().LockItem(item, {}).good());
  EXPECT_EQ(scada::GetPropertyValue(*Node(item), id::Locked),
            scada::Variant(true));
}

// A password that cannot be typed at a login prompt is refused before the
// current password is checked, and the stored one stays.
TEST_F(NodeManagementTest, NewPasswordWithControlCharactersIsRefused) {
  // The row gives id, node class, type and parent in that order. It is seeded before `Manager()`,
  // so the user is there from start-up and has no password yet.
  database_->rows[NodeId(3, 5)] = {NodeId(3, 5), scada::NodeClass::Object,
                                   id::UserType, id::Users};
  Manager();
  ASSERT_TRUE(ChangePassword(NodeId(3, 5), u"", u"one").good());
  // The control character stands at the end, in the middle and at the front, and the list goes
  // beyond the ASCII range with U+0085. The text with the embedded zero is built with its length,
  // 7, because a construction from the pointer alone would stop after "se" and give a harmless
  // password.
  for (const std::u16string& next :
       {std::u16string(u"secret\n"), std::u16string(u"sec\rret"),
        std::u16string(u"\tsecret"), std::u16string(u"se\0cret", 7),
        std::u16string(u"secret\u007F"), std::u16string(u"secret\u0085")}) {
    // The current password given is the right one, so the refusal can only be due to the new text.
    EXPECT_EQ(ChangePassword(NodeId(3, 5), u"one", next),
              StatusCode::Bad_CantParseString);
    EXPECT_EQ(passwords_->passwords[NodeId(3, 5)], u"one");
  }
  // The check must not refuse too much: a space is allowed, and so is U+00E9, which lies just past
  // the control characters ending at U+009F.
  EXPECT_TRUE(ChangePassword(NodeId(3, 5), u"one", u"two words \u00e9").good());
}

// Every text a client may store has its limit at every door: one character
// past it is refused with Bad_TooLongString before anything is stored or an
// id is taken; at the limit it is kept.
TEST_F(NodeManagementTest, TextsPastTheirLimitsAreRefusedAndNothingStored) {
  using node_text_limits::kMaxName;
  using node_text_limits::kMaxPassword;
  using node_text_limits::kMaxText;
  database_->rows[NodeId(3, 5)] = {NodeId(3, 5), scada::NodeClass::Object,
                                   id::UserType, id::Users};
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  // A text written to this property stands for property texts in general. `OpenColor` does not
  // take text, so at the limit the answer is about the type; the length has to be judged before
  // that.
  scada::Node* property = scada::FindChild(*Node(NodeId(1, 14)), "OpenColor");
  ASSERT_NE(property, nullptr);
  // The fixture's `Create` always gives the same short display name, so this one takes the
  // attributes from the case. It too starts from Bad.
  const auto create = [&](NodeId requested_id,
                          scada::NodeAttributes attributes) {
    Status result = StatusCode::Bad;
    Manager().CreateNode(
        requested_id, id::TsFormats, scada::NodeClass::Object, id::TsFormatType,
        std::move(attributes), caller_,
        [&](Status&& status, const NodeId&) { result = status; });
    io_context_.poll();
    io_context_.restart();
    return result;
  };
  const auto write = [&](NodeId node_id, scada::AttributeId attribute,
                         scada::Variant value) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().Write({node_id, attribute, std::move(value)}, caller_,
                      std::move(cb));
    });
  };
  const auto text = [](size_t size) { return std::string(size, 't'); };
  const auto u16 = [](size_t size) { return base::string16(size, u't'); };
  // Each case is one way for a text to come in. `extra` is how far the text goes past its limit: 1
  // must be refused for its length, 0 must not.
  const struct {
    const char* name;
    std::function<Status(size_t extra)> call;
  } kCases[] = {
      {"created display name",
       [&](size_t extra) {
         // The number follows `extra`, so the refused node would be 21 and the kept one 20. Both
         // can be looked up afterwards without being confused.
         return create(
             NodeId(20 + extra, 14),
             scada::NodeAttributes().SetDisplayName(u16(kMaxName + extra)));
       }},
      {"created browse name",
       [&](size_t extra) {
         return create(NodeId(30 + extra, 14),
                       scada::NodeAttributes().SetBrowseName(
                           scada::QualifiedName(text(kMaxName + extra))));
       }},
      {"requested id",
       [&](size_t extra) {
         // Here the id itself is the long text, which has to be measured although no attribute is
         // set.
         return create(NodeId(text(kMaxName + extra), 14), {});
       }},
      {"modified display name",
       [&](size_t extra) {
         return Modify({{NodeId(1, 14), scada::NodeAttributes().SetDisplayName(
                                            u16(kMaxName + extra))}})[0];
       }},
      {"modified property value",
       [&](size_t extra) {
         return Modify({{property->id(), scada::NodeAttributes().SetValue(
                                             text(kMaxText + extra))}})[0];
       }},
      {"written display name",
       [&](size_t extra) {
         return write(NodeId(1, 14), scada::AttributeId::DISPLAY_NAME,
                      u16(kMaxName + extra));
       }},
      {"written array of texts",
       [&](size_t extra) {
         // Neither element is over the limit alone; it is their sum that counts. With `extra` 1
         // they hold half the limit and half plus one, together one character too many. The halves
         // add up exactly only while `kMaxText` is even.
         return write(property->id(), scada::AttributeId::VALUE,
                      std::vector<scada::LocalizedText>{
                          u16(kMaxText / 2), u16(kMaxText / 2 + extra)});
       }},
      {"new password",
       [&](size_t extra) {
         // The user has no password until this case runs with `extra` 0, so the empty current
         // password is accepted and only the length of the new one matters.
         return ChangePassword(NodeId(3, 5), u"", u16(kMaxPassword + extra));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The state is copied afresh for each case, because the previous case has stored its text at
    // the limit. The copies must be taken before the call, and the comparison must come before
    // `call(0)`.
    const size_t rows = database_->rows.size();
    const scada::NodeState item = database_->rows[NodeId(1, 14)];
    const auto passwords = passwords_->passwords;
    // The refused call comes first; the other one may change the very things that are compared.
    EXPECT_EQ(c.call(1), StatusCode::Bad_TooLongString);
    EXPECT_EQ(database_->rows.size(), rows);
    EXPECT_EQ(database_->rows[NodeId(1, 14)].attributes.display_name,
              item.attributes.display_name);
    EXPECT_EQ(database_->rows[NodeId(1, 14)].properties, item.properties);
    EXPECT_EQ(passwords_->passwords, passwords);
    // At the limit it passes the check: whatever the service answers then,
    // it is no longer the length.
    EXPECT_NE(c.call(0), StatusCode::Bad_TooLongString);
  }
  EXPECT_EQ(Node(NodeId(21, 14)), nullptr);
  EXPECT_NE(Node(NodeId(20, 14)), nullptr);
  // Two cases set this name, by modification and by a write, and each stored exactly `kMaxName`
  // characters. One more would be the refused text.
  EXPECT_EQ(Node(NodeId(1, 14))->display_name(), u16(kMaxName));
  EXPECT_EQ(passwords_->passwords[NodeId(3, 5)], u16(kMaxPassword));
}

// A change held by the login gate whose user is deleted, and a user made
// with its id meanwhile, lands on nobody: the new user has no password yet,
// and would otherwise take the one the deleted user chose.
TEST_F(NodeManagementTest, HeldPasswordChangeOutlivesNoUser) {
  const NodeId u5(5, 5);
  database_->rows[u5] = {u5, scada::NodeClass::Object, id::UserType,
                         id::Users};
  database_->rows[u5].attributes.display_name = u"u5";
  passwords_->passwords[u5] = u"secret";
  HeldLoginGate gate;
  // Must come before `Manager()`, which hands the gate over only when it creates the manager.
  login_gate_ = &gate;
  Manager();

  // Held: the user's own change, and one of the same user that stays.
  std::vector<Status> results;
  // The fixture's `ChangePassword` cannot be used, since it expects an answer by the end of its
  // poll. Here the answers are collected and come only with `Release`, in the order of release.
  auto change = [&](const base::string16& next) {
    Manager().ChangePassword(u5, u"secret", next,
                             scada::Caller::User(u5, "192.0.2.5"),
                             [&](Status&& status) { results.push_back(status); });
    io_context_.poll();
    io_context_.restart();
  };
  change(u"u5-chosen");
  // The change has reached the gate. Without this check a change refused earlier would make the
  // rest of the test pass for the wrong reason.
  ASSERT_EQ(gate.held.size(), 1u);

  ASSERT_TRUE(Delete(u5).first.good());
  // Deleting a user takes its password along, so a later user with the same id does not inherit
  // it.
  EXPECT_EQ(passwords_->passwords.count(u5), 0u);
  // The same id is requested on purpose. The new user has no password, so the storage would now
  // accept "secret" or anything else as the current one, and checking the password alone would not
  // stop the old change.
  ASSERT_EQ(Create(u5, id::Users, id::UserType).second, u5);
  gate.Release();
  ASSERT_EQ(results.size(), 1u);
  // The id does exist again, yet the answer is `Bad_WrongNodeId`: the change belonged to the user
  // that was deleted.
  EXPECT_EQ(results[0], StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(passwords_->passwords.count(u5), 0u);
  EXPECT_TRUE(log_.Find("Changing user password").empty());

  // The new user's own change, held and released with no deletion between,
  // is made.
  change(u"new");
  gate.Release();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].good()) << scada::ToString(results[1]);
  EXPECT_EQ(passwords_->passwords[u5], u"new");
}

// Goes through the answers of a password change in order: no such node, a node that is not a user,
// a first password, a wrong guess, and a storage that fails.
TEST_F(NodeManagementTest, ChangePassword) {
  database_->rows[NodeId(3, 5)] = {NodeId(3, 5), scada::NodeClass::Object,
                                   id::UserType, id::Users};
  // The display name is the name the user logs in with, and the one the log lines must carry.
  database_->rows[NodeId(3, 5)].attributes.display_name = u"root";
  Manager();
  TestLogSink& log = log_;
  EXPECT_EQ(ChangePassword(NodeId(404, 5), u"", u"x"),
            StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(ChangePassword(id::DataItems, u"", u"x"),
            StatusCode::Bad_WrongTypeId);

  // No password is stored yet, so "anything" is accepted as the current one. From here on "one" is
  // needed.
  EXPECT_TRUE(ChangePassword(NodeId(3, 5), u"anything", u"one").good());
  EXPECT_EQ(passwords_->passwords[NodeId(3, 5)], u"one");
  EXPECT_EQ(ChangePassword(NodeId(3, 5), u"wrong", u"two"),
            StatusCode::Bad_WrongLoginCredentials);
  // The audit record is the change's, naming the user as it logs in: a
  // wrong guess writes none.
  auto audits = log.Find("Changing user password");
  // Four changes have been tried so far and only one was made; the two with unsuitable nodes and
  // the wrong guess left no record.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].attributes["UserName"], "root");
  EXPECT_EQ(audits[0].attributes["UserId"],
            scada::NodeIdToScadaString(NodeId(3, 5)));

  // The storage cannot keep it: Bad, and the old password stays.
  passwords_->throw_on_set = true;
  // The current password is right, so the change gets as far as the storage, which throws. The
  // exception must end as an answer to the client and not leave the callback uncalled.
  EXPECT_EQ(ChangePassword(NodeId(3, 5), u"one", u"two"), StatusCode::Bad);
  auto warnings = log.Find("Can't change user password");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].attributes["ErrorString"], "Write error");
  EXPECT_EQ(warnings[0].attributes["UserName"], "root");
  EXPECT_EQ(passwords_->passwords[NodeId(3, 5)], u"one");
}

// Refused account changes fold by user and operation: five different
// changes tried at once are each named at once; their repeats are counted,
// and what is counted and not yet written is written when the server
// stops. A change that an item's Output passes on names the item.
TEST_F(NodeManagementTest, RefusedAccountChangesAreEachNamedAndFlushedAtStop) {
  const NodeId u1(3, 5), u2(4, 5);
  for (const auto& [user, name] :
       {std::pair(u1, u"u1"), std::pair(u2, u"u2")}) {
    scada::NodeState& row = database_->rows[user];
    row = {user, scada::NodeClass::Object, id::UserType, id::Users};
    row.attributes.display_name = name;
  }
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  // The root user is there without a seeded row. The id is looked up before the caller is changed.
  const NodeId root_rights =
      scada::FindChild(*Node(id::RootUser), "AccessRights")->id();
  // Set after the setup above, which ran as the server. From here on the helpers ask in the name
  // of `u1`, who has no rights.
  caller_ = scada::Caller::User(u1, "192.0.2.7");
  // Makes one refused attempt for each of five operations, so after n rounds each operation has
  // been refused n times.
  const auto try_all = [&] {
    EXPECT_EQ(StatusOf([&](scada::StatusCallback cb) {
                Manager().Write({root_rights, scada::AttributeId::VALUE,
                                 scada::Variant(0)},
                                caller_, std::move(cb));
              }),
              ServerNodeManager::kAccountChangeRefused);
    EXPECT_EQ(Delete(id::RootUser).first,
              ServerNodeManager::kAccountChangeRefused);
    EXPECT_EQ(ChangePassword(id::RootUser, u"", u"mine"),
              ServerNodeManager::kAccountChangeRefused);
    EXPECT_EQ(Create(NodeId(), id::Users, id::UserType).first,
              ServerNodeManager::kAccountChangeRefused);
    EXPECT_EQ(Modify({{u2, scada::NodeAttributes().SetDisplayName(u"x")}})[0],
              ServerNodeManager::kAccountChangeRefused);
  };
  // Gathers the counts by operation, in the order written. It expects each line to name `u1`, so
  // it can be used only until the passed-on write further down adds a line with another name.
  const auto lines = [&] {
    std::map<std::string, std::vector<std::string>> counts;
    for (auto& line :
         log_.Find("Account change refused: the user has no full rights")) {
      EXPECT_EQ(line.attributes["UserName"], "u1");
      counts[line.attributes["Operation"]].push_back(line.attributes["Count"]);
    }
    return counts;
  };
  try_all();
  using Counts = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(lines(), (Counts{{"Write", {"1"}},
                             {"DeleteNode", {"1"}},
                             {"ChangePassword", {"1"}},
                             {"CreateNode", {"1"}},
                             {"ModifyNodes", {"1"}}}));
  // Within the minute the repeats are only counted.
  try_all();
  try_all();
  // Flushing writes only what is due, and the clock has not moved since the first lines, so the
  // repeats stay counted.
  DueWarnings::FlushAll();
  EXPECT_EQ(lines().at("DeleteNode").size(), 1u);

  // An Output passing a change on: named by the item that passed it.
  caller_ = scada::Caller::PassedOnFor(u1, NodeId(1, 14));
  // The operation is again a Write and the minute is not over, yet this refusal gets a line at
  // once: the passed-on user is a name of its own and does not fold into `u1`.
  EXPECT_EQ(StatusOf([&](scada::StatusCallback cb) {
              Manager().Write(
                  {root_rights, scada::AttributeId::VALUE, scada::Variant(0)},
                  caller_, std::move(cb));
            }),
            ServerNodeManager::kAccountChangeRefused);
  auto passed = log_.Find("Account change refused: the user has no full rights");
  ASSERT_FALSE(passed.empty());
  EXPECT_THAT(passed.back().attributes["Via"],
              ::testing::HasSubstr(scada::NodeIdToScadaString(NodeId(1, 14))));
  EXPECT_THAT(passed.back().attributes["UserName"],
              ::testing::HasSubstr("passed on by"));

  // The server stops before the minute is over: the counts are written.
  manager_.reset();
  Counts counts;
  for (auto& line :
       log_.Find("Account change refused: the user has no full rights")) {
    // Leaves out the passed-on write, which would otherwise add another entry under Write.
    if (line.attributes["UserName"] == "u1")
      counts[line.attributes["Operation"]].push_back(line.attributes["Count"]);
  }
  // "1" is the first refusal, written at once; "2" is the two later rounds, written at the stop.
  // That adds up to the three rounds made.
  EXPECT_EQ(counts, (Counts{{"Write", {"1", "2"}},
                            {"DeleteNode", {"1", "2"}},
                            {"ChangePassword", {"1", "2"}},
                            {"CreateNode", {"1", "2"}},
                            {"ModifyNodes", {"1", "2"}}}));
}

// The accounts change only for a user with full rights, checked on its
// rights of the moment: an ordinary user's every way at them is refused
// with nothing changed and one Warning a minute naming it; root's and the
// server's own succeed; anyone changes its own password.
TEST_F(NodeManagementTest, OnlyFullRightsChangeTheAccounts) {
  // `u1` is the one asking, `u2` the account it goes after, and `u3` a user kept outside the Users
  // folder.
  const NodeId u1(3, 5), u2(4, 5), u3(5, 5);
  for (const auto& [user, name] :
       {std::pair(u1, u"u1"), std::pair(u2, u"u2")}) {
    scada::NodeState& row = database_->rows[user];
    row = {user, scada::NodeClass::Object, id::UserType, id::Users};
    row.attributes.display_name = name;
  }
  // A user that a stored configuration keeps in a folder of its own.
  database_->rows[NodeId(2, 14)] = GroupRow(2, id::TsFormats);
  database_->rows[u3] = {u3, scada::NodeClass::Object, id::UserType,
                         NodeId(2, 14)};
  Create(NodeId(1, 14), id::TsFormats, id::TsFormatType);
  Create(NodeId(3, 14), id::TsFormats, id::TsFormatType);
  // A reference of a user, as a stored configuration may hold.
  scada::AddReference(*address_space_, id::HasTsFormat, *Node(u2),
                      *Node(NodeId(3, 14)));
  // Taken from the real property nodes, so the writes below are aimed at something that exists and
  // are refused for the caller, not for the id.
  const NodeId u1_rights = scada::FindChild(*Node(u1), "AccessRights")->id();
  const NodeId u2_rights = scada::FindChild(*Node(u2), "AccessRights")->id();
  const auto write = [&](const NodeId& node_id, scada::AttributeId attribute,
                         scada::Variant value) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().Write({node_id, attribute, std::move(value)}, caller_,
                      std::move(cb));
    });
  };
  const auto create = [&](const NodeId& parent, const NodeId& type) {
    return Create(NodeId(), parent, type).first;
  };
  const auto rename = [&](const NodeId& node_id) {
    return Modify(
        {{node_id, scada::NodeAttributes().SetDisplayName(u"renamed")}})[0];
  };
  // The table looks for ways round as well as the direct ones: through the parent folder, through
  // a folder that merely contains a user, through a property's nested id, and through either kind
  // of reference change. A new operation that can touch an account belongs here.
  const struct {
    const char* name;
    std::function<Status()> call;
  } kAttempts[] = {
      {"create a user", [&] { return create(id::Users, id::UserType); }},
      {"create under Users",
       [&] { return create(id::Users, id::TsFormatType); }},
      {"create under a user", [&] { return create(u2, id::TsFormatType); }},
      {"create a user elsewhere",
       [&] { return create(NodeId(1, 14), id::UserType); }},
      {"rename another user", [&] { return rename(u2); }},
      {"rename the Users folder", [&] { return rename(id::Users); }},
      {"modify its own rights",
       [&] {
         return Modify({{scada::MakeNestedNodeId(u1, "AccessRights"),
                         scada::NodeAttributes().SetValue(3)}})[0];
       }},
      {"write its own rights",
       [&] { return write(u1_rights, scada::AttributeId::VALUE, 3); }},
      {"write another's rights",
       [&] { return write(u2_rights, scada::AttributeId::VALUE, 3); }},
      {"write another's name",
       [&] {
         return write(u2, scada::AttributeId::DISPLAY_NAME,
                      scada::LocalizedText(u"x"));
       }},
      {"delete another user", [&] { return Delete(u2).first; }},
      {"delete the Users folder", [&] { return Delete(id::Users).first; }},
      {"delete a folder holding a user",
       [&] { return Delete(NodeId(2, 14)).first; }},
      {"set another's password",
       [&] { return ChangePassword(u2, u"anything", u"mine"); }},
      {"add a reference of a user",
       [&] { return AddRef(id::HasTsFormat, u1, NodeId(1, 14)); }},
      {"delete a reference of a user",
       [&] { return DeleteRef(id::HasTsFormat, u2, NodeId(3, 14)); }},
  };
  TestLogSink& log = log_;
  const scada::Caller ordinary = scada::Caller::User(u1, "192.0.2.7");
  {
    caller_ = ordinary;
    for (const auto& attempt : kAttempts) {
      SCOPED_TRACE(attempt.name);
      // A full copy of the rows, compared field by field after the attempt. The address space is
      // checked too, since a change could reach one without the other.
      const auto rows = database_->rows;
      // A user created in memory but not stored would show up only as one more reference of the
      // Users folder.
      const size_t users = Node(id::Users)->forward_references().size();
      EXPECT_EQ(attempt.call(), ServerNodeManager::kAccountChangeRefused);
      EXPECT_EQ(database_->rows.size(), rows.size());
      for (const NodeId& user : {u1, u2}) {
        EXPECT_EQ(database_->rows[user].attributes.display_name,
                  rows.at(user).attributes.display_name);
        EXPECT_EQ(database_->rows[user].properties, rows.at(user).properties);
        EXPECT_EQ(database_->rows[user].references, rows.at(user).references);
      }
      EXPECT_EQ(Node(id::Users)->forward_references().size(), users);
      EXPECT_EQ(Node(u2)->display_name(), u"u2");
      EXPECT_NE(Node(u3), nullptr);
      EXPECT_TRUE(scada::FindReference(*Node(u2), id::HasTsFormat, true));
      EXPECT_FALSE(scada::FindReference(*Node(u1), id::HasTsFormat, true));
      // Also a condition for what follows: with no password stored, `u1` may give an empty current
      // one for its own change.
      EXPECT_TRUE(passwords_->passwords.empty());
    }
    EXPECT_EQ(scada::GetPropertyValue(*Node(u1), id::AccessRights),
              scada::Variant(0));
    // Its own, with the current one; a wrong one is still a wrong guess.
    EXPECT_TRUE(ChangePassword(u1, u"", u"own").good());
    // This one is a wrong guess, not a refused account change, so it must not appear among the
    // refusals counted below.
    EXPECT_EQ(ChangePassword(u1, u"wrong", u"other"),
              StatusCode::Bad_WrongLoginCredentials);
    EXPECT_EQ(passwords_->passwords[NodeId(3, 5)], u"own");
    // Its own nodes elsewhere are not the accounts.
    EXPECT_TRUE(rename(NodeId(1, 14)).good());
  }

  // One line at once for each operation tried, naming the user and its
  // address; the repeats counted on it once its minute is over.
  auto refused =
      log.Find("Account change refused: the user has no full rights");
  std::set<std::string> refused_operations;
  for (auto& line : refused) {
    EXPECT_EQ(line.severity, kLogWarning);
    EXPECT_EQ(line.attributes["UserName"], "u1");
    EXPECT_EQ(line.attributes["Address"], "192.0.2.7");
    EXPECT_EQ(line.attributes["Count"], "1");
    // `insert` reports false for a value already in the set, so a second line for the same
    // operation would fail here.
    EXPECT_TRUE(refused_operations.insert(line.attributes["Operation"]).second);
  }
  EXPECT_EQ(refused_operations,
            (std::set<std::string>{"CreateNode", "ModifyNodes", "Write",
                                   "DeleteNode", "ChangePassword",
                                   "AddReference", "DeleteReference"}));
  // The minute is not over, so this flush must add nothing: still one line for each of the seven
  // operations.
  DueWarnings::FlushAll();
  EXPECT_EQ(
      log.Find("Account change refused: the user has no full rights").size(),
      refused_operations.size());
  // Exactly one minute is enough for the counted repeats to become due at the next flush.
  clock_.Advance(base::TimeDelta::FromMinutes(1));
  DueWarnings::FlushAll();
  refused = log.Find("Account change refused: the user has no full rights");
  size_t counted = 0;
  // The table has 16 attempts: 4 creations, 3 modifications, 3 writes, 3 deletions, and one each
  // of password change, reference added and reference deleted. Seven lines with count 1 were
  // written at once, and the 9 repeats follow as 3, 2, 2 and 2, so the sum is 16 again.
  for (auto& line : refused) counted += std::stoul(line.attributes["Count"]);
  EXPECT_EQ(counted, std::size(kAttempts));

  // Root may; and the rights it gives count at once. Each change made is
  // an Info line naming who made it and from where.
  caller_ = scada::Caller::User(id::RootUser, "192.0.2.8");
  EXPECT_TRUE(create(id::Users, id::UserType).good());
  // One bit is not full rights yet; what matters here is that root may set it and that it is
  // stored in the user's row.
  EXPECT_TRUE(write(u2_rights, scada::AttributeId::VALUE, 1).good());
  EXPECT_THAT(database_->rows[u2].properties,
              ::testing::Contains(
                  scada::NodeProperty{id::AccessRights, scada::Variant(1)}));
  EXPECT_TRUE(ChangePassword(u2, u"", u"set").good());
  EXPECT_TRUE(write(u1_rights, scada::AttributeId::VALUE, 3).good());
  // The same caller object as in the refused attempts, holding only who asks. The rename now
  // succeeds because the rights are read from the user's node at the time of the request.
  caller_ = ordinary;
  EXPECT_TRUE(rename(u2).good());
  caller_ = scada::Caller::User(id::RootUser, "192.0.2.8");
  EXPECT_TRUE(DeleteRef(id::HasTsFormat, u2, NodeId(3, 14)).good());
  // The folder could not be deleted by `u1` because of the user inside it; for root it goes, and
  // `u3` with it.
  EXPECT_TRUE(Delete(NodeId(2, 14)).first.good());
  EXPECT_EQ(Node(u3), nullptr);
  EXPECT_TRUE(Delete(u2).first.good());
  EXPECT_EQ(Node(u2), nullptr);
  // No refusal more.
  EXPECT_EQ(
      log.Find("Account change refused: the user has no full rights").size(),
      refused.size());

  const auto made = log.Find("Account changed");
  std::vector<std::string> operations;
  for (const auto& line : made) {
    operations.push_back(line.attributes.at("Operation"));
    EXPECT_EQ(line.severity, kLogInfo);
  }
  // The order is that of the calls above: root's creation, its two writes of rights, the rename by
  // `u1`, and root's three deletions. Password changes are missing because they have an audit line
  // of their own.
  EXPECT_THAT(operations,
              ElementsAre("CreateNode", "Write", "Write", "ModifyNodes",
                          "DeleteReference", "DeleteNode", "DeleteNode"));
  EXPECT_EQ(made[0].attributes.at("UserName"), "root");
  EXPECT_EQ(made[0].attributes.at("Address"), "192.0.2.8");
  // Entry 3 is the rename, the one change here made by `u1` after it got its rights.
  EXPECT_EQ(made[3].attributes.at("UserName"), "u1");
  EXPECT_EQ(made[3].attributes.at("NodeId"), scada::NodeIdToScadaString(u2));
  const auto password = log.Find("Changing user password");
  // The first is the change `u1` made of its own password, the second the one root made for `u2`.
  // The wrong guess and the refused change left none.
  ASSERT_EQ(password.size(), 2u);
  EXPECT_EQ(password[1].attributes.at("UserName"), "u2");
  EXPECT_EQ(password[1].attributes.at("ChangedBy"), "root");
  EXPECT_EQ(password[1].attributes.at("Address"), "192.0.2.8");
}

// Only both bits of the rights are full rights, and only a user or the
// server's own code may have them: no one, and a user's command that the
// server passes on (an item's Output), may change no account, whoever
// commanded it.
TEST_F(NodeManagementTest, AccountsNeedBothRightsBitsAndAUser) {
  const NodeId target(10, 5);
  database_->rows[target] = {target, scada::NodeClass::Object, id::UserType,
                             id::Users};
  // Users 20 to 23 get the rights 0 to 3, so the last digit of the id is the value of the two
  // bits.
  for (uint32_t rights = 0; rights <= 3; ++rights) {
    scada::NodeState& row = database_->rows[NodeId(20 + rights, 5)];
    row = {NodeId(20 + rights, 5), scada::NodeClass::Object, id::UserType,
           id::Users};
    row.properties = {{id::AccessRights, scada::Variant(int32_t(rights))}};
  }
  Manager();
  const NodeId target_rights = scada::MakeNestedNodeId(target, "AccessRights");
  // Besides the four values this covers callers without a usable account: nobody, a command passed
  // on even for root, a passed-on command without a user, and an id with no node behind it. The
  // allowed callers come last, so the refused ones are checked against an untouched value.
  const struct {
    const char* name;
    scada::Caller caller;
    bool allowed;
  } kCallers[] = {
      {"rights 0", scada::Caller::User(NodeId(20, 5), "192.0.2.1"), false},
      {"rights 1", scada::Caller::User(NodeId(21, 5), "192.0.2.1"), false},
      {"rights 2", scada::Caller::User(NodeId(22, 5), "192.0.2.1"), false},
      {"no one", scada::Caller(), false},
      {"root's command passed on", scada::Caller::PassedOnFor(id::RootUser),
       false},
      {"a retransmission's peer",
       scada::Caller::PassedOnFor(NodeId(), NodeId(40, 5)), false},
      {"a user that is gone", scada::Caller::User(NodeId(99, 5), ""), false},
      {"rights 3", scada::Caller::User(NodeId(23, 5), "192.0.2.1"), true},
      {"the server", scada::Caller::Server(), true},
  };
  TestLogSink& log = log_;
  int32_t value = 0;
  for (const auto& c : kCallers) {
    SCOPED_TRACE(c.name);
    caller_ = c.caller;
    // Each caller writes a number of its own, starting at 1 because the target's rights begin at
    // 0. The seven refused callers try 1 to 7, none of which may be found on the node; user 23
    // then sets 8 and the server 9.
    ++value;
    const Status written = StatusOf([&](scada::StatusCallback cb) {
      Manager().Write(
          {target_rights, scada::AttributeId::VALUE, scada::Variant(value)},
          caller_, std::move(cb));
    });
    const Status modified = Modify(
        {{target, scada::NodeAttributes().SetDisplayName(u"renamed")}})[0];
    if (c.allowed) {
      EXPECT_TRUE(written.good());
      EXPECT_TRUE(modified.good());
      EXPECT_EQ(scada::GetPropertyValue(*Node(target), id::AccessRights),
                scada::Variant(value));
    } else {
      EXPECT_EQ(written, ServerNodeManager::kAccountChangeRefused);
      EXPECT_EQ(modified, ServerNodeManager::kAccountChangeRefused);
      EXPECT_NE(scada::GetPropertyValue(*Node(target), id::AccessRights),
                scada::Variant(value));
    }
  }
  // The refusals of no one name it so, and one a retransmission passed on
  // names the item that carried it.
  bool no_user = false, passed_on = false, carried = false;
  // The lines are in no particular order for this check; each flag stays set once a line has
  // matched.
  for (const auto& line :
       log.Find("Account change refused: the user has no full rights")) {
    no_user |= line.attributes.at("UserName") == "no user";
    passed_on |= line.attributes.at("UserName")
                     .find(scada::NodeIdToScadaString(id::RootUser)) !=
                 std::string::npos;
    // Only some refusals carry this attribute, so it is searched for and not read with `at`, which
    // would throw.
    const auto via = line.attributes.find("Via");
    carried |= via != line.attributes.end() &&
               via->second.find(scada::NodeIdToScadaString(NodeId(40, 5))) !=
                   std::string::npos &&
               line.attributes.at("UserName").find("passed on by") !=
                   std::string::npos;
  }
  EXPECT_TRUE(no_user);
  EXPECT_TRUE(passed_on);
  EXPECT_TRUE(carried);
  const auto made = log.Find("Account changed");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made.back().attributes.at("UserName"), "the server");

  // A method call, the way manual input reaches an item, changes no
  // account either.
  const scada::Variant rights =
      scada::GetPropertyValue(*Node(target), id::AccessRights);
  // Tried on the user's node and on the rights property alike. The value offered is 3 while the
  // stored one is 9, so a call that took effect would be noticed.
  for (const NodeId& node : {target, target_rights}) {
    EXPECT_TRUE(StatusOf([&](scada::StatusCallback cb) {
                  Manager().Call(node, id::WriteManual, {scada::Variant(3)},
                                 NodeId(), std::move(cb));
                }).bad());
  }
  EXPECT_EQ(scada::GetPropertyValue(*Node(target), id::AccessRights), rights);
}

// An item's Output or a transmission's source naming an account is refused
// where it is set, whoever sets it; one stored is named at start-up and not
// followed, and the item's other properties stay.
TEST_F(NodeManagementTest, OutputsAndSourcesNamingAnAccountAreRefused) {
  const NodeId item(1, 2), stored_item(2, 2), transmission(1, 16);
  const NodeId u3(3, 5);
  database_->rows[u3] = {u3, scada::NodeClass::Object, id::UserType, id::Users};
  database_->rows[stored_item] = {stored_item, scada::NodeClass::Variable,
                                  id::AnalogItemType, id::DataItems};
  // The text names the `AccessRights` property of the user with number 3, `u3`. It is put into the
  // row directly because the manager would refuse to set it.
  database_->rows[stored_item].properties = {
      {id::Output, scada::Variant(std::string("USER.3!AccessRights"))}};
  database_->rows[transmission] = {transmission, scada::NodeClass::Object,
                                   id::TransmissionItemType,
                                   id::TransmissionItems};
  // The entry gives the reference type, the forward direction and the target, here the user
  // itself.
  database_->rows[transmission].references = {
      {id::IecTransmitSource, true, u3}};
  TestLogSink& log = log_;
  Manager();
  // The item is loaded all the same, with its output empty in memory, while its row keeps the
  // text.
  EXPECT_EQ(scada::GetPropertyValue(*Node(stored_item), id::Output),
            scada::Variant(std::string()));
  EXPECT_FALSE(
      scada::FindReference(*Node(transmission), id::IecTransmitSource, true));
  EXPECT_EQ(log.Find("Output names an account: not followed").size(), 1u);
  EXPECT_EQ(
      log.Find("Transmission source names an account: not followed").size(),
      1u);
  // The stored rows stay, for their operator to mend.
  EXPECT_EQ(database_->rows[stored_item].properties.size(), 1u);
  // A command of the item reaches no output.
  EXPECT_EQ(StatusOf([&](scada::StatusCallback cb) {
              // An answer of `Bad_WrongMethodId` means there was nowhere to send the command. Had
              // the output been followed, the user's rights checked below could have become 3.
              Manager().Write(
                  {stored_item, scada::AttributeId::VALUE, scada::Variant(3.0)},
                  scada::Caller(), std::move(cb));
            }),
            StatusCode::Bad_WrongMethodId);
  EXPECT_EQ(scada::GetPropertyValue(*Node(u3), id::AccessRights),
            scada::Variant(0));

  ASSERT_TRUE(Create(item, id::DataItems, id::AnalogItemType,
                     scada::NodeClass::Variable)
                  .first.good());
  const NodeId output = scada::MakeNestedNodeId(item, "Output");
  const NodeId u3_rights = scada::MakeNestedNodeId(u3, "AccessRights");
  const auto write_output = [&](std::string text) {
    return StatusOf([&](scada::StatusCallback cb) {
      Manager().Write(
          {output, scada::AttributeId::VALUE, scada::Variant(std::move(text))},
          caller_, std::move(cb));
    });
  };
  // Four ways to name an account: the property of a user, a user in braces, a plain user, and the
  // folder that holds them. A comparison with one spelling would miss the others.
  for (const std::string& text :
       {std::string("USER.3!AccessRights"), std::string("{USER.3}"),
        std::string("USER.3"), scada::NodeIdToScadaString(id::Users)}) {
    SCOPED_TRACE(text);
    // The caller is still the server, which may change accounts itself. This rule depends on the
    // target only and lets nobody through.
    EXPECT_EQ(Modify({{output, scada::NodeAttributes().SetValue(text)}})[0],
              ServerNodeManager::kAccountTargetRefused);
    EXPECT_EQ(write_output(text), ServerNodeManager::kAccountTargetRefused);
    EXPECT_NE(scada::GetPropertyValue(*Node(item), id::Output),
              scada::Variant(text));
  }
  // Makes sure the id used next belongs to a real node, so that the refusal is for its being part
  // of an account and not for a missing target.
  EXPECT_TRUE(scada::FindChild(*Node(u3), "AccessRights"));
  EXPECT_EQ(AddRef(id::IecTransmitSource, transmission, u3_rights),
            ServerNodeManager::kAccountTargetRefused);
  EXPECT_FALSE(
      scada::FindReference(*Node(transmission), id::IecTransmitSource, true));

  // Anything else still may be named.
  EXPECT_TRUE(write_output("TIT.9").good());
  EXPECT_TRUE(AddRef(id::IecTransmitSource, transmission, item).good());
}

}  // namespace node_management_test
