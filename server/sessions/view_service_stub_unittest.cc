/*
 * Drives the stub from both sides: changes go in through its ViewEvents methods or a real view
 * service, browses through OnRequest, and the results are read back from the recorded messages.
 * Two clocks matter. A change's age is measured on `clock_`, which moves when a test advances it,
 * while the quiet-period timer runs in real time on `io_context_` and fires when a test runs that.
 * Tests that browse poll the io_context after completing a browse, and restart it first if an
 * earlier poll has already run it out of work.
 */
#include "server/sessions/view_service_stub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/services/test_model.h"
#include "core/services/view_service_impl.h"
#include "core/standard_node_ids.h"
#include "server/sessions/operator_door_limits.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using scada::test::N;

// Records browses; the test completes them.
class RecordingViewService : public scada::ViewService {
 public:
  // Completes nothing itself, so a test decides when a browse is answered, with what, and on which
  // thread.
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    browses.push_back(descriptions);
    callbacks.push_back(std::move(callback));
  }
  // Drops the callback uncalled; none of these tests translates a path.
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback) override {}
  // Only counts, so events never come from this service: tests using it call the stub's handlers
  // directly. A stub that has unsubscribed brings the count back to 0.
  void Subscribe(scada::ViewEvents& events) override { ++subscribed; }
  void Unsubscribe(scada::ViewEvents& events) override { --subscribed; }

  // Filled in step with `callbacks`: callbacks[i] answers browses[i]. Indices run on across
  // requests, since nothing is removed.
  std::vector<std::vector<scada::BrowseDescription>> browses;
  std::vector<scada::BrowseCallback> callbacks;
  int subscribed = 0;
};

class ViewServiceStubTest : public testing::Test {
 protected:
  // The braces fill ViewServiceStubContext by position, so they must follow its field order; the
  // `{}` leaves `browse_done_` empty. The stub keeps references to the sender, the io_context and
  // `service`, so a service local to a test must be declared before the stub.
  std::unique_ptr<ViewServiceStub> MakeStub(
      scada::ViewService& service,
      size_t max_message_size = OperatorDoorLimits{}.max_message_size) {
    return std::make_unique<ViewServiceStub>(ViewServiceStubContext{
        logger_, io_context_, sender_, service, &clock_, {}, max_message_size});
  }

  // Model-change and semantics notifications of the last message, as
  // "M<node>:<verb>" and "S<node>" per notification.
  std::vector<std::string> LastFlush() const {
    std::vector<std::string> result;
    // Without this, back() on an empty vector would be undefined; an empty result simply fails the
    // caller's comparison.
    if (sender_.messages.empty()) return result;
    for (const auto& notification : sender_.messages.back().notifications()) {
      EXPECT_FALSE(notification.has_subscription_id());
      std::string text;
      for (const auto& change : notification.model_change()) {
        // Adds the verbs up as bits: 1 node added, 2 node deleted, 4 reference added, 8 reference
        // deleted. A node added and then linked reads 1 + 4 = 5. Each item ends in a space, which
        // the expected strings must include.
        text +=
            "M" + std::to_string(change.node_id().numeric_id()) + ":" +
            std::to_string(change.node_added() * 1 + change.node_deleted() * 2 +
                           change.reference_added() * 4 +
                           change.reference_deleted() * 8) +
            " ";
      }
      for (const auto& node_id : notification.semantics_changed_node_id())
        text += "S" + std::to_string(node_id.numeric_id()) + " ";
      result.push_back(text);
    }
    return result;
  }

  boost::asio::io_context io_context_;
  base::TestTickClock clock_;
  std::shared_ptr<RecordingLogger> logger_ =
      std::make_shared<RecordingLogger>();
  RecordingSender sender_;
  RecordingViewService view_service_;
};

