#include "server/sessions/server_connection.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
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
#include "net/asio_tcp_transport.h"
#include "net/net_test_util.h"
#include "net/websocket/websocket_test_util.h"
#include "net/websocket/websocket_transport.h"
#include "server/sessions/list_answer.h"
#include "server/sessions/protocol_message_transport.h"
#include "server/sessions/session_stub.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using net::test::FakeStreamTransport;
using net::test::RunUntil;
using scada::test::N;
namespace id = scada::id;

std::string FrameOf(const protocol::Message& message) {
  std::string payload = message.SerializePartialAsString();
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i)
    frame[i] = static_cast<char>(payload.size() >> (8 * i));
  return frame + payload;
}

// Cuts frames out of what the server wrote.
std::vector<protocol::Message> ParseFrames(const std::string& bytes) {
  std::vector<protocol::Message> messages;
  size_t offset = 0;
  while (offset + 4 <= bytes.size()) {
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
      size |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i]))
              << (8 * i);
    if (offset + 4 + size > bytes.size()) break;
    protocol::Message message;
    EXPECT_TRUE(message.ParseFromArray(bytes.data() + offset + 4, size));
    messages.push_back(std::move(message));
    offset += 4 + size;
  }
  return messages;
}

protocol::Request Login(uint32_t request_id, const std::string& user,
                        uint32_t major = 10) {
  protocol::Request request;
  request.set_request_id(request_id);
  auto& create = *request.mutable_create_session();
  create.set_user_name_utf8(user);
  create.set_protocol_version_major(major);
  create.set_protocol_version_minor(0);
  return request;
}

protocol::Request Logout(uint32_t request_id) {
  protocol::Request request;
  request.set_request_id(request_id);
  request.mutable_delete_session();
  return request;
}

protocol::Request ReadValue(uint32_t request_id, const scada::NodeId& node) {
  protocol::Request request;
  request.set_request_id(request_id);
  auto& value_id = *request.mutable_read()->add_value_id();
  ToProtocol(node, *value_id.mutable_node_id());
  value_id.set_attribute_id(protocol::VALUE);
  return request;
}

size_t CountResponses(const std::vector<protocol::Message>& messages,
                      uint32_t request_id) {
  size_t count = 0;
  for (const auto& message : messages)
    for (const auto& response : message.responses())
      count += response.request_id() == request_id;
  return count;
}

protocol::Message MessageOf(std::vector<protocol::Request> requests) {
  protocol::Message message;
  for (auto& request : requests) *message.add_requests() = request;
  return message;
}

// Fails every write after `writes_left` successful ones with a short count.
class ShortWriteTransport : public FakeStreamTransport {
 public:
  int Write(const char* data, size_t size) override {
    if (writes_left-- <= 0) return static_cast<int>(size) / 2;
    return FakeStreamTransport::Write(data, size);
  }
  int writes_left = 1000;
};

// Holds what the test says for sending, and says its peer took what the
// test says: a peer that reads slowly or not at all.
class HeldOutputTransport : public FakeStreamTransport {
 public:
  size_t GetWriteQueueSize() const override { return held; }
  uint64_t GetSentByteCount() const override { return sent; }
  // With `queues`, what is written waits in the queue until taken.
  int Write(const char* data, size_t size) override {
    if (queues) held += size;
    return FakeStreamTransport::Write(data, size);
  }
  net::Error Open(Delegate& delegate) override {
    delegate_ = &delegate;
    return FakeStreamTransport::Open(delegate);
  }
  void Close() override {
    delegate_ = nullptr;
    FakeStreamTransport::Close();
  }
  // Its peer takes all that is held, and it says so as a socket's
  // transport does.
  void TakeAll() {
    sent += held;
    held = 0;
    if (delegate_) delegate_->OnTransportOutputSent();
  }
  size_t held = 0;
  uint64_t sent = 0;
  bool queues = false;

 private:
  Delegate* delegate_ = nullptr;
};

// Remembers what it was last told of its peer's login.
class AuthenticationRecordingTransport : public FakeStreamTransport {
 public:
  void SetAuthenticated(bool value) override { authenticated = value; }
  std::optional<bool> authenticated;
};

// Lends a fixture-owned stream to a connection, so that the test can look
// at the stream after the connection has deleted itself.
class BorrowedTransport : public net::Transport {
 public:
  explicit BorrowedTransport(net::Transport& transport)
      : transport_(transport) {}
  net::Error Open(Delegate& delegate) override {
    return transport_.Open(delegate);
  }
  void Close() override { transport_.Close(); }
  int Read(char* buffer, size_t size) override {
    return transport_.Read(buffer, size);
  }
  int Write(const char* data, size_t size) override {
    return transport_.Write(data, size);
  }
  std::string GetName() const override { return transport_.GetName(); }
  void SetMaxWriteQueueSize(size_t bytes) override {
    transport_.SetMaxWriteQueueSize(bytes);
  }
  size_t GetWriteQueueSize() const override {
    return transport_.GetWriteQueueSize();
  }
  uint64_t GetSentByteCount() const override {
    return transport_.GetSentByteCount();
  }
  bool IsMessageOriented() const override { return false; }
  bool IsConnected() const override { return transport_.IsConnected(); }
  bool IsActive() const override { return transport_.IsActive(); }
  void SetAuthenticated(bool authenticated) override {
    transport_.SetAuthenticated(authenticated);
  }

 private:
  net::Transport& transport_;
};

// Stands in for the session manager: one session per user name, logins by
// name ("bad" is refused), sessions kept while their connections come and
// go.
// Reads through another service and keeps a copy of every callback it
// was given, as a service that answers later or caches them may.
class CallbackKeepingAttributeService : public scada::AttributeService {
 public:
  explicit CallbackKeepingAttributeService(scada::AttributeService& inner)
      : inner_(inner) {}

  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override {
    kept_.push_back(callback);
    inner_.Read(value_ids, std::move(callback));
  }
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override {
    inner_.Write(value, caller, std::move(callback));
  }

  std::vector<scada::ReadCallback> kept_;

 private:
  scada::AttributeService& inner_;
};

class ServerConnectionTest : public testing::Test {
 protected:
  ServerConnectionTest() {
    model_.AddObject(N(5000), "Folder", id::FolderType, id::ObjectsFolder,
                     id::Organizes);
    variable_ =
        &model_.AddVariable(N(5001), "Item", id::BaseVariableType, N(5000),
                            id::Organizes, scada::Variant(1.0));
  }

  ~ServerConnectionTest() override {
    // Connections still open close with their peers.
    for (auto& inner : inners_) inner->PeerClose(net::ERR_CONNECTION_RESET);
    io_context_.restart();
    io_context_.poll();
  }

  void CreateSession(const protocol::Request& request,
                     CreateSessionReply reply) {
    if (hold_logins_) {
      // Answered later, as a throttled login is.
      held_logins_.push_back([this, request, reply = std::move(reply)] {
        hold_logins_ = false;
        CreateSession(request, reply);
        hold_logins_ = true;
      });
      return;
    }
    const auto& create = request.create_session();
    CreateSessionResult result;
    const std::string user = create.user_name_utf8();
    if (create.protocol_version_major() != 10) {
      result.status = scada::StatusCode::Bad_UnsupportedProtocolVersion;
    } else if (user == "bad") {
      result.status = scada::StatusCode::Bad_WrongLoginCredentials;
    } else {
      const scada::NodeId user_id(
          static_cast<scada::NumericId>(900 + user.size()), 7);
      auto logger = std::make_shared<RecordingLogger>();
      auto session = SessionStub::Create(SessionContext{
          io_context_, logger, node_management_,
          keep_callbacks_
              ? static_cast<scada::AttributeService&>(keeping_attributes_)
              : static_cast<scada::AttributeService&>(attributes_),
          methods_,
          monitored_items_, events_, views_, history_, user_id,
          base::DefaultTickClock(), std::string(), nullptr, limits_});
      sessions_[user] = session;
      result.session = session;
      result.user_node_id = user_id;
      result.user_rights = 3;
    }
    reply(result);
  }

  void DeleteSession(SessionStub& session) {
    if (on_session_deleted_) on_session_deleted_();
    for (auto i = sessions_.begin(); i != sessions_.end(); ++i) {
      if (i->second.get() == &session) {
        sessions_.erase(i);
        return;
      }
    }
  }

  ServerConnectionContext MakeContext(
      std::unique_ptr<net::Transport> transport) {
    ServerConnectionContext context{
        io_context_, std::move(transport),
        [this](const protocol::Request& request, CreateSessionReply reply) {
          CreateSession(request, std::move(reply));
        },
        [this](SessionStub& session) { DeleteSession(session); }};
    context.limits_ = limits_;
    context.held_bytes_ = held_bytes_;
    context.tick_clock_ = &clock_;
    return context;
  }

  // A connection over framing over an in-memory stream.
  template <class Inner = FakeStreamTransport>
  Inner* Connect() {
    auto inner = std::make_unique<Inner>();
    Inner* raw = inner.get();
    inners_.push_back(std::move(inner));
    last_connection_ = new ServerConnection(
        MakeContext(std::make_unique<ProtocolMessageTransport>(
            std::make_unique<BorrowedTransport>(*raw))));
    return raw;
  }

  // Feeds one message and returns everything written since.
  std::vector<protocol::Message> Exchange(FakeStreamTransport* inner,
                                          const protocol::Message& message) {
    size_t before = inner->written.size();
    inner->Feed(FrameOf(message));
    io_context_.restart();
    io_context_.poll();
    return ParseFrames(inner->written.substr(before));
  }

  // Runs posted deletions; the connection's transports go with them.
  void RunPosted(FakeStreamTransport* inner) {
    io_context_.restart();
    io_context_.poll();
  }

