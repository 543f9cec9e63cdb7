/*
 * Tests the routing of RootNodeManager with two fake managers, A and B, that own two nodes each.
 * The fakes record what reaches them and answer batches with values that name the manager and the
 * node, so a test can tell both who answered and whether the answer landed at the right position.
 * The fixture adds A before B, which fixes the priority and the start order that the tests expect.
 * Part status, answer length and deferred answering are switches on the fake, set by a test before
 * it issues the call.
 */
#include "server/node_managers/root_node_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/status.h"

namespace {

using scada::NodeId;
using scada::Status;
using scada::StatusCode;
using ::testing::ElementsAre;

// A manager that owns a fixed set of ids and records what reaches it. Batch
// parts are answered at once with one value per element (the value names
// the manager and the element), unless a test changes the answer.
class FakeNodeManager : public NodeManager {
 public:
  FakeNodeManager(std::string name, std::set<NodeId> owned)
      : name_(std::move(name)), owned_(std::move(owned)) {}

  std::string name_;
  std::set<NodeId> owned_;
  // Shared by several fakes when a test sets it, so that the order of calls across managers can be
  // checked. Entries carry the manager's name, as in "A:Startup", while those in `calls_` do not.
  std::vector<std::string>* journal_ = nullptr;

  // Batch answers.
  Status part_status_ = StatusCode::Good;
  // Answers only this many elements when set.
  std::optional<size_t> answer_count_;
  // Keeps the part callbacks instead of answering.
  bool defer_ = false;
  // Each entry answers one part when called. A test may run it on any thread, but the fake must
  // still exist then, because the closure uses its fields.
  std::vector<std::function<void()>> deferred_;

  // One inner list per batch call received, so these three fields show how many parts a manager
  // got as well as which nodes, in what order.
  std::vector<std::vector<NodeId>> read_parts_;
  std::vector<std::vector<NodeId>> browse_parts_;
  std::vector<std::vector<NodeId>> modify_parts_;
  // One caller per ModifyNodes part, parallel to `modify_parts_`.
  std::vector<scada::Caller> modify_callers_;
  std::vector<std::string> calls_;

  // Null unless a test sets it, so a test that expects an item from the owner has to provide one
  // first.
  std::shared_ptr<scada::MonitoredItem> item_;

  void Log(const std::string& what) {
    calls_.push_back(what);
    if (journal_) journal_->push_back(name_ + ":" + what);
  }

  // Answers one batch part, at once or later. The closure copies `requests`, because the vector
  // passed in need not live until a deferred answer. The element count is fixed when the part
  // arrives, while `part_status_` is read only when the answer is given.
  template <class Result, class Callback, class Request, class Make>
  void AnswerPart(const std::vector<Request>& requests, Callback callback,
                  Make make) {
    // The count must not exceed the size of the part, since the loop below indexes `requests` with
    // it. The tests use 0 and 1 to get answers that are too short.
    size_t count = answer_count_.value_or(requests.size());
    auto answer = [this, requests, count, callback = std::move(callback),
                   make]() mutable {
      std::vector<Result> results;
      for (size_t i = 0; i < count; ++i) results.push_back(make(requests[i]));
      callback(Status(part_status_), std::move(results));
    };
    if (defer_)
      deferred_.push_back(std::move(answer));
    else
      answer();
  }

  // NodeManager:
  void Startup() override { Log("Startup"); }
  void Shutdown() override { Log("Shutdown"); }
  bool OwnsNode(const NodeId& node_id) const override {
    return owned_.count(node_id) != 0;
  }

