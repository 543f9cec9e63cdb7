/*
 * Drives the stub on an io_context that the tests run by hand, with a recording sender and a
 * recording service around it. Tests other than the slicing one go through the fixture's Serve,
 * which hands over one request, runs the posted slice task and returns the responses that request
 * produced; they then compare the recorded calls, their arguments and the status codes. The
 * slicing test runs the context one task at a time instead, since the order between tasks is what
 * it checks.
 */
#include "server/sessions/node_management_stub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/services/test_model.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using scada::test::N;

// Members are destroyed in reverse order, so the context, sender and service, which the stub
// refers to, stand above it and outlive it; kUser too has to be set before the stub's initialiser
// reads it.
class NodeManagementStubTest : public testing::Test {
 protected:
  std::vector<protocol::Response> Serve(const protocol::Request& request) {
    // Messages pile up over a test, so only those past this mark belong to the request.
    size_t before = sender_.messages.size();
    stub_->OnRequest(request);
    // A context that ran out of work is stopped, and poll would return at once without the
    // restart. The poll runs the posted slice task, which resets the count, so the next Serve
    // begins with a full slice of room.
    io_context_.restart();
    io_context_.poll();
    std::vector<protocol::Response> responses;
    for (size_t i = before; i < sender_.messages.size(); ++i) {
      EXPECT_EQ(sender_.messages[i].responses_size(), 1);
      responses.push_back(sender_.messages[i].responses(0));
    }
    return responses;
  }

  const scada::NodeId kUser = N(900);
  boost::asio::io_context io_context_;
  RecordingSender sender_;
  RecordingNodeManagementService service_;
  std::unique_ptr<NodeManagementStub> stub_ =
      std::make_unique<NodeManagementStub>(io_context_, sender_, service_,
                                           kUser, "192.0.2.1", nullptr);
};

TEST_F(NodeManagementStubTest, CreateNodeAndAddReferenceInOrder) {
  protocol::Request request;
  request.set_request_id(4);
  auto& create = *request.mutable_create_node();
  ToProtocol(N(60), *create.mutable_type_definition_id());
  ToProtocol(N(5000), *create.mutable_parent_id());
  create.set_node_class(protocol::Variable);
  // Six Cyrillic letters, 12 bytes in UTF-8: the service has to receive them as the same text in
  // UTF-16.
  create.mutable_attributes()->set_display_name_utf8(
      base::UTF16ToUTF8(u"\u0414\u0430\u0442\u0447\u0438\u043A"));
  auto& reference = *request.mutable_add_reference();
  ToProtocol(scada::NodeId(35, 0), *reference.mutable_reference_type_id());
  ToProtocol(N(1), *reference.mutable_source_id());
  ToProtocol(N(2), *reference.mutable_target_id());
  service_.created_id = N(777);

  auto responses = Serve(request);
  // No requested id was sent, so the service gets the null one, recorded as i=0.
  EXPECT_EQ(service_.calls,
            (std::vector<std::string>{"CreateNode i=0 ns=7;i=5000 2 ns=7;i=60",
                                      "AddReference i=35 ns=7;i=1 ns=7;i=2"}));
  EXPECT_EQ(service_.last_attributes.display_name,
            u"\u0414\u0430\u0442\u0447\u0438\u043A");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].request_id(), 4u);
  EXPECT_EQ(FromProtocol(responses[0].create_node_result().node_id()), N(777));
  EXPECT_EQ(responses[1].request_id(), 4u);
  // Both answers carry request id 4; the result field is what tells the creation's answer from the
  // plain status of the reference.
  EXPECT_FALSE(responses[1].has_create_node_result());

  // A failed create still carries the (null) id the service gave.
  service_.status = scada::StatusCode::Bad_WrongParentId;
  service_.created_id = scada::NodeId();
  request.clear_add_reference();
  responses = Serve(request);
  EXPECT_EQ(responses[0].status().code(), 0x80110000u);
  EXPECT_TRUE(responses[0].has_create_node_result());
  EXPECT_EQ(responses[0].create_node_result().node_id().ByteSizeLong(), 0u);
}

