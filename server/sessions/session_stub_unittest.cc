/*
 * Runs a SessionStub against a real address space and recording fakes of the other services, and
 * checks what reaches the client and the services. Requests go in as one message posted to the io
 * context. Deliver then runs that task and the ones it posts, and the answers are picked out of
 * the messages the connection recorded. Data changes and other notifications land in the same
 * recording, so the tests remember its length before acting and look only at what came later.
 * Limits are read when pools and sessions are built, so a test that changes them has to rebuild
 * both before serving anything.
 */
#include "server/sessions/session_stub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/services/attribute_service_impl.h"
#include "core/services/test_model.h"
#include "core/services/view_service_impl.h"
#include "core/standard_node_ids.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using scada::test::N;
namespace id = scada::id;

// A plain Bad with no more specific reason: 0x8000 in the upper 16 bits of the status, which
// prints in decimal as 2147483648.
constexpr uint32_t kBad = 0x80000000;

// Small fixed counts stand in for clock time, so timestamps are the same in each run and a later
// change can simply be given a larger number.
base::Time SessionTestTime(int64_t microseconds) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(microseconds));
}

// The address space's own attribute service; writes are recorded instead.
class RecordingAttributeService : public AttributeServiceImpl {
 public:
  using AttributeServiceImpl::AttributeServiceImpl;
  // Completes inside the call and leaves the variable untouched. The failing status is deliberate
  // in effect: an answer that carries it can only have come through this callback, not from a
  // default Good.
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override {
    writes.push_back(value);
    write_users.push_back(caller.user_id());
    write_is_user.push_back(caller.is_user());
    callback(scada::Status(scada::StatusCode::Bad_WrongNodeId));
  }
  // The three vectors grow together, one entry per write, so the same index (or back()) in each
  // describes the same call.
  std::vector<scada::WriteValue> writes;
  std::vector<scada::NodeId> write_users;
  // Whether each write acts with its user's rights.
  std::vector<bool> write_is_user;
};

// Member order matters here. The session holds references to the io context and the services and a
// bare pointer to its connection, so session_ is declared last and is destroyed first, while all
// of them still exist. Tests that make further sessions follow the same rule by declaring the
// connection before the session.
class SessionStubTest : public testing::Test {
 protected:
  // The nodes must exist before requests name them. The variable starts at 1.0, which is what a
  // Read returns until a test sets another value.
  SessionStubTest() {
    model_.AddObject(N(5000), "Folder", id::FolderType, id::ObjectsFolder,
                     id::Organizes);
    variable_ =
        &model_.AddVariable(N(5001), "Item", id::BaseVariableType, N(5000),
                            id::Organizes, scada::Variant(1.0));
    session_ = MakeSession(connection_, kUser);
  }

  // A session of `user` attached to `connection`, sharing the server's
  // monitored items with the others.
  std::shared_ptr<SessionStub> MakeSession(RecordingConnection& connection,
                                           const scada::NodeId& user,
                                           uint32_t user_rights = 0) {
    // The context is filled by position, so this list has to follow the order of the fields of
    // SessionContext. A field added in the middle there must be added at the same place here.
    auto session = SessionStub::Create(
        SessionContext{io_context_, logger_, node_management_, attributes_,
                       methods_, monitored_items_, events_, views_, history_,
                       user, base::DefaultTickClock(), "192.0.2.1", pool_,
                       limits_, user_rights, detached_});
    // The session does not own the connection. Whoever passes one in must keep it alive until the
    // session is gone or has been detached.
    session->SetConnection(&connection);
    return session;
  }

  // The pool and the session again, under `limits_` as the test set them.
  void ApplyLimits() {
    // The old session has to go before the new one is made. Its destructor resets the connection
    // attached to it, and with a plain assignment that would happen after the new session had
    // attached to the same connection.
    session_.reset();
    // The pools built with the fixture took the default limits, so both are replaced before the
    // session that is to share them.
    pool_ = std::make_shared<MonitoredItemPool>(limits_);
    detached_ = std::make_shared<DetachedOutputPool>(limits_);
    session_ = MakeSession(connection_, kUser);
  }

  // Serves one message made of the given requests; returns the responses
  // sent meanwhile.
  std::vector<protocol::Response> Serve(
      std::vector<protocol::Request> requests) {
    return ServeOn(*session_, connection_, std::move(requests));
  }
  // Returns the responses in the order sent, flattened over the messages that `connection`
  // recorded during the call. Notifications sent meanwhile are left out of the result but stay in
  // the recording, where DataChanges finds them.
  std::vector<protocol::Response> ServeOn(
      SessionStub& session, RecordingConnection& connection,
      std::vector<protocol::Request> requests) {
    protocol::Message message;
    // All requests travel in one message, so the session has to work through them in order. Later
    // ones may rely on earlier ones, such as an item on the subscription created just before it.
    for (auto& request : requests) *message.add_requests() = request;
    size_t before = connection.messages.size();
    // Served on the io thread, as the connection does.
    boost::asio::post(io_context_, [&] { session.OnMessage(message); });
    // Also keeps the capture by reference valid: the posted task runs here, before `message`
    // leaves scope.
    Deliver();
    std::vector<protocol::Response> responses;
    for (size_t i = before; i < connection.messages.size(); ++i)
      for (const auto& response : connection.messages[i].responses())
        responses.push_back(response);
    return responses;
  }

  // Runs the tasks posted so far and those they post: the slices of data
  // changes among them.
  void Deliver() {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing.
    // Without the restart, each call after the first would return at once with the tasks still
    // queued.
    io_context_.restart();
    io_context_.poll();
  }

  // Carries an id and no operation yet. Served as it is, it gets no answer at all.
  static protocol::Request MakeRequest(uint32_t request_id) {
    protocol::Request request;
    request.set_request_id(request_id);
    return request;
  }

