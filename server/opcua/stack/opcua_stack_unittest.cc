#include "server/opcua/stack/opcua_stack.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "server/logging/test_log_sink.h"
#include "server/opcua/stack/opcua_warning_limiter.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/stub_server.h"

namespace {

using opcua_testing::RawClient;
using opcua_testing::RawResponse;
using opcua_testing::StubServer;

using StackClock = std::chrono::steady_clock;

// Waits until `done` holds or `timeout` passes; the result of `done`.
bool StackWaitFor(
    const std::function<bool()>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = StackClock::now() + timeout;
  while (!done()) {
    if (StackClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string ReadBody(uint32_t handle, int nodes) {
  OpcUa_ReadRequest read;
  OpcUa_ReadRequest_Initialize(&read);
  read.RequestHeader.RequestHandle = handle;
  std::vector<OpcUa_ReadValueId> ids(static_cast<size_t>(nodes));
  for (auto& id : ids) {
    OpcUa_ReadValueId_Initialize(&id);
    id.AttributeId = 13;
  }
  read.NodesToRead = ids.data();
  read.NoOfNodesToRead = nodes;
  return RawClient::Body(&OpcUa_ReadRequest_EncodeableType, &read);
}

uint32_t SendRead(RawClient& client, uint32_t handle, int nodes) {
  return client.SendBody(ReadBody(handle, nodes));
}

// The number of results of a ReadResponse, or -1 when it is something else.
int ReadResults(const RawResponse& response, uint32_t* handle = nullptr) {
  OpcUa_ReadResponse read;
  OpcUa_ReadResponse_Initialize(&read);
  if (!RawClient::Decode(response, &OpcUa_ReadResponse_EncodeableType, &read))
    return -1;
  int n = read.NoOfResults;
  if (handle) *handle = read.ResponseHeader.RequestHandle;
  OpcUa_ReadResponse_Clear(&read);
  return n;
}

// Counts, from now on, the bytes clients send as the stack reads them,
// until the tee is set again.
std::atomic<size_t>& CountBytesFromClients() {
  static std::atomic<size_t> received{0};
  received = 0;
  OpcUa_Test_SetTee(
      [](void*, OpcUa_UInt32, OpcUa_Boolean from_client, const OpcUa_Byte*,
         size_t size) {
        if (from_client) received += size;
      },
      nullptr);
  return received;
}

class OpcUaStackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Expects an ERR with `code`, then the close.
  void ExpectErrAndClose(RawClient& client, uint32_t code) {
    auto message = client.Receive();
    while (message && message->type == "ACK") message = client.Receive();
    ASSERT_TRUE(message);
    ASSERT_EQ(message->type, "ERR");
    uint32_t got = 0;
    RawClient::ErrorOf(*message, &got);
    EXPECT_EQ(got, code) << std::hex << got;
    EXPECT_TRUE(client.WaitForClose());
  }

  // Read requests are kept unanswered in held_.
  void HoldReads() {
    server_.read_hook = [this](OpcUa_EndpointContext context,
                               const OpcUa_ReadRequest&) {
      std::lock_guard<std::mutex> lock(held_mutex_);
      held_.push_back(context);
    };
  }

  // Before the server, which may still call the hook until it stops.
  std::mutex held_mutex_;
  std::vector<OpcUa_EndpointContext> held_;
  StubServer server_;
};

TEST_F(OpcUaStackTest, HelloNegotiatesTheSmallerBuffersAndOurLimits) {
  struct SizeCase {
    uint32_t client_receive, client_send, ack_receive, ack_send;
  };
  const SizeCase kCases[] = {
      {8192, 65536, 65536, 8192},
      {65536, 8192, 8192, 65536},
      {1u << 20, 1u << 20, 65536, 65536},
  };
  for (const SizeCase& c : kCases) {
    RawClient client;
    ASSERT_TRUE(client.Connect(server_.port()));
    client.Send(
        RawClient::Hello(c.client_receive, c.client_send, 0, 0, server_.url()));
    auto ack = client.Receive();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->type, "ACK");
    ASSERT_EQ(ack->body.size(), 20u);
    uint32_t fields[5];
    std::memcpy(fields, ack->body.data(), 20);
    EXPECT_EQ(fields[0], 0u);
    EXPECT_EQ(fields[1], c.ack_receive);
    EXPECT_EQ(fields[2], c.ack_send);
    EXPECT_EQ(fields[3], 16u << 20);
    EXPECT_EQ(fields[4], 4096u);
  }
}

TEST_F(OpcUaStackTest, ProtocolViolationsAnswerErrAndClose) {
  const std::string kUrl = server_.url();
  struct ViolationCase {
    const char* what;
    bool open_first;  // HEL and OPN done before the bytes
    std::function<std::string(RawClient&)> bytes;
    uint32_t code;
  };
  const ViolationCase kCases[] = {
      {"receive buffer below 8192", false,
       [&](RawClient&) { return RawClient::Hello(4096, 65536, 0, 0, kUrl); },
       OpcUa_BadTcpMessageTooLarge},
      {"endpoint URL over 4096 bytes", false,
       [&](RawClient&) {
         return RawClient::Hello(65536, 65536, 0, 0, std::string(4097, 'x'));
       },
       OpcUa_BadTcpEndpointUrlInvalid},
      {"unknown message type", false,
       [](RawClient&) { return std::string("XYZF\x08\0\0\0", 8); },
       OpcUa_BadTcpMessageTypeInvalid},
      {"message size below the header", false,
       [](RawClient&) { return std::string("HELF\x04\0\0\0", 8); },
       OpcUa_BadTcpMessageTooLarge},
      {"OPN before HEL", false,
       [](RawClient&) {
         return RawClient::Open(0, OpcUa_SecurityPolicy_None, 1, 1, 0, 1, 0);
       },
       OpcUa_BadTcpMessageTypeInvalid},
      {"MSG before OPN", false,
       [&](RawClient&) {
         return RawClient::Hello(65536, 65536, 0, 0, kUrl) +
                RawClient::Chunk("MSG", 'F', 0, 0, 1, 1, ReadBody(1, 1));
       },
       OpcUa_BadTcpSecureChannelUnknown},
      {"another security policy", false,
       [&](RawClient&) {
         return RawClient::Hello(65536, 65536, 0, 0, kUrl) +
                RawClient::Open(
                    0,
                    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                    1, 1, 0, 1, 0);
       },
       OpcUa_BadSecurityPolicyRejected},
      {"security mode sign", false,
       [&](RawClient&) {
         return RawClient::Hello(65536, 65536, 0, 0, kUrl) +
                RawClient::Open(0, OpcUa_SecurityPolicy_None, 1, 1, 0, 2, 0);
       },
       OpcUa_BadSecurityModeRejected},
      {"unknown channel", true,
       [](RawClient& c) {
         return RawClient::Chunk("MSG", 'F', c.channel_id + 1, c.token_id,
                                 c.next_sequence, 9, ReadBody(1, 1));
       },
       OpcUa_BadTcpSecureChannelUnknown},
      {"unknown token", true,
       [](RawClient& c) {
         return RawClient::Chunk("MSG", 'F', c.channel_id, c.token_id + 1,
                                 c.next_sequence, 9, ReadBody(1, 1));
       },
       OpcUa_BadSecureChannelTokenUnknown},
      {"sequence gap", true,
       [](RawClient& c) {
         return RawClient::Chunk("MSG", 'F', c.channel_id, c.token_id,
                                 c.next_sequence + 1, 9, ReadBody(1, 1));
       },
       OpcUa_BadSequenceNumberInvalid},
      {"chunk over the negotiated buffer", true,
       [](RawClient& c) {
         return RawClient::Chunk("MSG", 'F', c.channel_id, c.token_id,
                                 c.next_sequence, 9, std::string(70000, 'x'));
       },
       OpcUa_BadTcpMessageTooLarge},
      {"more than 4096 chunks", true,
       [](RawClient& c) {
         std::string all;
         for (uint32_t i = 0; i < 4097; ++i) {
           all += RawClient::Chunk("MSG", 'C', c.channel_id, c.token_id,
                                   c.next_sequence++, 9, "x");
         }
         return all;
       },
       OpcUa_BadTcpMessageTooLarge},
  };
  for (const ViolationCase& c : kCases) {
    SCOPED_TRACE(c.what);
    RawClient client;
    if (c.open_first)
      ASSERT_TRUE(client.Handshake(server_.port()));
    else
      ASSERT_TRUE(client.Connect(server_.port()));
    client.Send(c.bytes(client));
    ExpectErrAndClose(client, c.code);
  }
}

TEST_F(OpcUaStackTest, ChunkedRequestsAreJoinedAndAbortsDiscarded) {
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  std::string body = ReadBody(5, 300);
  size_t third = body.size() / 3;
  const char kTypes[] = {'C', 'C', 'F'};
  for (int i = 0; i < 3; ++i) {
    size_t from = third * size_t(i);
    size_t n = i == 2 ? body.size() - from : third;
    client.Send(RawClient::Chunk("MSG", kTypes[i], client.channel_id,
                                 client.token_id, client.next_sequence++, 20,
                                 body.substr(from, n)));
  }
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, 20u);
  EXPECT_EQ(ReadResults(*response), 300);

  // A started message that the client aborts is never answered: the next
  // answer belongs to the request after it.
  client.Send(RawClient::Chunk("MSG", 'C', client.channel_id, client.token_id,
                               client.next_sequence++, 21,
                               body.substr(0, third)));
  client.Send(RawClient::Chunk("MSG", 'A', client.channel_id, client.token_id,
                               client.next_sequence++, 21,
                               std::string("\0\0\0\0\xFF\xFF\xFF\xFF", 8)));
  client.next_request_id = 22;
  SendRead(client, 6, 1);
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, 22u);
}

