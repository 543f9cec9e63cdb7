#include "server/sessions/view_service_stub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/services/test_model.h"
#include "core/services/view_service_impl.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using scada::test::N;

// Records browses; the test completes them.
class RecordingViewService : public scada::ViewService {
 public:
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    browses.push_back(descriptions);
    callbacks.push_back(std::move(callback));
  }
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback) override {}
  void Subscribe(scada::ViewEvents& events) override { ++subscribed; }
  void Unsubscribe(scada::ViewEvents& events) override { --subscribed; }

  std::vector<std::vector<scada::BrowseDescription>> browses;
  std::vector<scada::BrowseCallback> callbacks;
  int subscribed = 0;
};

class ViewServiceStubTest : public testing::Test {
 protected:
  std::unique_ptr<ViewServiceStub> MakeStub(scada::ViewService& service) {
    return std::make_unique<ViewServiceStub>(ViewServiceStubContext{
        logger_, io_context_, sender_, service, &clock_});
  }

  // Model-change and semantics notifications of the last message, as
  // "M<node>:<verb>" and "S<node>" per notification.
  std::vector<std::string> LastFlush() const {
    std::vector<std::string> result;
    if (sender_.messages.empty()) return result;
    for (const auto& notification : sender_.messages.back().notifications()) {
      EXPECT_FALSE(notification.has_subscription_id());
      std::string text;
      for (const auto& change : notification.model_change()) {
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
  stub->OnModelChanged({N(4), {}, scada::ModelChangeEvent::ReferenceDeleted});
  EXPECT_TRUE(sender_.messages.empty());
  stub->Flush();
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(LastFlush(),
            (std::vector<std::string>{"M1:2 M2:5 ", "S3 ", "M4:8 "}));
  const auto& first = sender_.messages[0].notifications(0).model_change(1);
  EXPECT_EQ(FromProtocol(first.type_definition_id()), N(61));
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
    stub->OnModelChanged({N(100 + i), {}, scada::ModelChangeEvent::NodeAdded});
    clock_.Advance(base::TimeDelta::FromMilliseconds(50));
  }
  EXPECT_TRUE(sender_.messages.empty());
  stub->OnModelChanged({N(200), {}, scada::ModelChangeEvent::NodeAdded});
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(sender_.messages[0].notifications(0).model_change_size(), 21);
  EXPECT_EQ(stub->pending_count(), 0u);

  // Without time passing, the list is sent at its length limit.
  for (size_t i = 0; i < ViewServiceStub::kMaxPendingChanges; ++i)
    stub->OnNodeSemanticsChanged(N(static_cast<scada::NumericId>(1000 + i)));
  ASSERT_EQ(sender_.messages.size(), 2u);
  EXPECT_EQ(static_cast<size_t>(sender_.messages[1]
                                    .notifications(0)
                                    .semantics_changed_node_id_size()),
            ViewServiceStub::kMaxPendingChanges);
}

TEST_F(ViewServiceStubTest, QuietPeriodFlushesOnTheTimer) {
  auto stub = MakeStub(view_service_);
  stub->OnModelChanged({N(1), {}, scada::ModelChangeEvent::NodeAdded});
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sender_.messages.empty() &&
         std::chrono::steady_clock::now() < deadline)
    io_context_.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LastFlush(), std::vector<std::string>{"M1:1 "});
}

TEST_F(ViewServiceStubTest, BrowseConvertsAndAnswers) {
  auto stub = MakeStub(view_service_);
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
  ASSERT_EQ(view_service_.browses.size(), 1u);
  const auto& descriptions = view_service_.browses[0];
  EXPECT_EQ(descriptions[0],
            (scada::BrowseDescription{
                N(1), scada::BrowseDirection::Both, {}, false}));
  EXPECT_EQ(descriptions[1],
            (scada::BrowseDescription{N(2), scada::BrowseDirection::Inverse,
                                      scada::NodeId(35, 0), true}));

  scada::BrowseResult result;
  result.references.push_back({scada::NodeId(35, 0), false, N(7)});
  view_service_.callbacks[0](scada::Status(), {result, {}});
  ASSERT_EQ(sender_.messages.size(), 1u);
  const auto& response = sender_.messages[0].responses(0);
  EXPECT_EQ(response.request_id(), 9u);
  EXPECT_EQ(response.browse_result().results_size(), 2);

  // A Bad browse answers its status and an empty result.
  stub->OnRequest(request);
  view_service_.callbacks[1](scada::StatusCode::Bad_WrongNodeId, {result});
  const auto& bad = sender_.messages[1].responses(0);
  EXPECT_EQ(bad.status().code(), 0x80050000u);
  EXPECT_TRUE(bad.has_browse_result());
  EXPECT_EQ(bad.browse_result().results_size(), 0);

  // A completion after the stub is gone sends nothing.
  stub->OnRequest(request);
  stub.reset();
  view_service_.callbacks[2](scada::Status(), {result, result});
  EXPECT_EQ(sender_.messages.size(), 2u);
}

// The session manager ends a user's session from inside the same
// model-change notification that reaches the session's view stub.
TEST_F(ViewServiceStubTest, DestroyedInsideAModelChange) {
  scada::test::TestModel model;
  ViewServiceImpl views{ViewServiceImplContext{model.address_space()}};

  struct Killer : scada::ViewEvents {
    void OnModelChanged(const scada::ModelChangeEvent&) override {
      stubs.clear();
    }
    void OnNodeSemanticsChanged(const scada::NodeId&) override {}
    std::vector<std::unique_ptr<ViewServiceStub>> stubs;
  } killer;

  killer.stubs.push_back(MakeStub(views));
  views.Subscribe(killer);
  killer.stubs.push_back(MakeStub(views));

  // The first stub is notified, then the killer destroys both stubs, the
  // second of them before its turn.
  views.NotifyModelChanged({N(1), {}, scada::ModelChangeEvent::NodeDeleted});
  EXPECT_TRUE(killer.stubs.empty());
  views.NotifyModelChanged({N(2), {}, scada::ModelChangeEvent::NodeDeleted});
  views.Unsubscribe(killer);

  // A stub that destroys itself from its own notification.
  struct SelfKill : scada::ViewEvents {
    void OnModelChanged(const scada::ModelChangeEvent& event) override {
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
  io_context_.poll();
  EXPECT_TRUE(sender_.messages.empty());
}

}  // namespace