  // The operation has no fields to set, but touching the submessage marks it present, and its
  // presence is what makes this a create request.
  protocol::Request CreateSubscription(uint32_t request_id) {
    protocol::Request request = MakeRequest(request_id);
    request.mutable_create_subscription();
    return request;
  }

  // `subscription_id` is the id the session gave, not a request id. A new session counts from 1,
  // so a test can name subscription 1 in the same message that creates it.
  protocol::Request CreateItem(uint32_t request_id, uint32_t subscription_id,
                               const scada::NodeId& node_id,
                               protocol::AttributeId attribute_id) {
    protocol::Request request = MakeRequest(request_id);
    auto& create = *request.mutable_create_monitored_item();
    create.set_subscription_id(subscription_id);
    ToProtocol(node_id, *create.mutable_node_id());
    create.set_attribute_id(attribute_id);
    return request;
  }

  // Only sets the value. Its data change waits in the session's delivery queue, so a test must
  // call Deliver before it looks for the notification, and two calls without a Deliver between
  // them leave only the later value to send.
  void SetValue(double value, int64_t time) {
    variable_->SetValue(scada::DataValue(scada::Variant(value), 0,
                                         SessionTestTime(time),
                                         SessionTestTime(time)));
  }

  // Data changes of every message since `from`.
  std::vector<protocol::DataChange> DataChanges(size_t from = 0) const {
    return DataChangesOf(connection_, from);
  }
  // `from` is an index into the recorded messages, while the result has one entry per change: a
  // single message with ten changes gives ten entries.
  static std::vector<protocol::DataChange> DataChangesOf(
      const RecordingConnection& connection, size_t from) {
    std::vector<protocol::DataChange> changes;
    for (size_t i = from; i < connection.messages.size(); ++i)
      for (const auto& notification : connection.messages[i].notifications())
        for (const auto& change : notification.data_changes())
          changes.push_back(change);
    return changes;
  }

  // The account that the shared pools charge the default session to. Tests that need a second
  // account use another id, such as N(901).
  const scada::NodeId kUser = N(900);
  boost::asio::io_context io_context_;
  scada::test::TestModel model_;
  // Owned by the model; the fixture only points at it.
  scada::Variable* variable_ = nullptr;
  std::shared_ptr<RecordingLogger> logger_ =
      std::make_shared<RecordingLogger>();
  RecordingAttributeService attributes_{
      AttributeServiceImplContext{model_.address_space()}};
  ViewServiceImpl views_{ViewServiceImplContext{model_.address_space()}};
  FakeMethodService methods_;
  FakeEventService events_;
  RecordingNodeManagementService node_management_;
  RecordingHistoryService history_;
  TestMonitoredItemService monitored_items_{model_.address_space()};
  // Must stay above the two pools, whose initialisers read it. Changing it later affects neither
  // them nor a session already made; ApplyLimits rebuilds all three.
  OperatorDoorLimits limits_;
  std::shared_ptr<MonitoredItemPool> pool_ =
      std::make_shared<MonitoredItemPool>(limits_);
  std::shared_ptr<DetachedOutputPool> detached_ =
      std::make_shared<DetachedOutputPool>(limits_);
  RecordingConnection connection_;
  std::shared_ptr<SessionStub> session_;
};

// Each operation in a request gets a response of its own with the id of the request, so one
// request with three operations yields three responses: ping, read, browse.
TEST_F(SessionStubTest, OperationsOfOneRequestAnswerInTableOrder) {
  protocol::Request request = MakeRequest(7);
  request.mutable_ping();
  auto& value_id = *request.mutable_read()->add_value_id();
  ToProtocol(N(5001), *value_id.mutable_node_id());
  value_id.set_attribute_id(protocol::VALUE);
  // A node that does not exist. Only its own entry fails; the value next to it is still answered.
  auto& unknown = *request.mutable_read()->add_value_id();
  ToProtocol(N(4242), *unknown.mutable_node_id());
  unknown.set_attribute_id(protocol::VALUE);
  // Without a direction both ways are browsed.
  auto& browse = *request.mutable_browse()->add_nodes();
  ToProtocol(N(5001), *browse.mutable_node_id());
  browse.mutable_reference_type_id()->set_numeric_id(33);
  browse.set_include_subtypes(true);

  auto responses = Serve({request});
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& response : responses) EXPECT_EQ(response.request_id(), 7u);
  EXPECT_EQ(responses[0].ShortDebugString(),
            "request_id: 7 status { code: 0 }");
  ASSERT_EQ(responses[1].read_result().value_size(), 2);
  EXPECT_EQ(responses[1].read_result().value(0).value().double_value(), 1.0);
  // A value's status is only the upper 16 bits of the full code. The same failure in a response's
  // status reads 0x80050000.
  EXPECT_EQ(responses[1].read_result().value(1).status_code(), 0x8005u);
  ASSERT_EQ(responses[2].browse_result().results_size(), 1);
  // The variable was added below the folder, so the link to that folder is an inverse one when
  // seen from the variable. The loop accepts it at any position, as the order of references is not
  // part of the check.
  bool inverse_seen = false;
  for (const auto& reference :
       responses[2].browse_result().results(0).references())
    inverse_seen |= !reference.forward();
  EXPECT_TRUE(inverse_seen);
}