TEST_F(OpcUaStackTest, ResponsesAreCutToTheClientsBufferAndLimits) {
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port(), 8192, 100000, 0));
  SendRead(client, 1, 2000);
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(ReadResults(*response), 2000);
  // 2000 values of 26 bytes do not fit in one 8192-byte chunk.
  EXPECT_GE(response->chunks, 7u);

  // Over the client's maximum message size: a fault, and the channel stays.
  SendRead(client, 2, 10000);
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(RawClient::FaultOf(*response), OpcUa_BadResponseTooLarge);
  SendRead(client, 3, 1);
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(ReadResults(*response), 1);

  // Over the client's chunk count likewise.
  RawClient few_chunks;
  ASSERT_TRUE(few_chunks.Handshake(server_.port(), 8192, 0, 2));
  SendRead(few_chunks, 4, 2000);
  response = few_chunks.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(RawClient::FaultOf(*response), OpcUa_BadResponseTooLarge);
}

TEST_F(OpcUaStackTest, UnsupportedAndUndecodableRequestsGetFaults) {
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  // A service without a row.
  OpcUa_BrowseRequest browse;
  OpcUa_BrowseRequest_Initialize(&browse);
  browse.RequestHeader.RequestHandle = 31;
  client.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse);
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(RawClient::FaultOf(*response), OpcUa_BadServiceUnsupported);
  OpcUa_ServiceFault fault;
  OpcUa_ServiceFault_Initialize(&fault);
  ASSERT_TRUE(
      RawClient::Decode(*response, &OpcUa_ServiceFault_EncodeableType, &fault));
  EXPECT_EQ(fault.ResponseHeader.RequestHandle, 31u);
  OpcUa_ServiceFault_Clear(&fault);

  // An encoding id that no type has, behind a valid request header.
  std::string unknown = ReadBody(32, 0);
  unknown[2] = char(0x7F);  // 0x0277 becomes 0x7F77
  client.Send(RawClient::Chunk("MSG", 'F', client.channel_id, client.token_id,
                               client.next_sequence++, client.next_request_id++,
                               unknown));
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(RawClient::FaultOf(*response), OpcUa_BadServiceUnsupported);

  // A body cut short after a valid header: a fault, the channel stays open.
  std::string cut = ReadBody(33, 3);
  cut.resize(cut.size() - 5);
  client.Send(RawClient::Chunk("MSG", 'F', client.channel_id, client.token_id,
                               client.next_sequence++, client.next_request_id++,
                               cut));
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(RawClient::FaultOf(*response), OpcUa_BadDecodingError);
  SendRead(client, 34, 1);
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  uint32_t handle = 0;
  EXPECT_EQ(ReadResults(*response, &handle), 1);
  EXPECT_EQ(handle, 34u);
}

TEST_F(OpcUaStackTest, RenewedTokenRetiresTheOldOneOnFirstUse) {
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  uint32_t old_token = client.token_id;
  ASSERT_TRUE(client.Renew());
  ASSERT_NE(client.token_id, old_token);
  uint32_t new_token = client.token_id;
  // The old token still works until the new one is used.
  client.token_id = old_token;
  SendRead(client, 1, 1);
  ASSERT_TRUE(client.ReadResponse());
  client.token_id = new_token;
  SendRead(client, 2, 1);
  ASSERT_TRUE(client.ReadResponse());
  client.token_id = old_token;
  SendRead(client, 3, 1);
  ExpectErrAndClose(client, OpcUa_BadSecureChannelTokenUnknown);
}

TEST_F(OpcUaStackTest, CloseSecureChannelIsNotAnswered) {
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  OpcUa_CloseSecureChannelRequest close;
  OpcUa_CloseSecureChannelRequest_Initialize(&close);
  client.Send(RawClient::Chunk(
      "CLO", 'F', client.channel_id, client.token_id, client.next_sequence++,
      client.next_request_id++,
      RawClient::Body(&OpcUa_CloseSecureChannelRequest_EncodeableType,
                      &close)));
  // An answer would be sent before the channel is closed: once it is, the
  // answer would already be waiting.
  EXPECT_TRUE(StackWaitFor([&] { return server_.channels_closed == 1; }));
  EXPECT_FALSE(client.Receive(2000));
}

TEST_F(OpcUaStackTest, UnansweredRequestsAreCapped) {
  HoldReads();
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  for (int i = 0; i < 1000; ++i) SendRead(client, uint32_t(i), 1);
  SendRead(client, 7777, 1);
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(RawClient::FaultOf(*response), OpcUa_BadTooManyOperations);
  std::lock_guard<std::mutex> lock(held_mutex_);
  EXPECT_EQ(held_.size(), 1000u);
}

// 100 connections in all, 50 from one address: the next one from that
// address, then any next one, is refused with BadTcpServerTooBusy. The
// stub counts every open channel as one with a session.
TEST_F(OpcUaStackTest, ConnectionsAreCappedInAllAndPerAddress) {
  std::vector<std::unique_ptr<RawClient>> clients;
  auto open = [&](RawClient& client, const char* address) {
    client.local_address = address;
    return client.Handshake(server_.port());
  };
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(open(*clients.back(), address)) << address << " " << i;
    }
    if (clients.size() == 50) {
      RawClient same;
      same.local_address = address;
      ASSERT_TRUE(same.Connect(server_.port()));
      ExpectErrAndClose(same, OpcUa_BadTcpServerTooBusy);
    }
  }
  RawClient extra;
  extra.local_address = "127.0.0.3";
  ASSERT_TRUE(extra.Connect(server_.port()));
  ExpectErrAndClose(extra, OpcUa_BadTcpServerTooBusy);
  // A closed one makes room again, for its address too.
  clients.front()->Disconnect();
  EXPECT_TRUE(StackWaitFor([&] {
    RawClient again;
    return open(again, "127.0.0.1");
  }));
}

// Channels on which no session is activated (the stub tells the stack of
// none), on a test clock.
class OpcUaPreSessionTest : public OpcUaStackTest {
 protected:
  void SetUp() override {
    server_.activate_channels = false;
    server_.tick_clock = &clock_;
    ASSERT_TRUE(server_.Start());
  }
  // The stack thread reads the clock until the server stops, and the
  // server, a member of the base, would outlive it.
  void TearDown() override { server_.Stop(); }

  // Marks `client`'s channel, and waits until the stack has seen it.
  void SetActive(RawClient& client, bool active) {
    server_.SetChannelActive(client.channel_id, active);
    SendRead(client, 99, 1);
    ASSERT_TRUE(client.ReadResponse());
  }

  // Opens a channel from `address`; the client is kept in `clients_`
  // whether it opened or was refused.
  bool OpenFrom(const std::string& address) {
    auto client = std::make_unique<RawClient>();
    client->local_address = address;
    const bool opened = client->Handshake(server_.port());
    clients_.push_back(std::move(client));
    return opened;
  }

  static constexpr int kMustNotHappenMs = 300;
  opcua_testing::AtomicTestTickClock clock_;
  std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_F(OpcUaPreSessionTest, ChannelWithoutASessionIsClosedAfter30s) {
  RawClient silent, used;
  ASSERT_TRUE(silent.Handshake(server_.port()));
  ASSERT_TRUE(used.Handshake(server_.port()));
  clock_.Advance(base::TimeDelta::FromSeconds(29));
  EXPECT_FALSE(silent.WaitForClose(kMustNotHappenMs));
  SetActive(used, true);
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(silent.WaitForClose());

  // A channel with a session stays, then goes 30 s after its last one.
  clock_.Advance(base::TimeDelta::FromSeconds(60));
  SetActive(used, false);
  clock_.Advance(base::TimeDelta::FromSeconds(29));
  EXPECT_FALSE(used.WaitForClose(kMustNotHappenMs));
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(used.WaitForClose());
}

// Before a session: a message of at most 64 KiB, completed within 10 s;
// after it, the negotiated limits.
TEST_F(OpcUaPreSessionTest, MessagesAreBoundedInSizeAndTimeBeforeASession) {
  // 5000 nodes take about 80 KB.
  ASSERT_GT(ReadBody(1, 5000).size(), 65536u);
  RawClient large;
  ASSERT_TRUE(large.Handshake(server_.port()));
  SendRead(large, 1, 5000);
  ExpectErrAndClose(large, OpcUa_BadTcpMessageTooLarge);

  RawClient active;
  ASSERT_TRUE(active.Handshake(server_.port()));
  SetActive(active, true);
  SendRead(active, 2, 5000);
  auto answer = active.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ReadResults(*answer), 5000);

  RawClient slow;
  ASSERT_TRUE(slow.Handshake(server_.port()));
  std::atomic<size_t>& received = CountBytesFromClients();
  const std::string chunk =
      RawClient::Chunk("MSG", 'C', slow.channel_id, slow.token_id,
                       slow.next_sequence++, 7, ReadBody(3, 10).substr(0, 20));
  slow.Send(chunk);
  // Seen by the stack before the clock moves.
  ASSERT_TRUE(StackWaitFor([&] { return received == chunk.size(); }));
  OpcUa_Test_SetTee(nullptr, nullptr);
  // The tee runs in the same turn of the stack thread as the step that
  // notes the message's start: an answer to a request sent now on another
  // channel comes after that turn.
  SendRead(active, 5, 1);
  ASSERT_TRUE(active.ReadResponse());
  clock_.Advance(base::TimeDelta::FromSeconds(9));
  EXPECT_FALSE(slow.WaitForClose(kMustNotHappenMs));
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(slow.WaitForClose());
  SendRead(active, 4, 1);
  EXPECT_TRUE(active.ReadResponse());
}