  boost::asio::io_context io_context_;
  scada::test::TestModel model_;
  scada::Variable* variable_ = nullptr;
  AttributeServiceImpl attributes_{
      AttributeServiceImplContext{model_.address_space()}};
  // Sessions made from here on read through `keeping_attributes_`.
  bool keep_callbacks_ = false;
  CallbackKeepingAttributeService keeping_attributes_{attributes_};
  ViewServiceImpl views_{ViewServiceImplContext{model_.address_space()}};
  FakeMethodService methods_;
  FakeEventService events_;
  RecordingNodeManagementService node_management_;
  RecordingHistoryService history_;
  TestMonitoredItemService monitored_items_{model_.address_space()};
  std::map<std::string, std::shared_ptr<SessionStub>> sessions_;
  std::vector<std::unique_ptr<FakeStreamTransport>> inners_;
  std::function<void()> on_session_deleted_;
  // Logins wait in `held_logins_` until a test answers them.
  bool hold_logins_ = false;
  std::vector<std::function<void()>> held_logins_;
  // What the connections and sessions made from here on get.
  OperatorDoorLimits limits_;
  // Shared by the connections made from here on; null: none.
  std::shared_ptr<HeldBytesBudget> held_bytes_;
  base::TestTickClock clock_;
  // The last one Connect made; valid until it deletes itself.
  ServerConnection* last_connection_ = nullptr;

  // Accounts reading two pipelined answers slowly, side by side, while
  // their answers together are far past a small budget, and one beside
  // them that reads nothing; over the server listening at `port` (TCP
  // framing, or WebSocket after a handshake). Every reader stays open and
  // gets both its answers whole; the one that reads nothing is closed.
  void ReadSlowlyBesideOthers(uint16_t port, bool websocket) {
    limits_.max_write_queue_size_with_session =
        net::AsioTransport::kMaxWriteQueueSize;
    limits_.max_held_bytes = size_t{16} << 20;
    limits_.held_bytes_share = limits_.max_held_bytes;
    limits_.max_output_stall = std::chrono::seconds(1);
    held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
    // Each answer (two values) about 4 MiB, counting up to twice that while
    // it is built and sent: the twelve of the readers, of which the system
    // takes a few megabytes from each, wait their turns.
    constexpr size_t kValueSize = size_t{2} << 20;
    const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromSeconds(100));
    variable_->SetValue(scada::DataValue(
        scada::Variant(std::string(kValueSize, 'v')), 0, time, time));
    const websocket_test::Pump pump = [&] {
      io_context_.restart();
      io_context_.run_for(std::chrono::milliseconds(1));
    };
    constexpr int kReaders = 6;
    struct Reader {
      std::string user;
      websocket_test::TestClient client;
      std::vector<protocol::Message> messages;
      // Steps at which the first byte past the login's answer came, and at
      // which the second answer was whole.
      int first_answer_began = -1;
      int second_answer_done = -1;
    };
    std::vector<std::unique_ptr<Reader>> readers;
    // User names of distinct lengths are distinct accounts here; the last
    // reads nothing.
    for (int i = 0; i <= kReaders; ++i) {
      auto reader = std::make_unique<Reader>();
      reader->user = std::string(static_cast<size_t>(i + 1), 'r');
      ASSERT_TRUE(reader->client.Connect(port, nullptr, 16384));
      if (websocket) ASSERT_TRUE(reader->client.Handshake(pump));
      protocol::Request read = ReadValue(2, N(5001));
      *read.mutable_read()->add_value_id() = read.read().value_id(0);
      protocol::Message message = MessageOf({Login(1, reader->user), read});
      // The one that reads nothing asks more than the system buffers (up
      // to 4 MiB on loopback), so that its last requests wait on it.
      for (uint32_t id = 3; id <= (i == kReaders ? 7u : 3u); ++id) {
        *message.add_requests() = read;
        message.mutable_requests()->rbegin()->set_request_id(id);
      }
      ASSERT_TRUE(reader->client.Send(
          websocket
              ? websocket_test::ClientFrame(0x82, message.SerializeAsString())
              : FrameOf(message)));
      readers.push_back(std::move(reader));
    }
    ASSERT_TRUE(RunUntil(io_context_, [&] {
      for (const auto& reader : readers)
        if (!sessions_.count(reader->user)) return false;
      return true;
    }));
    Reader& stopped = *readers.back();
    auto attached = [&](const Reader& reader) {
      return sessions_[reader.user]->connection() != nullptr;
    };
    auto done = [&] {
      for (int i = 0; i < kReaders; ++i)
        if (readers[i]->messages.size() < 3 || attached(stopped)) return false;
      return true;
    };
    // Each step is a tenth of a second of the connections' clock, in which
    // a reader takes at most 8 KiB: about 80 KB/s.
    bool waited = false;
    for (int step = 0; step < 20000 && !done(); ++step) {
      clock_.Advance(base::TimeDelta::FromMilliseconds(100));
      pump();
      waited |= held_bytes_->someone_waits();
      for (int i = 0; i < kReaders; ++i) {
        Reader& reader = *readers[i];
        char buffer[8192];
        const ssize_t n =
            ::recv(reader.client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) continue;
        std::string& bytes = reader.client.received();
        bytes.append(buffer, static_cast<size_t>(n));
        if (reader.first_answer_began < 0 && !reader.messages.empty())
          reader.first_answer_began = step;
        for (;;) {
          std::string payload;
          if (websocket) {
            auto frame = websocket_test::ParseServerFrame(bytes);
            if (!frame) break;
            payload = frame->payload;
            bytes.erase(0, frame->size);
            // Pings of an idle connection are no messages.
            if ((frame->first_byte & 0x0F) != 0x2) continue;
          } else {
            if (bytes.size() < 4) break;
            uint32_t size = 0;
            for (int b = 0; b < 4; ++b)
              size |= uint32_t{static_cast<uint8_t>(bytes[b])} << (8 * b);
            if (bytes.size() - 4 < size) break;
            payload = bytes.substr(4, size);
            bytes.erase(0, 4 + size);
          }
          protocol::Message message;
          EXPECT_TRUE(message.ParseFromString(payload));
          reader.messages.push_back(std::move(message));
          if (reader.messages.size() == 3) reader.second_answer_done = step;
          if (reader.messages.size() == 1 && !bytes.empty())
            reader.first_answer_began = step;
        }
      }
    }
    EXPECT_TRUE(waited);
    // Each takes its turn: every reader's first answer is under way before
    // any reader has its second whole, though those that were served first
    // ask again while the others wait.
    int last_began = -1, first_done = std::numeric_limits<int>::max();
    for (int i = 0; i < kReaders; ++i) {
      last_began = std::max(last_began, readers[i]->first_answer_began);
      first_done = std::min(first_done, readers[i]->second_answer_done);
    }
    EXPECT_LT(last_began, first_done);
    for (int i = 0; i < kReaders; ++i) {
      const Reader& reader = *readers[i];
      SCOPED_TRACE(reader.user);
      EXPECT_TRUE(attached(reader));
      ASSERT_EQ(reader.messages.size(), 3u);
      for (uint32_t id : {2u, 3u}) {
        EXPECT_EQ(CountResponses(reader.messages, id), 1u);
        EXPECT_GT(reader.messages[id - 1].ByteSizeLong(), 2 * kValueSize);
      }
      auto* logger =
          static_cast<RecordingLogger*>(sessions_[reader.user]->logger().get());
      EXPECT_EQ(logger->Count("takes none of its answers"), 0);
    }
    EXPECT_FALSE(attached(stopped));
    auto* logger =
        static_cast<RecordingLogger*>(sessions_[stopped.user]->logger().get());
    EXPECT_EQ(logger->Count("takes none of its answers"), 1);
    readers.clear();
  }

  // Accounts whose clients read nothing of two pipelined Reads of a few
  // MiB each fill the budget; another account's one-value Read is answered
  // at once all the same, though none of their answers is taken: it needs
  // a small room, not that of the largest answer. The connections' clock
  // stands still, so nobody is closed for stalling meanwhile.
  void SmallReadBesideAFullBudget(uint16_t port, bool websocket) {
    limits_.max_write_queue_size_with_session =
        net::AsioTransport::kMaxWriteQueueSize;
    limits_.max_held_bytes = size_t{16} << 20;
    limits_.held_bytes_share = limits_.max_held_bytes;
    held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
    SetBigValue(size_t{2} << 20);
    model_.AddVariable(N(5002), "Small", id::BaseVariableType, N(5000),
                       id::Organizes, scada::Variant(2.0));
    const websocket_test::Pump pump = [&] {
      io_context_.restart();
      io_context_.run_for(std::chrono::milliseconds(1));
    };
    auto frame = [&](const protocol::Message& message) {
      return websocket
                 ? websocket_test::ClientFrame(0x82,
                                               message.SerializeAsString())
                 : FrameOf(message);
    };
    std::vector<std::unique_ptr<websocket_test::TestClient>> holders;
    for (size_t i = 0; i < 16; ++i) {
      auto client = std::make_unique<websocket_test::TestClient>();
      ASSERT_TRUE(client->Connect(port, nullptr, 4096));
      if (websocket) ASSERT_TRUE(client->Handshake(pump));
      protocol::Request read = ReadValue(2, N(5001));
      *read.mutable_read()->add_value_id() = read.read().value_id(0);
      protocol::Request again = read;
      again.set_request_id(3);
      ASSERT_TRUE(client->Send(
          frame(MessageOf({Login(1, std::string(i + 1, 'h')), read, again}))));
      holders.push_back(std::move(client));
    }
    // Full: what is left is less than any of them needs to go on.
    ASSERT_TRUE(RunUntil(io_context_, [&] {
      return held_bytes_->someone_waits() &&
             held_bytes_->total() > limits_.max_held_bytes / 2;
    }));
    net::test::RunFor(io_context_, std::chrono::milliseconds(200));
    ASSERT_TRUE(held_bytes_->someone_waits());

    websocket_test::TestClient small;
    ASSERT_TRUE(small.Connect(port));
    if (websocket) ASSERT_TRUE(small.Handshake(pump));
    ASSERT_TRUE(small.Send(frame(
        MessageOf({Login(1, std::string(20, 's')), ReadValue(2, N(5002))}))));
    std::vector<protocol::Message> messages;
    ASSERT_TRUE(RunUntil(
        io_context_,
        [&] {
          small.ReadAvailable();
          messages = websocket ? ParseServerMessages(small.received())
                               : ParseFrames(small.received());
          return CountResponses(messages, 2) == 1;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(messages.back()
                  .responses(0)
                  .read_result()
                  .value(0)
                  .value()
                  .double_value(),
              2.0);
    // The others still wait for their clients.
    EXPECT_TRUE(held_bytes_->someone_waits());
    EXPECT_LE(held_bytes_->total(), limits_.max_held_bytes);
    holders.clear();
    small.Close();
  }

  void SetBigValue(size_t size) {
    const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromSeconds(100));
    variable_->SetValue(scada::DataValue(
        scada::Variant(std::string(size, 'v')), 0, time, time));
  }

  static std::vector<protocol::Message> ParseServerMessages(
      std::string bytes) {
    std::vector<protocol::Message> messages;
    while (auto frame = websocket_test::ParseServerFrame(bytes)) {
      bytes.erase(0, frame->size);
      if ((frame->first_byte & 0x0F) != 0x2) continue;
      protocol::Message message;
      EXPECT_TRUE(message.ParseFromString(frame->payload));
      messages.push_back(std::move(message));
    }
    return messages;
  }
};

TEST_F(ServerConnectionTest, LoginAndReadInOneRequest) {
  auto* inner = Connect();
  protocol::Request request = Login(1, "root");
  *request.mutable_read() = ReadValue(1, N(5001)).read();
  auto messages = Exchange(inner, MessageOf({request}));
  ASSERT_EQ(messages.size(), 2u);
  const auto& login = messages[0].responses(0);
  EXPECT_EQ(login.status().code(), 0u);
  EXPECT_EQ(login.create_session_result().protocol_version_major(), 10u);
  EXPECT_EQ(login.create_session_result().protocol_version_minor(), 0u);
  EXPECT_EQ(FromProtocol(login.create_session_result().user_node_id()), N(904));
  EXPECT_EQ(login.create_session_result().user_rights(), 3u);
  EXPECT_FALSE(login.create_session_result().has_token());
  EXPECT_EQ(
      messages[1].responses(0).read_result().value(0).value().double_value(),
      1.0);
}

TEST_F(ServerConnectionTest, FailedLoginCarriesOnlyTheVersions) {
  auto* inner = Connect();
  for (const auto& [request, code] :
       {std::pair{Login(1, "bad"), 0x80010000u},
        std::pair{Login(2, "root", 11), 0x80030000u}}) {
    auto messages =
        Exchange(inner, MessageOf({request, ReadValue(3, N(5001))}));
    // The read finds no session and gets no answer.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].responses(0).ShortDebugString(),
              "request_id: " + std::to_string(request.request_id()) +
                  " status { code: " + std::to_string(code) +
                  " } create_session_result { protocol_version_major: 10 "
                  "protocol_version_minor: 0 }");
  }
}