TEST_F(ViewServiceStubTest, ChangesMergePerNode) {
  auto stub = MakeStub(view_service_);
  EXPECT_EQ(view_service_.subscribed, 1);
  // Added then deleted: deleted only. Added then linked: both bits.
  stub->OnModelChanged({N(1), N(60), scada::ModelChangeEvent::NodeAdded});
  stub->OnModelChanged({N(1), {}, scada::ModelChangeEvent::NodeDeleted});
  stub->OnModelChanged({N(2), {}, scada::ModelChangeEvent::NodeAdded});
  stub->OnModelChanged({N(2), N(61), scada::ModelChangeEvent::ReferenceAdded});
  // Semantics of one node once; the kinds alternate into notifications.
  stub->OnNodeSemanticsChanged(N(3));
  stub->OnNodeSemanticsChanged(N(3));
  // Comes after the semantics change of N(3), so it may not join the earlier model changes:
  // arrival order is kept by opening a third notification.
  stub->OnModelChanged({N(4), {}, scada::ModelChangeEvent::ReferenceDeleted});
  // Four entries wait, the clock has not moved and the io_context has not run, so none of the
  // three flush conditions holds.
  EXPECT_TRUE(sender_.messages.empty());
  stub->Flush();
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(LastFlush(),
            (std::vector<std::string>{"M1:2 M2:5 ", "S3 ", "M4:8 "}));
  // Entry 1 is N(2), second by first arrival. Its first event had a null type definition, so N(61)
  // shows that merging takes over the type of the later event.
  const auto& first = sender_.messages[0].notifications(0).model_change(1);
  EXPECT_EQ(FromProtocol(first.type_definition_id()), N(61));
  // Events are logged as they arrive, before merging: two records each for N(1) and N(3), though
  // each is sent once.
  EXPECT_EQ(logger_->Count("Notification ModelChanged [node_id=SCADA.1]"), 2);
  EXPECT_EQ(
      logger_->Count("Notification NodeSemanticsChanged [node_id=SCADA.3]"), 2);

  // Flushing empties the list; an empty flush sends nothing.
  stub->Flush();
  EXPECT_EQ(sender_.messages.size(), 1u);
  stub.reset();
  EXPECT_EQ(view_service_.subscribed, 0);
}

TEST_F(ViewServiceStubTest, SteadyStreamIsFlushedByAgeOrLength) {
  auto stub = MakeStub(view_service_);
  // Changes 50 ms apart never leave a quiet period; the oldest waits 1 s.
  for (int i = 0; i < 20; ++i) {
    // Change i arrives at 50 * i ms, the last at 950 ms, when the oldest is still under 1 s old.
    stub->OnModelChanged({N(100 + i), {}, scada::ModelChangeEvent::NodeAdded});
    clock_.Advance(base::TimeDelta::FromMilliseconds(50));
  }
  // The clock now stands at 1000 ms, yet nothing is sent: age is looked at when a change arrives,
  // not when time passes.
  EXPECT_TRUE(sender_.messages.empty());
  // Arrives when the oldest change is exactly 1 s old, so the limit is inclusive, and goes out
  // together with the 20 before it.
  stub->OnModelChanged({N(200), {}, scada::ModelChangeEvent::NodeAdded});
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(sender_.messages[0].notifications(0).model_change_size(), 21);
  EXPECT_EQ(stub->pending_count(), 0u);

  // Without time passing, the list is sent at its length limit.
  for (size_t i = 0; i < ViewServiceStub::kMaxPendingChanges; ++i)
    stub->OnNodeSemanticsChanged(N(static_cast<scada::NumericId>(1000 + i)));
  // The ids 1000 to 10999 are all different, as repeats would merge and never fill the list. The
  // 10,000th change itself triggers the flush.
  ASSERT_EQ(sender_.messages.size(), 2u);
  EXPECT_EQ(static_cast<size_t>(sender_.messages[1]
                                    .notifications(0)
                                    .semantics_changed_node_id_size()),
            ViewServiceStub::kMaxPendingChanges);
}