// Channels without a session: 40 in all, a share of 10 per address group
// (an IPv4 /24) and 5 per address. A free place is never refused for a
// share (before: a group past 10 was refused at Hello with 30 places
// free). Once they are full, a newcomer of another group takes the oldest
// place of the group past its share, however young; a group at its share
// takes only from its own addresses, and its channels within their grace
// are spared. A channel with a session leaves the count, and one whose
// session ends while the places are past their number is closed.
TEST_F(OpcUaPreSessionTest, ChannelsWithoutASessionAreSharedByAddressGroup) {
  auto& clients = clients_;
  auto open = [this](const std::string& address) { return OpenFrom(address); };
  // Kept waiting for a place, then refused once its wait runs out.
  auto expect_refused = [&](const std::string& address) {
    RawClient refused;
    refused.local_address = address;
    ASSERT_TRUE(refused.Connect(server_.port()));
    EXPECT_FALSE(refused.WaitForClose(kMustNotHappenMs));
    clock_.Advance(OpcUaLimits().pre_session_wait);
    ExpectErrAndClose(refused, OpcUa_BadTcpServerTooBusy);
  };
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(open("127.0.2." + std::to_string(i))) << i;
  for (const char* group : {"127.0.3.", "127.0.4."}) {
    for (int i = 1; i <= 10; ++i)
      ASSERT_TRUE(open(group + std::to_string(i))) << group;
  }
  // clients: [0..19] of 127.0.2/24, [20..29] .3, [30..39] .4: full.
  ASSERT_TRUE(open("127.0.6.1"));
  EXPECT_TRUE(clients[0]->WaitForClose());
  // 127.0.3/24 holds its share, each channel young: refused.
  expect_refused("127.0.3.99");
  // A channel with a session leaves room; its session ends while every
  // place is held again: closed at the next sweep.
  SetActive(*clients[1], true);
  ASSERT_TRUE(open("127.0.7.1"));
  server_.SetChannelActive(clients[1]->channel_id, false);
  EXPECT_TRUE(clients[1]->WaitForClose());
  for (size_t i = 2; i < clients.size(); ++i)
    EXPECT_FALSE(clients[i]->WaitForClose(i == 2 ? kMustNotHappenMs : 0)) << i;
}

// Every place held by channels in their grace: a newcomer is kept
// unanswered, not refused, and the place its holder closes is the
// newcomer's, not that of the crowd's next connection, which waits in turn
// and is refused once its wait runs out.
TEST_F(OpcUaPreSessionTest, FreedPlaceGoesToTheWaitingNewcomer) {
  OpcUaLimits limits;
  limits.max_pre_session_channels = 4;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  for (int g = 1; g <= 4; ++g)
    ASSERT_TRUE(OpenFrom("127.0.1" + std::to_string(g) + ".1")) << g;
  const std::string hello = RawClient::Hello(65536, 65536, 0, 0, server_.url());
  RawClient root;
  root.local_address = "127.0.0.9";
  ASSERT_TRUE(root.Connect(server_.port()));
  ASSERT_TRUE(root.Send(hello));
  EXPECT_FALSE(root.Receive(kMustNotHappenMs));
  // The crowd lets a place go and is back at once.
  clients_[0]->Disconnect();
  RawClient crowd;
  crowd.local_address = "127.0.11.2";
  ASSERT_TRUE(crowd.Connect(server_.port()));
  ASSERT_TRUE(crowd.Send(hello));
  auto ack = root.Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, "ACK");
  EXPECT_FALSE(crowd.Receive(kMustNotHappenMs));
  clock_.Advance(limits.pre_session_wait);
  ExpectErrAndClose(crowd, OpcUa_BadTcpServerTooBusy);
  EXPECT_FALSE(root.WaitForClose(0));
}

// A user's login from a /24 puts that /24's next newcomers before the
// crowd in a full line; an anonymous session's login does not (a crowd
// would otherwise earn the rank without a password: its sessions are held
// by their address group).
class OpcUaLineRankTest : public OpcUaPreSessionTest {
 protected:
  // `who` logs in from 127.0.5.1; both places are held, and the line of
  // one holds a crowd's waiter when a station of 127.0.5.0/24 comes.
  void ExpectStationRanked(const Principal& who, bool ranked) {
    OpcUaLimits limits;
    limits.max_pre_session_channels = 2;
    limits.pre_session_waiting = 1;
    OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
    ASSERT_TRUE(OpenFrom("127.0.5.1"));
    server_.SetChannelPrincipal(clients_[0]->channel_id, who);
    SendRead(*clients_[0], 99, 1);
    ASSERT_TRUE(clients_[0]->ReadResponse());
    ASSERT_TRUE(OpenFrom("127.0.1.1"));
    ASSERT_TRUE(OpenFrom("127.0.2.1"));
    const std::string hello =
        RawClient::Hello(65536, 65536, 0, 0, server_.url());
    RawClient crowd, station;
    crowd.local_address = "127.0.3.1";
    station.local_address = "127.0.5.2";
    ASSERT_TRUE(crowd.Connect(server_.port()));
    ASSERT_TRUE(crowd.Send(hello));
    EXPECT_FALSE(crowd.Receive(kMustNotHappenMs));
    ASSERT_TRUE(station.Connect(server_.port()));
    ASSERT_TRUE(station.Send(hello));
    ExpectErrAndClose(ranked ? crowd : station, OpcUa_BadTcpServerTooBusy);
    EXPECT_FALSE((ranked ? station : crowd).Receive(kMustNotHappenMs));
  }
};

TEST_F(OpcUaLineRankTest, UsersLoginRanksItsGroup) {
  ExpectStationRanked(Principal::ForUser("u1", false), true);
}

TEST_F(OpcUaLineRankTest, AnonymousSessionEarnsNoRank) {
  ExpectStationRanked(Principal::ForAddress("127.0.5.1"), false);
}

// A newcomer still waiting for a place when the endpoint stops gets its
// ERR, and its refusal is written with the others' at the stop (before,
// 62-64 refusals a stop were missing from the log).
TEST_F(OpcUaPreSessionTest, WaiterAtTheStopIsRefusedAndCounted) {
  TestLogSink log;
  OpcUaLimits limits;
  limits.max_pre_session_channels = 1;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  ASSERT_TRUE(OpenFrom("127.0.11.1"));
  RawClient waiter;
  waiter.local_address = "127.0.12.1";
  ASSERT_TRUE(waiter.Connect(server_.port()));
  ASSERT_TRUE(waiter.Send(RawClient::Hello(65536, 65536, 0, 0, server_.url())));
  EXPECT_FALSE(waiter.Receive(kMustNotHappenMs));
  server_.Stop();
  ExpectErrAndClose(waiter, OpcUa_BadTcpServerTooBusy);
  size_t counted = 0;
  for (const TestLogRecord& record : log.Find(
           "Connection refused: too many connections (BadTcpServerTooBusy)"))
    counted += record.attributes.count("Address") &&
               record.attributes.at("Address") == "127.0.12.1";
  EXPECT_EQ(counted, 1u);
}

// One address past its share of channels without a session still gets
// every free place (before: refused past 5, while 35 places were free);
// once they are full, a neighbour in its /24 takes the oldest of its
// places, however young, and a third address holding nothing takes the
// next.
TEST_F(OpcUaPreSessionTest, OneAddressLeavesItsNeighbourRoom) {
  OpcUaLimits limits;
  ASSERT_EQ(limits.pre_session_member_share * 2,
            limits.pre_session_group_share);
  limits.max_pre_session_channels = 10;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(OpenFrom("127.0.2.1")) << i;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(OpenFrom("127.0.2.2")) << i;
  ASSERT_TRUE(OpenFrom("127.0.2.2"));
  EXPECT_TRUE(clients_[0]->WaitForClose());
  ASSERT_TRUE(OpenFrom("127.0.2.3"));
  EXPECT_TRUE(clients_[1]->WaitForClose());
  for (size_t i = 2; i < clients_.size(); ++i)
    EXPECT_FALSE(clients_[i]->WaitForClose(i == 2 ? kMustNotHappenMs : 0)) << i;
}