TEST_F(ServerConnectionTest, DeleteSessionEndsItAndLaterRequestsGoUnanswered) {
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  ASSERT_EQ(sessions_.size(), 1u);
  auto messages =
      Exchange(inner, MessageOf({Logout(2), ReadValue(3, N(5001)), Logout(4)}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].responses(0).status().code(), 0u);
  EXPECT_EQ(messages[1].responses(0).request_id(), 4u);
  EXPECT_EQ(messages[1].responses(0).status().code(), 0x80120000u);
  EXPECT_TRUE(sessions_.empty());

  // An empty message, or a request of nothing known, is not answered.
  Exchange(inner, MessageOf({Login(5, "root")}));
  protocol::Request nothing;
  nothing.set_request_id(6);
  EXPECT_TRUE(Exchange(inner, protocol::Message()).empty());
  EXPECT_TRUE(Exchange(inner, MessageOf({nothing})).empty());
}

// The transport hears whether its peer is logged in, so that limits on
// clients not yet known stop applying to it, and apply again after log-off.
TEST_F(ServerConnectionTest, TransportHearsOfLoginAndLogOff) {
  auto* inner = Connect<AuthenticationRecordingTransport>();
  EXPECT_EQ(inner->authenticated, false);
  Exchange(inner, MessageOf({Login(1, "bad")}));
  EXPECT_EQ(inner->authenticated, false);
  Exchange(inner, MessageOf({Login(2, "root")}));
  EXPECT_EQ(inner->authenticated, true);
  Exchange(inner, MessageOf({Logout(3)}));
  EXPECT_EQ(inner->authenticated, false);
}

TEST_F(ServerConnectionTest, SecondLoginDetachesTheFirstSession) {
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  auto first = sessions_["root"];
  EXPECT_NE(first->connection(), nullptr);

  Exchange(inner, MessageOf({Login(2, "operator")}));
  auto second = sessions_["operator"];
  EXPECT_EQ(first->connection(), nullptr);
  EXPECT_NE(second->connection(), nullptr);

  // Ending the first session does not cut the second one off.
  sessions_.erase("root");
  first.reset();
  auto messages = Exchange(inner, MessageOf({ReadValue(3, N(5001))}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].responses(0).has_read_result());

  // A failed login leaves the connection without a session, and the one it
  // had detached: a read is then refused once and closes the connection.
  Exchange(inner, MessageOf({Login(4, "bad")}));
  EXPECT_EQ(second->connection(), nullptr);
  auto refused = Exchange(inner, MessageOf({ReadValue(5, N(5001))}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].responses(0).status().code(), 0x80000000u);
  EXPECT_GE(inner->close_count, 1);
  RunPosted(inner);
  second.reset();
  sessions_.clear();
}

// Without a session a connection may only log in: any other first request
// is answered once and closes the connection, the rest of its message never
// parsed (a request that would not parse after it does not matter).
TEST_F(ServerConnectionTest, BeforeLoginAnythingButALoginClosesAfterOneAnswer) {
  protocol::Request unparsable = Login(9, "root");
  unparsable.mutable_create_session()->clear_protocol_version_minor();
  struct Case {
    const char* name;
    std::vector<protocol::Request> requests;
    uint32_t code;
  };
  const Case kCases[] = {
      {"a read", {ReadValue(1, N(5001))}, 0x80000000u},
      {"fifty reads and garbage",
       [&] {
         std::vector<protocol::Request> requests(50, ReadValue(1, N(5001)));
         requests.push_back(unparsable);
         return requests;
       }(),
       0x80000000u},
      {"a log-off", {Logout(1), Login(2, "root")}, 0x80120000u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto* inner = Connect();
    auto messages = Exchange(inner, MessageOf(c.requests));
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].responses_size(), 1);
    EXPECT_EQ(messages[0].responses(0).request_id(), 1u);
    EXPECT_EQ(messages[0].responses(0).status().code(), c.code);
    EXPECT_EQ(inner->close_count, 1);
    EXPECT_TRUE(sessions_.empty());
    RunPosted(inner);
  }
}

// While a login is being answered nothing further is served nor parsed;
// what comes meanwhile waits, up to one message before login, and goes to
// the session the login made.
TEST_F(ServerConnectionTest, WhileALoginIsAnsweredTheRestWaits) {
  hold_logins_ = true;
  auto* inner = Connect();
  EXPECT_TRUE(
      Exchange(inner, MessageOf({Login(1, "root"), ReadValue(2, N(5001))}))
          .empty());
  EXPECT_TRUE(Exchange(inner, MessageOf({ReadValue(3, N(5001))})).empty());
  ASSERT_EQ(held_logins_.size(), 1u);
  const size_t before = inner->written.size();
  held_logins_[0]();
  io_context_.restart();
  io_context_.poll();
  auto messages = ParseFrames(inner->written.substr(before));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].responses(0).status().code(), 0u);
  EXPECT_EQ(messages[1].responses(0).request_id(), 2u);
  EXPECT_TRUE(messages[1].responses(0).has_read_result());
  EXPECT_EQ(messages[2].responses(0).request_id(), 3u);
  EXPECT_EQ(inner->close_count, 0);

  // More than one message before login while a login waits: closed.
  held_logins_.clear();
  inner = Connect();
  Exchange(inner, MessageOf({Login(1, "other")}));
  protocol::Message large = MessageOf({ReadValue(2, N(5001))});
  large.mutable_requests(0)
      ->mutable_read()
      ->mutable_value_id(0)
      ->mutable_node_id()
      ->set_string_id(
          std::string(limits_.max_message_size_without_session / 2, 'n'));
  Exchange(inner, large);
  EXPECT_EQ(inner->close_count, 0);
  Exchange(inner, large);
  EXPECT_EQ(inner->close_count, 1);
  held_logins_.clear();
  RunPosted(inner);
  sessions_.clear();
}

TEST_F(ServerConnectionTest, UnparsableMessageClosesUnanswered) {
  // Garbage, a missing required field, and an attribute id outside its
  // enumeration all fail the parse; too many requests close the same way.
  protocol::Message no_version = MessageOf({Login(1, "root")});
  no_version.mutable_requests(0)
      ->mutable_create_session()
      ->clear_protocol_version_minor();
  std::string bad_enum = MessageOf({ReadValue(1, N(5001))}).SerializeAsString();
  bad_enum.back() = 99;
  protocol::Request create;
  create.set_request_id(2);
  ToProtocol(N(60),
             *create.mutable_create_node()->mutable_type_definition_id());
  ToProtocol(N(5000), *create.mutable_create_node()->mutable_parent_id());
  create.mutable_create_node()->set_node_class(protocol::Object);
  std::string bad_class = MessageOf({create}).SerializeAsString();
  // The node class is the last byte: 1 becomes 3, which no class has.
  bad_class.back() = 3;
  // More requests than one message may carry.
  std::vector<protocol::Request> pings(
      ServerConnection::kMaxRequestsPerMessage + 1, protocol::Request());
  for (auto& ping : pings) ping.mutable_ping();
  std::string frames[] = {std::string("\x04\0\0\0\xFF\xFF\xFF\xFF", 8),
                          FrameOf(no_version), std::string(4, '\0') + bad_enum,
                          std::string(4, '\0') + bad_class,
                          FrameOf(MessageOf(pings))};
  frames[2][0] = static_cast<char>(bad_enum.size());
  frames[3][0] = static_cast<char>(bad_class.size());
  for (const std::string& frame : frames) {
    auto* inner = Connect();
    Exchange(inner, MessageOf({Login(1, "root")}));
    auto session = sessions_["root"];
    size_t written = inner->written.size();
    inner->Feed(frame);
    EXPECT_EQ(inner->written.size(), written);
    EXPECT_EQ(inner->close_count, 1);
    // The session stays with its owner, detached.
    EXPECT_EQ(session->connection(), nullptr);
    RunPosted(inner);
    sessions_.clear();
  }
}