TEST_F(ViewServiceStubTest, QuietPeriodFlushesOnTheTimer) {
  auto stub = MakeStub(view_service_);
  stub->OnModelChanged({N(1), {}, scada::ModelChangeEvent::NodeAdded});
  // Merely a bound, so that a timer that never fires fails the test instead of hanging it.
  // `clock_` stays still, which rules out a flush by age.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sender_.messages.empty() &&
         std::chrono::steady_clock::now() < deadline)
    io_context_.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LastFlush(), std::vector<std::string>{"M1:1 "});
}

TEST_F(ViewServiceStubTest, BrowseConvertsAndAnswers) {
  auto stub = MakeStub(view_service_);
  int done = 0;
  // Replaces the first stub with one that has a `browse_done_` callback, which MakeStub cannot
  // pass.
  stub = std::make_unique<ViewServiceStub>(
      ViewServiceStubContext{logger_, io_context_, sender_, view_service_,
                             &clock_, [&done] { ++done; }});
  protocol::Request request;
  request.set_request_id(9);
  auto& plain = *request.mutable_browse()->add_nodes();
  ToProtocol(N(1), *plain.mutable_node_id());
  auto& inverse = *request.mutable_browse()->add_nodes();
  ToProtocol(N(2), *inverse.mutable_node_id());
  inverse.set_direction(protocol::INVERSE);
  ToProtocol(scada::NodeId(35, 0), *inverse.mutable_reference_type_id());
  inverse.set_include_subtypes(true);
  stub->OnRequest(request);
  EXPECT_EQ(stub->browses_in_progress(), 1u);

  // One node at a time, the next once the previous one is answered.
  scada::BrowseResult result;
  result.references.push_back({scada::NodeId(35, 0), false, N(7)});
  ASSERT_EQ(view_service_.browses.size(), 1u);
  // Fields left unset in the request come out as both directions, a null reference type and no
  // subtypes.
  EXPECT_EQ(view_service_.browses[0],
            (std::vector<scada::BrowseDescription>{
                {N(1), scada::BrowseDirection::Both, {}, false}}));
  view_service_.callbacks[0](scada::Status(), {result});
  // Lets the stub take up the first answer and ask for the second node.
  io_context_.poll();
  ASSERT_EQ(view_service_.browses.size(), 2u);
  EXPECT_EQ(view_service_.browses[1],
            (std::vector<scada::BrowseDescription>{
                {N(2), scada::BrowseDirection::Inverse, scada::NodeId(35, 0),
                 true}}));
  EXPECT_TRUE(sender_.messages.empty());
  view_service_.callbacks[1](scada::Status(), {{}});
  // The previous poll ran out of work and left the io_context stopped; until it is restarted, poll
  // returns without running a handler.
  io_context_.restart();
  io_context_.poll();
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(stub->browses_in_progress(), 0u);
  const auto& response = sender_.messages[0].responses(0);
  EXPECT_EQ(response.request_id(), 9u);
  EXPECT_EQ(response.status().code(), 0u);
  ASSERT_EQ(response.browse_result().results_size(), 2);
  EXPECT_EQ(response.browse_result().results(0).references_size(), 1);
  EXPECT_EQ(response.browse_result().results(1).references_size(), 0);

  // A Bad browse answers its status and an empty result, at once: the
  // second node is not asked for.
  stub->OnRequest(request);
  // Index 2 because the first request used 0 and 1. The result passed along with the bad status
  // holds a reference, which must not reach the client.
  view_service_.callbacks[2](scada::StatusCode::Bad_WrongNodeId, {result});
  io_context_.restart();
  io_context_.poll();
  EXPECT_EQ(view_service_.browses.size(), 3u);
  const auto& bad = sender_.messages[1].responses(0);
  // The response's status has its code in the upper 16 bits, unlike the `status_code` of a single
  // result, which the next test compares with a plain 0x80B9.
  EXPECT_EQ(bad.status().code(), 0x80050000u);
  EXPECT_TRUE(bad.has_browse_result());
  EXPECT_EQ(bad.browse_result().results_size(), 0);

  // A completion after the stub is gone, on another thread, sends nothing.
  stub->OnRequest(request);
  // The browse is still open here, so its callback outlives the stub and has to notice that
  // through the weakly held `self_`.
  stub.reset();
  std::thread([&] {
    view_service_.callbacks[3](scada::Status(), {result});
  }).join();
  // The thread has been joined, so anything the late completion posted is already queued and would
  // run in this poll.
  io_context_.restart();
  io_context_.poll();
  EXPECT_EQ(sender_.messages.size(), 2u);
  EXPECT_EQ(view_service_.browses.size(), 4u);
}