  void Call(const NodeId& node_id, const NodeId&,
            const std::vector<scada::Variant>&, const NodeId&,
            scada::StatusCallback callback) override {
    Log("Call");
    callback(StatusCode::Good);
  }
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    std::vector<NodeId> ids;
    for (const auto& d : descriptions) ids.push_back(d.node_id);
    browse_parts_.push_back(ids);
    AnswerPart<scada::BrowseResult>(
        descriptions, std::move(callback),
        [this](const scada::BrowseDescription& d) {
          scada::BrowseResult result;
          // The reference points back at the node that was asked for, so a test can see which
          // request a merged result belongs to.
          result.references.push_back({NodeId(1, 0), true, d.node_id});
          return result;
        });
  }
  void TranslateBrowsePath(
      const NodeId&, const scada::RelativePath&,
      scada::TranslateBrowsePathCallback callback) override {
    Log("TranslateBrowsePath");
    callback(StatusCode::Good, {}, 0);
  }
  void Subscribe(scada::ViewEvents&) override { Log("Subscribe"); }
  void Unsubscribe(scada::ViewEvents&) override { Log("Unsubscribe"); }
  void CreateNode(const NodeId&, const NodeId&, scada::NodeClass, const NodeId&,
                  scada::NodeAttributes, const scada::Caller&,
                  scada::CreateNodeCallback callback) override {
    Log("CreateNode");
    callback(StatusCode::Good, NodeId(99, 1));
  }
  void ModifyNodes(
      const std::vector<std::pair<NodeId, scada::NodeAttributes>>& nodes,
      const scada::Caller& caller,
      scada::ModifyNodesCallback callback) override {
    modify_callers_.push_back(caller);
    std::vector<NodeId> ids;
    for (const auto& n : nodes) ids.push_back(n.first);
    modify_parts_.push_back(ids);
    AnswerPart<Status>(nodes, std::move(callback), [](const auto&) {
      // Differs both from the Good of the batch and from the Bad codes that the root fills in, so
      // a test can recognize a status that came from the manager itself.
      return Status(StatusCode::Uncertain_StateWasNotChanged);
    });
  }
  void DeleteNode(const NodeId&, bool, const scada::Caller&,
                  scada::NodeIdsCallback callback) override {
    Log("DeleteNode");
    callback(StatusCode::Good, {});
  }
  void ChangePassword(const NodeId&, const scada::LocalizedText&,
                      const scada::LocalizedText&, const scada::Caller&,
                      scada::StatusCallback callback) override {
    Log("ChangePassword");
    callback(StatusCode::Good);
  }
  void AddReference(const NodeId&, const NodeId&, const NodeId&,
                    const scada::Caller&,
                    scada::StatusCallback callback) override {
    Log("AddReference");
    callback(StatusCode::Good);
  }
  void DeleteReference(const NodeId&, const NodeId&, const NodeId&,
                       const scada::Caller&,
                       scada::StatusCallback callback) override {
    Log("DeleteReference");
    callback(StatusCode::Good);
  }
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    Log("CreateMonitoredItem");
    return item_;
  }
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override {
    std::vector<NodeId> ids;
    for (const auto& v : value_ids) ids.push_back(v.node_id);
    read_parts_.push_back(ids);
    AnswerPart<scada::DataValue>(
        value_ids, std::move(callback), [this](const scada::ReadValueId& v) {
          // The text joins the manager and the node: A answers for kA1 with "A/TS.1" and B for kB1
          // with "B/TIT.1". A result merged into the wrong place would show.
          return scada::DataValue(
              scada::Variant(name_ + "/" +
                             scada::NodeIdToScadaString(v.node_id)),
              0, base::Time(), base::Time());
        });
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback callback) override {
    Log("Write");
    callback(StatusCode::Good);
  }
  void Acknowledge(uint32_t, const NodeId&) override { Log("Acknowledge"); }
  void HistoryReadRaw(const scada::HistoryReadRawDetails&,
                      scada::HistoryReadRawCallback callback) override {
    Log("HistoryReadRaw");
    callback(StatusCode::Good, {}, {});
  }
  void HistoryReadEvents(const NodeId&, base::Time, base::Time,
                         const scada::EventFilter&,
                         scada::HistoryReadEventsCallback callback) override {
    Log("HistoryReadEvents");
    callback(StatusCode::Good, {});
  }
};

class FakeItem : public scada::MonitoredItem {
 public:
  // Does nothing; the tests compare item pointers and do not use the items.
  void Subscribe() override {}
};

// Returns a new item each time and counts the requests, so a test can tell its items from the one
// an owning manager returns.
class FakeAggregateService : public scada::MonitoredItemService {
 public:
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    ++calls;
    return std::make_shared<FakeItem>();
  }
  int calls = 0;
};

// The second number is 1 for the nodes of A and 2 for those of B. kNobody is in neither set, so
// each call for it takes the path without an owner.
const NodeId kA1{1, 1}, kA2{2, 1}, kB1{1, 2}, kB2{2, 2}, kNobody{7, 9};