// Requests are served as the client takes the answers: none while the
// transport holds kMaxOutputAhead, later messages wait behind the one being
// served, and a client that sends more than kMaxInputAhead ahead of its
// answers is closed.
TEST_F(ServerConnectionTest, RequestsWaitForTheClientToTakeItsAnswers) {
  // No stall closes the connection before the last part, however slowly a
  // loaded machine or a sanitizer builds the large messages.
  limits_.max_output_stall = std::chrono::minutes(10);
  auto* inner = Connect<HeldOutputTransport>();
  auto* held = static_cast<HeldOutputTransport*>(inner);
  Exchange(inner, MessageOf({Login(1, "root")}));
  held->held = ServerConnection::kMaxOutputAhead;
  const size_t before = inner->written.size();
  EXPECT_TRUE(
      Exchange(inner, MessageOf({ReadValue(2, N(5001)), ReadValue(3, N(5001))}))
          .empty());
  EXPECT_TRUE(Exchange(inner, MessageOf({ReadValue(4, N(5001))})).empty());
  held->held = 0;
  std::vector<protocol::Message> messages;
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    messages = ParseFrames(inner->written.substr(before));
    return messages.size() == 3;
  }));
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(messages[i].responses(0).request_id(), i + 2);

  // Two messages of 9 MiB while the first waits: the second passes what
  // may wait, and the connection closes.
  held->held = ServerConnection::kMaxOutputAhead;
  Exchange(inner, MessageOf({ReadValue(5, N(5001))}));
  protocol::Request write;
  write.set_request_id(6);
  ToProtocol(N(5001), *write.mutable_write()->mutable_node_id());
  ToProtocol(scada::Variant(std::string(9 << 20, 'w')),
             *write.mutable_write()->mutable_value());
  write.mutable_write()->set_attribute_id(protocol::VALUE);
  const std::string frame = FrameOf(MessageOf({write}));
  inner->Feed(frame);
  EXPECT_EQ(inner->close_count, 0);
  inner->Feed(frame);
  EXPECT_EQ(inner->close_count, 1);
  RunPosted(inner);
  sessions_.clear();

  // A client that takes none of its output while requests wait is closed
  // after the stall time. One that takes some is not: whether the queue
  // shrinks, or bytes leave while a large answer stays queued whole until
  // its last byte is sent (a slow reader with answers queued).
  limits_.max_output_stall = std::chrono::seconds(5);
  const base::TimeDelta half_stall =
      base::TimeDelta::FromMilliseconds(limits_.max_output_stall.count() / 2);
  enum class Takes { kNothing, kQueueShrinks, kBytesLeave };
  for (Takes takes :
       {Takes::kNothing, Takes::kQueueShrinks, Takes::kBytesLeave}) {
    SCOPED_TRACE(static_cast<int>(takes));
    inner = Connect<HeldOutputTransport>();
    held = static_cast<HeldOutputTransport*>(inner);
    Exchange(inner, MessageOf({Login(1, "root")}));
    held->held = 100 * ServerConnection::kMaxOutputAhead;
    Exchange(inner, MessageOf({ReadValue(2, N(5001)), ReadValue(3, N(5001))}));
    // The stall is judged each time the waiting requests are looked at.
    for (int step = 0; step < 20 && inner->close_count == 0; ++step) {
      if (takes == Takes::kQueueShrinks) held->held -= 1000;
      if (takes == Takes::kBytesLeave) held->sent += 1000;
      clock_.Advance(half_stall);
      io_context_.restart();
      io_context_.run_for(std::chrono::milliseconds(30));
    }
    const bool closed = takes == Takes::kNothing;
    EXPECT_EQ(inner->close_count, closed ? 1 : 0);
    auto* logger =
        static_cast<RecordingLogger*>(sessions_["root"]->logger().get());
    EXPECT_EQ(logger->Count("takes none of its answers"), closed ? 1 : 0);
    inner->PeerClose(net::ERR_CONNECTION_RESET);
    RunPosted(inner);
    sessions_.clear();
  }
}

// One io turn serves kMaxWorkPerTurn (each message, request and node counts
// one) and checks kMaxScanPerTurn bytes of messages, whatever the messages
// the transport delivered in it; the rest follows in later turns, so that
// other clients are served between.
TEST_F(ServerConnectionTest, OneTurnServesBoundedWork) {
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  std::vector<protocol::Request> pings(ServerConnection::kMaxWorkPerTurn - 1);
  for (size_t i = 0; i < pings.size(); ++i) {
    pings[i].set_request_id(static_cast<uint32_t>(10 + i));
    pings[i].mutable_ping();
  }
  const size_t before = inner->written.size();
  // Two messages in one read.
  inner->Feed(FrameOf(MessageOf(pings)) +
              FrameOf(MessageOf({pings[0], pings[1]})));
  auto responses = [&] {
    size_t count = 0;
    for (const auto& message : ParseFrames(inner->written.substr(before)))
      count += message.responses_size();
    return count;
  };
  EXPECT_EQ(responses(), pings.size());
  io_context_.restart();
  io_context_.poll();
  EXPECT_EQ(responses(), pings.size() + 2);

  // A large message is checked over several turns before any of it is
  // served: here 1 MiB of a field the schema does not know, then a ping.
  const size_t unknown = 1 << 20;
  std::string payload = "\xA2\x06";  // Field 100, length-delimited.
  for (size_t n = unknown; n >= 0x80; n >>= 7)
    payload += static_cast<char>(0x80 | (n & 0x7F));
  payload += static_cast<char>(unknown >> 14);
  payload += std::string(unknown, 'u');
  payload += MessageOf({pings[0]}).SerializeAsString();
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i)
    frame[i] = static_cast<char>(payload.size() >> (8 * i));
  io_context_.restart();
  io_context_.poll();
  const size_t answered = responses();
  inner->Feed(frame + payload);
  EXPECT_EQ(responses(), answered);
  io_context_.restart();
  io_context_.poll();
  EXPECT_EQ(responses(), answered + 1);
}

TEST_F(ServerConnectionTest, ShortWriteClosesWithoutDeletingInsideSend) {
  auto* inner = Connect<ShortWriteTransport>();
  Exchange(inner, MessageOf({Login(1, "root"), [] {
                               protocol::Request request;
                               request.set_request_id(2);
                               request.mutable_create_subscription();
                               return request;
                             }()}));
  auto session = sessions_["root"];
  protocol::Request item;
  item.set_request_id(3);
  auto& create = *item.mutable_create_monitored_item();
  create.set_subscription_id(1);
  ToProtocol(N(5001), *create.mutable_node_id());
  create.set_attribute_id(protocol::VALUE);
  Exchange(inner, MessageOf({item}));

  // The next write fails: the notification that caused it reaches no one,
  // later ones wait in the session, and the connection closes once.
  static_cast<ShortWriteTransport*>(inner)->writes_left = 0;
  auto set_value = [&](int i) {
    variable_->SetValue(scada::DataValue(
        scada::Variant(double(i)), 0,
        base::Time::FromDeltaSinceWindowsEpoch(base::TimeDelta::FromSeconds(i)),
        base::Time::FromDeltaSinceWindowsEpoch(
            base::TimeDelta::FromSeconds(i))));
  };
  set_value(1);
  // Up to the slice that sends it; the deletion stays posted.
  io_context_.restart();
  while (inner->close_count == 0 && io_context_.poll_one() > 0) {
  }
  EXPECT_EQ(inner->close_count, 1);
  EXPECT_EQ(session->connection(), nullptr);
  RunPosted(inner);
  for (int i = 2; i <= 3; ++i) {
    set_value(i);
    RunPosted(inner);
  }
  ASSERT_NE(session->pending_message(), nullptr);
  EXPECT_EQ(session->pending_message()->notifications_size(), 2);
  sessions_.clear();
}

TEST_F(ServerConnectionTest, UnserializableMessageClosesTheConnection) {
  net::test::LogCapture log;
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  auto session = sessions_["root"];
  protocol::Message incomplete;
  incomplete.add_responses();  // Neither request_id nor status.
  session->Send(incomplete);
  EXPECT_EQ(inner->close_count, 1);
  EXPECT_EQ(session->connection(), nullptr);
  EXPECT_EQ(log.Count("Can't serialize the message"), 1);
  RunPosted(inner);
  sessions_.clear();
}

TEST_F(ServerConnectionTest, HandlerDestroyingTheConnection) {
  // The owner's handler closes the transport under the connection: the
  // answer is dropped and the rest of the message is not served.
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  on_session_deleted_ = [&] { inner->PeerClose(net::ERR_CONNECTION_RESET); };
  const size_t before = inner->written.size();
  inner->Feed(FrameOf(MessageOf({Logout(2), Login(3, "operator")})));
  EXPECT_EQ(inner->written.size(), before);
  EXPECT_TRUE(sessions_.empty());
  RunPosted(inner);
}

// The limit in force goes to the framing: a frame above it closes the
// connection on its announced length, before its payload is buffered.
TEST_F(ServerConnectionTest, LargeMessageBeforeLoginCloses) {
  protocol::Message big = MessageOf({Login(1, "root")});
  big.mutable_requests(0)->mutable_create_session()->set_password_utf8(
      std::string(limits_.max_message_size_without_session, 'p'));
  const std::string frame = FrameOf(big);
  const std::string head = frame.substr(0, 5);
  auto* inner = Connect();
  inner->Feed(head);
  EXPECT_GE(inner->close_count, 1);
  EXPECT_TRUE(sessions_.empty());
  RunPosted(inner);

  // Once logged on, the same message is served.
  inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  big.mutable_requests(0)->mutable_create_session()->set_user_name_utf8("op");
  EXPECT_EQ(Exchange(inner, big).size(), 1u);
  EXPECT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(inner->close_count, 0);

  // Logged off, the limit before login is back.
  Exchange(inner, MessageOf({Logout(3)}));
  inner->Feed(head);
  EXPECT_GE(inner->close_count, 1);
  sessions_.clear();

  // The limit is small, but the largest login fits: a password of the most
  // the store keeps (255 bytes) and a long user name.
  protocol::Message longest =
      MessageOf({Login(4, std::string(1000, 'u') + "root")});
  longest.mutable_requests(0)->mutable_create_session()->set_password_utf8(
      std::string(255, 'p'));
  inner = Connect();
  EXPECT_EQ(Exchange(inner, longest).size(), 1u);
  EXPECT_EQ(inner->close_count, 0);
  sessions_.clear();
}

