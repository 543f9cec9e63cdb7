// Feeds arbitrary bytes to a client connection: they are cut into frames,
// parsed and served by the session over a small address space. The first
// byte chooses the connection's state: bit 0 set leaves it without a
// session (the smaller message limit before a login holds), bit 1 set
// destroys its session after the first part of the input, so that the
// connection goes back to that limit mid-stream, bit 2 set lets the time a
// message may take to arrive pass after each part (else a second passes),
// so that a message cut across parts is closed by its deadline.
// Both connections share a small budget of held bytes, which messages
// arriving, waiting and answers being built or queued soon pass, on a clock
// of the fuzzer's own. A second client's session stands by. Nothing may
// crash or leak; whatever the input, the budget holds after each part, the
// other session stays attached to its own connection and untouched, and
// the fuzzed connection either lives or has detached its session. Before a
// login, a request other than a login is refused: when the first message
// parses and its first request is no login, the connection writes one
// answer to it, Bad (Bad_SessionIsLoggedOff for a log-off), and closes;
// and whenever the first answer it writes before a login is not a login's,
// it is that lone refusal.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "core/remote/scada.pb.h"
#include "core/services/attribute_service_impl.h"
#include "core/services/test_model.h"
#include "core/services/view_service_impl.h"
#include "core/standard_node_ids.h"
#include "core/status.h"
#include "net/net_test_util.h"
#include "server/sessions/protocol_message_transport.h"
#include "server/sessions/server_connection.h"
#include "server/sessions/session_stub.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;

// Lends a stream the fuzzer keeps to a connection, which may delete itself
// while the fuzzer still looks at what it wrote.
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
  bool IsMessageOriented() const override { return false; }
  bool IsConnected() const override { return transport_.IsConnected(); }
  bool IsActive() const override { return transport_.IsActive(); }

 private:
  net::Transport& transport_;
};

struct FuzzServer {
  FuzzServer() {
    using scada::test::N;
    namespace id = scada::id;
    model.AddObject(N(5000), "Folder", id::FolderType, id::ObjectsFolder,
                    id::Organizes);
    model.AddVariable(N(5001), "Item", id::BaseVariableType, N(5000),
                      id::Organizes, scada::Variant(1.0));
  }

  net::test::FakeStreamTransport* Connect(const std::string& user,
                                          bool login = true) {
    net::test::FakeStreamTransport* raw =
        streams.emplace_back(std::make_unique<net::test::FakeStreamTransport>())
            .get();
    ServerConnectionContext context{
        io_context,
        std::make_unique<ProtocolMessageTransport>(
            std::make_unique<BorrowedTransport>(*raw)),
        [this](const protocol::Request& request, CreateSessionReply reply) {
          CreateSessionResult result;
          const std::string& name = request.create_session().user_name_utf8();
          // The other client's account is its own: the fuzzed connection
          // never charges it.
          scada::NodeId user_id(
              static_cast<scada::NumericId>(
                  name == kOtherUser ? 899 : 900 + name.size()),
              7);
          result.session = SessionStub::Create(SessionContext{
              io_context, std::make_shared<RecordingLogger>(), node_management,
              attributes, methods, monitored_items, events, views, history,
              user_id, &clock, std::string(), nullptr, limits});
          sessions[name + "#" + std::to_string(++logins)] = result.session;
          result.user_node_id = user_id;
          reply(result);
        },
        [this](SessionStub& session) {
          for (auto i = sessions.begin(); i != sessions.end(); ++i) {
            if (i->second.get() == &session) {
              sessions.erase(i);
              return;
            }
          }
        }};
    context.held_bytes_ = held_bytes;
    context.limits_ = limits;
    context.tick_clock_ = &clock;
    last_connection = new ServerConnection(std::move(context));
    if (!login) return raw;
    protocol::Message message;
    auto& create = *message.add_requests()->mutable_create_session();
    create.set_user_name_utf8(user);
    create.set_protocol_version_major(10);
    create.set_protocol_version_minor(0);
    std::string payload = message.SerializeAsString();
    std::string frame(4, '\0');
    frame[0] = static_cast<char>(payload.size());
    raw->Feed(frame + payload);
    // The login is answered on the io thread's next turn.
    io_context.restart();
    io_context.poll();
    return raw;
  }