class RootNodeManagerTest : public ::testing::Test {
 protected:
  RootNodeManagerTest() {
    root_.AddNodeManager(a_);
    root_.AddNodeManager(b_);
  }

  // The texts of a read answer: the value for answered elements, the
  // status name for failed ones.
  static std::vector<std::string> Texts(
      const std::vector<scada::DataValue>& values) {
    std::vector<std::string> texts;
    for (const auto& value : values) {
      // Failed elements show up as their status name, so one list of strings can check values and
      // failures together with their positions.
      texts.push_back(value.status_code == StatusCode::Good
                          ? value.value.GetOr(std::string())
                          : scada::ToString(value.status_code));
    }
    return texts;
  }

  std::vector<scada::ReadValueId> ReadIds(std::vector<NodeId> ids) {
    std::vector<scada::ReadValueId> result;
    for (auto& id : ids) result.push_back({id, scada::AttributeId::VALUE});
    return result;
  }

  // The managers are declared before `root_`, which keeps bare pointers to them; members are
  // destroyed in reverse order, so the root goes first.
  FakeNodeManager a_{"A", {kA1, kA2}};
  FakeNodeManager b_{"B", {kB1, kB2}};
  RootNodeManager root_;
};

TEST_F(RootNodeManagerTest, EmptyAndUnownedBatchesCallNoManager) {
  int calls = 0;
  root_.Read({}, [&](Status&& status, std::vector<scada::DataValue>&& values) {
    ++calls;
    EXPECT_EQ(status, Status(StatusCode::Good));
    EXPECT_TRUE(values.empty());
  });
  // Neither kNobody nor a null id has an owner, so both elements keep their placeholders and no
  // part is issued. The batch itself is still Good, and the placeholders carry the time of the
  // split.
  root_.Read(ReadIds({kNobody, NodeId()}),
             [&](Status&& status, std::vector<scada::DataValue>&& values) {
               ++calls;
               EXPECT_EQ(status, Status(StatusCode::Good));
               ASSERT_EQ(values.size(), 2u);
               for (const auto& value : values) {
                 EXPECT_EQ(value.status_code, StatusCode::Bad_WrongNodeId);
                 EXPECT_EQ(value.status().full_code(), 0x80050000u);
                 EXPECT_FALSE(value.server_time.is_null());
               }
             });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(a_.read_parts_.empty());
  EXPECT_TRUE(b_.read_parts_.empty());
}

TEST_F(RootNodeManagerTest, ReadSplitsPerOwnerAndMergesInBatchOrder) {
  std::vector<std::string> texts;
  int calls = 0;
  // The part of A takes positions 0 and 3 and the part of B positions 1 and 4; position 2 keeps
  // its placeholder. The expected texts follow the batch order, although each manager saw its two
  // nodes side by side.
  root_.Read(ReadIds({kA1, kB1, kNobody, kA2, kB2}),
             [&](Status&& status, std::vector<scada::DataValue>&& values) {
               ++calls;
               EXPECT_EQ(status, Status(StatusCode::Good));
               texts = Texts(values);
             });
  // Every owner answered inside its call, so the callback ran before Read
  // returned, exactly once.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(texts, ElementsAre("A/TS.1", "B/TIT.1", "Bad_WrongNodeId",
                                 "A/TS.2", "B/TIT.2"));
  EXPECT_THAT(a_.read_parts_, ElementsAre(ElementsAre(kA1, kA2)));
  EXPECT_THAT(b_.read_parts_, ElementsAre(ElementsAre(kB1, kB2)));
}