// The output a connection may hold is small until its client logs on, and
// small again once it has logged off.
TEST_F(ServerConnectionTest, OutputCapIsSmallWithoutSession) {
  struct CapRecordingTransport : FakeStreamTransport {
    void SetMaxWriteQueueSize(size_t bytes) override { cap = bytes; }
    size_t cap = 0;
  };
  auto* inner = Connect<CapRecordingTransport>();
  EXPECT_EQ(inner->cap, limits_.max_write_queue_size_without_session);
  Exchange(inner, MessageOf({Login(1, "root", /*major=*/9)}));
  EXPECT_EQ(inner->cap, limits_.max_write_queue_size_without_session);
  Exchange(inner, MessageOf({Login(2, "root")}));
  EXPECT_EQ(inner->cap, limits_.max_write_queue_size_with_session);
  Exchange(inner, MessageOf({Logout(3)}));
  EXPECT_EQ(inner->cap, limits_.max_write_queue_size_without_session);
  sessions_.clear();
}

// Logged-in accounts that each hold all but the last byte of a large
// message share one budget with a client reading large answers slowly, its
// next request waiting on them: past the budget, the connection holding the
// most goes first, whichever passed the budget, until the rest fit. The
// reader, holding no message still arriving, stays while within its share,
// however many requests wait; past its share it is not spared, and goes
// first.
TEST_F(ServerConnectionTest, HeldBytesHaveOneBudgetTheLargestGoesFirst) {
  constexpr size_t kKiB = 1024;
  limits_.max_held_bytes = 4096 * kKiB;
  limits_.held_bytes_share = 2048 * kKiB;
  struct Case {
    size_t reader_holds;
    bool reader_closed;
    size_t accounts_closed;
  };
  const Case cases[] = {
      {1536 * kKiB, false, 4},
      {2560 * kKiB, true, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reader_holds);
    held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
    auto* reader = Connect<HeldOutputTransport>();
    Exchange(reader, MessageOf({Login(1, std::string(20, 'r'))}));
    reader->held = test.reader_holds;
    // The first is answered, which counts what it holds; the second waits
    // on the answers, as pipelined requests of a slow reader do.
    Exchange(reader, MessageOf({ReadValue(2, N(5001)), ReadValue(3, N(5001))}));
    ASSERT_GT(held_bytes_->total(), test.reader_holds);

    // Each account (a name length of its own) holds a message of its size
    // but its last byte, the largest first.
    struct Account {
      FakeStreamTransport* inner;
      size_t size;
    };
    std::vector<Account> accounts;
    for (size_t i = 0; i < 6; ++i) {
      auto* inner = Connect();
      Exchange(inner, MessageOf({Login(1, std::string(i + 2, 'a'))}));
      const size_t size = 1300 * kKiB - 100 * kKiB * i;
      std::string frame(4, '\0');
      for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(size >> (8 * b));
      inner->Feed(frame + std::string(size - 1, '\0'));
      accounts.push_back({inner, size});
      EXPECT_LE(held_bytes_->total(), limits_.max_held_bytes) << i;
    }
    EXPECT_EQ(reader->close_count, test.reader_closed ? 1 : 0);
    auto* reader_log = static_cast<RecordingLogger*>(
        sessions_[std::string(20, 'r')]->logger().get());
    EXPECT_EQ(reader_log->Count("passed the server's budget"),
              test.reader_closed ? 1 : 0);
    size_t smallest_closed = SIZE_MAX, largest_open = 0, closed = 0;
    for (const Account& account : accounts) {
      if (account.inner->close_count > 0) {
        smallest_closed = std::min(smallest_closed, account.size);
        ++closed;
      } else {
        largest_open = std::max(largest_open, account.size);
      }
    }
    EXPECT_EQ(closed, test.accounts_closed);
    EXPECT_GT(smallest_closed, largest_open);
    auto* logger =
        static_cast<RecordingLogger*>(sessions_["aa"]->logger().get());
    EXPECT_EQ(logger->Count("passed the server's budget"), 1);
    for (auto& inner : inners_)
      if (inner->close_count == 0) inner->PeerClose(net::ERR_CONNECTION_RESET);
    io_context_.restart();
    io_context_.poll();
    sessions_.clear();
  }
}

// An answer counts against the budget while it is built, fetch by fetch,
// not only once whole: a Read whose answer passes the budget closes its
// connection before the answer is done. The answer then stops where it is:
// the session, kept detached, holds the nodes built and the rest answered
// too large, for the client to ask again.
TEST_F(ServerConnectionTest, AnswerIsChargedWhileItIsBuilt) {
  limits_.max_held_bytes = 600 * 1024;
  limits_.held_bytes_share = 300 * 1024;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  variable_->SetValue(
      scada::DataValue(scada::Variant(std::string(1000, 'v')), 0, {}, {}));
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  // About 2 MB in fetches of SessionStub::kNodesPerReadFetch nodes.
  protocol::Request read = ReadValue(2, N(5001));
  for (int i = 1; i < 2000; ++i)
    *read.mutable_read()->add_value_id() = read.read().value_id(0);
  const size_t before = inner->written.size();
  inner->Feed(FrameOf(MessageOf({read})));
  auto session = sessions_["root"];
  ASSERT_TRUE(RunUntil(io_context_,
                       [&] { return session->pending_message() != nullptr; }));
  EXPECT_EQ(inner->close_count, 1);
  EXPECT_EQ(inner->written.size(), before);
  const auto pending = session->pending_message();
  ASSERT_EQ(pending->responses_size(), 1);
  const protocol::ReadResult& result = pending->responses(0).read_result();
  ASSERT_EQ(result.value_size(), 2000);
  size_t built = 0;
  for (const protocol::DataValue& value : result.value())
    built += value.status_code() != static_cast<uint32_t>(kBadResponseTooLarge);
  // Stopped within a fetch of the budget.
  EXPECT_GT(built, 0u);
  EXPECT_LT(built,
            limits_.max_held_bytes / 1000 + SessionStub::kNodesPerReadFetch);
  EXPECT_EQ(result.value(1999).status_code(),
            static_cast<uint32_t>(kBadResponseTooLarge));
  EXPECT_EQ(held_bytes_->total(), 0u);
  RunPosted(inner);
  sessions_.clear();

  // Within the budget, a client that goes away while its answer is built,
  // its buffer already far larger than what is in it: the answer stops at
  // its next fetch all the same, rather than being built whole for nobody.
  limits_ = OperatorDoorLimits();
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  session = sessions_["root"];
  for (int i = 2000; i < 4000; ++i)
    *read.mutable_read()->add_value_id() = read.read().value_id(0);
  inner->Feed(FrameOf(MessageOf({read})));
  // Its buffer has just doubled to 2 MiB, a little over half of it used.
  ASSERT_TRUE(RunUntil(
      io_context_, [&] { return held_bytes_->total() >= size_t{2} << 20; }));
  inner->PeerClose(net::ERR_CONNECTION_RESET);
  ASSERT_TRUE(RunUntil(io_context_,
                       [&] { return session->pending_message() != nullptr; }));
  const auto kept = session->pending_message();
  built = 0;
  for (const protocol::DataValue& value :
       kept->responses(0).read_result().value())
    built += value.status_code() != static_cast<uint32_t>(kBadResponseTooLarge);
  EXPECT_LE(built, 1800u);
  sessions_.clear();
}

// While an account's answers, built or not yet sent, on all its
// connections are past its share, none of its connections starts the next
// one; it does once they drain.
TEST_F(ServerConnectionTest, NextAnswerWaitsWhileTheAccountIsPastItsShare) {
  limits_.held_bytes_share = 4 * ServerConnection::kMaxOutputAhead;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  auto* first = Connect<HeldOutputTransport>();
  ServerConnection* first_connection = last_connection_;
  Exchange(first, MessageOf({Login(1, "root")}));
  first->held = limits_.held_bytes_share + 1;
  first_connection->ChargeHeldBytes();

  // Another connection of the same account (the first session kept).
  auto first_session = sessions_["root"];
  auto* second = Connect();
  Exchange(second, MessageOf({Login(1, "root")}));
  EXPECT_TRUE(Exchange(second, MessageOf({ReadValue(2, N(5001))})).empty());
  first->held = 0;
  first_connection->ChargeHeldBytes();
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    return CountResponses(ParseFrames(second->written), 2) == 1;
  }));
  sessions_.clear();
}