// A session closed soon after its activation came to nothing, as a
// channel given up, and a channel's grace runs from its connect, not from
// its last session: a channel 2 s old whose short session just ended is
// taken for a newcomer at once (before: its grace started again), and an
// address that cycled two short sessions keeps no grace for its next
// channel.
TEST_F(OpcUaPreSessionTest, ShortSessionsCountAsGivenUpAndKeepNoGrace) {
  OpcUaLimits limits;
  limits.max_pre_session_channels = 2;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  ASSERT_TRUE(OpenFrom("127.0.2.1"));
  RawClient& cycler = *clients_[0];
  clock_.Advance(base::TimeDelta::FromSeconds(2));
  SetActive(cycler, true);
  SetActive(cycler, false);
  ASSERT_TRUE(OpenFrom("127.0.3.1"));
  ASSERT_TRUE(OpenFrom("127.0.4.1"));
  EXPECT_TRUE(cycler.WaitForClose());
  EXPECT_FALSE(clients_[1]->WaitForClose(kMustNotHappenMs));

  // Two short sessions on one channel, then it leaves: its address's next
  // channel, however young, goes to a newcomer, while another group's
  // young one is spared.
  clock_.Advance(base::TimeDelta::FromSeconds(11));
  for (auto& client : clients_) client->Disconnect();
  ASSERT_TRUE(StackWaitFor(
      [&] { return server_.channels_opened == server_.channels_closed; }));
  clients_.clear();
  ASSERT_TRUE(OpenFrom("127.0.6.1"));
  for (int i = 0; i < 2; ++i) {
    SetActive(*clients_[0], true);
    SetActive(*clients_[0], false);
  }
  clients_[0]->Disconnect();
  ASSERT_TRUE(StackWaitFor(
      [&] { return server_.channels_opened == server_.channels_closed; }));
  clock_.Advance(base::TimeDelta::FromSeconds(3));
  ASSERT_TRUE(OpenFrom("127.0.6.1"));
  ASSERT_TRUE(OpenFrom("127.0.7.1"));
  ASSERT_TRUE(OpenFrom("127.0.8.1"));
  EXPECT_TRUE(clients_[1]->WaitForClose());
  EXPECT_FALSE(clients_[2]->WaitForClose(kMustNotHappenMs));
}

// Sixty addresses of one /24 that keep reopening channels without a
// session take every free place, but past their group's share their
// places are spared for nobody: a client of another group gets in every
// time, and keeps its channel while it progresses.
TEST_F(OpcUaPreSessionTest, AnotherAddressGroupAlwaysGetsIn) {
  // Answered at once: each client here waits for its answer in turn.
  OpcUaLimits limits;
  limits.pre_session_wait = base::TimeDelta();
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  std::vector<std::unique_ptr<RawClient>> held;
  size_t refused = 0;
  // Only the channels that opened are kept: the refused ones' sockets go.
  auto open = [&](const std::string& address) {
    auto client = std::make_unique<RawClient>();
    client->local_address = address;
    if (client->Handshake(server_.port()))
      held.push_back(std::move(client));
    else
      ++refused;
  };
  auto attacker = [](int i) { return "127.0.1." + std::to_string(i); };
  for (int attempt = 0; attempt < 6; ++attempt) {
    for (int a = 1; a <= 60; ++a) open(attacker(a));
    RawClient other;
    other.local_address = "127.0.2.1";
    ASSERT_TRUE(other.Handshake(server_.port())) << attempt;
    for (int a = 1; a <= 60; ++a) open(attacker(a));
    clock_.Advance(base::TimeDelta::FromSeconds(5));
    EXPECT_FALSE(other.WaitForClose(50)) << attempt;
    SetActive(other, true);
    EXPECT_FALSE(other.WaitForClose(50)) << attempt;
    server_.SetChannelActive(other.channel_id, false);
  }
  // Refused, or making room in their own group for each other: never more
  // than the places at once.
  std::printf("attackers refused at accept: %zu of 720\n", refused);
  EXPECT_TRUE(StackWaitFor([&] {
    return server_.channels_opened - server_.channels_closed <=
           int(OpcUaLimits().max_pre_session_channels);
  }));
}

// A channel without a session is spared for the handshake time after its
// connect, whatever it sends: past it, channels that keep sending requests
// give their places by the rule of the largest, to a neighbour of a busy
// /24 (its address holding the fewest) and to a newcomer's group when four
// groups fill the pool.
TEST_F(OpcUaPreSessionTest, TalkingChannelsPastTheirGraceMakeRoom) {
  int handle = 0;
  auto talk = [&] {
    clock_.Advance(base::TimeDelta::FromSeconds(3));
    for (auto& client : clients_) {
      if (client->channel_id == 0) continue;
      SendRead(*client, uint32_t(++handle), 1);
      ASSERT_TRUE(client->ReadResponse());
    }
  };
  // 127.0.1.2-9 hold their group's share, .2 and .3 two channels each.
  for (int a = 2; a <= 9; ++a) {
    for (int n = 0; n < (a <= 3 ? 2 : 1); ++n)
      ASSERT_TRUE(OpenFrom("127.0.1." + std::to_string(a)));
  }
  for (int i = 0; i < 4; ++i) talk();
  // A free place: nobody gives way for it.
  ASSERT_TRUE(OpenFrom("127.0.1.10"));
  EXPECT_FALSE(clients_.front()->WaitForClose(kMustNotHappenMs));

  for (int g = 2; g <= 4; ++g) {
    for (int a = 1; a <= 10; ++a)
      ASSERT_TRUE(
          OpenFrom("127.0." + std::to_string(g) + "." + std::to_string(a)));
  }
  // The last took the oldest of the address holding the most of the group
  // holding the most.
  ASSERT_TRUE(clients_.front()->WaitForClose());
  clients_.front()->channel_id = 0;
  for (int i = 0; i < 4; ++i) talk();
  const int closed = server_.channels_closed;
  RawClient newcomer;
  newcomer.local_address = "127.0.9.1";
  ASSERT_TRUE(newcomer.Handshake(server_.port()));
  EXPECT_TRUE(
      StackWaitFor([&] { return server_.channels_closed == closed + 1; }));
}

// The handshake time is a preference, not a right: 40 /24s holding one
// channel each, reopened every 8 s, keep all of them within it, yet a
// newcomer gets in in the place of the oldest. The crowd reconnecting what
// it lost takes its own oldest places, and then not the newcomer's, the
// oldest left but younger than the minimal grace (before: every Hello of a
// newcomer refused).
TEST_F(OpcUaPreSessionTest, CrowdWithinTheHandshakeTimeLeavesRoom) {
  ASSERT_EQ(OpcUaLimits().max_pre_session_channels, 40u);
  std::vector<std::unique_ptr<RawClient>> crowd(41);
  auto open = [&](int n) {
    crowd[n] = std::make_unique<RawClient>();
    crowd[n]->local_address = "127." + std::to_string(n) + ".0.1";
    return crowd[n]->Handshake(server_.port());
  };
  // Opened 200 ms apart, then 1.5 s on: 1.5 to 9.3 s old, all within the
  // handshake time as a crowd reopening them every 8 s keeps them.
  for (int n = 1; n <= 40; ++n) {
    clock_.Advance(base::TimeDelta::FromMilliseconds(200));
    ASSERT_TRUE(open(n)) << n;
  }
  clock_.Advance(base::TimeDelta::FromMilliseconds(1500));
  RawClient newcomer;
  newcomer.local_address = "127.0.0.1";
  ASSERT_TRUE(newcomer.Handshake(server_.port()));
  EXPECT_TRUE(crowd[1]->WaitForClose());

  clock_.Advance(base::TimeDelta::FromMilliseconds(500));
  // The newcomer goes on with its login, as an honest client does at once:
  // a place left silent while every place is held keeps no grace.
  SendRead(newcomer, 1, 1);
  ASSERT_TRUE(newcomer.ReadResponse());
  for (int n = 1; n < 40; ++n) {
    ASSERT_TRUE(open(n)) << n;
    ASSERT_TRUE(crowd[n + 1]->WaitForClose()) << n;
  }
  EXPECT_FALSE(open(40));
  EXPECT_FALSE(newcomer.WaitForClose(kMustNotHappenMs));
}

// Every place held by channels that opened and went silent (a crowd that
// activates a session 0.9 s after each connect keeps them all younger
// than the grace): a newcomer gets in in the place of the oldest once it
// has been silent a while; while they are fresh, it is refused (before:
// refused either way, root 2 of 63 beside 80 such addresses).
TEST_F(OpcUaPreSessionTest, SilentChannelsKeepNoGraceWhenAllAreHeld) {
  for (const int silent_ms : {300, 50}) {
    SCOPED_TRACE(silent_ms);
    std::vector<std::unique_ptr<RawClient>> crowd(40);
    for (int n = 0; n < 40; ++n) {
      crowd[n] = std::make_unique<RawClient>();
      crowd[n]->local_address =
          "127." + std::to_string(n + 1) + "." +
          std::to_string(silent_ms / 10) + ".1";
      ASSERT_TRUE(crowd[n]->Handshake(server_.port())) << n;
      clock_.Advance(base::TimeDelta::FromMilliseconds(1));
    }
    clock_.Advance(base::TimeDelta::FromMilliseconds(silent_ms));
    {
      RawClient newcomer;
      newcomer.local_address = "127.0.0." + std::to_string(silent_ms / 10);
      EXPECT_EQ(newcomer.Handshake(server_.port()), silent_ms >= 100);
      if (silent_ms >= 100) {
        EXPECT_TRUE(crowd[0]->WaitForClose());
      } else {
        EXPECT_FALSE(crowd[0]->WaitForClose(kMustNotHappenMs));
      }
    }
    // The next round starts with the places free.
    crowd.clear();
    ASSERT_TRUE(StackWaitFor(
        [&] { return server_.channels_opened == server_.channels_closed; }));
    clock_.Advance(base::TimeDelta::FromSeconds(60));
  }
}