TEST_F(SessionStubTest, CallAnswersAcknowledgementAndCommandSeparately) {
  protocol::Request request = MakeRequest(3);
  auto& call = *request.mutable_call();
  // The id is wider than 32 bits, and the event service receives the lower 32: 0x100000005 -
  // 0x100000000 = 5.
  call.mutable_acknowledge()->set_acknowledge_id(0x100000005ull);
  auto& command = *call.mutable_device_command();
  ToProtocol(N(5000), *command.mutable_node_id());
  ToProtocol(N(133), *command.mutable_method_id());
  ToProtocol(scada::Variant(int32_t{4}), *command.add_argument());
  // Makes the two answers differ. The acknowledgement gives 0 and the command 0x800C0000, so a
  // swapped order or a shared status would show.
  methods_.status = scada::StatusCode::Bad_WrongMethodId;

  auto responses = Serve({request});
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].status().code(), 0u);
  EXPECT_EQ(responses[1].status().code(), 0x800C0000u);
  EXPECT_EQ(responses[1].request_id(), 3u);
  ASSERT_EQ(events_.acknowledged.size(), 1u);
  EXPECT_EQ(events_.acknowledged[0].first, 5u);
  EXPECT_EQ(events_.acknowledged[0].second, kUser);
  ASSERT_EQ(methods_.calls.size(), 1u);
  EXPECT_EQ(methods_.calls[0].node_id, N(5000));
  EXPECT_EQ(methods_.calls[0].arguments,
            std::vector<scada::Variant>{scada::Variant(int32_t{4})});
  EXPECT_EQ(methods_.calls[0].user_id, kUser);
}

// Runs the write once without the select field and once with it set, since a field the client
// leaves out has to arrive at the service as false.
TEST_F(SessionStubTest, WriteCarriesSelectFlagAndUser) {
  for (bool select : {false, true}) {
    protocol::Request request = MakeRequest(4);
    auto& write = *request.mutable_write();
    ToProtocol(N(5001), *write.mutable_node_id());
    ToProtocol(scada::Variant(2.0), *write.mutable_value());
    write.set_attribute_id(protocol::VALUE);
    if (select) write.set_select(true);
    auto responses = Serve({request});
    ASSERT_EQ(responses.size(), 1u);
    // The status of the recording service, passed on to the client unchanged.
    EXPECT_EQ(responses[0].status().code(), 0x80050000u);
    EXPECT_EQ(attributes_.writes.back().flags.select(), select);
    EXPECT_EQ(attributes_.writes.back().value, scada::Variant(2.0));
    EXPECT_EQ(attributes_.write_users.back(), kUser);
    EXPECT_TRUE(attributes_.write_is_user.back());
  }
}

// Ids come from a counter and are not filled back in. After 1, 2 and 3 are given and 2 is deleted,
// the next is 4, so a client's stale id 2 cannot reach a newer subscription.
TEST_F(SessionStubTest, SubscriptionIdsCountUpAndAreNotReused) {
  for (uint32_t expected : {1u, 2u, 3u}) {
    auto responses = Serve({CreateSubscription(1)});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].create_subscription_result().subscription_id(),
              expected);
  }
  protocol::Request del = MakeRequest(2);
  del.mutable_delete_subscription()->set_subscription_id(2);
  // The same request is served twice: the first finds subscription 2 and deletes it, the second
  // finds nothing and answers 0x80130000.
  EXPECT_EQ(Serve({del})[0].status().code(), 0u);
  EXPECT_EQ(Serve({del})[0].status().code(), 0x80130000u);
  EXPECT_EQ(Serve({CreateSubscription(1)})[0]
                .create_subscription_result()
                .subscription_id(),
            4u);

  // Items of a subscription that does not exist are dropped unanswered.
  EXPECT_TRUE(Serve({CreateItem(5, 2, N(5001), protocol::VALUE)}).empty());
  // Deleting an item meets the same silence, as subscription 2 is gone by now. This differs from
  // deleting the subscription itself, which is answered with a failure.
  protocol::Request delete_item = MakeRequest(6);
  delete_item.mutable_delete_monitored_item()->set_subscription_id(2);
  delete_item.mutable_delete_monitored_item()->set_monitored_item_id(1);
  EXPECT_TRUE(Serve({delete_item}).empty());

  // A request with nothing known gets nothing.
  EXPECT_TRUE(Serve({MakeRequest(9)}).empty());
}

TEST_F(SessionStubTest, MonitoredItemsNotifyAndEnd) {
  Serve({CreateSubscription(1)});
  // Set before the item exists, so the 5.0 that arrives later shows that creating an item sends
  // the current value without waiting for a change.
  SetValue(5.0, 100);
  // The answer precedes the item's first value.
  size_t before = connection_.messages.size();
  auto responses = Serve({CreateItem(2, 1, N(5001), protocol::VALUE)});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].create_monitored_item_result().monitored_item_id(),
            1u);
  // Two messages: the answer with the item's id, then the first value. A client could not match a
  // value to an item whose id it has not been told yet.
  ASSERT_EQ(connection_.messages.size(), before + 2);
  EXPECT_EQ(connection_.messages[before].responses_size(), 1);
  const auto& first = connection_.messages[before + 1];
  ASSERT_EQ(first.notifications_size(), 1);
  EXPECT_EQ(first.notifications(0).subscription_id(), 1u);
  EXPECT_EQ(first.notifications(0).data_changes(0).monitored_item_id(), 1u);
  EXPECT_EQ(first.notifications(0)
                .data_changes(0)
                .data_value()
                .value()
                .double_value(),
            5.0);

  // Ids grow across deletions.
  protocol::Request del = MakeRequest(3);
  del.mutable_delete_monitored_item()->set_subscription_id(1);
  del.mutable_delete_monitored_item()->set_monitored_item_id(1);
  EXPECT_EQ(Serve({del})[0].status().code(), 0u);
  EXPECT_EQ(session_->monitored_item_count(), 0u);
  // Taken again after the deletion was answered, so that any message from the change below would
  // show.
  before = connection_.messages.size();
  SetValue(6.0, 200);
  Deliver();
  EXPECT_EQ(connection_.messages.size(), before);
  EXPECT_EQ(Serve({CreateItem(4, 1, N(5001), protocol::VALUE)})[0]
                .create_monitored_item_result()
                .monitored_item_id(),
            2u);

  // A failed value is delivered and is the item's last.
  before = connection_.messages.size();
  // The second item's first value was already sent while its creation was served, so it lies
  // before `before`, and the one change found is the failed value.
  variable_->GetVariableHandle()->SetFailed();
  Deliver();
  auto changes = DataChanges(before);
  ASSERT_EQ(changes.size(), 1u);
  // Only bit 0x40 of the qualifier is checked; the mask lets the other bits be anything.
  EXPECT_EQ(changes[0].data_value().qualifier() & 0x40, 0x40u);
  // The item left the count without a request from the client, so its place is free again.
  EXPECT_EQ(session_->monitored_item_count(), 0u);
  SetValue(7.0, 300);
  Deliver();
  // Starts one message later to skip the failed value itself.
  EXPECT_TRUE(DataChanges(before + 1).empty());
  // Deleting it later, or an id never given, still answers Good.
  del.mutable_delete_monitored_item()->set_monitored_item_id(2);
  // A subscription deleted twice answers 0x80130000 the second time; an item does not, because it
  // may have ended by itself before the client's request arrived.
  EXPECT_EQ(Serve({del})[0].status().code(), 0u);
  del.mutable_delete_monitored_item()->set_monitored_item_id(77);
  EXPECT_EQ(Serve({del})[0].status().code(), 0u);
}