// A request waiting for room in the budget is woken when a client takes
// the answers that filled it, with no timer to run.
TEST_F(ServerConnectionTest, WaitingAnswerIsWokenWhenRoomIsGivenBack) {
  // Room for the answers of all accounts: 4 MiB, of which a one-value
  // Read's answer counts a small room while built.
  limits_.max_held_bytes = 4 * ServerConnection::kMaxOutputAhead;
  limits_.held_bytes_share = limits_.max_held_bytes;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  // Two accounts whose clients have all but a few KiB of it still to take.
  std::vector<HeldOutputTransport*> holders;
  for (const char* user : {"h", "hh"}) {
    holders.push_back(Connect<HeldOutputTransport>());
    ServerConnection* connection = last_connection_;
    Exchange(holders.back(), MessageOf({Login(1, user)}));
    holders.back()->held = 2 * ServerConnection::kMaxOutputAhead - 4096;
    connection->ChargeHeldBytes();
  }
  std::vector<FakeStreamTransport*> waiters;
  for (const char* user : {"www", "wwww"}) {
    waiters.push_back(Connect());
    Exchange(waiters.back(), MessageOf({Login(1, user)}));
    EXPECT_TRUE(
        Exchange(waiters.back(), MessageOf({ReadValue(2, N(5001))})).empty())
        << user;
  }
  ASSERT_TRUE(held_bytes_->someone_waits());
  auto answered = [&](FakeStreamTransport* waiter) {
    return CountResponses(ParseFrames(waiter->written), 2) == 1;
  };
  // Nothing moves while nobody takes anything.
  io_context_.restart();
  io_context_.poll();
  EXPECT_FALSE(answered(waiters[0]));
  // Room for one answer at a time: the first to wait goes, and once its
  // small answer is sent the other; only what is ready runs, no timer.
  holders[0]->TakeAll();
  io_context_.restart();
  io_context_.poll();
  EXPECT_TRUE(answered(waiters[0]));
  EXPECT_TRUE(answered(waiters[1]));
  EXPECT_FALSE(held_bytes_->someone_waits());
  for (auto& inner : inners_) inner->PeerClose(net::ERR_CONNECTION_RESET);
  io_context_.restart();
  io_context_.poll();
  sessions_.clear();
}

// Answers waiting to grow while the answers before them are still queued
// for their clients wait for those to be taken: none of them grows past the
// budget (which then closed its connection for the bytes held), and each
// is woken as its turn comes.
TEST_F(ServerConnectionTest, AnswersWaitingToGrowWaitForQueuedOutputToDrain) {
  limits_.max_held_bytes = 4 * ServerConnection::kMaxOutputAhead;
  limits_.held_bytes_share = limits_.max_held_bytes;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  // Each answer is about 900 KB, past the small room a three-value Read
  // begins with: it asks to grow once its first value is fetched.
  constexpr size_t kValueSize = 300000;
  variable_->SetValue(scada::DataValue(
      scada::Variant(std::string(kValueSize, 'v')), 0, {}, {}));
  auto read = [](uint32_t id) {
    protocol::Request request = ReadValue(id, N(5001));
    for (int i = 0; i < 2; ++i)
      *request.mutable_read()->add_value_id() = request.read().value_id(0);
    return request;
  };
  std::vector<HeldOutputTransport*> clients;
  for (const char* user : {"q", "qq", "qqq", "qqqq"}) {
    clients.push_back(Connect<HeldOutputTransport>());
    clients.back()->queues = true;
    Exchange(clients.back(), MessageOf({Login(1, user)}));
  }
  // Each first answer is queued whole, untaken; then each second one
  // begins and waits to grow. Every answer held is one waiting to grow,
  // but most of the bytes are output its client has yet to take.
  for (uint32_t id : {2u, 3u}) {
    for (HeldOutputTransport* client : clients)
      Exchange(client, MessageOf({read(id)}));
  }
  EXPECT_TRUE(held_bytes_->someone_waits());
  EXPECT_LE(held_bytes_->total(), limits_.max_held_bytes);
  for (HeldOutputTransport* client : clients) EXPECT_EQ(client->close_count, 0);

  // As the clients take their answers, the waiting ones are woken and all
  // come, nothing closed.
  for (int round = 0; round < 10; ++round) {
    for (HeldOutputTransport* client : clients) client->TakeAll();
    io_context_.restart();
    io_context_.poll();
    EXPECT_LE(held_bytes_->total(), limits_.max_held_bytes);
  }
  for (HeldOutputTransport* client : clients) {
    const auto messages = ParseFrames(client->written);
    EXPECT_EQ(CountResponses(messages, 2), 1u);
    EXPECT_EQ(CountResponses(messages, 3), 1u);
    EXPECT_EQ(client->close_count, 0);
  }
  EXPECT_FALSE(held_bytes_->someone_waits());
  for (auto& inner : inners_) inner->PeerClose(net::ERR_CONNECTION_RESET);
  io_context_.restart();
  io_context_.poll();
  sessions_.clear();
}

// A Read's answer gives back its memory once sent, though the service
// still holds the callback of its fetch (and through it the answer): what
// the process holds comes back to where it was before the Read, not a
// copy of every answer sent.
TEST_F(ServerConnectionTest, SentAnswerIsFreedWhileTheServiceKeepsItsCallback) {
  keep_callbacks_ = true;
  constexpr size_t kValueSize = size_t{4} << 20;
  variable_->SetValue(scada::DataValue(
      scada::Variant(std::string(kValueSize, 'v')), 0, {}, {}));
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  inner->written.clear();
  inner->written.shrink_to_fit();
  const size_t before = in_use();
  for (uint32_t id = 2; id < 6; ++id) {
    const auto answers = Exchange(inner, MessageOf({ReadValue(id, N(5001))}));
    ASSERT_EQ(CountResponses(answers, id), 1u);
    inner->written.clear();
    inner->written.shrink_to_fit();
  }
  ASSERT_EQ(keeping_attributes_.kept_.size(), 4u);
  EXPECT_LT(in_use(), before + kValueSize / 2);
  keeping_attributes_.kept_.clear();
  sessions_.clear();
}

// After login too, a message must arrive whole within its time, counted
// from its first bytes: one that does is served, one that does not
// closes the connection, its session kept detached.
TEST_F(ServerConnectionTest, UnfinishedMessageAfterLoginClosesAtItsDeadline) {
  auto* inner = Connect();
  ServerConnection* connection = last_connection_;
  Exchange(inner, MessageOf({Login(1, "root")}));
  const std::string frame = FrameOf(MessageOf({ReadValue(2, N(5001))}));
  const base::TimeDelta second = base::TimeDelta::FromSeconds(1);

  inner->Feed(frame.substr(0, 6));
  clock_.Advance(limits_.max_message_time - second);
  connection->CheckMessageTime();
  EXPECT_EQ(inner->close_count, 0);
  const size_t before = inner->written.size();
  inner->Feed(frame.substr(6));
  io_context_.restart();
  io_context_.poll();
  EXPECT_EQ(ParseFrames(inner->written.substr(before)).size(), 1u);
  // The next one's time runs from its own first bytes.
  clock_.Advance(second + second);
  connection->CheckMessageTime();
  EXPECT_EQ(inner->close_count, 0);

  inner->Feed(frame.substr(0, 6));
  clock_.Advance(limits_.max_message_time);
  connection->CheckMessageTime();
  EXPECT_GE(inner->close_count, 1);
  EXPECT_EQ(sessions_["root"]->connection(), nullptr);
  RunPosted(inner);
  sessions_.clear();
}

// A client that logged on goes away: its session stays, detached.
TEST_F(ServerConnectionTest, ClosedTransportLeavesTheSessionDetached) {
  auto* inner = Connect();
  Exchange(inner, MessageOf({Login(1, "root")}));
  inner->PeerClose(net::ERR_CONNECTION_RESET);
  EXPECT_EQ(sessions_["root"]->connection(), nullptr);
  RunPosted(inner);
  sessions_.clear();
}

}  // namespace

namespace {

// Connections made by a listener on 127.0.0.1, as the session manager
// makes them, and clients on real sockets.
class ServerConnectionTcpTest : public ServerConnectionTest,
                                public net::Transport::Delegate {
 protected:
  ServerConnectionTcpTest() {
    limits_.max_write_queue_size_with_session = kWriteLimit;
    listener_ = std::make_unique<net::AsioTcpTransport>(
        io_context_, "127.0.0.1", "0", false);
    EXPECT_EQ(listener_->Open(*this), net::OK);
    EXPECT_TRUE(RunUntil(io_context_, [&] { return listening_; }));
    port_ = listener_->GetLocalEndpoint().port();
  }

  ~ServerConnectionTcpTest() override {
    clients_.clear();
    // Every connection closes once its peer has gone.
    EXPECT_TRUE(RunUntil(io_context_, [&] {
      for (auto& [user, session] : sessions_)
        if (session->connection()) return false;
      return true;
    }));
    listener_.reset();
    io_context_.restart();
    io_context_.poll();
  }

  // The write limit of the accepted connections: far above what a reading
  // client holds, and reached in a few dozen values by one that stopped.
  static constexpr size_t kWriteLimit = size_t{256} << 10;

  void OnTransportOpened() override { listening_ = true; }
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    ServerConnectionContext context = MakeContext(
        std::make_unique<ProtocolMessageTransport>(std::move(transport)));
    new ServerConnection(std::move(context));
    return net::OK;
  }

  struct Client {
    std::unique_ptr<ProtocolMessageTransport> transport;
    net::test::RecordingDelegate delegate;

    std::vector<protocol::Message> Messages() const {
      std::vector<protocol::Message> messages;
      for (const auto& bytes : delegate.messages) {
        protocol::Message message;
        EXPECT_TRUE(message.ParseFromString(bytes));
        messages.push_back(std::move(message));
      }
      return messages;
    }
    void Send(const protocol::Message& message) {
      std::string bytes = message.SerializeAsString();
      ASSERT_EQ(transport->Write(bytes.data(), bytes.size()),
                static_cast<int>(bytes.size()));
    }
  };

  Client& ConnectClient() {
    auto client = std::make_unique<Client>();
    client->transport = std::make_unique<ProtocolMessageTransport>(
        std::make_unique<net::AsioTcpTransport>(io_context_, "127.0.0.1",
                                                std::to_string(port_), true));
    EXPECT_EQ(client->transport->Open(client->delegate), net::OK);
    EXPECT_TRUE(RunUntil(io_context_, [&] { return client->delegate.opened; }));
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  void SetValue(const scada::Variant& value, int64_t seconds) {
    const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromSeconds(seconds));
    variable_->SetValue(scada::DataValue(value, 0, time, time));
  }

  static protocol::Request Subscribe(uint32_t request_id) {
    protocol::Request request;
    request.set_request_id(request_id);
    request.mutable_create_subscription();
    return request;
  }

  static protocol::Request MonitorValue(uint32_t request_id) {
    protocol::Request request;
    request.set_request_id(request_id);
    auto& create = *request.mutable_create_monitored_item();
    create.set_subscription_id(1);
    ToProtocol(N(5001), *create.mutable_node_id());
    create.set_attribute_id(protocol::VALUE);
    return request;
  }