TEST_F(NodeManagementStubTest, ModifyDeleteAndPassword) {
  protocol::Request request;
  request.set_request_id(5);
  // An empty modify list calls nothing.
  EXPECT_TRUE(Serve(request).empty());

  for (int i = 0; i < 2; ++i)
    ToProtocol(N(10 + i), *request.add_modify_node()->mutable_node_id());
  auto& del = *request.mutable_delete_node();
  ToProtocol(N(20), *del.mutable_node_id());
  del.set_return_dependencies(true);
  auto& password = *request.mutable_change_password();
  ToProtocol(N(30), *password.mutable_user_node_id());
  password.set_current_password_utf8(base::UTF16ToUTF8(u"\u0441\u0442"));
  password.set_new_password_utf8("new");
  service_.dependencies = {N(21), N(22)};

  auto responses = Serve(request);
  // The calls are not cleared after the empty request above, so this exact list also shows that it
  // reached nothing.
  EXPECT_EQ(service_.calls, (std::vector<std::string>{
                                "ModifyNodes 2", "DeleteNode ns=7;i=20 deps",
                                "ChangePassword ns=7;i=30 from 192.0.2.1"}));
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].modify_node_result_size(), 2);
  EXPECT_EQ(responses[1].delete_node_result().dependencies_size(), 2);
  EXPECT_EQ(service_.passwords.first, u"\u0441\u0442");
  EXPECT_EQ(service_.passwords.second, u"new");
}

// Every call carries the session's user and address: the service decides
// the accounts from them, not from where the call came.
TEST_F(NodeManagementStubTest, EveryCallCarriesTheSessionsUser) {
  protocol::Request request;
  request.set_request_id(7);
  auto& create = *request.mutable_create_node();
  ToProtocol(N(60), *create.mutable_type_definition_id());
  ToProtocol(N(5000), *create.mutable_parent_id());
  ToProtocol(N(10), *request.add_modify_node()->mutable_node_id());
  ToProtocol(N(20), *request.mutable_delete_node()->mutable_node_id());
  ToProtocol(N(30), *request.mutable_change_password()->mutable_user_node_id());
  for (auto* reference :
       {request.mutable_add_reference(), request.mutable_delete_reference()}) {
    ToProtocol(scada::NodeId(35, 0), *reference->mutable_reference_type_id());
    ToProtocol(N(1), *reference->mutable_source_id());
    ToProtocol(N(2), *reference->mutable_target_id());
  }
  Serve(request);
  // One caller for each of the six parts above. The deleted node is N(20) and not the session's
  // user, so the stub passes that part on as well.
  ASSERT_EQ(service_.callers.size(), 6u);
  for (const scada::Caller& caller : service_.callers) {
    EXPECT_TRUE(caller.is_user());
    EXPECT_EQ(caller.user_id(), kUser);
    EXPECT_EQ(caller.address(), "192.0.2.1");
  }
}

// The stub answers by itself: no call is recorded, and the response still has a delete result,
// without dependencies, beside the error status.
TEST_F(NodeManagementStubTest, OwnUserCannotBeDeleted) {
  protocol::Request request;
  request.set_request_id(6);
  ToProtocol(kUser, *request.mutable_delete_node()->mutable_node_id());
  auto responses = Serve(request);
  EXPECT_TRUE(service_.calls.empty());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status().code(), 0x800D0000u);
  EXPECT_TRUE(responses[0].has_delete_node_result());
  EXPECT_EQ(responses[0].delete_node_result().dependencies_size(), 0);
}