TEST_F(SessionStubTest, MonitoredItemFailuresAndSilentAttributes) {
  Serve({CreateSubscription(1)});
  auto wrong = Serve({CreateItem(2, 1, N(4242), protocol::VALUE)});
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].status().code(), 0x80050000u);
  // The result is present but holds no id. An item refused by a limit, in contrast, is answered
  // without any result, so the two failures can be told apart.
  EXPECT_TRUE(wrong[0].has_create_monitored_item_result());
  EXPECT_FALSE(wrong[0].create_monitored_item_result().has_monitored_item_id());

  // Another attribute gets an id and never notifies.
  auto silent = Serve({CreateItem(3, 1, N(5001), protocol::DISPLAY_NAME)});
  // The failed creation above used up no id, so the first item that is made still gets 1.
  EXPECT_EQ(silent[0].create_monitored_item_result().monitored_item_id(), 1u);
  size_t before = connection_.messages.size();
  SetValue(8.0, 400);
  Deliver();
  EXPECT_EQ(connection_.messages.size(), before);
}

// Events skip the queue of data changes: each is sent within ForwardEvent, which is why no Deliver
// is needed before counting messages.
TEST_F(SessionStubTest, EventsCarryABadStatusAndEndTheItem) {
  Serve({CreateSubscription(1)});
  Serve({CreateItem(2, 1, N(5000), protocol::EVENT_NOTIFIER)});
  ASSERT_EQ(monitored_items_.event_items.size(), 1u);
  // The service keeps only weak pointers. Holding the item here keeps it alive after the session
  // lets go of it, so that the third ForwardEvent below still has an object to call.
  auto item = monitored_items_.event_items[0].lock();
  ASSERT_TRUE(item && item->subscribed);

  scada::Event event;
  // Letters outside ASCII, so that the conversion from UTF-16 to UTF-8 has something to do.
  event.message = u"\u0410\u0432\u0430\u0440\u0438\u044F";
  event.acknowledge_id = 12;
  size_t before = connection_.messages.size();
  item->ForwardEvent(scada::Status(), event);
  item->ForwardEvent(scada::StatusCode::Bad_Disconnected, event);
  item->ForwardEvent(scada::Status(), event);
  // Three events were forwarded and two went out: the good one and the failing one. The failure
  // ended the item, so the event after it is not sent.
  ASSERT_EQ(connection_.messages.size(), before + 2);
  const auto& good = connection_.messages[before].notifications(0).events(0);
  EXPECT_EQ(good.monitored_item_id(), 1u);
  // A good status is left out of the message instead of being sent as 0.
  EXPECT_FALSE(good.has_status());
  EXPECT_EQ(good.message_utf8(), base::UTF16ToUTF8(event.message));
  const auto& bad = connection_.messages[before + 1].notifications(0).events(0);
  EXPECT_EQ(bad.status().code(), 0x80070000u);
  EXPECT_EQ(session_->monitored_item_count(), 0u);
}

// Uses one item of each kind, as a value item and an event item are fed in different ways and both
// have to end with their subscription.
TEST_F(SessionStubTest, DeletingASubscriptionEndsItsItems) {
  Serve({CreateSubscription(1)});
  Serve({CreateItem(2, 1, N(5001), protocol::VALUE),
         CreateItem(3, 1, N(5000), protocol::EVENT_NOTIFIER)});
  EXPECT_EQ(session_->monitored_item_count(), 2u);
  protocol::Request del = MakeRequest(4);
  del.mutable_delete_subscription()->set_subscription_id(1);
  Serve({del});
  EXPECT_EQ(session_->monitored_item_count(), 0u);
  // Expired means that nothing holds the server's item any more, which is more than the session
  // having stopped counting it.
  EXPECT_TRUE(monitored_items_.event_items[0].expired());
  size_t before = connection_.messages.size();
  SetValue(9.0, 500);
  Deliver();
  EXPECT_EQ(connection_.messages.size(), before);
}

TEST_F(SessionStubTest, DetachedOutputIsSentAsOneMessageOnAttach) {
  Serve({CreateSubscription(1), CreateItem(2, 1, N(5001), protocol::VALUE)});
  session_->SetConnection(nullptr);
  // The Deliver in each round matters. Without it the waiting change would be replaced by the next
  // one, and a single notification with 3.5 would be kept in place of 1.5, 2.5 and 3.5.
  for (int i = 1; i <= 3; ++i) {
    SetValue(i + 0.5, i * 10);
    Deliver();
  }
  ASSERT_NE(session_->pending_message(), nullptr);
  // The output is kept as serialised messages one after the other. Parsed together they merge, and
  // their repeated notifications add up to three.
  EXPECT_EQ(session_->pending_message()->notifications_size(), 3);

  RecordingConnection other;
  session_->SetConnection(&other);
  EXPECT_EQ(session_->pending_message(), nullptr);
  ASSERT_EQ(other.messages.size(), 1u);
  EXPECT_EQ(other.messages[0].notifications_size(), 3);
  EXPECT_EQ(other.messages[0]
                .notifications(2)
                .data_changes(0)
                .data_value()
                .value()
                .double_value(),
            3.5);
  // `other` is destroyed at the end of this test, before the fixture's session, so the session
  // must let go of it first.
  session_->SetConnection(nullptr);
}