  std::unique_ptr<net::AsioTcpTransport> listener_;
  bool listening_ = false;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ServerConnectionTcpTest, EveryRequestKindIsAnswered) {
  Client& client = ConnectClient();
  protocol::Request ping;
  ping.set_request_id(2);
  ping.mutable_ping();
  protocol::Request write;
  write.set_request_id(4);
  ToProtocol(N(5001), *write.mutable_write()->mutable_node_id());
  ToProtocol(scada::Variant(2.0), *write.mutable_write()->mutable_value());
  write.mutable_write()->set_attribute_id(protocol::VALUE);
  protocol::Request call;
  call.set_request_id(5);
  call.mutable_call()->mutable_acknowledge()->set_acknowledge_id(1);
  protocol::Request browse;
  browse.set_request_id(8);
  ToProtocol(N(5000), *browse.mutable_browse()->add_nodes()->mutable_node_id());
  protocol::Request history;
  history.set_request_id(9);
  ToProtocol(N(5001), *history.mutable_history_read_raw()->mutable_node_id());
  ToProtocol(N(5001),
             *history.mutable_history_read_events()->mutable_node_id());
  protocol::Request edit;
  edit.set_request_id(10);
  ToProtocol(N(5000), *edit.add_modify_node()->mutable_node_id());
  auto& password = *edit.mutable_change_password();
  ToProtocol(N(904), *password.mutable_user_node_id());
  password.set_current_password_utf8("a");
  password.set_new_password_utf8("b");

  client.Send(
      MessageOf({Login(1, "root"), ping, ReadValue(3, N(5001)), write, call,
                 Subscribe(6), MonitorValue(7), browse, history, edit}));
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    return history_.raw_callbacks.size() == 1 &&
           CountResponses(client.Messages(), 10) == 2;
  }));
  auto messages = client.Messages();
  for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
    EXPECT_EQ(CountResponses(messages, id), 1u) << id;

  // History completes on a worker, one read of the session at a time; both
  // answers come back.
  history_.CompleteRaw(0, scada::Status(), {}, {'c', 'p'});
  ASSERT_TRUE(RunUntil(io_context_,
                       [&] { return history_.event_callbacks.size() == 1; }));
  history_.CompleteEvents(0, scada::Status(), {scada::Event()});
  ASSERT_TRUE(RunUntil(
      io_context_, [&] { return CountResponses(client.Messages(), 9) == 2; }));

  // Data changes and model changes follow.
  SetValue(scada::Variant(4.0), 10);
  views_.NotifyModelChanged({N(5000), {}, scada::ModelChangeEvent::NodeAdded});
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    bool data = false, model = false;
    for (const auto& message : client.Messages()) {
      for (const auto& notification : message.notifications()) {
        data |= notification.data_changes_size() > 0;
        model |= notification.model_change_size() > 0;
      }
    }
    return data && model;
  }));
}

TEST_F(ServerConnectionTcpTest, ClientThatStopsReadingIsCutOff) {
  // What the detached session keeps: reached in a few dozen values.
  constexpr size_t kPendingLimit = size_t{256} << 10;
  limits_.max_pending_bytes = kPendingLimit;
  // A plain socket that logs on, subscribes and never reads again. Its
  // small receive buffer leaves the bytes to the server's write limit.
  boost::asio::ip::tcp::socket slow(io_context_);
  slow.open(boost::asio::ip::tcp::v4());
  slow.set_option(boost::asio::socket_base::receive_buffer_size(16384));
  slow.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  std::string login =
      FrameOf(MessageOf({Login(1, "slow"), Subscribe(2), MonitorValue(3)}));
  boost::asio::write(slow, boost::asio::buffer(login));
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    return sessions_.count("slow") &&
           sessions_["slow"]->monitored_item_count() == 1;
  }));
  auto session = sessions_["slow"];

  // Another client goes on being served.
  Client& good = ConnectClient();
  good.Send(MessageOf({Login(1, "good"), Subscribe(2), MonitorValue(3)}));
  ASSERT_TRUE(RunUntil(
      io_context_, [&] { return CountResponses(good.Messages(), 3) == 1; }));

  std::string text(60000, 'x');
  int64_t second = 100;
  for (int i = 0; session->connection() && i < 5000; ++i) {
    text[0] = static_cast<char>('a' + i % 26);
    SetValue(scada::Variant(text), ++second);
    // The reading client takes each value before the next one comes.
    ASSERT_TRUE(
        RunUntil(io_context_, [&] { return !good.delegate.messages.empty(); }));
    good.delegate.messages.clear();
  }
  ASSERT_EQ(session->connection(), nullptr);
  // Later output is kept, but bounded: more of it than the limit.
  const int later_values = static_cast<int>(2 * kPendingLimit / text.size());
  for (int i = 0; i < later_values; ++i) {
    text[0] = static_cast<char>('a' + i % 26);
    SetValue(scada::Variant(text), ++second);
    ASSERT_TRUE(
        RunUntil(io_context_, [&] { return !good.delegate.messages.empty(); }));
    good.delegate.messages.clear();
  }
  ASSERT_NE(session->pending_message(), nullptr);
  EXPECT_LE(session->pending_message()->ByteSizeLong(), kPendingLimit);
  auto* logger = static_cast<RecordingLogger*>(session->logger().get());
  EXPECT_EQ(logger->Count("further output is dropped"), 1);

  SetValue(scada::Variant(1.0), ++second);
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    for (const auto& message : good.Messages())
      for (const auto& notification : message.notifications())
        for (const auto& change : notification.data_changes())
          if (change.data_value().value().double_value() == 1.0) return true;
    return false;
  }));
  slow.close();
}

// A client that reads two pipelined large answers slowly keeps its
// connection to the end: each answer stays queued whole until its last byte
// is sent, but bytes leave the socket as the client reads. One that reads
// nothing of them is closed once the stall time passes.
TEST_F(ServerConnectionTcpTest, SlowReaderOfQueuedAnswersStaysOpen) {
  limits_.max_write_queue_size_with_session =
      net::AsioTransport::kMaxWriteQueueSize;
  // Far above what the system buffers on loopback.
  constexpr size_t kValueSize = size_t{8} << 20;
  SetValue(scada::Variant(std::string(kValueSize, 'v')), 100);
  const base::TimeDelta second = base::TimeDelta::FromSeconds(1);
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads);
    const std::string user = reads ? "reader" : "stopped";
    boost::asio::ip::tcp::socket client(io_context_);
    client.open(boost::asio::ip::tcp::v4());
    client.set_option(boost::asio::socket_base::receive_buffer_size(16384));
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(
        client,
        boost::asio::buffer(FrameOf(MessageOf(
            {Login(1, user), ReadValue(2, N(5001)), ReadValue(3, N(5001))}))));
    ASSERT_TRUE(RunUntil(io_context_, [&] {
      return sessions_.count(user) && client.available() > 0;
    }));
    auto session = sessions_[user];

    // A second of the connection's clock passes at each step, in which the
    // reader takes at most 32 KiB: about 32 KB/s.
    std::string bytes;
    size_t frames = 0, frame_offset = 0;
    for (int step = 0; step < 2000 && session->connection() && frames < 3;
         ++step) {
      clock_.Advance(second);
      if (!reads) {
        io_context_.restart();
        io_context_.run_for(std::chrono::milliseconds(20));
        continue;
      }
      ASSERT_TRUE(RunUntil(io_context_, [&] {
        return client.available() > 0 || !session->connection();
      }));
      char buffer[32768];
      const size_t n = client.read_some(boost::asio::buffer(
          buffer, std::min(sizeof buffer, client.available())));
      bytes.append(buffer, n);
      while (bytes.size() - frame_offset >= 4) {
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
          size |= uint32_t(static_cast<uint8_t>(bytes[frame_offset + i]))
                  << (8 * i);
        if (bytes.size() - frame_offset - 4 < size) break;
        frame_offset += 4 + size;
        ++frames;
      }
    }
    auto* logger = static_cast<RecordingLogger*>(session->logger().get());
    if (reads) {
      EXPECT_NE(session->connection(), nullptr);
      const auto messages = ParseFrames(bytes);
      ASSERT_EQ(messages.size(), 3u);
      for (uint32_t id : {2u, 3u}) {
        EXPECT_EQ(CountResponses(messages, id), 1u);
        EXPECT_GT(messages[id - 1].ByteSizeLong(), kValueSize);
      }
    } else {
      EXPECT_EQ(session->connection(), nullptr);
    }
    EXPECT_EQ(logger->Count("takes none of its answers"), reads ? 0 : 1);
    client.close();
    ASSERT_TRUE(RunUntil(io_context_, [&] { return !session->connection(); }));
  }
}

TEST_F(ServerConnectionTcpTest, SlowReadersSharingAFullBudgetGetEveryAnswer) {
  ReadSlowlyBesideOthers(port_, false);
}

TEST_F(ServerConnectionTcpTest, SmallReadBesideAFullBudgetIsAnsweredAtOnce) {
  SmallReadBesideAFullBudget(port_, false);
}