// Every text a client may store has a limit, checked on the bytes it sends
// before anything is converted: one byte past it is refused with
// Bad_TooLongString and nothing reaches the service; at the limit the
// request passes.
TEST_F(NodeManagementStubTest, TextsLongerThanTheirLimitsAreRefused) {
  // Lowered, as a test may: the stub answers by the limits it was given.
  OperatorDoorLimits limits;
  limits.max_name_size = 64;
  limits.max_text_size = 4096;
  limits.max_password_size = 32;
  stub_ = std::make_unique<NodeManagementStub>(
      io_context_, sender_, service_, kUser, "192.0.2.1", nullptr, limits);
  const size_t kName = limits.max_name_size;
  const size_t kText = limits.max_text_size;
  const size_t kPassword = limits.max_password_size;
  using Fill = std::function<void(protocol::Request&, size_t extra)>;
  // Fills in a creation that passes as it stands and returns a reference into the request, so a
  // case adds just the text it is about.
  const auto create = [](protocol::Request& request) -> protocol::CreateNode& {
    protocol::CreateNode& create = *request.mutable_create_node();
    ToProtocol(N(60), *create.mutable_type_definition_id());
    ToProtocol(N(5000), *create.mutable_parent_id());
    create.set_node_class(protocol::Variable);
    return create;
  };
  const auto modify = [](protocol::Request& request) -> protocol::Attributes& {
    // A node that fits, then the one that may not.
    ToProtocol(N(10), *request.add_modify_node()->mutable_node_id());
    protocol::ModifyNode& node = *request.add_modify_node();
    ToProtocol(N(11), *node.mutable_node_id());
    return *node.mutable_attributes();
  };
  // `fill` writes a text of its limit plus `extra` bytes; `call` is the start of the service call
  // expected when the request passes.
  const struct {
    const char* name;
    Fill fill;
    std::string call;
  } kCases[] = {
      {"display name",
       [&](protocol::Request& r, size_t extra) {
         create(r).mutable_attributes()->set_display_name_utf8(
             std::string(kName + extra, 'd'));
       },
       "CreateNode"},
      {"browse name of two-byte characters",
       [&](protocol::Request& r, size_t extra) {
         std::string name;
         // 32 characters of two bytes fill the 64 allowed. One more 'b' makes 65 bytes but only 33
         // characters, so a count of characters would let it through.
         for (size_t i = 0; i < kName / 2; ++i) name += "\xD0\x94";
         create(r).mutable_attributes()->set_browse_name_utf8(
             name + std::string(extra, 'b'));
       },
       "CreateNode"},
      {"requested node id",
       [&](protocol::Request& r, size_t extra) {
         create(r).mutable_requested_node_id()->set_string_id(
             std::string(kName + extra, 'i'));
       },
       "CreateNode"},
      {"string value",
       [&](protocol::Request& r, size_t extra) {
         protocol::Variant& value =
             *create(r).mutable_attributes()->mutable_value();
         value.set_data_type(scada::Variant::STRING);
         value.set_string_value_utf8(std::string(kText + extra, 's'));
       },
       "CreateNode"},
      {"texts of an array together",
       [&](protocol::Request& r, size_t extra) {
         protocol::Variant& value = *modify(r).mutable_value();
         value.set_data_type(scada::Variant::LOCALIZED_TEXT);
         value.set_rank(1);
         // Four texts of 1024 bytes reach 4096 together; the fifth is empty or one byte long. No
         // text alone comes near the limit, so only their sum can refuse the request.
         for (int i = 0; i < 4; ++i)
           value.add_string_array_utf8(std::string(kText / 4, 'a'));
         value.add_string_array_utf8(std::string(extra, 'a'));
       },
       "ModifyNodes"},
      {"byte string of a modified node",
       [&](protocol::Request& r, size_t extra) {
         protocol::Variant& value = *modify(r).mutable_value();
         value.set_data_type(scada::Variant::BYTE_STRING);
         value.set_byte_string_value(std::string(kText + extra, '\0'));
       },
       "ModifyNodes"},
      {"display name of a modified node",
       [&](protocol::Request& r, size_t extra) {
         modify(r).set_display_name_utf8(std::string(kName + extra, 'd'));
       },
       "ModifyNodes"},
      {"new password",
       [&](protocol::Request& r, size_t extra) {
         auto& change = *r.mutable_change_password();
         ToProtocol(N(30), *change.mutable_user_node_id());
         change.set_current_password_utf8("old");
         change.set_new_password_utf8(std::string(kPassword + extra, 'p'));
       },
       "ChangePassword"},
      {"current password",
       [&](protocol::Request& r, size_t extra) {
         auto& change = *r.mutable_change_password();
         ToProtocol(N(30), *change.mutable_user_node_id());
         change.set_current_password_utf8(std::string(kPassword + extra, 'p'));
         change.set_new_password_utf8("new");
       },
       "ChangePassword"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // At the limit, then one byte past it: 64 and 65 for a name, 4096 and 4097 for a value, 32 and
    // 33 for a password.
    for (size_t extra : {0, 1}) {
      service_.calls.clear();
      protocol::Request request;
      request.set_request_id(7);
      c.fill(request, extra);
      const auto responses = Serve(request);
      ASSERT_EQ(responses.size(), 1u);
      if (extra == 0) {
        ASSERT_EQ(service_.calls.size(), 1u);
        EXPECT_TRUE(service_.calls[0].starts_with(c.call));
        EXPECT_EQ(responses[0].status().code(), 0u);
        continue;
      }
      EXPECT_TRUE(service_.calls.empty());
      EXPECT_EQ(responses[0].status().code(), 0x801C0000u);  // TooLongString
      // For a refused modification this covers both nodes, N(10) with its fitting texts included;
      // the other requests have no such results and skip the loop.
      for (const auto& result : responses[0].modify_node_result())
        EXPECT_EQ(result.code(), 0x801C0000u);
      if (c.call == "CreateNode") {
        EXPECT_TRUE(responses[0].has_create_node_result());
      }
    }
  }
}

// Nodes in bulk are applied in slices, each a task of its own: another
// client's request that keeps coming is served between them, and the
// session's own operations keep their order.
TEST_F(NodeManagementStubTest, BulkIsAppliedInSlices) {
  constexpr size_t kSlice = NodeManagementStub::kMaxOperationsPerSlice;
  // 52 creations: three full slices of 16 and a rest of 4, so that a partly filled last slice is
  // covered too.
  const size_t kCount = 3 * kSlice + 4;
  bool bulk_served = false;
  // A client that sends a request each time the previous one was answered.
  std::function<void()> other = [&] {
    service_.calls.push_back("other");
    // It stops posting itself once the bulk is answered, or the poll loop below would never run
    // dry.
    if (!bulk_served) boost::asio::post(io_context_, other);
  };
  boost::asio::post(io_context_, other);
  boost::asio::post(io_context_, [&] {
    // All 52 arrive in one task: 16 are applied in it and 36 wait. The other client was posted
    // first and posts itself again, so one of its tasks stands in the queue between one slice and
    // the next.
    for (size_t i = 0; i < kCount; ++i) {
      protocol::Request request;
      request.set_request_id(static_cast<uint32_t>(i + 1));
      ToProtocol(N(5000), *request.mutable_create_node()->mutable_parent_id());
      stub_->OnRequest(request);
    }
  });
  while (io_context_.poll_one() > 0)
    bulk_served = sender_.messages.size() == kCount;

  // Runs of creations between the other client's requests.
  std::vector<size_t> runs = {0};
  for (const std::string& call : service_.calls) {
    if (call == "other") {
      // A request of the other client opens a new run; two in a row leave a run of 0, which the
      // erase below removes.
      runs.push_back(0);
    } else {
      ++runs.back();
    }
  }
  std::erase(runs, 0);
  EXPECT_EQ(runs, (std::vector<size_t>{kSlice, kSlice, kSlice, 4}));
  ASSERT_EQ(sender_.messages.size(), kCount);
  // Request ids were given as 1 to 52 in order of arrival, so a request that overtook another
  // shows here.
  for (size_t i = 0; i < kCount; ++i)
    EXPECT_EQ(sender_.messages[i].responses(0).request_id(), i + 1);
  EXPECT_EQ(stub_->waiting_count(), 0u);

  // A few at a time are applied at once again.
  io_context_.restart();
  io_context_.poll();
  const size_t calls = service_.calls.size();
  protocol::Request request;
  request.set_request_id(99);
  ToProtocol(N(5000), *request.mutable_create_node()->mutable_parent_id());
  // No poll follows: the call must be recorded within OnRequest itself, which works because the
  // last slice left the count at 0 and nothing waits.
  stub_->OnRequest(request);
  EXPECT_EQ(service_.calls.size(), calls + 1);
}

}  // namespace