// Crowds that keep channels without a session and reopen each 0.65-0.9 s
// after it opened, on the test clock in steps of 50 ms: two addresses of
// root's /24 with 5 channels each, 40 /24s with one each, and both at
// once. Root, from the first crowd's /24, connects and activates a
// session. Once the crowd has reopened a few times, root comes every
// second: at least 18 of its 20 Hellos are answered (before: none, every
// channel within its grace). From the crowd's first moment, root's
// stations come every 50 ms for 3 s: once the crowd's addresses are
// hurried (their third connection, 1.3 s on), at least 31 of their 34
// Hellos are answered (all of them here). Before that every crowd channel
// is younger than the minimal grace and of an address that opened at most
// twice, as an honest client's retrying or handshaking are, and spared:
// a newcomer gets in only where a reopening channel left a place free.
// How many were refused before is printed.
TEST_F(OpcUaPreSessionTest, ChurningCrowdsLeaveRootItsHellos) {
  // Answered at once: each client here waits for its answer in turn.
  OpcUaLimits limits;
  limits.pre_session_wait = base::TimeDelta();
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  struct Case {
    const char* name;
    // Addresses, and the channels each keeps.
    std::vector<std::pair<std::string, int>> crowd;
    // Root's first Hello at this step, then one every `root_every` steps.
    int root_from = 0;
    int root_every = 0;
    int hellos = 0;
    // Of root's Hellos from this step on, at least `at_least` answered.
    int counted_from = 0;
    int at_least = 0;
    // Each Hello from another address of root's /24, so that the refused
    // ones spend no address's rate (a client retrying every 50 ms is past
    // its own after four).
    bool fresh_addresses = false;
  };
  const std::vector<std::pair<std::string, int>> neighbours = {
      {"127.0.2.1", 5}, {"127.0.2.2", 5}};
  std::vector<std::pair<std::string, int>> groups;
  for (int g = 0; g < 40; ++g)
    groups.push_back({"127.1." + std::to_string(10 + g) + ".1", 1});
  std::vector<std::pair<std::string, int>> both = neighbours;
  both.insert(both.end(), groups.begin(), groups.end());
  const Case kCases[] = {
      {"two addresses of root's /24", neighbours, 60, 20, 20, 0, 18, false},
      {"40 /24s", groups, 60, 20, 20, 0, 18, false},
      // Counted from step 27: the crowd's third connections are 1.3 s
      // after its first.
      {"both, from their first moment", both, 1, 1, 60, 27, 31, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct Channel {
      std::string address;
      std::unique_ptr<RawClient> client;
      base::TimeTicks reopen_at;
    };
    std::vector<Channel> crowd;
    int next_delay = 0;
    auto reopen = [&](Channel& channel) {
      if (channel.client) channel.client->Disconnect();
      channel.client = std::make_unique<RawClient>();
      channel.client->local_address = channel.address;
      channel.client->Handshake(server_.port());
      // 650, 700, ... 900 ms after it opened.
      channel.reopen_at = clock_.NowTicks() +
                          base::TimeDelta::FromMilliseconds(
                              650 + 50 * (next_delay++ % 6));
    };
    for (const auto& [address, channels] : c.crowd) {
      for (int i = 0; i < channels; ++i) {
        crowd.push_back(Channel{address, nullptr, {}});
        reopen(crowd.back());
      }
    }
    int answered = 0, refused_before = 0;
    const int last = c.root_from + (c.hellos - 1) * c.root_every;
    for (int step = 1; step <= last; ++step) {
      clock_.Advance(base::TimeDelta::FromMilliseconds(50));
      for (Channel& channel : crowd) {
        if (clock_.NowTicks() >= channel.reopen_at) reopen(channel);
      }
      if (step < c.root_from || (step - c.root_from) % c.root_every != 0)
        continue;
      RawClient root;
      root.local_address = c.fresh_addresses
                               ? "127.0.2." + std::to_string(100 + step)
                               : std::string("127.0.2.50");
      if (!root.Handshake(server_.port())) {
        refused_before += step < c.counted_from;
        continue;
      }
      answered += step >= c.counted_from;
      // Its session, then it leaves.
      SetActive(root, true);
      root.Disconnect();
    }
    std::printf(
        "%s: root's Hellos answered %d of %d; refused before the crowd was "
        "hurried: %d\n",
        c.name, answered,
        c.hellos - std::max(0, c.counted_from - c.root_from) / c.root_every,
        refused_before);
    EXPECT_GE(answered, c.at_least);
    for (Channel& channel : crowd) channel.client->Disconnect();
    // Every channel gone, and the crowd's rate earned back.
    ASSERT_TRUE(StackWaitFor(
        [&] { return server_.channels_opened == server_.channels_closed; }));
    clock_.Advance(base::TimeDelta::FromMinutes(1));
  }
}

// A crowd that keeps 42 channels without a session, each closed by its
// client 0.65-0.9 s after its connect and opened again from the next
// address: of 160 addresses in 40 /24s (every address opens once in 3 s
// and every /24 once in 0.8 s), or a fresh /24 each time. Each stays
// within its rate, so none is hurried, and every place is younger than
// the minimal grace. The channels given up take the grace from the next
// ones of their addresses and groups, and, spread thinner, of the whole
// endpoint: once the crowd has run for 3 s, root connects every second,
// from its own /24, from a fresh one and from a crowd's /24, and
// activates a session: at least 19 of its 21 Hellos are answered (all of
// them here; none with the rule off).
TEST_F(OpcUaPreSessionTest,
       CrowdRotatingOverAddressesWithinTheirRatesLeavesRootItsHellos) {
  struct Case {
    const char* name;
    std::function<std::string(int k)> address;
  };
  const Case kCases[] = {
      {"160 addresses in 40 /24s",
       [](int k) {
         k %= 160;
         return "127.2." + std::to_string(k % 40 + 1) + "." +
                std::to_string(k / 40 + 1);
       }},
      {"a fresh /24 each time",
       [](int k) {
         return "127." + std::to_string(10 + k / 250) + "." +
                std::to_string(k % 250 + 1) + ".1";
       }},
  };
  constexpr int kChannels = 42;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int next_address = 0, next_delay = 0;
    struct Channel {
      std::unique_ptr<RawClient> client;
      bool open = false;
      base::TimeTicks reopen_at;
    };
    std::vector<Channel> crowd(kChannels);
    auto reopen = [&](Channel& channel) {
      // Unless a newcomer took its place (the stack closed it before that
      // newcomer's handshake was answered), it gives up its channel, and
      // waits until the stack has seen it. (A wait of 2 ms polls 1 ms.)
      if (channel.open && !channel.client->WaitForClose(2)) {
        const int closed = server_.channels_closed;
        channel.client->Disconnect();
        ASSERT_TRUE(
            StackWaitFor([&] { return server_.channels_closed > closed; }));
      }
      channel.client = std::make_unique<RawClient>();
      channel.client->local_address = c.address(next_address++);
      channel.open = channel.client->Handshake(server_.port());
      channel.reopen_at =
          clock_.NowTicks() +
          base::TimeDelta::FromMilliseconds(650 + 50 * (next_delay++ % 6));
    };
    int answered = 0, hellos = 0;
    // 3 s of the crowd, then root every second for 21 s.
    for (int step = 0; step < 480; ++step) {
      // The crowd's first channels open over its first 0.8 s.
      for (int n = 0; n < kChannels; ++n) {
        if (step == n % 16 && !crowd[n].client) reopen(crowd[n]);
        if (crowd[n].client && clock_.NowTicks() >= crowd[n].reopen_at)
          reopen(crowd[n]);
      }
      if (step >= 60 && step % 20 == 0) {
        const int i = hellos++;
        RawClient root;
        root.local_address = i % 3 == 0   ? std::string("127.0.0.1")
                             : i % 3 == 1 ? "127.3." + std::to_string(i) + ".1"
                                          : c.address(i) + "0";
        if (root.Handshake(server_.port())) {
          ++answered;
          SetActive(root, true);
        }
        root.Disconnect();
      }
      clock_.Advance(base::TimeDelta::FromMilliseconds(50));
    }
    std::printf("%s: root's Hellos answered beside the crowd: %d of %d\n",
                c.name, answered, hellos);
    EXPECT_EQ(hellos, 21);
    EXPECT_GE(answered, 19);
    for (Channel& channel : crowd) channel.client->Disconnect();
    ASSERT_TRUE(StackWaitFor(
        [&] { return server_.channels_opened == server_.channels_closed; }));
    clock_.Advance(base::TimeDelta::FromMinutes(2));
  }
}