TEST_F(RootNodeManagerTest, PartStatusAndShortAnswers) {
  // A Bad part status overrides the part's results; an Uncertain one does
  // not; a short answer never reads past its end and leaves placeholders.
  struct Case {
    const char* name;
    Status part_status;
    std::optional<size_t> answer_count;
    std::vector<std::string> expected;
  };
  // Only A's answer varies; B answers normally in each case, which shows that trouble in one part
  // does not spread to the other.
  const Case cases[] = {
      {"bad part",
       StatusCode::Bad_WrongMethodId,
       std::nullopt,
       {"Bad_WrongMethodId", "B/TIT.1", "Bad_WrongMethodId"}},
      {"uncertain part",
       StatusCode::Uncertain_StateWasNotChanged,
       std::nullopt,
       {"A/TS.1", "B/TIT.1", "A/TS.2"}},
      {"short answer",
       StatusCode::Good,
       1,
       {"A/TS.1", "B/TIT.1", "Bad_WrongNodeId"}},
      {"empty answer",
       StatusCode::Good,
       0,
       {"Bad_WrongNodeId", "B/TIT.1", "Bad_WrongNodeId"}},
  };
  // The fixture lives through all the cases, so each one sets both switches again and inherits
  // nothing from the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.part_status_ = c.part_status;
    a_.answer_count_ = c.answer_count;
    std::vector<std::string> texts;
    // A's part covers positions 0 and 2. With an answer of one element, position 0 gets its value
    // and position 2 stays Bad_WrongNodeId; with an empty answer both stay so.
    root_.Read(ReadIds({kA1, kB1, kA2}),
               [&](Status&&, std::vector<scada::DataValue>&& values) {
                 texts = Texts(values);
               });
    EXPECT_EQ(texts, c.expected);
  }
}