// The answer is built against the largest message: the nodes that fit are
// answered whole, the node that does not and every node after it carry
// Bad_ResponseTooLarge, and none of those is browsed.
TEST_F(ViewServiceStubTest, BrowseAnswerStopsAtTheMessageSize) {
  scada::test::TestModel model;
  model.AddObject(N(100), "Big", scada::id::FolderType,
                  scada::id::ObjectsFolder, scada::id::Organizes);
  model.AddObject(N(101), "Small", scada::id::FolderType,
                  scada::id::ObjectsFolder, scada::id::Organizes);
  for (int i = 0; i < 200; ++i) {
    model.AddObject(N(1000 + i), "Child" + std::to_string(i),
                    scada::id::FolderType, N(100), scada::id::Organizes);
  }
  ViewServiceImpl views{ViewServiceImplContext{model.address_space()}};
  // Counts the nodes browsed.
  struct CountingViewService : RecordingViewService {
    explicit CountingViewService(scada::ViewService& inner) : inner(inner) {}
    void Browse(const std::vector<scada::BrowseDescription>& descriptions,
                scada::BrowseCallback callback) override {
      // Counts nodes rather than calls, so asking for several nodes in one call would show as
      // well.
      nodes += descriptions.size();
      // Goes to the real service, leaving the recorder's `browses` and `callbacks` empty.
      inner.Browse(descriptions, std::move(callback));
    }
    scada::ViewService& inner;
    size_t nodes = 0;
  } counting{views};

  auto browse = [](const std::vector<scada::NodeId>& nodes) {
    protocol::Request request;
    request.set_request_id(4);
    for (const scada::NodeId& node : nodes) {
      auto& description = *request.mutable_browse()->add_nodes();
      ToProtocol(node, *description.mutable_node_id());
      // Forward hierarchical references give 200 children for N(100) and none for N(101); the link
      // to their own parent runs the other way.
      description.set_direction(protocol::FORWARD);
      ToProtocol(scada::id::HierarchicalReferences,
                 *description.mutable_reference_type_id());
      description.set_include_subtypes(true);
    }
    return request;
  };
  // Room for three answers of the Big folder and half of a fourth.
  auto stub = MakeStub(counting);
  stub->OnRequest(browse({N(100)}));
  io_context_.poll();
  ASSERT_EQ(sender_.sizes.size(), 1u);
  // Multiplies first, since 7 / 2 alone would be 3: a 10,000-byte answer gives 35,000. The spare
  // half is too small for a fourth folder but leaves room for the short results of the refused
  // nodes.
  const size_t kMessageSize = sender_.sizes[0] * 7 / 2;
  constexpr uint32_t kTooLarge = 0x80B9;
  struct Case {
    const char* name;
    std::vector<scada::NodeId> nodes;
    size_t answered;
  };
  const Case kCases[] = {
      {"fits", {N(100), N(101), N(100)}, 3},
      {"stops at the fourth", std::vector<scada::NodeId>(10, N(100)), 3},
      {"a small node after the stop point waits too",
       {N(100), N(100), N(100), N(100), N(101)},
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sender_.messages.clear();
    sender_.sizes.clear();
    counting.nodes = 0;
    stub = MakeStub(counting, kMessageSize);
    stub->OnRequest(browse(c.nodes));
    io_context_.restart();
    io_context_.poll();
    ASSERT_EQ(sender_.messages.size(), 1u);
    EXPECT_LE(sender_.sizes[0], kMessageSize);
    const auto& response = sender_.messages[0].responses(0);
    EXPECT_EQ(response.status().code(), 0u);
    ASSERT_EQ(response.browse_result().results_size(),
              static_cast<int>(c.nodes.size()));
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      const auto& result = response.browse_result().results(i);
      if (i < c.answered) {
        // An answered node leaves its status unset; a refusal is marked per node, while the
        // response as a whole stays good.
        EXPECT_FALSE(result.has_status_code()) << i;
        EXPECT_EQ(result.references_size(), c.nodes[i] == N(100) ? 200 : 0);
      } else {
        EXPECT_EQ(result.status_code(), kTooLarge) << i;
        EXPECT_EQ(result.references_size(), 0) << i;
      }
    }
    // The node that did not fit was browsed, none after it.
    EXPECT_EQ(counting.nodes, std::min(c.nodes.size(), c.answered + 1));
  }
  // The logger is shared by all stubs of the test: the two cases that stop early log once each,
  // the measuring browse and "fits" not at all.
  EXPECT_EQ(logger_->Count("Browse answer reached the message size"), 2);

  // A node whose references alone pass the size is never answered.
  sender_.messages.clear();
  stub = MakeStub(counting, 1024);
  stub->OnRequest(browse({N(100), N(101)}));
  io_context_.restart();
  io_context_.poll();
  ASSERT_EQ(sender_.messages.size(), 1u);
  const auto& response = sender_.messages[0].responses(0);
  ASSERT_EQ(response.browse_result().results_size(), 2);
  // Even the first node stops the answer, so the small one behind it is refused too.
  EXPECT_EQ(response.browse_result().results(0).status_code(), kTooLarge);
  EXPECT_EQ(response.browse_result().results(1).status_code(), kTooLarge);
}