// A crowd that never gives up a channel itself: 100 connections a second,
// each from the next of 400 addresses in 200 /24s (every address and group
// within its rate), each kept open until the stack closes it. Every place
// then goes, just past the minimal grace, to the crowd's next connection,
// and root's Hellos find none. A channel taken for a newcomer before its
// session came to nothing, as one its client gave up: its address soon
// takes no other's place, and the endpoint spares no channel. Once the
// crowd has run for 3 s, root connects every second, from its own /24,
// from a fresh one and from a crowd's /24: at least 19 of its 21 Hellos
// are answered.
TEST_F(OpcUaPreSessionTest,
       CrowdLettingTheStackTakeItsChannelsLeavesRootItsHellos) {
  // Answered at once: each client here waits for its answer in turn.
  OpcUaLimits limits;
  limits.pre_session_wait = base::TimeDelta();
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  auto address = [](int k) {
    k %= 400;
    return "127.4." + std::to_string(k % 200 + 1) + "." +
           std::to_string(k / 200 + 1);
  };
  std::vector<std::unique_ptr<RawClient>> crowd;
  int next_address = 0, answered = 0, hellos = 0;
  for (int step = 0; step < 480; ++step) {
    std::erase_if(crowd, [](const auto& client) {
      return client->ClosedByPeer();
    });
    for (int i = 0; i < 5; ++i) {
      auto client = std::make_unique<RawClient>();
      client->local_address = address(next_address++);
      if (client->Handshake(server_.port())) crowd.push_back(std::move(client));
    }
    if (step >= 60 && step % 20 == 0) {
      const int i = hellos++;
      RawClient root;
      root.local_address = i % 3 == 0   ? std::string("127.0.0.1")
                           : i % 3 == 1 ? "127.5." + std::to_string(i) + ".1"
                                        : address(i) + "0";
      if (root.Handshake(server_.port())) {
        ++answered;
        SetActive(root, true);
      }
      root.Disconnect();
    }
    clock_.Advance(base::TimeDelta::FromMilliseconds(50));
  }
  std::printf("root's Hellos answered beside the crowd: %d of %d\n", answered,
              hellos);
  EXPECT_EQ(hellos, 21);
  EXPECT_GE(answered, 19);
  for (auto& client : crowd) client->Disconnect();
  ASSERT_TRUE(StackWaitFor(
      [&] { return server_.channels_opened == server_.channels_closed; }));
}

// The unfinished messages of 80 principals, each small, pass the budget
// (no principal keeps a floor): they are shed, the largest first, before
// the answers root reads within its share, although root holds the most.
TEST_F(OpcUaPreSessionTest, UnfinishedRequestsGoBeforeAnswersBeingRead) {
  OpcUaLimits limits;
  limits.held_bytes_budget = 16 << 20;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  auto open_as = [&](RawClient& client, const std::string& address,
                     const Principal& who) {
    client.local_address = address;
    ASSERT_TRUE(client.Handshake(server_.port()));
    server_.SetChannelPrincipal(client.channel_id, who);
    SendRead(client, 99, 1);
    ASSERT_TRUE(client.ReadResponse());
  };
  RawClient root;
  open_as(root, "127.0.0.9", Principal::ForUser("root", true));
  // About 8 MB of answers, which root reads only later.
  constexpr int kReads = 30;
  for (int i = 0; i < kReads; ++i) SendRead(root, uint32_t(i), 10000);
  ASSERT_TRUE(StackWaitFor([&] { return server_.reads == kReads + 1; }));
  std::vector<std::unique_ptr<RawClient>> users(80);
  const std::string piece(60000, '\0');
  for (size_t u = 0; u < users.size(); ++u) {
    users[u] = std::make_unique<RawClient>();
    open_as(*users[u], "127.0.10." + std::to_string(u + 1),
            Principal::ForUser("u" + std::to_string(u), false));
    for (int i = 0; i < 4; ++i) {
      users[u]->Send(RawClient::Chunk("MSG", 'C', users[u]->channel_id,
                                      users[u]->token_id,
                                      users[u]->next_sequence++, 50, piece));
    }
  }
  ASSERT_TRUE(StackWaitFor([&] { return server_.channels_closed >= 10; }));
  int answers = 0;
  while (answers < kReads && root.ReadResponse()) ++answers;
  EXPECT_EQ(answers, kReads);
  EXPECT_FALSE(root.WaitForClose(kMustNotHappenMs));
}

// What connections hold is charged to the principal holding each channel:
// past the budget, the user holding unfinished messages on many channels,
// each smaller than root's one, is shed, never root. An unfinished message
// of a channel with a session has a deadline too.
TEST_F(OpcUaPreSessionTest, HeldBytesAreShedFromThePrincipalHoldingTheMost) {
  OpcUaLimits limits;
  limits.held_bytes_budget = 2 << 20;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  auto open_as = [&](RawClient& client, const Principal& who) {
    ASSERT_TRUE(client.Handshake(server_.port()));
    server_.SetChannelPrincipal(client.channel_id, who);
    SendRead(client, 99, 1);
    ASSERT_TRUE(client.ReadResponse());
  };
  const std::string piece(60000, '\0');
  auto hold = [&](RawClient& client, size_t bytes) {
    for (size_t sent = 0; sent < bytes; sent += piece.size()) {
      client.Send(RawClient::Chunk("MSG", 'C', client.channel_id,
                                   client.token_id, client.next_sequence++, 50,
                                   piece));
    }
  };
  RawClient root;
  open_as(root, Principal::ForUser("root", true));
  std::vector<std::unique_ptr<RawClient>> u1(10);
  for (auto& client : u1) {
    client = std::make_unique<RawClient>();
    open_as(*client, Principal::ForUser("u1", false));
  }
  // Root holds about 480 KB, each of u1's channels about 240 KB: past the
  // 2 MiB budget from u1's seventh on.
  hold(root, 480000);
  for (auto& client : u1) hold(*client, 180000);
  ASSERT_TRUE(StackWaitFor([&] { return server_.channels_closed >= 2; }));
  EXPECT_FALSE(root.WaitForClose(kMustNotHappenMs));

  // The unfinished messages go when their time is up, after a session too.
  clock_.Advance(limits.session_message_time - base::TimeDelta::FromSeconds(1));
  EXPECT_FALSE(root.WaitForClose(kMustNotHappenMs));
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(root.WaitForClose());
  EXPECT_TRUE(u1.back()->WaitForClose());
}

// Request fields are bounded as they are decoded, before what they hold
// is allocated: an array past the largest operation limit answers
// BadTooManyOperations, a string past 4 KiB BadEncodingLimitsExceeded, and
// the channel goes on.
TEST_F(OpcUaStackTest, RequestFieldsAreBoundedAsTheyAreDecoded) {
  // The server's bounds; channels take them when they connect.
  OpcUa_ProxyStubConfiguration config;
  std::memset(&config, 0xFF, sizeof(config));
  config.bProxyStub_Trace_Enabled = false;
  config.iSerializer_MaxStringLength = 4096;
  config.iSerializer_MaxByteStringLength = 16384;
  config.iSerializer_MaxArrayLength = 10000;
  ASSERT_EQ(OpcUa_ProxyStub_Initialize(nullptr, &config), OpcUa_Good);
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  auto answer_to = [&](const std::string& body) {
    client.SendBody(body);
    return client.ReadResponse();
  };
  auto with_string_id = [](size_t length) {
    OpcUa_ReadRequest read;
    OpcUa_ReadRequest_Initialize(&read);
    OpcUa_ReadValueId id;
    OpcUa_ReadValueId_Initialize(&id);
    id.AttributeId = 13;
    id.NodeId.IdentifierType = OpcUa_IdentifierType_String;
    const std::string text(length, 'x');
    EXPECT_EQ(OpcUa_String_CopyBytes(&id.NodeId.Identifier.String, text.data(),
                                     text.size()),
              OpcUa_Good);
    read.NodesToRead = &id;
    read.NoOfNodesToRead = 1;
    std::string body =
        RawClient::Body(&OpcUa_ReadRequest_EncodeableType, &read);
    OpcUa_ReadValueId_Clear(&id);
    return body;
  };
  const struct {
    std::string body;
    std::optional<uint32_t> fault;
    int results;
  } kCases[] = {
      {ReadBody(1, 10001), OpcUa_BadTooManyOperations, -1},
      {ReadBody(2, 10000), std::nullopt, 10000},
      {with_string_id(4097), OpcUa_BadEncodingLimitsExceeded, -1},
      {with_string_id(4096), std::nullopt, 1},
  };
  for (const auto& c : kCases) {
    auto response = answer_to(c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(RawClient::FaultOf(*response), c.fault);
    if (!c.fault) {
      EXPECT_EQ(ReadResults(*response), c.results);
    }
  }
  std::memset(&config, 0xFF, sizeof(config));
  config.bProxyStub_Trace_Enabled = false;
  OpcUa_ProxyStub_Initialize(nullptr, &config);
}

TEST_F(OpcUaStackTest, ClientThatNeverReadsIsDropped) {
  OpcUaLimits limits;
  limits.send_queue_bytes = 256 * 1024;
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  // About 8 MB of answers that nobody reads: more than the socket buffers
  // hold, so the queue passes its limit and the connection goes.
  for (int i = 0; i < 30; ++i) SendRead(client, uint32_t(i), 10000);
  EXPECT_TRUE(StackWaitFor([&] { return server_.channels_closed == 1; }));
  EXPECT_TRUE(client.WaitForClose());
}

// The unfinished messages and unsent answers of all connections share one
// budget: past it the connection holding the most goes, and the others are
// answered.
TEST_F(OpcUaStackTest, HeldBytesOfAllConnectionsShareOneBudget) {
  auto set_budget = [&](size_t bytes) {
    OpcUaLimits limits;
    limits.held_bytes_budget = bytes;
    OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  };
  set_budget(1 << 20);
  RawClient hoarder, reader, idle;
  for (RawClient* client : {&hoarder, &reader, &idle}) {
    ASSERT_TRUE(client->Handshake(server_.port()));
    // A session lifts the 64 KiB bound of a message.
    server_.SetChannelActive(client->channel_id, true);
    SendRead(*client, 99, 1);
    ASSERT_TRUE(client->ReadResponse());
  }
  // 720 KB of a message that never ends: within the budget alone.
  std::atomic<size_t>& received = CountBytesFromClients();
  const std::string piece(60000, '\0');
  size_t sent = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string chunk =
        RawClient::Chunk("MSG", 'C', hoarder.channel_id, hoarder.token_id,
                         hoarder.next_sequence++, 50, piece);
    hoarder.Send(chunk);
    sent += chunk.size();
  }
  ASSERT_TRUE(StackWaitFor([&] { return received == sent; }));
  OpcUa_Test_SetTee(nullptr, nullptr);
  EXPECT_FALSE(hoarder.WaitForClose(300));
  // A chunked request of another client passes the budget with it.
  ASSERT_GT(ReadBody(2, 5000).size(), 65536u);
  SendRead(reader, 2, 5000);
  auto answer = reader.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ReadResults(*answer), 5000);
  EXPECT_TRUE(hoarder.WaitForClose());

  // About 16 MB of answers that nobody reads, more than the socket buffers
  // take, then the channel's close: what it still sends counts, and it goes
  // once the budget is passed.
  set_budget(OpcUaLimits().held_bytes_budget);
  const int closed_before = server_.channels_closed;
  for (int i = 0; i < 60; ++i) SendRead(idle, uint32_t(i), 10000);
  OpcUa_CloseSecureChannelRequest close;
  OpcUa_CloseSecureChannelRequest_Initialize(&close);
  idle.Send(RawClient::Chunk(
      "CLO", 'F', idle.channel_id, idle.token_id, idle.next_sequence++,
      idle.next_request_id++,
      RawClient::Body(&OpcUa_CloseSecureChannelRequest_EncodeableType,
                      &close)));
  ASSERT_TRUE(StackWaitFor(
      [&] { return server_.channels_closed == closed_before + 1; }));
  set_budget(1 << 20);
  SendRead(reader, 3, 1);
  EXPECT_EQ(ReadResults(*reader.ReadResponse()), 1);
  int answers = 0;
  while (idle.ReadResponse(2000)) ++answers;
  // What the socket buffers took before it went (about 16 answers), not
  // all 60.
  EXPECT_LT(answers, 30);
}