TEST_F(RootNodeManagerTest, BrowseAndModifyNodesMergeLikeRead) {
  // A failed part's status reaches its elements as a bare code.
  a_.part_status_ = Status::FromFullCode(0x80100007);
  std::vector<scada::BrowseResult> browsed;
  // B owns positions 0 and 3 and A owns position 1. A's results are discarded because its part
  // status is bad, which is why its references come back empty.
  root_.Browse({{kB2}, {kA1}, {kNobody}, {kB1}},
               [&](Status&& status, std::vector<scada::BrowseResult>&& r) {
                 EXPECT_EQ(status, Status(StatusCode::Good));
                 browsed = std::move(r);
               });
  ASSERT_EQ(browsed.size(), 4u);
  EXPECT_EQ(browsed[0].references.at(0).node_id, kB2);
  // The part failed with full code 0x80100007, yet the element compares equal to the plain code:
  // the low bits do not survive the merge.
  EXPECT_EQ(browsed[1].status_code, StatusCode::Bad_WrongTypeId);
  EXPECT_TRUE(browsed[1].references.empty());
  EXPECT_EQ(browsed[2].status_code, StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(browsed[3].references.at(0).node_id, kB1);
  EXPECT_THAT(b_.browse_parts_, ElementsAre(ElementsAre(kB2, kB1)));

  std::vector<Status> modified;
  // Each part is asked by the batch's caller.
  root_.ModifyNodes({{kA1, {}}, {kNobody, {}}, {kB1, {}}},
                    scada::Caller::User(NodeId(3, 5), "192.0.2.4"),
                    [&](Status&& status, std::vector<Status>&& r) {
                      EXPECT_EQ(status, Status(StatusCode::Good));
                      modified = std::move(r);
                    });
  // Three sources side by side: the first status is A's part failure, the second the placeholder
  // for an unowned node, the third B's own answer.
  EXPECT_THAT(modified,
              ElementsAre(Status(StatusCode::Bad_WrongTypeId),
                          Status(StatusCode::Bad_WrongNodeId),
                          Status(StatusCode::Uncertain_StateWasNotChanged)));
  // Both fakes received exactly one part. User id and address are checked on each, since the
  // issuer has to hand the same caller to every part.
  for (const FakeNodeManager* part : {&a_, &b_}) {
    ASSERT_EQ(part->modify_callers_.size(), 1u);
    EXPECT_TRUE(part->modify_callers_[0].is_user());
    EXPECT_EQ(part->modify_callers_[0].user_id(), NodeId(3, 5));
    EXPECT_EQ(part->modify_callers_[0].address(), "192.0.2.4");
  }
}

TEST_F(RootNodeManagerTest, BatchCompletesWhenTheLastPartAnswers) {
  a_.defer_ = true;
  b_.defer_ = true;
  int calls = 0;
  std::vector<std::string> texts;
  root_.Read(ReadIds({kA1, kB1}),
             [&](Status&&, std::vector<scada::DataValue>&& values) {
               ++calls;
               texts = Texts(values);
             });
  // Both parts are held back, so the count of open parts is still 2 and the callback must not have
  // run.
  EXPECT_EQ(calls, 0);
  // The parts answer on two other threads.
  std::thread answer_b([&] { b_.deferred_.at(0)(); });
  // Joining before the check orders the thread's writes before the reads here, so `calls` and
  // `texts` need no lock. B's answer lowers the count from 2 to 1, which does not complete the
  // batch.
  answer_b.join();
  EXPECT_EQ(calls, 0);
  // A's answer takes the count from 1 to 0, so the caller's callback runs on this thread. The
  // texts still come out in batch order, though B answered first.
  std::thread answer_a([&] { a_.deferred_.at(0)(); });
  answer_a.join();
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(texts, ElementsAre("A/TS.1", "B/TIT.1"));
}

TEST_F(RootNodeManagerTest, SingleNodeCallsGoToTheOwnerOrFailAtOnce) {
  // Each call is made once for a node of B, once for an unowned node; the
  // statuses are collected in order.
  std::vector<Status> statuses;
  // Callbacks with further parameters cannot use this one directly, so the calls below wrap it or
  // push the status themselves.
  auto status_cb = [&](Status&& s) { statuses.push_back(s); };
  // Seven calls per node give 14 statuses: indexes 0 to 6 for kB1 and 7 to 13 for kNobody. A call
  // added to the loop changes the 14 and the 7 in the checks below.
  for (const NodeId& node : {kB1, kNobody}) {
    root_.Call(node, NodeId(), {}, NodeId(), status_cb);
    root_.Write({node}, scada::Caller(), status_cb);
    root_.ChangePassword(node, u"", u"", scada::Caller(), status_cb);
    root_.DeleteNode(
        node, false, scada::Caller(),
        [&](Status&& s, std::vector<NodeId>&&) { status_cb(Status(s)); });
    root_.HistoryReadRaw({node},
                         [&](Status&& s, std::vector<scada::DataValue>&&,
                             std::vector<char>&&) { statuses.push_back(s); });
    root_.HistoryReadEvents(node, {}, {}, {},
                            [&](Status&& s, std::vector<scada::Event>&&) {
                              statuses.push_back(s);
                            });
    root_.TranslateBrowsePath(
        node, {}, [&](Status&& s, std::vector<NodeId>&& targets, int index) {
          // Holds on both paths: the fake and the root's own failure answer each give no targets
          // and index 0.
          EXPECT_TRUE(targets.empty());
          EXPECT_EQ(index, 0);
          statuses.push_back(s);
        });
  }
  EXPECT_THAT(b_.calls_,
              ElementsAre("Call", "Write", "ChangePassword", "DeleteNode",
                          "HistoryReadRaw", "HistoryReadEvents",
                          "TranslateBrowsePath"));
  EXPECT_TRUE(a_.calls_.empty());
  // An assertion rather than an expectation, because the loop below would index past the end if a
  // callback had not run.
  ASSERT_EQ(statuses.size(), 14u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(statuses[i], Status(StatusCode::Good)) << i;
    EXPECT_EQ(statuses[7 + i], Status(StatusCode::Bad_WrongNodeId)) << i;
  }
}

TEST_F(RootNodeManagerTest, NodeManagementRoutesByParentAndSource) {
  // CreateNode goes by the parent, not the requested id.
  NodeId created;
  Status status;
  // The requested id belongs to A but the parent to nobody. Were the requested id used for
  // routing, A would log the call and answer Good.
  root_.CreateNode(kA1, kNobody, scada::NodeClass::Object, NodeId(), {},
                   scada::Caller(), [&](Status&& s, const NodeId& id) {
                     status = s;
                     created = id;
                   });
  EXPECT_EQ(status, Status(StatusCode::Bad_WrongNodeId));
  EXPECT_TRUE(created.IsNull());
  // The reverse case: the id belongs to nobody, the parent to B, and the id returned is the one
  // that B's fake makes up.
  root_.CreateNode(kNobody, kB1, scada::NodeClass::Object, NodeId(), {},
                   scada::Caller(), [&](Status&& s, const NodeId& id) {
                     status = s;
                     created = id;
                   });
  EXPECT_EQ(status, Status(StatusCode::Good));
  EXPECT_EQ(created, NodeId(99, 1));
  EXPECT_TRUE(a_.calls_.empty());

  // References go by the source; the target's owner is not asked.
  std::vector<Status> statuses;
  auto cb = [&](Status&& s) { statuses.push_back(s); };
  root_.AddReference(NodeId(), kB1, kA1, scada::Caller(), cb);
  root_.DeleteReference(NodeId(), kB1, kA1, scada::Caller(), cb);
  // The target has an owner in both of the next calls, yet they fail, because only the source is
  // looked up.
  root_.AddReference(NodeId(), kNobody, kA1, scada::Caller(), cb);
  root_.DeleteReference(NodeId(), kNobody, kB1, scada::Caller(), cb);
  EXPECT_THAT(statuses,
              ElementsAre(Status(StatusCode::Good), Status(StatusCode::Good),
                          Status(StatusCode::Bad_WrongNodeId),
                          Status(StatusCode::Bad_WrongNodeId)));
  EXPECT_THAT(b_.calls_,
              ElementsAre("CreateNode", "AddReference", "DeleteReference"));
  EXPECT_TRUE(a_.calls_.empty());
}

TEST_F(RootNodeManagerTest, FirstAddedOwnerWins) {
  // Both managers now own kA1. The set changes after B was added to the root, which works because
  // ownership is asked on each call.
  b_.owned_.insert(kA1);
  EXPECT_EQ(root_.FindNodeManager(kA1), &a_);
  std::vector<std::string> texts;
  root_.Read(ReadIds({kA1}),
             [&](Status&&, std::vector<scada::DataValue>&& values) {
               texts = Texts(values);
             });
  EXPECT_THAT(texts, ElementsAre("A/TS.1"));
  // The second owner gets no part at all: an element goes to a single manager even when several
  // would accept it.
  EXPECT_TRUE(b_.read_parts_.empty());
  EXPECT_TRUE(root_.OwnsNode(kB2));
  EXPECT_FALSE(root_.OwnsNode(kNobody));
}

TEST_F(RootNodeManagerTest, BroadcastsAndLifecycleOrder) {
  std::vector<std::string> journal;
  a_.journal_ = &journal;
  b_.journal_ = &journal;
  // Empty overrides are enough, since the fakes log the subscription and do not raise any event.
  struct Events : scada::ViewEvents {
    void OnModelChanged(const scada::ModelChangeEvent&) override {}
    void OnNodeSemanticsChanged(const NodeId&) override {}
  } events;
  a_.owned_.clear();  // Owning nothing does not matter here.
  root_.Startup();
  root_.Subscribe(events);
  root_.Acknowledge(5, NodeId());
  root_.Unsubscribe(events);
  root_.Shutdown();
  // Broadcasts and Startup run A before B; only Shutdown runs B before A.
  EXPECT_THAT(
      journal,
      ElementsAre("A:Startup", "B:Startup", "A:Subscribe", "B:Subscribe",
                  "A:Acknowledge", "B:Acknowledge", "A:Unsubscribe",
                  "B:Unsubscribe", "B:Shutdown", "A:Shutdown"));
}

TEST_F(RootNodeManagerTest, MonitoredItemsByFilterThenOwner) {
  a_.item_ = std::make_shared<FakeItem>();
  scada::MonitoringParameters aggregate = scada::AggregateFilter{};
  // No aggregate service: no item, even though A owns the node.
  EXPECT_EQ(root_.CreateMonitoredItem({kA1}, aggregate), nullptr);
  EXPECT_TRUE(a_.calls_.empty());

  FakeAggregateService aggregate_service;
  root_.set_aggregate_monitored_item_service(&aggregate_service);
  EXPECT_NE(root_.CreateMonitoredItem({kA1}, aggregate), nullptr);
  EXPECT_EQ(aggregate_service.calls, 1);
  EXPECT_TRUE(a_.calls_.empty());

  // Default parameters hold no aggregate filter, so the request goes to the owner although an
  // aggregate service is now set, and the owner's own item comes back.
  EXPECT_EQ(root_.CreateMonitoredItem({kA1}, {}), a_.item_);
  EXPECT_EQ(root_.CreateMonitoredItem({kNobody}, {}), nullptr);
  // Of the three requests for kA1 just the last reached A; the two with the aggregate filter did
  // not.
  EXPECT_THAT(a_.calls_, ElementsAre("CreateMonitoredItem"));
}

}  // namespace