// The output of all detached sessions has one budget: past it, the output
// of the account holding the most is dropped, said in its session's log,
// and the next attach gets the current values again.
TEST_F(SessionStubTest, DetachedOutputHasOneBudgetForTheServer) {
  // Chosen to fit the filler messages below: the budget holds seven of them and one small data
  // change, but not eight.
  limits_.max_detached_output = 3000;
  ApplyLimits();
  Serve({CreateSubscription(1), CreateItem(2, 1, N(5001), protocol::VALUE)});
  Deliver();
  RecordingConnection other_connection;
  // A user of its own, so the two sessions are charged to different accounts.
  auto other = MakeSession(other_connection, N(901));
  session_->SetConnection(nullptr);
  other->SetConnection(nullptr);
  // A change kept while detached, then lost with the rest.
  SetValue(2.0, 600);
  Deliver();
  const size_t change_size = session_->pending_bytes();
  ASSERT_GT(change_size, 0u);
  protocol::Message message;
  message.add_notifications()->add_semantics_changed_node_id()->set_string_id(
      std::string(390, 'x'));
  // With a size of 391 to 399 bytes, seven messages take at most 2793, which leaves at least 207
  // of the 3000 for the data change. An eighth brings them to at least 3128, past the budget
  // whatever the exact size.
  const size_t size = message.ByteSizeLong();
  ASSERT_GT(size, 390u);
  ASSERT_LT(size, 400u);
  for (int i = 0; i < 5; ++i) session_->Send(message);
  for (int i = 0; i < 2; ++i) other->Send(message);
  EXPECT_EQ(detached_->total(), change_size + 7 * size);
  EXPECT_EQ(logger_->Count("Output of the detached session dropped"), 0);

  // Past the budget by the other session's output: the first session's
  // account holds the most.
  other->Send(message);
  // The session that sent last is not the one that pays. The first holds five messages and the
  // change, the other only three messages, so the first loses everything it kept and the total
  // falls to the other's share.
  EXPECT_EQ(session_->pending_bytes(), 0u);
  EXPECT_TRUE(session_->output_dropped());
  EXPECT_EQ(other->pending_bytes(), 3 * size);
  EXPECT_EQ(detached_->total(), 3 * size);
  EXPECT_EQ(logger_->Count("Output of the detached session dropped"), 1);

  // A lone account past the budget: the session whose output passed it
  // loses its own.
  detached_ = std::make_shared<DetachedOutputPool>(limits_);
  // Only this session is charged to the new pool. The two earlier ones still hold the old pool
  // through their own contexts.
  auto third = MakeSession(other_connection, N(902));
  third->SetConnection(nullptr);
  for (int i = 0; i < 7; ++i) third->Send(message);
  EXPECT_EQ(third->pending_bytes(), 7 * size);
  // The eighth message passes the budget, and with no larger account to take from, the whole store
  // goes, this message included.
  third->Send(message);
  EXPECT_EQ(third->pending_bytes(), 0u);
  EXPECT_EQ(logger_->Count("Output of the detached session dropped"), 2);

  // The next attach gets the item's current value again.
  const size_t before = connection_.messages.size();
  session_->SetConnection(&connection_);
  Deliver();
  auto changes = DataChanges(before);
  // One change, not a replay: the filler notifications are lost for good, and the item reports the
  // value it has now.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].data_value().value().double_value(), 2.0);
  EXPECT_FALSE(session_->output_dropped());
}

TEST_F(SessionStubTest, DetachedOutputIsCapped) {
  session_->SetConnection(nullptr);
  // By count of notifications.
  for (size_t i = 0; i < limits_.max_pending_notifications + 5; ++i) {
    protocol::Message message;
    message.add_notifications()->set_subscription_id(1);
    session_->Send(message);
  }
  EXPECT_EQ(
      static_cast<size_t>(session_->pending_message()->notifications_size()),
      limits_.max_pending_notifications);
  // Five messages were dropped and one warning written, since it is logged once per detached
  // period.
  EXPECT_EQ(logger_->Count("further output is dropped"), 1);

  // By size: attaching empties the store and re-arms the warning.
  RecordingConnection other;
  // `other` takes over the kept output, and detaching again on the next line begins a new period
  // with an empty store.
  session_->SetConnection(&other);
  session_->SetConnection(nullptr);
  // Three of these strings come within two bytes of the limit, and the fields around them take
  // more than that. So two messages fit, the third does not, and two of the four sent are kept.
  const std::string big(limits_.max_pending_bytes / 3, 'x');
  for (int i = 0; i < 4; ++i) {
    protocol::Message message;
    message.add_notifications()->add_semantics_changed_node_id()->set_string_id(
        big);
    session_->Send(message);
  }
  EXPECT_EQ(session_->pending_message()->notifications_size(), 2);
  EXPECT_LE(session_->pending_message()->ByteSizeLong(),
            limits_.max_pending_bytes);
  // Kept serialised: the memory is what the limit says.
  EXPECT_LE(session_->pending_capacity(), limits_.max_pending_bytes);
  EXPECT_EQ(logger_->Count("further output is dropped"), 2);
}