// The session manager ends a user's session from inside the same
// model-change notification that reaches the session's view stub.
TEST_F(ViewServiceStubTest, DestroyedInsideAModelChange) {
  scada::test::TestModel model;
  // A real service is needed here, as the recording one delivers no events.
  ViewServiceImpl views{ViewServiceImplContext{model.address_space()}};

  struct Killer : scada::ViewEvents {
    void OnModelChanged(const scada::ModelChangeEvent&) override {
      stubs.clear();
    }
    void OnNodeSemanticsChanged(const scada::NodeId&) override {}
    std::vector<std::unique_ptr<ViewServiceStub>> stubs;
  } killer;

  killer.stubs.push_back(MakeStub(views));
  // Subscribing between the two stubs puts the killer's turn between theirs.
  views.Subscribe(killer);
  killer.stubs.push_back(MakeStub(views));

  // The first stub is notified, then the killer destroys both stubs, the
  // second of them before its turn.
  views.NotifyModelChanged({N(1), {}, scada::ModelChangeEvent::NodeDeleted});
  EXPECT_TRUE(killer.stubs.empty());
  // With both stubs gone, a second round shows that the observer list kept no entry for them.
  views.NotifyModelChanged({N(2), {}, scada::ModelChangeEvent::NodeDeleted});
  views.Unsubscribe(killer);

  // A stub that destroys itself from its own notification.
  struct SelfKill : scada::ViewEvents {
    void OnModelChanged(const scada::ModelChangeEvent& event) override {
      // The stub subscribed first and has already had this event in its own turn; the forwarded
      // copy makes sure it holds a pending change when it is destroyed.
      stub->OnModelChanged(event);
      stub.reset();
    }
    void OnNodeSemanticsChanged(const scada::NodeId&) override {}
    std::unique_ptr<ViewServiceStub> stub;
  } self_kill;
  self_kill.stub = MakeStub(views);
  views.Subscribe(self_kill);
  views.NotifyModelChanged({N(3), {}, scada::ModelChangeEvent::NodeAdded});
  views.Unsubscribe(self_kill);
  EXPECT_EQ(self_kill.stub, nullptr);
  // Runs whatever the destroyed stubs' timers may have left queued; their pending changes must be
  // gone, unsent.
  io_context_.poll();
  EXPECT_TRUE(sender_.messages.empty());
}

}  // namespace
