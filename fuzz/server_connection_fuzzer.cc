// Feeds arbitrary bytes to a client connection: they are cut into frames,
// parsed and served by the session over a small address space. The first
// byte chooses the connection's state: bit 0 set leaves it without a
// session (the smaller message limit before a login holds), bit 1 set
// destroys its session after the first part of the input, so that the
// connection goes back to that limit mid-stream. A second client's session
// stands by. Nothing may crash or leak; whatever the input, the other
// session stays attached to its own connection and untouched, and the
// fuzzed connection either lives or has detached its session.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "core/remote/scada.pb.h"
#include "core/services/attribute_service_impl.h"
#include "core/services/test_model.h"
#include "core/services/view_service_impl.h"
#include "core/standard_node_ids.h"
#include "net/net_test_util.h"
#include "server/sessions/protocol_message_transport.h"
#include "server/sessions/server_connection.h"
#include "server/sessions/session_stub.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;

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
    auto inner = std::make_unique<net::test::FakeStreamTransport>();
    net::test::FakeStreamTransport* raw = inner.get();
    new ServerConnection(ServerConnectionContext{
        io_context,
        std::make_unique<ProtocolMessageTransport>(std::move(inner)),
        [this](const protocol::Request& request, CreateSessionReply reply) {
          CreateSessionResult result;
          const std::string& name = request.create_session().user_name_utf8();
          scada::NodeId user_id(
              static_cast<scada::NumericId>(900 + name.size()), 7);
          result.session = SessionStub::Create(
              SessionContext{io_context, std::make_shared<RecordingLogger>(),
                             node_management, attributes, methods,
                             monitored_items, events, views, history, user_id});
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
        }});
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

  boost::asio::io_context io_context;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzServer* server = new FuzzServer();

  net::test::FakeStreamTransport* other = server->Connect("other");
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

  net::test::FakeStreamTransport* fuzzed = server->Connect("fuzzed", login);
  // Cut the input at a few points to exercise partial frames.
  size_t offset = 0;
  size_t step = size / 3 + 1;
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
  }
  // Connections delete themselves from posted tasks, so both transports
  // are still there until the loop runs.
  if (fuzzed->close_count == 0) fuzzed->PeerClose(net::ERR_CONNECTION_RESET);

  // The other client heard nothing and keeps its connection.
  if (other_session->connection() == nullptr) std::abort();
  if (other->written.size() != other_written) std::abort();

  other->PeerClose(net::ERR_CONNECTION_RESET);
  server->io_context.restart();
  server->io_context.poll();
  other_session.reset();
  server->sessions.clear();
  server->history.raw_callbacks.clear();
  server->history.event_callbacks.clear();
  server->history.raw_reads.clear();
  server->io_context.restart();
  server->io_context.poll();
  return 0;
}