// A request naming more nodes than its limit is answered Bad at once and
// reaches no service; one at the limit is served.
TEST_F(SessionStubTest, RequestsAreBoundedInNodes) {
  // One row per kind of request. `name` has to match the start of the session's log line, as the
  // test looks for it followed by " refused".
  struct Case {
    const char* name;
    size_t limit;
    void (*add_node)(protocol::Request&, const scada::NodeId&);
  };
  const Case kCases[] = {
      {"Read", SessionStub::kMaxNodesPerRead,
       [](protocol::Request& request, const scada::NodeId& node) {
         auto& value_id = *request.mutable_read()->add_value_id();
         ToProtocol(node, *value_id.mutable_node_id());
         value_id.set_attribute_id(protocol::VALUE);
       }},
      {"Browse", SessionStub::kMaxNodesPerBrowse,
       [](protocol::Request& request, const scada::NodeId& node) {
         ToProtocol(node, *request.mutable_browse()->add_nodes()->mutable_node_id());
       }},
      {"Modify", SessionStub::kMaxNodesPerModify,
       [](protocol::Request& request, const scada::NodeId& node) {
         ToProtocol(node, *request.add_modify_node()->mutable_node_id());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The recording service keeps its calls over all rows, so only the growth within this row
    // counts.
    const size_t calls = node_management_.calls.size();
    // Tries the largest count allowed and the first one refused, so that a limit that is off by
    // one in either direction fails.
    for (size_t count : {c.limit, c.limit + 1}) {
      protocol::Request request = MakeRequest(9);
      // The same node is named each time: the limit counts entries, not distinct nodes.
      for (size_t i = 0; i < count; ++i) c.add_node(request, N(5001));
      auto responses = Serve({request});
      ASSERT_EQ(responses.size(), 1u);
      if (count > c.limit) {
        EXPECT_EQ(responses[0].ShortDebugString(),
                  "request_id: 9 status { code: 2147483648 }");
      } else {
        EXPECT_EQ(responses[0].status().code(), 0u);
      }
    }
    // Exactly one line from the two requests: the refused one is logged and the served one is not.
    EXPECT_EQ(logger_->Count(std::string(c.name) + " refused"), 1);
    // The served request reaches the service as a single call with all its nodes, and the refused
    // one adds none.
    if (std::string(c.name) == "Modify")
      EXPECT_EQ(node_management_.calls.size(), calls + 1);
  }
}

// A Read answer is built against the largest message across the fetches of
// its nodes: the values that fit are answered, the rest carry
// Bad_ResponseTooLarge. While an answer is being built the session takes
// no further request, and tells its connection when it can again.
TEST_F(SessionStubTest, ReadAnswerStopsAtTheMessageSize) {
  // Values of 100 bytes; room for a little over 300 of them, so that the
  // stop falls in the second fetch.
  variable_->SetValue(scada::DataValue(scada::Variant(std::string(100, 'v')), 0,
                                       SessionTestTime(1), SessionTestTime(1)));
  // Spread over four fetches of at most 256 nodes. The stop is expected in the second, so whole
  // fetches remain after it that must be marked without values.
  constexpr size_t kNodes = 1000;
  static_assert(kNodes > SessionStub::kNodesPerReadFetch * 2);
  // 40960 bytes: about 300 values take 30000 for their text alone, and the rest goes to the fields
  // around them and to the status codes of the nodes left over.
  constexpr size_t kMessageSize = 40 * 1024;
  limits_.max_message_size = kMessageSize;
  ApplyLimits();
  protocol::Request request = MakeRequest(5);
  for (size_t i = 0; i < kNodes; ++i) {
    auto& value_id = *request.mutable_read()->add_value_id();
    ToProtocol(N(5001), *value_id.mutable_node_id());
    value_id.set_attribute_id(protocol::VALUE);
  }
  auto responses = Serve({request});
  ASSERT_EQ(responses.size(), 1u);
  ASSERT_EQ(connection_.sizes.size(), 1u);
  EXPECT_LE(connection_.sizes[0], kMessageSize);
  const auto& values = responses[0].read_result().value();
  // Nodes without a value still get their entry, so the client can match entries to its request by
  // position.
  ASSERT_EQ(values.size(), static_cast<int>(kNodes));
  size_t answered = 0;
  while (answered < kNodes && !values[answered].has_status_code()) ++answered;
  EXPECT_GT(answered, SessionStub::kNodesPerReadFetch);
  EXPECT_LT(answered, 2 * SessionStub::kNodesPerReadFetch);
  // Once one value did not fit, none after it is answered either; the answered values form an
  // unbroken run from the start.
  for (size_t i = answered; i < kNodes; ++i) {
    ASSERT_EQ(values[i].status_code(), 0x80B9u) << i;
    ASSERT_FALSE(values[i].has_value()) << i;
  }
  EXPECT_EQ(logger_->Count("Read answer reached the message size"), 1);

  // A read in progress, then none.
  static_assert(SessionStub::kMaxAnswersInProgress == 1);
  // Handed over with OnRequest and not through Serve, which would run the tasks too. The moment
  // between taking the read and answering it can only be seen this way.
  protocol::Request small = MakeRequest(6);
  *small.mutable_read()->add_value_id() = request.read().value_id(0);
  EXPECT_TRUE(session_->ReadyForRequest());
  session_->OnRequest(small);
  EXPECT_FALSE(session_->ReadyForRequest());
  const int ready_calls = connection_.ready_calls;
  // The answer is built in a posted task, so running the tasks finishes the read and the session
  // reports itself ready.
  io_context_.restart();
  io_context_.poll();
  EXPECT_TRUE(session_->ReadyForRequest());
  EXPECT_GT(connection_.ready_calls, ready_calls);
}

TEST_F(SessionStubTest, SubscriptionsAreCapped) {
  for (size_t i = 0; i < limits_.max_subscriptions; ++i)
    Serve({CreateSubscription(1)});
  EXPECT_EQ(session_->subscription_count(), limits_.max_subscriptions);
  auto refused = Serve({CreateSubscription(2)});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status().code(), kBad);
  EXPECT_FALSE(refused[0].has_create_subscription_result());
  EXPECT_EQ(logger_->Count("Subscription refused"), 1);

  // A freed place is taken by a new id.
  protocol::Request del = MakeRequest(3);
  // Which subscription goes does not matter for the number that follows: the refused request used
  // no id, so the next is one past the limit and not 5.
  del.mutable_delete_subscription()->set_subscription_id(5);
  Serve({del});
  EXPECT_EQ(Serve({CreateSubscription(4)})[0]
                .create_subscription_result()
                .subscription_id(),
            limits_.max_subscriptions + 1);
}

// Subscriptions of all sessions share the server's places: an account
// holds at most its share over its sessions, ordinary users leave the
// reserve to full rights, and places come back when a subscription or a
// session goes.
TEST_F(SessionStubTest, SubscriptionsHaveOneBudgetForTheServer) {
  // An account may hold three of the five places, and ordinary users together four, as one is
  // reserved.
  limits_.max_subscriptions_total = 5;
  limits_.subscriptions_share = 3;
  limits_.subscriptions_reserve = 1;
  ApplyLimits();
  auto status_of = [](const std::vector<protocol::Response>& responses) {
    std::vector<uint32_t> codes;
    for (const auto& response : responses)
      codes.push_back(response.status().code());
    return codes;
  };
  // Three fit the account's share and the fourth does not, although the server still has two
  // places free.
  EXPECT_EQ(status_of(Serve({CreateSubscription(1), CreateSubscription(2),
                             CreateSubscription(3), CreateSubscription(4)})),
            (std::vector<uint32_t>{0, 0, 0, kBad}));
  EXPECT_EQ(logger_->Count("share of the server's subscriptions"), 1);
  RecordingConnection other_connection;
  auto other = MakeSession(other_connection, N(901));
  // The first account holds three, so this user's first takes the fourth place. The second would
  // need the reserved one and is refused, though the user is well below a share of three.
  EXPECT_EQ(status_of(ServeOn(*other, other_connection,
                              {CreateSubscription(1), CreateSubscription(2)})),
            (std::vector<uint32_t>{0, kBad}));
  EXPECT_EQ(logger_->Count("the server holds its most subscriptions"), 1);
  RecordingConnection root_connection;
  // Full rights open the reserve, so the fifth and last place can be taken.
  auto root = MakeSession(root_connection, N(902), kFullAccessRights);
  EXPECT_EQ(status_of(ServeOn(*root, root_connection, {CreateSubscription(1)})),
            (std::vector<uint32_t>{0}));
  EXPECT_EQ(pool_->subscription_count(), 5u);

  // A deleted subscription and an ended session give their places back.
  protocol::Request del = MakeRequest(5);
  del.mutable_delete_subscription()->set_subscription_id(1);
  Serve({del});
  // The deletion leaves ordinary users with 2 + 1 = 3 of their four places, so one more fits while
  // root keeps the reserved one.
  EXPECT_EQ(status_of(ServeOn(*other, other_connection,
                              {CreateSubscription(3)})),
            (std::vector<uint32_t>{0}));
  session_.reset();
  // The ended session gave back its two; the other's two and root's one remain.
  EXPECT_EQ(pool_->subscription_count(), 3u);
}

TEST_F(SessionStubTest, MonitoredItemsAreCappedPerSession) {
  constexpr size_t kLimit = 1000;
  limits_.max_monitored_items_per_session = kLimit;
  ApplyLimits();
  Serve({CreateSubscription(1), CreateSubscription(1)});
  const size_t half = kLimit / 2;
  // Half of the items go to each subscription, so neither reaches the limit alone: the cap has to
  // count them together.
  for (uint32_t subscription : {1u, 2u}) {
    protocol::Message message;
    for (size_t i = 0; i < half; ++i)
      *message.add_requests() =
          CreateItem(2, subscription, N(5000), protocol::EVENT_NOTIFIER);
    session_->OnMessage(message);
  }
  // Drops the recorded answers to the thousand creations. Serve measures from the current length,
  // so emptying the recording between calls does no harm.
  connection_.messages.clear();
  EXPECT_EQ(session_->monitored_item_count(), kLimit);
  const int created = monitored_items_.created;
  auto refused = Serve({CreateItem(3, 1, N(5001), protocol::VALUE)});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status().code(), kBad);
  EXPECT_FALSE(refused[0].has_create_monitored_item_result());
  // The refusal comes before the service is asked, so a client at its limit causes no further
  // server items.
  EXPECT_EQ(monitored_items_.created, created);
  EXPECT_EQ(logger_->Count("Monitored item refused"), 1);

  protocol::Request del = MakeRequest(4);
  del.mutable_delete_subscription()->set_subscription_id(2);
  Serve({del});
  EXPECT_EQ(session_->monitored_item_count(), half);
  EXPECT_EQ(
      Serve({CreateItem(5, 1, N(5001), protocol::VALUE)})[0].status().code(),
      0u);
}