TEST_F(OpcUaStackTest, ListenOnAllInterfacesServesLoopback) {
  OpcUa_ServiceType* no_rows[] = {nullptr};
  OpcUa_Endpoint endpoint = 0;
  ASSERT_EQ(OpcUa_Endpoint_Create(
                &endpoint, OpcUa_Endpoint_SerializerType_Binary, no_rows),
            OpcUa_Good);
  // A port near the stub's, trying a few in case one is taken. The host
  // name is not resolved when listening on every interface.
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !port; ++attempt) {
    uint16_t candidate = uint16_t(server_.port() + 1 + attempt * 7);
    std::string url = "opc.tcp://any-host-name:" + std::to_string(candidate);
    if (OpcUa_Endpoint_Open(endpoint, url.c_str(), true, nullptr, nullptr,
                            nullptr, nullptr, nullptr, 0,
                            nullptr) == OpcUa_Good)
      port = candidate;
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(OpcUa_Endpoint_GetListenPort(endpoint), port);
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Send(RawClient::Hello(65536, 65536, 0, 0, "opc.tcp://x"));
  auto ack = client.Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, "ACK");
  OpcUa_Endpoint_Delete(&endpoint);
}

TEST_F(OpcUaStackTest, HandshakeThatStopsHalfwayIsClosed) {
  OpcUaLimits limits;
  limits.handshake_time = base::TimeDelta::FromMilliseconds(50);
  OpcUa_Endpoint_SetLimits(server_.endpoint(), limits);
  RawClient silent;
  ASSERT_TRUE(silent.Connect(server_.port()));
  EXPECT_TRUE(silent.WaitForClose());
  // HEL, then no OpenSecureChannel.
  RawClient hello_only;
  ASSERT_TRUE(hello_only.Connect(server_.port()));
  hello_only.Send(RawClient::Hello(65536, 65536, 0, 0, server_.url()));
  auto ack = hello_only.Receive();
  ASSERT_TRUE(ack && ack->type == "ACK");
  EXPECT_TRUE(hello_only.WaitForClose());
  // An open channel has no such limit.
  RawClient open;
  ASSERT_TRUE(open.Handshake(server_.port()));
  SendRead(open, 1, 1);
  auto answer = open.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ReadResults(*answer), 1);
}

// A token lives its revised lifetime and a grace of a quarter of it, at
// least 2.5 s; renewals keep the channel, the lack of one closes it.
TEST_F(OpcUaStackTest, ChannelWithAnExpiredTokenIsClosed) {
  RawClient client;
  client.lifetime_ms = 1000;
  const auto opened = StackClock::now();
  ASSERT_TRUE(client.Handshake(server_.port()));
  // Renewed every 500 ms for 4 s: past the first token's end and grace.
  auto renewed = opened;
  while (StackClock::now() - opened < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    renewed = StackClock::now();
    ASSERT_TRUE(client.Renew());
  }
  SendRead(client, 1, 1);
  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ReadResults(*answer), 1);
  ASSERT_TRUE(client.WaitForClose(30000));
  EXPECT_GE(StackClock::now() - renewed, std::chrono::milliseconds(3500));
}

TEST_F(OpcUaStackTest, AnswersFromAnotherThreadAndForGoneChannels) {
  HoldReads();
  auto take = [&] {
    OpcUa_EndpointContext context = 0;
    StackWaitFor([&] {
      std::lock_guard<std::mutex> lock(held_mutex_);
      if (held_.empty()) return false;
      context = held_.back();
      held_.pop_back();
      return true;
    });
    return context;
  };
  OpcUa_ReadRequest request;
  OpcUa_ReadRequest_Initialize(&request);
  request.RequestHeader.RequestHandle = 61;
  request.NoOfNodesToRead = 2;
  OpcUa_ReadResponse response;
  OpcUa_ReadResponse_Initialize(&response);
  opcua_testing::FillReadResponse(request, &response);

  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  SendRead(client, 61, 2);
  OpcUa_EndpointContext context = take();
  ASSERT_NE(context, 0u);
  std::thread answer([&] {
    EXPECT_EQ(OpcUa_Endpoint_EndSendResponse(
                  server_.endpoint(), &context, OpcUa_Good, &response,
                  &OpcUa_ReadResponse_EncodeableType),
              OpcUa_Good);
  });
  answer.join();
  auto received = client.ReadResponse();
  ASSERT_TRUE(received);
  uint32_t handle = 0;
  EXPECT_EQ(ReadResults(*received, &handle), 2);
  EXPECT_EQ(handle, 61u);
  // One answer per context.
  OpcUa_EndpointContext stale = 0;
  EXPECT_TRUE(OpcUa_IsBad(OpcUa_Endpoint_EndSendResponse(
      server_.endpoint(), &stale, OpcUa_Good, &response,
      &OpcUa_ReadResponse_EncodeableType)));

  // The channel goes before the answer.
  SendRead(client, 62, 2);
  context = take();
  client.Disconnect();
  ASSERT_TRUE(StackWaitFor([&] { return server_.channels_closed == 1; }));
  EXPECT_TRUE(OpcUa_IsBad(OpcUa_Endpoint_EndSendResponse(
      server_.endpoint(), &context, OpcUa_Good, &response,
      &OpcUa_ReadResponse_EncodeableType)));

  // The endpoint closes before the answer.
  RawClient second;
  ASSERT_TRUE(second.Handshake(server_.port()));
  SendRead(second, 63, 2);
  context = take();
  ASSERT_EQ(OpcUa_Endpoint_Close(server_.endpoint()), OpcUa_Good);
  EXPECT_TRUE(OpcUa_IsBad(OpcUa_Endpoint_EndSendResponse(
      server_.endpoint(), &context, OpcUa_Good, &response,
      &OpcUa_ReadResponse_EncodeableType)));
  EXPECT_TRUE(second.WaitForClose());
  OpcUa_ReadResponse_Clear(&response);
}