  static OperatorDoorLimits SmallLimits() {
    OperatorDoorLimits limits;
    // A Read of a few hundred nodes, or a message of a few KiB after
    // login, passes it; a message before login (at most one of 4 KiB
    // waiting) does not.
    limits.max_held_bytes = 16 * 1024;
    limits.held_bytes_share = 8 * 1024;
    return limits;
  }

  static constexpr char kOtherUser[] = "other";

  boost::asio::io_context io_context;
  base::TestTickClock clock;
  const OperatorDoorLimits limits = SmallLimits();
  std::shared_ptr<HeldBytesBudget> held_bytes =
      std::make_shared<HeldBytesBudget>(limits);
  // The last one Connect made; it deletes itself.
  ServerConnection* last_connection = nullptr;
  // The connections' streams, kept until the input is done.
  std::vector<std::unique_ptr<net::test::FakeStreamTransport>> streams;
  scada::test::TestModel model;
  AttributeServiceImpl attributes{
      AttributeServiceImplContext{model.address_space()}};
  ViewServiceImpl views{ViewServiceImplContext{model.address_space()}};
  FakeMethodService methods;
  FakeEventService events;
  RecordingNodeManagementService node_management;
  RecordingHistoryService history;
  TestMonitoredItemService monitored_items{model.address_space()};
  std::map<std::string, std::shared_ptr<SessionStub>> sessions;
  int logins = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// The messages of a stream of length-prefixed frames; a frame that does
// not parse, or a cut one, fails the check.
std::vector<protocol::Message> SplitFrames(const std::string& bytes) {
  std::vector<protocol::Message> messages;
  size_t offset = 0;
  while (offset < bytes.size()) {
    Check(bytes.size() - offset >= 4);
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= uint32_t(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    offset += 4;
    Check(length <= bytes.size() - offset);
    Check(messages.emplace_back().ParseFromArray(bytes.data() + offset,
                                                 static_cast<int>(length)));
    offset += length;
  }
  return messages;
}

// The refusal the first message of the input must get before a login: the
// id of its first request and the status code of the answer. None when the
// first message is cut, large, does not parse or starts with a login, or
// when it does not arrive whole within `in_time` bytes: the time a message
// may take passes after each part when the input says so, and the
// connection is then closed before the rest of the message comes.
struct Refusal {
  uint32_t request_id = 0;
  uint32_t code = 0;
};
std::optional<Refusal> ExpectedRefusal(const uint8_t* data, size_t size,
                                       size_t in_time) {
  if (size < 4) return std::nullopt;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint32_t(data[i]) << (8 * i);
  // Well within the limit of a message before login.
  if (length > size - 4 || length > 2048) return std::nullopt;
  if (4 + length > in_time) return std::nullopt;
  protocol::Message message;
  if (!message.ParseFromArray(data + 4, static_cast<int>(length)) ||
      message.requests_size() == 0 || message.requests(0).has_create_session())
    return std::nullopt;
  const protocol::Request& first = message.requests(0);
  return Refusal{first.request_id(),
                 scada::Status(first.has_delete_session()
                                   ? scada::StatusCode::Bad_SessionIsLoggedOff
                                   : scada::StatusCode::Bad)
                     .full_code()};
}

// What the fuzzed connection wrote without a login before it.
void CheckPreLoginAnswers(const std::string& written, bool closed,
                          const std::optional<Refusal>& expected) {
  const std::vector<protocol::Message> messages = SplitFrames(written);
  if (expected) {
    Check(closed);
    Check(messages.size() == 1 && messages[0].responses_size() == 1);
    const protocol::Response& answer = messages[0].responses(0);
    Check(answer.request_id() == expected->request_id);
    Check(answer.status().code() == expected->code);
  }
  if (messages.empty() || messages[0].responses_size() == 0 ||
      messages[0].responses(0).has_create_session_result())
    return;
  // Not a login's answer: the refusal, alone and last.
  Check(closed && messages.size() == 1 && messages[0].responses_size() == 1 &&
        messages[0].notifications_size() == 0);
  const protocol::Response& answer = messages[0].responses(0);
  Check(scada::Status::FromFullCode(answer.status().code()).bad());
  Check(!answer.has_read_result() && !answer.has_browse_result() &&
        answer.modify_node_result_size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzServer* server = new FuzzServer();

  net::test::FakeStreamTransport* other =
      server->Connect(FuzzServer::kOtherUser);
  ServerConnection* other_connection = server->last_connection;
  const std::weak_ptr<bool> other_alive = other_connection->liveness();
  std::shared_ptr<SessionStub> other_session =
      server->sessions.rbegin()->second;
  const size_t other_written = other->written.size();

  uint8_t mode = 0;
  if (size > 0) {
    mode = data[0];
    ++data;
    --size;
  }
  const bool login = (mode & 1) == 0;
  const bool reset = (mode & 2) != 0;
  const bool late = (mode & 4) != 0;

  // Cut the input at a few points to exercise partial frames.
  const size_t step = size / 3 + 1;
  const std::optional<Refusal> refusal =
      login ? std::nullopt
            : ExpectedRefusal(data, size, late ? std::min(step, size) : size);
  net::test::FakeStreamTransport* fuzzed = server->Connect("fuzzed", login);
  const std::weak_ptr<bool> fuzzed_alive = server->last_connection->liveness();
  ServerConnection* fuzzed_connection = server->last_connection;
  size_t offset = 0;
  while (offset < size && fuzzed->close_count == 0) {
    size_t chunk = std::min(step, size - offset);
    fuzzed->Feed(data + offset, chunk);
    offset += chunk;
    if (reset && offset == chunk) {
      // Every session but the other client's goes, which detaches it from
      // the fuzzed connection.
      std::erase_if(server->sessions, [&](const auto& entry) {
        return entry.second != other_session;
      });
    }
    // Time passes, and the owner's checks run as its timer runs them.
    server->clock.Advance(late ? server->limits.max_message_time +
                                     base::TimeDelta::FromSeconds(1)
                               : base::TimeDelta::FromSeconds(1));
    if (!fuzzed_alive.expired()) fuzzed_connection->CheckMessageTime();
    if (!fuzzed_alive.expired()) fuzzed_connection->ChargeHeldBytes();
    Check(!other_alive.expired());
    other_connection->CheckMessageTime();
    other_connection->ChargeHeldBytes();
    server->io_context.restart();
    server->io_context.poll();
    Check(server->held_bytes->total() <= server->limits.max_held_bytes);
    Check(!other_alive.expired());
  }
  if (!login)
    CheckPreLoginAnswers(fuzzed->written, fuzzed->close_count != 0, refusal);
  if (fuzzed->close_count == 0) fuzzed->PeerClose(net::ERR_CONNECTION_RESET);

  // The other client heard nothing and keeps its connection.
  if (other_session->connection() == nullptr) std::abort();
  if (other->written.size() != other_written) std::abort();

  other->PeerClose(net::ERR_CONNECTION_RESET);
  server->io_context.restart();
  server->io_context.poll();
  // Every connection gave back what it held.
  Check(server->held_bytes->total() == 0);
  other_session.reset();
  server->sessions.clear();
  server->history.raw_callbacks.clear();
  server->history.event_callbacks.clear();
  server->history.raw_reads.clear();
  server->io_context.restart();
  server->io_context.poll();
  server->streams.clear();
  return 0;
}