// The server's cap counts the items of every session; a place comes back
// when its session ends, and so does the work of its items.
TEST_F(SessionStubTest, ServerCapIsSharedAndFreedWhenASessionEnds) {
  // Watches the variable's handle without keeping it alive, so that the last check can tell
  // whether anything else still holds it.
  std::weak_ptr<scada::VariableHandle> handle = variable_->GetVariableHandle();
  limits_.max_monitored_items = 5;
  // Without a reserve, ordinary users may take all five places, which keeps the count below
  // simple.
  limits_.monitored_items_reserve = 0;
  ApplyLimits();
  RecordingConnection other_connection;
  auto other = MakeSession(other_connection, N(901));
  std::vector<protocol::Request> requests = {CreateSubscription(1)};
  for (uint32_t id = 2; id <= 4; ++id)
    requests.push_back(CreateItem(id, 1, N(5001), protocol::VALUE));
  for (const auto& response : Serve(requests))
    EXPECT_EQ(response.status().code(), 0u);
  // The first session holds three items, so two places are left. Response 0 is the subscription, 1
  // and 2 are items, and 3 is the sixth item, which is refused.
  auto responses = ServeOn(*other, other_connection, requests);
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[2].status().code(), 0u);
  EXPECT_EQ(responses[3].status().code(), kBad);
  EXPECT_FALSE(responses[3].has_create_monitored_item_result());
  EXPECT_EQ(logger_->Count("the server holds its most items"), 1);
  EXPECT_EQ(pool_->item_count(), 5u);
  // Items of one node share one server item, whichever session asked.
  EXPECT_EQ(monitored_items_.created, 1);
  EXPECT_EQ(pool_->source_count(), 1u);

  // The user logs off: its items go, with their places and their work.
  session_.reset();
  // Three of the five items belonged to the session that ended.
  EXPECT_EQ(pool_->item_count(), 2u);
  const size_t before = other_connection.messages.size();
  SetValue(2.0, 600);
  Deliver();
  // One change for each of the two remaining items. The shared server item was created for the
  // session that has ended, yet it goes on serving the other.
  EXPECT_EQ(DataChangesOf(other_connection, before).size(), 2u);
  EXPECT_EQ(ServeOn(*other, other_connection,
                    {CreateItem(5, 1, N(5001), protocol::VALUE)})[0]
                .status()
                .code(),
            0u);
  other.reset();
  EXPECT_EQ(pool_->item_count(), 0u);
  // The last item on the node is gone, so the shared server item goes as well.
  EXPECT_EQ(pool_->source_count(), 0u);
  // Nothing observes the variable any more.
  EXPECT_TRUE(handle.expired());
}