// Past the budget shared by all connections, the clients that hold the
// most for sending are closed, their sessions kept detached with a
// warning; a client that reads goes on being served, and the budget is
// given back.
TEST_F(ServerConnectionTcpTest,
       SharedOutputBudgetClosesClientsThatStopReading) {
  limits_.max_write_queue_size_with_session =
      net::AsioTransport::kMaxWriteQueueSize;
  limits_.max_held_bytes = size_t{3} << 20;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> slow;
  for (const char* user : {"slow1", "slow2"}) {
    slow.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io_context_));
    slow.back()->open(boost::asio::ip::tcp::v4());
    slow.back()->set_option(
        boost::asio::socket_base::receive_buffer_size(16384));
    slow.back()->connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(*slow.back(),
                       boost::asio::buffer(FrameOf(MessageOf(
                           {Login(1, user), Subscribe(2), MonitorValue(3)}))));
    ASSERT_TRUE(RunUntil(io_context_, [&] {
      return sessions_.count(user) &&
             sessions_[user]->monitored_item_count() == 1;
    }));
  }
  Client& good = ConnectClient();
  good.Send(MessageOf({Login(1, "good"), Subscribe(2), MonitorValue(3)}));
  ASSERT_TRUE(RunUntil(
      io_context_, [&] { return CountResponses(good.Messages(), 3) == 1; }));

  auto attached = [&](const char* user) {
    return sessions_[user]->connection() != nullptr;
  };
  std::string text(60000, 'x');
  int64_t second = 100;
  for (int i = 0; (attached("slow1") || attached("slow2")) && i < 5000; ++i) {
    text[0] = static_cast<char>('a' + i % 26);
    SetValue(scada::Variant(text), ++second);
    ASSERT_TRUE(
        RunUntil(io_context_, [&] { return !good.delegate.messages.empty(); }));
    good.delegate.messages.clear();
    // Never far past the budget: by one value of each connection.
    ASSERT_LE(held_bytes_->total(),
              limits_.max_held_bytes + 3 * (text.size() + 64));
  }
  for (const char* user : {"slow1", "slow2"}) {
    EXPECT_FALSE(attached(user)) << user;
    auto* logger =
        static_cast<RecordingLogger*>(sessions_[user]->logger().get());
    EXPECT_EQ(logger->Count("passed the server's budget"), 1) << user;
  }
  EXPECT_TRUE(attached("good"));
  EXPECT_LT(held_bytes_->total(), size_t{1} << 20);
}

// The answers of all accounts stay within the budget, and a request whose
// answer finds no room waits for it, its connection kept: five accounts
// whose answers, each counting a quarter of the budget while built and
// sent, take more than the budget together, all reading, all get every
// answer, and nobody is closed.
TEST_F(ServerConnectionTcpTest, AnswersPastHalfTheBudgetWaitAndAllComplete) {
  limits_.max_write_queue_size_with_session =
      net::AsioTransport::kMaxWriteQueueSize;
  limits_.max_held_bytes = size_t{4} << 20;
  limits_.held_bytes_share = size_t{4} << 20;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  constexpr size_t kValueSize = 300000;
  SetValue(scada::Variant(std::string(kValueSize, 'v')), 101);
  // Each answer is about 900 KB; six of them take more than the budget.
  constexpr uint32_t kReads = 6;
  std::vector<Client*> clients;
  for (const char* user : {"b", "bb", "bbb", "bbbb", "bbbbb"}) {
    Client& client = ConnectClient();
    std::vector<protocol::Request> requests{Login(1, user)};
    for (uint32_t id = 2; id < 2 + kReads; ++id) {
      protocol::Request read = ReadValue(id, N(5001));
      for (int i = 0; i < 2; ++i)
        *read.mutable_read()->add_value_id() = read.read().value_id(0);
      requests.push_back(read);
    }
    client.Send(MessageOf(requests));
    clients.push_back(&client);
  }
  size_t most_held = 0;
  bool waited = false;
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    most_held = std::max(most_held, held_bytes_->total());
    waited |= held_bytes_->someone_waits();
    bool done = true;
    for (Client* client : clients) {
      // A connection closed never sends the rest: fail now, not at the end.
      if (client->delegate.closed) return true;
      done &= client->delegate.messages.size() >= 1 + kReads;
    }
    return done;
  }, std::chrono::seconds(120)));  // Slow under a sanitizer on a busy machine.
  EXPECT_TRUE(waited);
  EXPECT_LE(most_held, limits_.max_held_bytes);
  for (Client* client : clients) {
    const auto messages = client->Messages();
    for (uint32_t id = 2; id < 2 + kReads; ++id) {
      ASSERT_EQ(CountResponses(messages, id), 1u) << id;
      EXPECT_GT(messages[id - 1].ByteSizeLong(), 3 * kValueSize);
    }
  }
  for (const char* user : {"b", "bb", "bbb", "bbbb", "bbbbb"})
    EXPECT_NE(sessions_[user]->connection(), nullptr) << user;
  EXPECT_FALSE(held_bytes_->someone_waits());
}

}  // namespace

namespace {

// Connections made by a WebSocket listener on 127.0.0.1, as the session
// manager makes them (each message one frame), and clients on real sockets.
class ServerConnectionWebSocketTest : public ServerConnectionTest,
                                      public net::Transport::Delegate {
 protected:
  ServerConnectionWebSocketTest() {
    listener_ = std::make_unique<WebSocketListener>(io_context_, "127.0.0.1:0");
    EXPECT_EQ(listener_->Open(*this), net::OK);
    port_ = static_cast<uint16_t>(std::stoi(listener_->GetListeningPort()));
  }

  ~ServerConnectionWebSocketTest() override {
    EXPECT_TRUE(RunUntil(io_context_, [&] {
      for (auto& [user, session] : sessions_)
        if (session->connection()) return false;
      return true;
    }));
    listener_.reset();
    io_context_.restart();
    io_context_.poll();
  }

  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    new ServerConnection(MakeContext(std::move(transport)));
    return net::OK;
  }

  void SetValue(const scada::Variant& value, int64_t seconds) {
    const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromSeconds(seconds));
    variable_->SetValue(scada::DataValue(value, 0, time, time));
  }

  std::unique_ptr<WebSocketListener> listener_;
  uint16_t port_ = 0;
};

// As over TCP: a client that reads pipelined large answers slowly keeps
// its connection to the end, though the system holds megabytes of them and
// the server's queue stands still while it reads; one that reads nothing of
// them is closed once the stall time passes.
TEST_F(ServerConnectionWebSocketTest, SlowReaderOfQueuedAnswersStaysOpen) {
  limits_.max_write_queue_size_with_session =
      net::AsioTransport::kMaxWriteQueueSize;
  constexpr size_t kValueSize = size_t{8} << 20;
  SetValue(scada::Variant(std::string(kValueSize, 'v')), 100);
  const websocket_test::Pump pump = [&] {
    io_context_.restart();
    io_context_.run_for(std::chrono::milliseconds(2));
  };
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads);
    const std::string user = reads ? "reader" : "stopped";
    websocket_test::TestClient client;
    ASSERT_TRUE(client.Connect(port_, nullptr, 16384));
    ASSERT_TRUE(client.Handshake(pump));
    // Three: the system may take most of the first answer at once, and the
    // stall is looked at while a request waits.
    ASSERT_TRUE(client.Send(websocket_test::ClientFrame(
        0x82, MessageOf({Login(1, user), ReadValue(2, N(5001)),
                         ReadValue(3, N(5001)), ReadValue(4, N(5001))})
                  .SerializeAsString())));
    ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] {
      client.ReadAvailable();
      return sessions_.count(user) && !client.received().empty();
    }));
    auto session = sessions_[user];

    // A second of the connection's clock passes at each step, in which the
    // reader takes at most 32 KiB: about 32 KB/s.
    std::vector<protocol::Message> messages;
    for (int step = 0;
         step < 2000 && session->connection() && messages.size() < 4; ++step) {
      clock_.Advance(base::TimeDelta::FromSeconds(1));
      if (!reads) {
        io_context_.restart();
        io_context_.run_for(std::chrono::milliseconds(20));
        continue;
      }
      char buffer[32768];
      ssize_t n = -1;
      ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] {
        n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 || !session->connection();
      }));
      if (n > 0) client.received().append(buffer, n);
      while (auto frame = websocket_test::ParseServerFrame(client.received())) {
        client.received().erase(0, frame->size);
        protocol::Message message;
        EXPECT_TRUE(message.ParseFromString(frame->payload));
        messages.push_back(std::move(message));
      }
    }
    auto* logger = static_cast<RecordingLogger*>(session->logger().get());
    if (reads) {
      EXPECT_NE(session->connection(), nullptr);
      ASSERT_EQ(messages.size(), 4u);
      for (uint32_t id : {2u, 3u, 4u}) {
        EXPECT_EQ(CountResponses(messages, id), 1u);
        EXPECT_GT(messages[id - 1].ByteSizeLong(), kValueSize);
      }
    } else {
      EXPECT_EQ(session->connection(), nullptr);
    }
    EXPECT_EQ(logger->Count("takes none of its answers"), reads ? 0 : 1);
    client.Close();
    ASSERT_TRUE(RunUntil(io_context_, [&] { return !session->connection(); }));
  }
}

TEST_F(ServerConnectionWebSocketTest,
       SlowReadersSharingAFullBudgetGetEveryAnswer) {
  ReadSlowlyBesideOthers(port_, true);
}

TEST_F(ServerConnectionWebSocketTest,
       SmallReadBesideAFullBudgetIsAnsweredAtOnce) {
  SmallReadBesideAFullBudget(port_, true);
}

// The WebSocket send buffer keeps the room of a large answer while the
// first part of it is sent: the budget counts that room, not only the
// bytes still to send.
TEST_F(ServerConnectionWebSocketTest, SendBufferRoomCountsInTheBudget) {
  limits_.max_write_queue_size_with_session =
      net::AsioTransport::kMaxWriteQueueSize;
  held_bytes_ = std::make_shared<HeldBytesBudget>(limits_);
  // Far above what the system takes of it on loopback.
  constexpr size_t kValueSize = size_t{12} << 20;
  SetValue(scada::Variant(std::string(kValueSize, 'v')), 100);
  const websocket_test::Pump pump = [&] {
    io_context_.restart();
    io_context_.run_for(std::chrono::milliseconds(2));
  };
  websocket_test::TestClient client;
  ASSERT_TRUE(client.Connect(port_, nullptr, 16384));
  ASSERT_TRUE(client.Handshake(pump));
  ASSERT_TRUE(client.Send(websocket_test::ClientFrame(
      0x82,
      MessageOf({Login(1, "root"), ReadValue(2, N(5001))}).SerializeAsString())));
  // Its client takes the first MiB.
  size_t taken = 0;
  ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] {
    char buffer[65536];
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) taken += static_cast<size_t>(n);
    return taken >= (size_t{1} << 20);
  }));
  net::test::RunFor(io_context_, std::chrono::milliseconds(50));
  EXPECT_GE(held_bytes_->total(), kValueSize);
  client.Close();
}

}  // namespace