TEST_F(OpcUaStackTest, CloseWaitsForARunningServiceFunction) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_service = false, release = false, left_service = false;
  server_.read_hook = [&](OpcUa_EndpointContext, const OpcUa_ReadRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    in_service = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    left_service = true;
  };
  RawClient client;
  ASSERT_TRUE(client.Handshake(server_.port()));
  SendRead(client, 1, 1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return in_service; }));
  }
  std::atomic<bool> closed{false};
  bool left_before_close_returned = false;
  std::thread closer([&] {
    OpcUa_Endpoint_Close(server_.endpoint());
    std::lock_guard<std::mutex> lock(mutex);
    left_before_close_returned = left_service;
    closed = true;
  });
  EXPECT_FALSE(StackWaitFor([&] { return closed.load(); },
                            std::chrono::milliseconds(100)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  closer.join();
  EXPECT_TRUE(left_before_close_returned);
}

TEST_F(OpcUaStackTest, OpenChecksTheUrlAndTheBind) {
  OpcUa_ServiceType* no_rows[] = {nullptr};
  const char* kMalformed[] = {
      "http://127.0.0.1:4840", "opc.tcp://",           "opc.tcp://:4840",
      "opc.tcp://host:0",      "opc.tcp://host:65536", "opc.tcp://host:12a",
      "opc.tcp://[::1",        "opc.tcp://ho st:1",    "opc.tcp://host:",
  };
  for (const char* url : kMalformed) {
    OpcUa_Endpoint endpoint = 0;
    ASSERT_EQ(OpcUa_Endpoint_Create(
                  &endpoint, OpcUa_Endpoint_SerializerType_Binary, no_rows),
              OpcUa_Good);
    EXPECT_EQ(OpcUa_Endpoint_Open(endpoint, url, false, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, 0, nullptr),
              OpcUa_BadTcpEndpointUrlInvalid)
        << url;
    OpcUa_Endpoint_Delete(&endpoint);
  }
  // Scheme in any case, a path; the port is taken already.
  OpcUa_Endpoint endpoint = 0;
  OpcUa_Endpoint_Create(&endpoint, OpcUa_Endpoint_SerializerType_Binary,
                        no_rows);
  std::string taken =
      "OPC.TCP://127.0.0.1:" + std::to_string(server_.port()) + "/Scada";
  EXPECT_EQ(OpcUa_Endpoint_Open(endpoint, taken.c_str(), false, nullptr,
                                nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            OpcUa_BadCommunicationError);
  OpcUa_Endpoint_Delete(&endpoint);
}

// The trace mask picks what reaches the base log: warnings at 0x10, frame
// dumps at 0x01, nothing at 0.
TEST(OpcUaWarningLimiterTest, OneLineAMinuteWithTheCount) {
  base::TestTickClock clock;
  opcua_stack_detail::WarningLimiter limiter("refused", &clock);
  EXPECT_EQ(limiter.Count(), 1u);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(base::TimeDelta::FromSeconds(11));
    EXPECT_EQ(limiter.Count(), 0u) << i;
  }
  clock.Advance(base::TimeDelta::FromSeconds(5));
  EXPECT_EQ(limiter.Count(), 6u);
  EXPECT_EQ(limiter.Count(), 0u);
}

// A burst that stops inside its minute: the count it left is written once
// the minute is over, by the process's one periodic flush when nobody else
// calls.
TEST(OpcUaWarningLimiterTest, CountLeftByABurstIsFlushed) {
  base::TestTickClock clock;
  opcua_stack_detail::WarningLimiter limiter("refused", &clock);
  EXPECT_EQ(limiter.Count(), 1u);
  EXPECT_EQ(limiter.Count(), 0u);
  EXPECT_EQ(limiter.Count(), 0u);
  clock.Advance(base::TimeDelta::FromSeconds(59));
  EXPECT_EQ(limiter.Flush(), 0u);
  clock.Advance(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(limiter.Flush(), 2u);
  EXPECT_EQ(limiter.Flush(), 0u);

  EXPECT_EQ(limiter.Count(), 0u);
  clock.Advance(base::TimeDelta::FromSeconds(60));
  EXPECT_EQ(limiter.pending(), 1u);
  DueWarnings::FlushAll();
  EXPECT_EQ(limiter.pending(), 0u);
}

TEST(OpcUaStackTraceTest, MaskSelectsWhatIsLogged) {
  const std::string log =
      ::testing::TempDir() + "opcua_trace_" + std::to_string(getpid()) + ".log";
  struct TraceCase {
    uint32_t mask;
    bool warning;
    bool frames;
  };
  const TraceCase kCases[] = {{0, false, false},
                              {OPCUA_TRACE_LEVEL_WARNING, true, false},
                              {OPCUA_TRACE_LEVEL_CONTENT, false, true}};
  for (const TraceCase& c : kCases) {
    SCOPED_TRACE(c.mask);
    std::remove(log.c_str());
    base::ResetLogFileForTesting(log);
    {
      StubServer server;
      ASSERT_TRUE(server.Start(c.mask));
      RawClient client;
      ASSERT_TRUE(client.Connect(server.port()));
      client.Send(std::string("XYZF\x08\0\0\0", 8));
      EXPECT_TRUE(client.WaitForClose());
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    EXPECT_EQ(
        text.find("connection closed with 0x807E0000") != std::string::npos,
        c.warning)
        << text;
    EXPECT_EQ(
        text.find("OPC UA frame: received 58 59 5a 46") != std::string::npos,
        c.frames)
        << text;
  }
  base::ResetLogFileForTesting(std::string());
  std::remove(log.c_str());
}

TEST(OpcUaStackLifetimeTest, EndpointOutlivesTheStack) {
  OpcUa_Handle platform = nullptr;
  ASSERT_EQ(OpcUa_P_Initialize(&platform), OpcUa_Good);
  OpcUa_ServiceType* no_rows[] = {nullptr};
  OpcUa_Endpoint endpoint = 0;
  ASSERT_EQ(OpcUa_Endpoint_Create(
                &endpoint, OpcUa_Endpoint_SerializerType_Binary, no_rows),
            OpcUa_Good);
  // Whether or not the port is free, Clean must leave the endpoint
  // deletable.
  (void)OpcUa_Endpoint_Open(endpoint, "opc.tcp://127.0.0.1:1", false, nullptr,
                            nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_EQ(OpcUa_P_Clean(&platform), OpcUa_Good);
  OpcUa_EndpointContext context = 5;
  EXPECT_TRUE(OpcUa_IsBad(OpcUa_Endpoint_EndSendResponse(
      endpoint, &context, OpcUa_Good, nullptr, nullptr)));
  EXPECT_EQ(OpcUa_Endpoint_Delete(&endpoint), OpcUa_Good);
  EXPECT_EQ(endpoint, 0u);
}

// ---- Timers ----

class OpcUaTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OpcUa_P_Initialize(&platform_), OpcUa_Good);
  }
  void TearDown() override { OpcUa_P_Clean(&platform_); }

  struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> elapsed;
    int kills = 0;
    bool killed_after_return = false;
    bool in_callback = false;
    bool block = false;
    bool release = false;
    OpcUa_Timer self = 0;
    int delete_on_tick = 0;
  };

  static OpcUa_StatusCode Tick(void* data, OpcUa_Timer, OpcUa_UInt32 ms) {
    auto* probe = static_cast<Probe*>(data);
    std::unique_lock<std::mutex> lock(probe->mutex);
    probe->elapsed.push_back(ms);
    probe->in_callback = true;
    probe->changed.notify_all();
    if (probe->block) probe->changed.wait(lock, [&] { return probe->release; });
    if (probe->delete_on_tick == int(probe->elapsed.size())) {
      lock.unlock();
      OpcUa_Timer_Delete(&probe->self);
      lock.lock();
      // Still inside the callback: the kill must not have run yet.
      probe->killed_after_return = probe->kills == 0;
    }
    probe->in_callback = false;
    return OpcUa_Good;
  }

  static OpcUa_StatusCode Kill(void* data, OpcUa_Timer, OpcUa_UInt32) {
    auto* probe = static_cast<Probe*>(data);
    std::lock_guard<std::mutex> lock(probe->mutex);
    ++probe->kills;
    probe->changed.notify_all();
    return OpcUa_Good;
  }

  bool WaitTicks(Probe& probe, size_t n) {
    std::unique_lock<std::mutex> lock(probe.mutex);
    return probe.changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return probe.elapsed.size() >= n; });
  }

  OpcUa_Handle platform_ = nullptr;
};

TEST_F(OpcUaTimerTest, RepeatsWithItsPeriodUntilDeleted) {
  Probe probe;
  OpcUa_Timer timer = 0;
  auto start = StackClock::now();
  ASSERT_EQ(OpcUa_Timer_Create(&timer, 20, &Tick, &Kill, &probe), OpcUa_Good);
  ASSERT_TRUE(WaitTicks(probe, 5));
  EXPECT_GE(StackClock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(OpcUa_Timer_Delete(&timer), OpcUa_Good);
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_EQ(probe.kills, 1);
  // The schedule is fixed: a late tick is followed by an early one, so a
  // single gap may be short on a busy machine, but the k-th tick never
  // comes before k periods (less a millisecond of rounding per tick).
  uint32_t since_create = 0;
  for (size_t k = 1; k <= probe.elapsed.size(); ++k) {
    since_create += probe.elapsed[k - 1];
    EXPECT_GE(since_create, 20 * k - k) << k;
  }
  EXPECT_EQ(timer, 0u);
  EXPECT_TRUE(OpcUa_IsBad(OpcUa_Timer_Delete(&timer)));
}

TEST_F(OpcUaTimerTest, DeletedInItsOwnCallbackWithoutWaiting) {
  Probe probe;
  probe.delete_on_tick = 2;
  ASSERT_EQ(OpcUa_Timer_Create(&probe.self, 5, &Tick, &Kill, &probe),
            OpcUa_Good);
  std::unique_lock<std::mutex> lock(probe.mutex);
  ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return probe.kills == 1; }));
  EXPECT_TRUE(probe.killed_after_return);
  EXPECT_EQ(probe.elapsed.size(), 2u);
}

TEST_F(OpcUaTimerTest, DeleteFromAnotherThreadWaitsForTheCallback) {
  Probe probe;
  probe.block = true;
  OpcUa_Timer timer = 0;
  ASSERT_EQ(OpcUa_Timer_Create(&timer, 5, &Tick, &Kill, &probe), OpcUa_Good);
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return probe.in_callback; }));
  }
  std::atomic<bool> deleted{false};
  bool callback_done_first = false;
  std::thread deleter([&] {
    OpcUa_Timer_Delete(&timer);
    std::lock_guard<std::mutex> lock(probe.mutex);
    callback_done_first = !probe.in_callback && probe.kills == 1;
    deleted = true;
  });
  EXPECT_FALSE(StackWaitFor([&] { return deleted.load(); },
                            std::chrono::milliseconds(100)));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.release = true;
  }
  probe.changed.notify_all();
  deleter.join();
  EXPECT_TRUE(callback_done_first);
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_EQ(probe.elapsed.size(), 1u);
}

}  // namespace