// Data changes go out in slices, each a task of its own: a request of
// another client that came meanwhile is answered between them, and an item
// whose change waits keeps only its latest value.
TEST_F(SessionStubTest, DeliverySlicesLetOtherClientsBeServedBetween) {
  constexpr size_t kSlice = DeliveryQueue::kMaxChangesPerSlice;
  // Two and a half slices, so the delivery takes three messages, and the last can be recognised by
  // its smaller size.
  const size_t kItems = 2 * kSlice + kSlice / 2;
  std::vector<protocol::Request> requests = {CreateSubscription(1)};
  for (size_t i = 0; i < kItems; ++i)
    requests.push_back(CreateItem(2, 1, N(5001), protocol::VALUE));
  Serve(requests);
  ASSERT_EQ(session_->monitored_item_count(), kItems);

  RecordingConnection other_connection;
  auto other = MakeSession(other_connection, N(901));
  std::vector<std::string> events;
  // Reads the newest entry of the recording, so it relies on being called after the message has
  // been stored.
  connection_.on_send = [&] {
    events.push_back(
        "changes " +
        std::to_string(
            DataChangesOf(connection_, connection_.messages.size() - 1)
                .size()));
  };
  other_connection.on_send = [&] { events.push_back("other answered"); };
  // Taken after the items were served, so their first values are not counted.
  const size_t before = connection_.messages.size();
  SetValue(2.0, 1000);
  // Posted after the value was set, so the read queues up behind the first slice. If the delivery
  // ran as one task, the answer could come only after all the changes.
  boost::asio::post(io_context_, [&] {
    protocol::Message read;
    *read.add_requests() = MakeRequest(7);
    auto& value_id = *read.mutable_requests(0)->mutable_read()->add_value_id();
    ToProtocol(N(5001), *value_id.mutable_node_id());
    value_id.set_attribute_id(protocol::VALUE);
    other->OnMessage(read);
  });
  Deliver();
  const std::string slice = "changes " + std::to_string(kSlice);
  // The other client's Read is answered while the delivery goes on, between
  // two slices (its answer is built in a turn of its own), not after all.
  ASSERT_EQ(events.size(), 4u);
  // With a full slice first and the half slice last among four events, the answer has to be the
  // second or the third. Which of them is left open, because the read takes a turn of its own.
  EXPECT_EQ(events.front(), slice);
  EXPECT_EQ(events.back(), "changes " + std::to_string(kSlice / 2));
  EXPECT_EQ(std::count(events.begin(), events.end(), "other answered"), 1);
  std::set<uint32_t> ids;
  for (const auto& change : DataChanges(before)) {
    ids.insert(change.monitored_item_id());
    EXPECT_EQ(change.data_value().value().double_value(), 2.0);
  }
  // As many distinct ids as items: no item was left out at the border between two slices.
  EXPECT_EQ(ids.size(), kItems);

  // Two changes before the next slice: each item sends the latest.
  SetValue(3.0, 1100);
  // Follows without a Deliver, so the 3.0 of each item is still waiting when 4.0 replaces it. That
  // makes one replacement per item, which is the count the log gives.
  SetValue(4.0, 1200);
  const size_t second = connection_.messages.size();
  Deliver();
  auto changes = DataChanges(second);
  ASSERT_EQ(changes.size(), kItems);
  for (const auto& change : changes)
    EXPECT_EQ(change.data_value().value().double_value(), 4.0);
  // What was replaced is said, with its count.
  EXPECT_EQ(logger_->Count(std::to_string(kItems) +
                           " data changes replaced by newer ones"),
            1);
}

// The fixture holds the only lasting reference, so the reset destroys the session at once, and its
// destructor logs and resets the attached connection.
TEST_F(SessionStubTest, LifecycleLogsAndResetsTheConnection) {
  session_.reset();
  EXPECT_EQ(logger_->Count("Destroying"), 1);
  EXPECT_EQ(connection_.resets, 1);
}

// Comparing the whole text also shows that the notification names no subscription and that no
// response goes with it.
TEST_F(SessionStubTest, SessionDeletedNotification) {
  session_->OnSessionDeleted();
  ASSERT_EQ(connection_.messages.size(), 1u);
  EXPECT_EQ(connection_.messages[0].ShortDebugString(),
            "notifications { session_deleted { } }");
}

}  // namespace
