#include "server/sessions/remote_session_manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <memory>
#include <mutex>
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
#include "net/transport_factory.h"
#include "net/transport_string.h"
#include "net/websocket/websocket_test_util.h"
#include "net/websocket/websocket_transport.h"
#include "server/sessions/protocol_test_client.h"
#include "server/sessions/session_stub.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using scada::test::N;
namespace id = scada::id;
namespace logging = boost::log;

// One captured record: channel, severity, text and its string attributes.
struct RsmRecord {
  std::string channel;
  int severity = 0;
  std::string text;
  std::map<std::string, std::string> values;
};

class RsmLogBackend : public logging::sinks::basic_sink_backend<
                          logging::sinks::combine_requirements<
                              logging::sinks::synchronized_feeding>::type> {
 public:
  void consume(const logging::record_view& record) {
    RsmRecord r;
    if (auto c = logging::extract<std::string>("Channel", record))
      r.channel = *c;
    if (auto s = logging::extract<int>("Severity", record)) r.severity = *s;
    if (auto m = logging::extract<std::string>("Message", record)) r.text = *m;
    for (const auto& [name, value] : record.attribute_values()) {
      if (auto text = value.extract<std::string>())
        r.values[name.string()] = *text;
      else if (auto u = value.extract<uint32_t>())
        r.values[name.string()] = std::to_string(*u);
      else if (auto z = value.extract<size_t>())
        r.values[name.string()] = std::to_string(*z);
    }
    std::lock_guard lock(mutex);
    records.push_back(std::move(r));
  }
  std::mutex mutex;
  std::vector<RsmRecord> records;
};

// Fires model changes at the subscribers; browses go to the real service.
class FiringViewService : public scada::ViewService {
 public:
  explicit FiringViewService(scada::ViewService& inner) : inner_(inner) {}
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    inner_.Browse(descriptions, std::move(callback));
  }
  void TranslateBrowsePath(
      const scada::NodeId& starting_node_id,
      const scada::RelativePath& relative_path,
      scada::TranslateBrowsePathCallback callback) override {
    inner_.TranslateBrowsePath(starting_node_id, relative_path,
                               std::move(callback));
  }
  void Subscribe(scada::ViewEvents& events) override {
    subscribers.push_back(&events);
  }
  void Unsubscribe(scada::ViewEvents& events) override {
    std::erase(subscribers, &events);
  }
  void Fire(const scada::ModelChangeEvent& event) {
    auto copy = subscribers;
    for (auto* s : copy)
      if (std::find(subscribers.begin(), subscribers.end(), s) !=
          subscribers.end())
        s->OnModelChanged(event);
  }
  std::vector<scada::ViewEvents*> subscribers;

 private:
  scada::ViewService& inner_;
};

// Listens on 127.0.0.1 at a port the system picks, or fails as told.
class RsmTransportFactory : public net::TransportFactory {
 public:
  enum class Mode { kListen, kNull, kOpenFails };

  class FailingListener : public net::Transport {
   public:
    net::Error Open(Delegate&) override { return net::ERR_ADDRESS_IN_USE; }
    void Close() override {}
    int Read(char*, size_t) override { return 0; }
    int Write(const char*, size_t) override { return 0; }
    std::string GetName() const override { return "FailingListener"; }
    bool IsMessageOriented() const override { return false; }
    bool IsConnected() const override { return false; }
    bool IsActive() const override { return false; }
  };

  explicit RsmTransportFactory(boost::asio::io_context& io_context)
      : io_context_(io_context) {}

  std::unique_ptr<net::Transport> CreateTransport(
      const net::TransportString& transport_string,
      net::Logger* logger) override {
    requested = transport_string.ToString();
    if (mode == Mode::kNull) return nullptr;
    if (mode == Mode::kOpenFails) return std::make_unique<FailingListener>();
    auto listener = std::make_unique<net::AsioTcpTransport>(
        io_context_, host, "0", /*active=*/false);
    tcp = listener.get();
    return listener;
  }

  Mode mode = Mode::kListen;
  std::string host = "127.0.0.1";
  std::string requested;
  net::AsioTcpTransport* tcp = nullptr;

 private:
  boost::asio::io_context& io_context_;
};

class RemoteSessionManagerTest : public testing::Test {
 protected:
  RemoteSessionManagerTest() {
    model_.AddObject(N(5000), "Folder", id::FolderType, id::ObjectsFolder,
                     id::Organizes);
    model_.AddVariable(N(5001), "Item", id::BaseVariableType, N(5000),
                       id::Organizes, scada::Variant(1.0));
    backend_ = boost::make_shared<RsmLogBackend>();
    sink_ = boost::make_shared<Sink>(backend_);
    logging::core::get()->add_sink(sink_);
  }

  ~RemoteSessionManagerTest() override {
    manager_.reset();
    Pump();
    logging::core::get()->remove_sink(sink_);
  }

  // "root" has no password; "oper" has "secret".
  void Authorize(const scada::LocalizedText& user,
                 const scada::LocalizedText& password,
                 const AuthorizationCallback& callback) {
    if (user == u"root") return callback({scada::StatusCode::Good, N(900), 7});
    if (user == u"oper" && password == u"secret")
      return callback({scada::StatusCode::Good, N(901), 1});
    // Ordinary users without a password.
    if (user == u"u1" || user == u"u2" || user == u"u3")
      return callback({scada::StatusCode::Good, N(910 + user[1] - u'0'), 0});
    callback({scada::StatusCode::Bad_WrongLoginCredentials, {}, 0});
  }

  RemoteSessionManagerContext MakeContext() {
    return RemoteSessionManagerContext{
        io_context_,
        node_management_,
        attributes_,
        methods_,
        views_,
        monitored_items_,
        events_,
        history_,
        [this](const scada::LocalizedText& user,
               const scada::LocalizedText& password,
               const AuthorizationCallback& callback) {
          Authorize(user, password, callback);
        },
        factory_,
        host_,
        2000,
        websocket_port_,
        &clock_,
        limits_};
  }

  bool Start() {
    manager_ = std::make_unique<RemoteSessionManager>(MakeContext());
    if (!manager_->Start()) return false;
    // The listener binds once the loop runs.
    return websocket_test::PumpUntil([this] { Pump(); },
                                     [this] { return tcp_port() != 0; });
  }

  void Pump() {
    io_context_.restart();
    io_context_.run_for(std::chrono::milliseconds(2));
  }

  uint16_t tcp_port() const { return factory_.tcp->GetLocalEndpoint().port(); }
  uint16_t websocket_port() const {
    return static_cast<uint16_t>(
        std::stoi(static_cast<WebSocketListener*>(manager_->listener(1))
                      ->GetListeningPort()));
  }

  std::unique_ptr<ProtocolTestClient> Connect(bool websocket = false,
                                              const char* source = nullptr) {
    auto client =
        std::make_unique<ProtocolTestClient>([this] { Pump(); }, websocket);
    EXPECT_TRUE(
        client->Connect(websocket ? websocket_port() : tcp_port(), source));
    return client;
  }

  // Whether a client from `source` is closed at accept, before any byte
  // (on WebSocket before its handshake).
  bool RefusedAtAccept(bool websocket, const char* source = nullptr) {
    websocket_test::TestClient client;
    if (!client.Connect(websocket ? websocket_port() : tcp_port(), source))
      return false;
    return client.WaitClosed([this] { Pump(); });
  }

  // Starts with two places without a session, both held (by TCP clients
  // of two /24s, in their grace, logins given 10 minutes).
  void StartWithTwoPlacesHeld(std::unique_ptr<ProtocolTestClient>* first,
                              std::unique_ptr<ProtocolTestClient>* second) {
    limits_.max_connections_without_session = 2;
    limits_.login_timeout = base::TimeDelta::FromMinutes(10);
    ASSERT_TRUE(Start());
    *first = Connect(false, "127.0.1.1");
    *second = Connect(false, "127.0.2.1");
    ASSERT_TRUE(websocket_test::PumpUntil(
        [this] { Pump(); },
        [&] { return manager_->places_without_session() == 2; }));
  }

  // Records of the "SessionManager" channel with the text.
  std::vector<RsmRecord> Logged(const std::string& text) {
    std::lock_guard lock(backend_->mutex);
    std::vector<RsmRecord> result;
    for (const auto& r : backend_->records)
      if (r.text == text) result.push_back(r);
    return result;
  }

  using Sink = logging::sinks::synchronous_sink<RsmLogBackend>;

  boost::asio::io_context io_context_;
  base::TestTickClock clock_;
  scada::test::TestModel model_;
  AttributeServiceImpl attributes_{
      AttributeServiceImplContext{model_.address_space()}};
  ViewServiceImpl real_views_{ViewServiceImplContext{model_.address_space()}};
  FiringViewService views_{real_views_};
  FakeMethodService methods_;
  FakeEventService events_;
  RecordingNodeManagementService node_management_;
  RecordingHistoryService history_;
  TestMonitoredItemService monitored_items_{model_.address_space()};
  RsmTransportFactory factory_{io_context_};
  std::string websocket_port_ = "0";
  std::string host_ = "127.0.0.1";
  OperatorDoorLimits limits_;
  boost::shared_ptr<RsmLogBackend> backend_;
  boost::shared_ptr<Sink> sink_;
  std::unique_ptr<RemoteSessionManager> manager_;
};

TEST_F(RemoteSessionManagerTest, LoginOutcomes) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(factory_.requested, "TCP;Passive;Host=127.0.0.1;Port=2000");

  struct Case {
    const char* user;
    const char* password;
    uint32_t minor;
    uint32_t status;
    const char* log;
  } cases[] = {
      {"oper", "wrong", 0, 0x80010000u, "Authorization error"},
      {"nobody", "", 0, 0x80010000u, "Authorization error"},
      {"oper", "secret", 1, 0x80030000u, "Unsupported protocol version"},
      {"oper", "secret", 0, 0u, "Session deleted"},
  };
  for (bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "websocket" : "tcp");
    auto client = Connect(websocket);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.user);
      auto response =
          client->Exchange(LoginMessage(1, c.user, c.password, false, c.minor));
      EXPECT_EQ(response.status().code(), c.status);
      EXPECT_EQ(response.create_session_result().protocol_version_major(), 10u);
      EXPECT_EQ(response.create_session_result().protocol_version_minor(), 0u);
      EXPECT_EQ(response.create_session_result().has_user_node_id(),
                c.status == 0);
      if (c.status != 0) {
        EXPECT_FALSE(Logged(c.log).empty());
        continue;
      }
      EXPECT_EQ(FromProtocol(response.create_session_result().user_node_id()),
                N(901));
      EXPECT_EQ(response.create_session_result().user_rights(), 1u);
      EXPECT_EQ(client->Exchange(ReadMessage(2, N(5001)))
                    .read_result()
                    .value(0)
                    .value()
                    .double_value(),
                1.0);
      ASSERT_NE(manager_->FindSession(N(901)), nullptr);
      EXPECT_EQ(manager_->FindSession(N(901))->name(), "Session 'oper'");
      // Log off, so that the other transport may log in again.
      protocol::Message logout;
      logout.add_requests()->set_request_id(3);
      logout.mutable_requests(0)->mutable_delete_session();
      EXPECT_EQ(client->Exchange(logout).status().code(), 0u);
      EXPECT_EQ(manager_->FindSession(N(901)), nullptr);
    }
  }

  auto version = Logged("Unsupported protocol version");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(version[0].values["VersionMajor"], "10");
  EXPECT_EQ(version[0].values["VersionMinor"], "1");
  // Lines a client causes before login fold by their kind in the log.
  EXPECT_EQ(version[0].values["FoldBy"], "kind");
  EXPECT_EQ(Logged("Client connection accepted")[0].values["FoldBy"], "kind");
  // A failed login names the user and the address.
  auto failed = Logged("Authorization error");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].values["UserName"], "oper");
  EXPECT_EQ(failed[0].values["RemoteAddress"], "127.0.0.1");
  EXPECT_EQ(Logged("Authorization error")[0].values["ErrorString"],
            scada::ToString(
                scada::Status(scada::StatusCode::Bad_WrongLoginCredentials)));
  EXPECT_EQ(Logged("Session deleted")[0].values["SessionName"],
            "Session 'oper'");
  EXPECT_EQ(Logged("Session deleted")[0].values["RemoteAddress"], "127.0.0.1");
  // The login line says who, from where and through which transport; so
  // does a failure, so that WebSocket ones are told from TCP ones.
  auto created = Logged("Created");
  ASSERT_EQ(created.size(), 2u);
  for (size_t i = 0; i < created.size(); ++i) {
    EXPECT_EQ(created[i].channel, "Session 'oper'");
    EXPECT_EQ(created[i].values["UserName"], "oper");
    EXPECT_EQ(created[i].values["RemoteAddress"], "127.0.0.1");
    EXPECT_EQ(created[i].values["Audit"], "1");
    EXPECT_EQ(created[i].values["TransportName"],
              i == 0 ? "TCP" : "WebSocketConnection");
  }
  EXPECT_EQ(failed.front().values["TransportName"], "TCP");
  EXPECT_EQ(failed.back().values["TransportName"], "WebSocketConnection");
}

TEST_F(RemoteSessionManagerTest, SecondLoginOfTheSameUser) {
  ASSERT_TRUE(Start());
  auto first = Connect();
  ASSERT_EQ(first->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  SessionStub* first_session = manager_->FindSession(N(900));

  // Refused while the first session lives; the first is untouched.
  auto second = Connect(/*websocket=*/true, "127.0.0.2");
  EXPECT_EQ(second->Exchange(LoginMessage(1, "root", "")).status().code(),
            0x80020000u);
  // Names the client that was refused, not the one holding the session.
  auto refused = Logged("Session is already opened");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].values["UserName"], "root");
  EXPECT_EQ(refused[0].values["RemoteAddress"], "127.0.0.2");
  EXPECT_EQ(manager_->FindSession(N(900)), first_session);
  EXPECT_EQ(first->Exchange(ReadMessage(2, N(5001))).status().code(), 0u);

  // Forced: the first client hears that its session ended.
  EXPECT_EQ(second->Exchange(LoginMessage(2, "root", "", true)).status().code(),
            0u);
  EXPECT_TRUE(first->WaitSessionDeleted());
  auto forced = Logged("Forced log off existing session");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].values["ExistingSessionName"], "Session 'root'");
  EXPECT_EQ(forced[0].values["RemoteAddress"], "127.0.0.2");
  EXPECT_EQ(manager_->session_count(), 1u);
  // The first connection has no session any more; the second one reads.
  EXPECT_EQ(second->Exchange(ReadMessage(3, N(5001))).status().code(), 0u);

  // A dropped connection leaves its session: a plain login fails, a forced
  // one succeeds.
  second->Close();
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connection_count() == 1; }));
  EXPECT_EQ(manager_->session_count(), 1u);
  auto third = Connect();
  EXPECT_EQ(third->Exchange(LoginMessage(1, "root", "")).status().code(),
            0x80020000u);
  EXPECT_EQ(third->Exchange(LoginMessage(2, "root", "", true)).status().code(),
            0u);
}

TEST_F(RemoteSessionManagerTest, DeletedUserNodeEndsItsSession) {
  ASSERT_TRUE(Start());
  auto root = Connect();
  auto oper = Connect(/*websocket=*/true);
  ASSERT_EQ(root->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  ASSERT_EQ(oper->Exchange(LoginMessage(1, "oper", "secret")).status().code(),
            0u);
  EXPECT_EQ(manager_->session_count(), 2u);

  // Other nodes and other verbs leave the sessions alone.
  views_.Fire({N(5001), {}, scada::ModelChangeEvent::NodeDeleted});
  views_.Fire({N(901), {}, scada::ModelChangeEvent::ReferenceDeleted});
  EXPECT_EQ(manager_->session_count(), 2u);

  views_.Fire({N(901), {}, scada::ModelChangeEvent::NodeDeleted});
  EXPECT_TRUE(oper->WaitSessionDeleted());
  EXPECT_EQ(manager_->FindSession(N(901)), nullptr);
  EXPECT_NE(manager_->FindSession(N(900)), nullptr);
  EXPECT_EQ(root->Exchange(ReadMessage(2, N(5001))).status().code(), 0u);
}

// The server's cap of monitored items holds across the sessions of all
// users; a user that logs off gives its places back.
TEST_F(RemoteSessionManagerTest, MonitoredItemsAreCappedForTheServer) {
  limits_.max_monitored_items = 3;
  limits_.monitored_items_reserve = 0;
  ASSERT_TRUE(Start());
  uint32_t request_id = 10;
  auto subscribe = [&](ProtocolTestClient& client) {
    protocol::Request request;
    request.set_request_id(++request_id);
    request.mutable_create_subscription();
    return client.Exchange(request)
        .create_subscription_result()
        .subscription_id();
  };
  auto add_item = [&](ProtocolTestClient& client, uint32_t subscription_id) {
    protocol::Request request;
    request.set_request_id(++request_id);
    auto& create = *request.mutable_create_monitored_item();
    create.set_subscription_id(subscription_id);
    ToProtocol(N(5001), *create.mutable_node_id());
    create.set_attribute_id(protocol::VALUE);
    return client.Exchange(request).status().code();
  };
  auto root = Connect();
  auto oper = Connect(/*websocket=*/true);
  ASSERT_EQ(root->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  ASSERT_EQ(oper->Exchange(LoginMessage(1, "oper", "secret")).status().code(),
            0u);
  const uint32_t root_subscription = subscribe(*root);
  const uint32_t oper_subscription = subscribe(*oper);
  EXPECT_EQ(add_item(*root, root_subscription), 0u);
  EXPECT_EQ(add_item(*root, root_subscription), 0u);
  EXPECT_EQ(add_item(*oper, oper_subscription), 0u);
  EXPECT_EQ(add_item(*oper, oper_subscription), 0x80000000u);
  EXPECT_EQ(manager_->monitored_item_count(), 3u);

  protocol::Message logoff;
  logoff.add_requests()->set_request_id(++request_id);
  logoff.mutable_requests(0)->mutable_delete_session();
  EXPECT_EQ(root->Exchange(logoff).status().code(), 0u);
  EXPECT_EQ(manager_->monitored_item_count(), 1u);
  EXPECT_EQ(add_item(*oper, oper_subscription), 0u);
}

// Each account holds at most its share of the server's items, over its
// sessions attached or detached; the reserve is left to users with full
// rights, so that root still makes items once ordinary users hold all they
// may and dropped their connections.
TEST_F(RemoteSessionManagerTest, AccountsShareTheItemsAndRootKeepsItsReserve) {
  limits_.max_monitored_items = 7;
  limits_.monitored_items_share = 3;
  limits_.monitored_items_reserve = 2;
  ASSERT_TRUE(Start());
  uint32_t request_id = 10;
  // Logs `user` in, subscribes and asks for `count` items; their statuses.
  auto fill = [&](ProtocolTestClient& client, const char* user, int count) {
    EXPECT_EQ(client.Exchange(LoginMessage(1, user, "")).status().code(), 0u);
    protocol::Request subscribe;
    subscribe.set_request_id(++request_id);
    subscribe.mutable_create_subscription();
    const uint32_t subscription = client.Exchange(subscribe)
                                      .create_subscription_result()
                                      .subscription_id();
    std::vector<uint32_t> codes;
    for (int i = 0; i < count; ++i) {
      protocol::Request request;
      request.set_request_id(++request_id);
      auto& create = *request.mutable_create_monitored_item();
      create.set_subscription_id(subscription);
      ToProtocol(N(5001), *create.mutable_node_id());
      create.set_attribute_id(protocol::VALUE);
      codes.push_back(client.Exchange(request).status().code());
    }
    return codes;
  };
  constexpr uint32_t kBad = 0x80000000u;
  struct Case {
    const char* user;
    std::vector<uint32_t> codes;
  };
  const Case kOrdinary[] = {
      // Its share, then no more.
      {"u1", {0u, 0u, 0u, kBad}},
      // What is left outside the reserve.
      {"u2", {0u, 0u, kBad}},
      {"u3", {kBad}},
  };
  for (const Case& c : kOrdinary) {
    auto client = Connect();
    EXPECT_EQ(fill(*client, c.user, static_cast<int>(c.codes.size())), c.codes)
        << c.user;
    // The connection goes; the session keeps its items, detached.
    client->Close();
  }
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connection_count() == 0; }));
  EXPECT_EQ(manager_->session_count(), 3u);
  EXPECT_EQ(manager_->monitored_item_count(), 5u);

  auto root = Connect();
  EXPECT_EQ(fill(*root, "root", 3), (std::vector<uint32_t>{0u, 0u, kBad}));
  EXPECT_EQ(manager_->monitored_item_count(), 7u);
}

TEST_F(RemoteSessionManagerTest, StartFailures) {
  // A TCP port the factory refuses, and one that does not open: the
  // WebSocket listener stays closed in both.
  for (auto mode : {RsmTransportFactory::Mode::kNull,
                    RsmTransportFactory::Mode::kOpenFails}) {
    factory_.mode = mode;
    EXPECT_FALSE(Start());
    if (manager_->listener(1)) EXPECT_FALSE(manager_->listener(1)->IsActive());
    manager_.reset();
  }
  auto errors = Logged("Listen error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].values["ErrorString"],
            net::ErrorToString(net::ERR_FAILED));
  EXPECT_EQ(errors[1].values["ErrorString"],
            net::ErrorToString(net::ERR_ADDRESS_IN_USE));
  EXPECT_EQ(errors[1].values["Address"], "127.0.0.1:2000");
  // Nothing listens: no line says so.
  EXPECT_TRUE(Logged("Listening...").empty());
}

TEST_F(RemoteSessionManagerTest, BusyWebSocketPortLeavesTcpServing) {
  boost::asio::ip::tcp::acceptor blocker(
      io_context_, {boost::asio::ip::make_address("0.0.0.0"), 0});
  websocket_port_ = std::to_string(blocker.local_endpoint().port());
  ASSERT_TRUE(Start());
  auto errors = Logged("Listen error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].values["TransportName"], "WebSocketListener");
  EXPECT_EQ(
      errors[0].values["ErrorString"],
      "Cannot bind to port " + websocket_port_ + ": Address already in use");
  EXPECT_EQ(Connect()->Exchange(LoginMessage(1, "root", "")).status().code(),
            0u);
}

// A host that is no address is named as such by both listeners, not
// blamed on the port nor given as ERR_FAILED.
TEST_F(RemoteSessionManagerTest, HostThatIsNoAddressIsSaid) {
  host_ = "127.0.0.300";
  factory_.host = host_;
  manager_ = std::make_unique<RemoteSessionManager>(MakeContext());
  ASSERT_TRUE(manager_->Start());
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); }, [this] { return !manager_->listen_pending(); }));
  EXPECT_EQ(manager_->listen_error(),
            "Can't listen on 127.0.0.300:2000: 127.0.0.300 is not an address");
  auto errors = Logged("Listen error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].values["ErrorString"], "127.0.0.300 is not an address");
}

// Many address groups, each far below its share, fill every place without
// a session: silent clients of 300 /24s, 4 each, at the WebSocket port
// (before any handshake, with the door's own limits), 10 addresses of 5
// /24s on TCP, and 40 /24s one connection each on both ports (the limits
// scaled down). A newcomer still gets in on either port, each time with
// every place held, in the place of the longest waiting connection of the
// group holding the most (of a crowd holding one each, the oldest), and
// logs in.
TEST_F(RemoteSessionManagerTest, ManySmallPrincipalsLeaveRoomForANewcomer) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 4096;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
    GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
  rlimit raised = limit;
  raised.rlim_cur = std::max(limit.rlim_cur, wanted);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  struct Case {
    const char* name;
    bool websocket, mixed;
    size_t groups, addresses_per_group, per_address;
    OperatorDoorLimits limits;
  };
  OperatorDoorLimits scaled;
  scaled.max_connections_without_session = 20;
  scaled.connections_without_session_share = 8;
  scaled.connections_without_session_member_share = 4;
  OperatorDoorLimits crowd;
  crowd.max_connections_without_session = 40;
  const Case kCases[] = {
      {"WebSocket", true, false, 300, 1, 4, OperatorDoorLimits{}},
      {"TCP", false, false, 5, 2, 2, scaled},
      {"one each, both ports", false, true, 40, 1, 1, crowd}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    limits_ = c.limits;
    ASSERT_TRUE(Start());
    std::vector<std::unique_ptr<websocket_test::TestClient>> flood;
    auto connect_group = [&](size_t g) {
      for (size_t a = 0; a < c.addresses_per_group; ++a) {
        const std::string source = "127." + std::to_string(1 + g / 256) + "." +
                                   std::to_string(g % 256) + "." +
                                   std::to_string(1 + a);
        const bool websocket = c.mixed ? g % 2 == 0 : c.websocket;
        for (size_t i = 0; i < c.per_address; ++i) {
          flood.push_back(std::make_unique<websocket_test::TestClient>());
          ASSERT_TRUE(flood.back()->Connect(
              websocket ? websocket_port() : tcp_port(), source.c_str()));
        }
      }
    };
    for (size_t g = 0; g < c.groups; ++g) {
      connect_group(g);
      if (g % 16 == 15) Pump();
    }
    ASSERT_TRUE(websocket_test::PumpUntil(
        [this] { Pump(); },
        [&] {
          return manager_->places_without_session() ==
                 c.limits.max_connections_without_session;
        }))
        << manager_->places_without_session() << " "
        << manager_->connection_count() << " " << flood.size();
    // The flood waits idle past the grace of a login under way; a flood
    // connection still in the backlog takes an idle place, never the
    // newcomer's, however slowly the machine accepts.
    clock_.Advance(c.limits.handshake_grace + base::TimeDelta::FromSeconds(1));
    size_t next_group = c.groups;
    for (bool websocket : {true, false}) {
      // Every place held again (the last newcomer's login freed one).
      if (manager_->places_without_session() <
          c.limits.max_connections_without_session)
        connect_group(next_group++);
      ASSERT_TRUE(websocket_test::PumpUntil(
          [this] { Pump(); },
          [&] {
            return manager_->places_without_session() ==
                   c.limits.max_connections_without_session;
          }));
      auto newcomer = Connect(websocket, websocket ? "127.0.9.8" : "127.0.9.9");
      EXPECT_EQ(
          newcomer->Exchange(LoginMessage(1, "root", "", true)).status().code(),
          0u)
          << websocket;
    }
    EXPECT_FALSE(
        Logged("Connection without a session closed to make room for another "
               "address")
            .empty());
    flood.clear();
    manager_.reset();
    Pump();
  }
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A crowd of /24s holding one idle place each reopens what it loses as
// fast as it can, and so does a neighbour in root's /24: once past their
// rate they take only free places, a login under way is taken only when no
// idle place may go, and root's WebSocket handshake and TCP login go
// through (before: the group holding the most, root's, gave root's place
// to the next reopen, and root got 0 of 90 WebSocket logins).
TEST_F(RemoteSessionManagerTest, CrowdReopeningPastItsRateLeavesALoginItsPlace) {
  limits_.max_connections_without_session = 12;
  ASSERT_TRUE(Start());
  // One connection per address, closed and opened again each round.
  std::map<std::string, std::unique_ptr<websocket_test::TestClient>> crowd;
  auto reopen = [&](const std::string& source, bool websocket) {
    auto& client = crowd[source];
    client = std::make_unique<websocket_test::TestClient>();
    ASSERT_TRUE(client->Connect(websocket ? websocket_port() : tcp_port(),
                                source.c_str()));
  };
  auto crowd_address = [](int g) {
    return "127.1." + std::to_string(g) + ".1";
  };
  for (int g = 0; g < 11; ++g) reopen(crowd_address(g), g % 2 == 0);
  reopen("127.0.9.7", true);
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [&] { return manager_->places_without_session() == 12; }));
  clock_.Advance(limits_.handshake_grace + base::TimeDelta::FromSeconds(1));

  // Root connects; its handshake and login come while the crowd reopens.
  websocket_test::TestClient root;
  ASSERT_TRUE(root.Connect(websocket_port(), "127.0.9.8"));
  for (int round = 0; round < 8; ++round) {
    for (int g = 0; g < 11; ++g) reopen(crowd_address(g), g % 2 == 0);
    reopen("127.0.9.7", round % 2 == 0);
    for (int i = 0; i < 10; ++i) Pump();
  }
  ASSERT_TRUE(root.Handshake([this] { Pump(); }));
  ASSERT_TRUE(root.Send(websocket_test::ClientFrame(
      0x82, LoginMessage(1, "root", "").SerializeAsString())));
  auto frame = root.ReadFrame([this] { Pump(); });
  ASSERT_TRUE(frame.has_value());
  protocol::Message answer;
  ASSERT_TRUE(answer.ParseFromString(frame->payload));
  EXPECT_EQ(answer.responses(0).status().code(), 0u);
}

// An address past its rate gets a free place, but takes nobody's: it is
// closed at accept with Cap "rate" where it would have taken one. The
// connections it gave up before its login count against it: once within
// its rate again it still takes no other's place (Cap "given up") until
// they are forgotten, and then takes one.
// Every place held by connections in their grace: a TCP newcomer waits for
// a place, its login unread, instead of being closed. The place a holder
// lets go is the waiter's, not that of the crowd's next connection, which
// waits in turn and has the place root's login gives back.
TEST_F(RemoteSessionManagerTest, FreedPlaceGoesToTheWaitingNewcomer) {
  std::unique_ptr<ProtocolTestClient> first, second;
  ASSERT_NO_FATAL_FAILURE(StartWithTwoPlacesHeld(&first, &second));
  const auto pump = [this] { Pump(); };
  auto root = Connect(false, "127.0.0.9");
  root->Send(LoginMessage(1, "root", ""));
  EXPECT_FALSE(websocket_test::PumpUntil(
      pump, [&] { return manager_->connection_count() == 3; },
      std::chrono::milliseconds(300)));
  // The crowd lets a place go and is back at once.
  first->Close();
  auto crowd = Connect(false, "127.0.1.2");
  auto reply = root->Receive();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->responses_size(), 1);
  EXPECT_EQ(reply->responses(0).status().code(), 0u);
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump, [&] { return manager_->connection_count() == 3; }));
  EXPECT_EQ(manager_->places_without_session(), 2u);
  EXPECT_EQ(manager_->connections_without_session("127.0.1.2"), 1u);
  EXPECT_TRUE(Logged("Too many connections without a session").empty());
  // A waiter at the stop is refused, and counted.
  auto last = Connect(false, "127.0.3.1");
  EXPECT_FALSE(websocket_test::PumpUntil(
      pump, [&] { return manager_->connection_count() == 4; },
      std::chrono::milliseconds(300)));
  manager_.reset();
  auto refusals = Logged("Too many connections without a session");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].values["Address"], "127.0.3.1");
  EXPECT_EQ(refusals[0].values["RefusedCount"], "1");
}

// The same line at the WebSocket port: a newcomer finding every place held
// waits before its handshake, its upgrade unread, and is upgraded and
// served once a place frees; one whose wait runs out is told 503 and
// counted, as one refused at its accept is.
TEST_F(RemoteSessionManagerTest, WebSocketNewcomerWaitsForAFreedPlace) {
  std::unique_ptr<ProtocolTestClient> first, second;
  ASSERT_NO_FATAL_FAILURE(StartWithTwoPlacesHeld(&first, &second));
  const auto pump = [this] { Pump(); };
  // Its login sent at once behind its upgrade: nothing of it is lost.
  websocket_test::TestClient root;
  ASSERT_TRUE(root.Connect(websocket_port(), "127.0.0.9"));
  ASSERT_TRUE(
      root.Send(websocket_test::UpgradeRequest() +
                websocket_test::ClientFrame(
                    0x82, LoginMessage(1, "root", "").SerializeAsString())));
  EXPECT_FALSE(websocket_test::PumpUntil(
      pump, [&] { return !root.ReadAvailable() || !root.received().empty(); },
      std::chrono::milliseconds(300)));
  EXPECT_FALSE(root.closed());
  first->Close();
  ASSERT_TRUE(root.ReadHead(pump));
  EXPECT_EQ(root.received().compare(0, 12, "HTTP/1.1 101"), 0)
      << root.received();
  root.received().erase(0, root.received().find("\r\n\r\n") + 4);
  auto frame = root.ReadFrame(pump);
  ASSERT_TRUE(frame.has_value());
  protocol::Message answer;
  ASSERT_TRUE(answer.ParseFromString(frame->payload));
  ASSERT_EQ(answer.responses_size(), 1);
  EXPECT_EQ(answer.responses(0).status().code(), 0u);

  // The places held again; the next waiter's wait runs out.
  auto third = Connect(false, "127.0.3.1");
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump, [&] { return manager_->places_without_session() == 2; }));
  websocket_test::TestClient late;
  ASSERT_TRUE(late.Connect(websocket_port(), "127.0.4.1"));
  ASSERT_TRUE(late.Send(websocket_test::UpgradeRequest()));
  EXPECT_FALSE(websocket_test::PumpUntil(
      pump, [&] { return !late.received().empty() || !late.ReadAvailable(); },
      std::chrono::milliseconds(300)));
  clock_.Advance(limits_.wait_for_place + base::TimeDelta::FromSeconds(1));
  ASSERT_TRUE(late.WaitClosed(pump));
  EXPECT_EQ(late.received().compare(0, 12, "HTTP/1.1 503"), 0)
      << late.received();
  manager_.reset();
  auto refusals = Logged("Too many connections without a session");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].values["Address"], "127.0.4.1");
  EXPECT_EQ(refusals[0].values["TransportName"], "WebSocketListener");
  EXPECT_EQ(refusals[0].values["RefusedCount"], "1");
}

TEST_F(RemoteSessionManagerTest, ConnectionPastItsRateTakesOnlyAFreePlace) {
  // Refused at once: the line of waiting newcomers has a test of its own.
  limits_.wait_for_place = base::TimeDelta();
  limits_.max_connections_without_session = 4;
  limits_.login_timeout = base::TimeDelta::FromMinutes(10);
  ASSERT_TRUE(Start());
  // A closed connection's place is freed when its entry is pruned, at the
  // latest by the 1 s check: run it at once.
  auto wait_places = [this](size_t count) {
    return websocket_test::PumpUntil(
        [this] {
          Pump();
          manager_->CloseIdleConnections();
        },
        [&] { return manager_->places_without_session() == count; });
  };
  std::vector<std::unique_ptr<ProtocolTestClient>> idle;
  for (const char* address : {"127.0.1.1", "127.0.1.2", "127.0.1.3"})
    idle.push_back(Connect(/*websocket=*/false, address));
  ASSERT_TRUE(wait_places(3));
  clock_.Advance(limits_.handshake_grace);
  // It spends its burst on connections it gives up.
  for (size_t i = 0; i < limits_.connection_rate.address_burst; ++i) {
    auto client = Connect(/*websocket=*/false, "127.0.2.1");
    ASSERT_TRUE(wait_places(4)) << i;
    client.reset();
    ASSERT_TRUE(wait_places(3)) << i;
  }
  auto other = Connect(/*websocket=*/false, "127.0.3.1");
  ASSERT_TRUE(wait_places(4));
  // Holding nothing against the /24 holding three: it would take one.
  EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.2.1"));
  auto lines = Logged("Too many connections without a session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].values["Cap"], "rate");
  EXPECT_EQ(lines[0].values["Address"], "127.0.2.1");
  EXPECT_EQ(manager_->connections_without_session("127.0.1.1") +
                manager_->connections_without_session("127.0.1.2") +
                manager_->connections_without_session("127.0.1.3"),
            3u);
  clock_.Advance(limits_.connection_rate.address_interval);
  EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.2.1"));
  lines = Logged("Too many connections without a session");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].values["Cap"], "given up");
  EXPECT_EQ(lines[1].values["ConnectionCount"], "2");
  clock_.Advance(limits_.connection_rate.abandoned_interval +
                 limits_.connection_rate.abandoned_interval);
  auto earned = Connect(/*websocket=*/false, "127.0.2.1");
  EXPECT_TRUE(idle.front()->WaitClosed());
}

// With every place held by connections that sent no login since their
// accept (a crowd logging in 0.9 s after each connect keeps them all
// young), a login from a fresh /24 takes the oldest once it has been
// silent a while, well within its grace; a crowd whose connections just
// arrived keeps them (before: root refused "whole" at every try beside
// 1,200 addresses logging in as u1 0.9 s after their connects).
TEST_F(RemoteSessionManagerTest, SilentConnectionsKeepNoGraceWhenAllAreHeld) {
  struct Case {
    int silent_ms;
    bool root_in;
    // The crowd connects to the WebSocket port and sends no upgrade.
    bool websocket = false;
  };
  for (const Case c : {Case{400, true}, Case{100, false}, Case{400, true, true},
                       Case{100, false, true}}) {
    SCOPED_TRACE(c.silent_ms);
    SCOPED_TRACE(c.websocket);
    manager_.reset();
    Pump();
    limits_.max_connections_without_session = 4;
    // Refused at once: the line of waiting newcomers has a test of its own.
    limits_.wait_for_place = base::TimeDelta();
    ASSERT_TRUE(Start());
    std::vector<std::unique_ptr<ProtocolTestClient>> crowd;
    std::vector<std::unique_ptr<websocket_test::TestClient>> bare;
    for (int g = 0; g < 4; ++g) {
      const std::string source = "127.1." + std::to_string(g) + ".1";
      if (c.websocket) {
        bare.push_back(std::make_unique<websocket_test::TestClient>());
        ASSERT_TRUE(bare.back()->Connect(websocket_port(), source.c_str()));
      } else {
        crowd.push_back(Connect(/*websocket=*/false, source.c_str()));
      }
      ASSERT_TRUE(websocket_test::PumpUntil(
          [this] { Pump(); },
          [&] { return manager_->places_without_session() == size_t(g + 1); }));
      clock_.Advance(base::TimeDelta::FromMilliseconds(1));
    }
    clock_.Advance(base::TimeDelta::FromMilliseconds(c.silent_ms));
    ASSERT_LT(base::TimeDelta::FromMilliseconds(c.silent_ms),
              limits_.handshake_grace);
    if (!c.root_in) {
      EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.9.8"));
      continue;
    }
    auto root = Connect(/*websocket=*/false, "127.0.9.8");
    if (c.websocket)
      EXPECT_TRUE(bare.front()->WaitClosed([this] { Pump(); }));
    else
      EXPECT_TRUE(crowd.front()->WaitClosed());
    EXPECT_EQ(root->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  }
}

// The places of an address that opens connections in a hurry (more than
// half its burst spent) keep no grace: with every place held and young, a
// client takes one of them, and no one else's.
TEST_F(RemoteSessionManagerTest, HurriedAddressesPlacesKeepNoGrace) {
  limits_.max_connections_without_session = 3;
  limits_.connection_rate.address_burst = 2;
  ASSERT_TRUE(Start());
  auto wait_places = [this](size_t count) {
    return websocket_test::PumpUntil(
        [this] { Pump(); },
        [&] { return manager_->places_without_session() == count; });
  };
  auto station = Connect(/*websocket=*/false, "127.0.1.1");
  ASSERT_TRUE(wait_places(1));
  std::vector<std::unique_ptr<ProtocolTestClient>> hurried;
  for (int i = 0; i < 2; ++i) {
    hurried.push_back(Connect(/*websocket=*/false, "127.0.6.1"));
    ASSERT_TRUE(wait_places(2 + i));
  }
  // All three within the grace: the station's second takes the oldest of
  // the hurried address's.
  auto second = Connect(/*websocket=*/false, "127.0.1.1");
  EXPECT_TRUE(hurried.front()->WaitClosed());
  // The station kept its place.
  EXPECT_EQ(station->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
}

// Connections given up before their login count against their address at
// the operator door too: one that gave up two keeps no grace for its next,
// which a newcomer takes while it is young, and once within its rate
// again it takes nobody's place (Cap "given up").
TEST_F(RemoteSessionManagerTest, ConnectionsGivenUpCountAgainstTheirAddress) {
  // Refused at once: the line of waiting newcomers has a test of its own.
  limits_.wait_for_place = base::TimeDelta();
  limits_.max_connections_without_session = 2;
  limits_.login_timeout = base::TimeDelta::FromMinutes(10);
  ASSERT_TRUE(Start());
  auto wait_places = [this](size_t count) {
    return websocket_test::PumpUntil(
        [this] {
          Pump();
          manager_->CloseIdleConnections();
        },
        [&] { return manager_->places_without_session() == count; });
  };
  for (int i = 0; i < 2; ++i) {
    auto given_up = Connect(/*websocket=*/i == 1, "127.0.5.1");
    ASSERT_TRUE(wait_places(1)) << i;
    given_up.reset();
    ASSERT_TRUE(wait_places(0)) << i;
    clock_.Advance(limits_.connection_rate.address_interval);
  }
  auto honest = Connect(/*websocket=*/false, "127.0.1.1");
  auto quitter = Connect(/*websocket=*/false, "127.0.5.1");
  ASSERT_TRUE(wait_places(2));
  // Both young: the quitter's is taken, the honest client's spared.
  auto newcomer = Connect(/*websocket=*/false, "127.0.9.1");
  EXPECT_TRUE(quitter->WaitClosed());
  clock_.Advance(limits_.handshake_grace);
  EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.5.1"));
  auto lines = Logged("Too many connections without a session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].values["Cap"], "given up");
  EXPECT_EQ(lines[0].values["Address"], "127.0.5.1");
  // The honest client kept its place.
  EXPECT_EQ(honest->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
}

// Both ports are 0 here: each line names the port the system picked.
TEST_F(RemoteSessionManagerTest, ListeningLinesNameTheBoundAddress) {
  ASSERT_TRUE(Start());
  std::map<std::string, std::string> addresses;
  for (auto& line : Logged("Listening..."))
    addresses[line.values["TransportName"]] = line.values["Address"];
  EXPECT_EQ(addresses, (std::map<std::string, std::string>{
                           {"TCP", "127.0.0.1:" + std::to_string(tcp_port())},
                           {"WebSocketListener",
                            "127.0.0.1:" + std::to_string(websocket_port())}}));
}

// Every 127.x.x.x address reaches this machine: one that is not the
// sessions host stands for another interface.
TEST_F(RemoteSessionManagerTest, WebSocketListenerBindsTheSessionsHostOnly) {
  ASSERT_TRUE(Start());
  auto connect = [&](const char* address) {
    boost::asio::ip::tcp::socket socket(io_context_);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address(address), websocket_port()},
                   error);
    return error;
  };
  EXPECT_FALSE(connect("127.0.0.1"));
  EXPECT_EQ(connect("127.0.0.2"), boost::asio::error::connection_refused);
}

// At most the cap of connections without a session on both ports
// together; once every place is held, a newcomer that may take nobody's is
// closed at accept, with one warning a minute for each cap, transport and
// address however many come. A login leaves room.
TEST_F(RemoteSessionManagerTest, ConnectionsWithoutLogin) {
  // Refused at once: the line of waiting newcomers has a test of its own.
  limits_.wait_for_place = base::TimeDelta();
  // One address group: no share of its own here (AddressGroupsShare...).
  limits_.max_connections_without_session = 4;
  limits_.connections_without_session_share = 8;
  limits_.connections_without_session_member_share = 3;
  // Nobody hurried here: only the shares and the grace decide.
  limits_.connection_rate.address_burst = 16;
  ASSERT_TRUE(Start());
  auto logged_in = Connect();
  ASSERT_EQ(logged_in->Exchange(LoginMessage(1, "root", "")).status().code(),
            0u);
  auto wait_without_session = [this](size_t count) {
    return websocket_test::PumpUntil(
        [this] { Pump(); },
        [&] { return manager_->connections_without_session() == count; });
  };
  auto idle1 = Connect();
  auto idle2 = Connect(/*websocket=*/true);
  auto idle3 = Connect(/*websocket=*/false);
  ASSERT_TRUE(wait_without_session(3));
  auto idle4 = Connect(/*websocket=*/false, "127.0.0.2");
  ASSERT_TRUE(wait_without_session(4));
  EXPECT_EQ(manager_->connections_without_session("127.0.0.1"), 3u);
  EXPECT_EQ(manager_->connections_without_session("127.0.0.2"), 1u);
  // An address counts under its key whatever form it comes in.
  EXPECT_EQ(manager_->connections_without_session("::ffff:127.0.0.2"), 1u);

  // Every place held, each within the grace of a login under way: past
  // its share the address takes only its own, and neither it nor its
  // neighbour finds one.
  const std::string refusal = "Too many connections without a session";
  for (bool websocket : {false, false, true})
    EXPECT_TRUE(RefusedAtAccept(websocket)) << websocket;
  EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.0.2"));

  // Past the grace, a neighbour holding nothing takes the place of the
  // longest waiting connection of the address holding the most; its
  // second is refused, as taking another would leave that address below
  // it.
  clock_.Advance(limits_.handshake_grace);
  auto neighbour = Connect(/*websocket=*/false, "127.0.0.3");
  EXPECT_TRUE(idle1->WaitClosed());
  EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.0.3"));
  auto refusals = Logged(refusal);
  ASSERT_EQ(refusals.size(), 4u);
  for (auto& line : refusals) EXPECT_EQ(line.values["RefusedCount"], "1");
  EXPECT_EQ(refusals[0].values["Cap"], "per address");
  EXPECT_EQ(refusals[0].values["Address"], "127.0.0.1");
  EXPECT_EQ(refusals[0].values["ConnectionCount"], "3");
  EXPECT_EQ(refusals[1].values["TransportName"], "WebSocketListener");
  EXPECT_EQ(refusals[2].values["Cap"], "whole");
  EXPECT_EQ(refusals[2].values["Address"], "127.0.0.2");
  EXPECT_EQ(refusals[3].values["Cap"], "whole");
  EXPECT_EQ(refusals[3].values["Address"], "127.0.0.3");

  // A login frees its address's place.
  ASSERT_EQ(idle2->Exchange(LoginMessage(1, "oper", "secret")).status().code(),
            0u);
  auto idle5 = Connect();
  ASSERT_TRUE(wait_without_session(4));

  // A frame above 64 KiB before login closes the connection.
  protocol::Message big = LoginMessage(1, std::string(70 * 1024, 'x'), "");
  idle5->Send(big);
  EXPECT_TRUE(idle5->WaitClosed());

  // The login time-out closes the rest, but not the logged-in clients
  // (the neighbours came a grace later than idle4).
  clock_.Advance(limits_.login_timeout - base::TimeDelta::FromSeconds(1) -
                 limits_.handshake_grace);
  manager_->CloseIdleConnections();
  EXPECT_EQ(manager_->connections_without_session(), 3u);
  clock_.Advance(base::TimeDelta::FromSeconds(1) + limits_.handshake_grace);
  manager_->CloseIdleConnections();
  for (auto* idle : {idle3.get(), idle4.get(), neighbour.get()})
    EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(logged_in->Exchange(ReadMessage(2, N(5001))).status().code(), 0u);
  EXPECT_EQ(idle2->Exchange(ReadMessage(2, N(5001))).status().code(), 0u);
  EXPECT_EQ(manager_->connections_without_session(), 0u);

  // No refusal since the burst: the rest of its minute is written by the
  // periodic check once the minute is over, as a summary.
  EXPECT_EQ(Logged(refusal).size(), 4u);
  clock_.Advance(RemoteSessionManager::kRefusalWarningPeriod -
                 limits_.login_timeout);
  manager_->CloseIdleConnections();
  refusals = Logged(refusal);
  ASSERT_EQ(refusals.size(), 5u);
  // The second TCP refusal of the first address.
  EXPECT_EQ(refusals[4].values["Cap"], "per address");
  EXPECT_EQ(refusals[4].values["TransportName"], "TCP");
  EXPECT_EQ(refusals[4].values["RefusedCount"], "1");
  EXPECT_EQ(refusals[4].values["AddressCount"], "1");
  EXPECT_EQ(refusals[4].values["TopAddresses"], "127.0.0.1 (1)");
  EXPECT_EQ(refusals[4].values.count("Address"), 0u);
}

// Connections without a session are charged to their address group (an
// IPv4 /24): once two groups fill them, another group's client takes the
// oldest place of the group holding the most; a newcomer of a group
// holding less takes from its own addresses holding more (one holding
// nothing from one holding one), and from a group holding more than its
// own once its places in their login are left out. A
// request other than a login is answered once and closes the connection.
TEST_F(RemoteSessionManagerTest, AddressGroupsShareConnectionsWithoutSession) {
  limits_.max_connections_without_session = 8;
  limits_.connections_without_session_share = 4;
  limits_.connections_without_session_member_share = 2;
  ASSERT_TRUE(Start());
  std::vector<std::unique_ptr<ProtocolTestClient>> flood;
  for (const char* group : {"127.0.7.", "127.0.9."}) {
    for (int i = 1; i <= 4; ++i) {
      flood.push_back(Connect(/*websocket=*/false,
                              (group + std::to_string(i)).c_str()));
      ASSERT_TRUE(websocket_test::PumpUntil(
          [this] { Pump(); },
          [&] {
            return manager_->connections_without_session() == flood.size();
          }));
    }
  }
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connections_without_session() == 8; }));
  clock_.Advance(limits_.handshake_grace);
  auto other = Connect(/*websocket=*/false, "127.0.8.9");
  EXPECT_TRUE(flood.front()->WaitClosed());
  flood.erase(flood.begin());
  auto neighbour = Connect(/*websocket=*/false, "127.0.7.1");
  EXPECT_TRUE(flood.front()->WaitClosed());
  flood.erase(flood.begin());
  // Its second: its group holds less than 127.0.9/24 once its own place in
  // its login is left out, and takes the oldest of those.
  auto second = Connect(/*websocket=*/false, "127.0.7.1");
  EXPECT_TRUE(flood[2]->WaitClosed());
  flood.erase(flood.begin() + 2);
  // The other group's login goes through beside the flood's reads, each
  // of them answered once and closed.
  flood.push_back(std::move(neighbour));
  flood.push_back(std::move(second));
  for (auto& client : flood) client->Send(ReadMessage(1, N(5001)));
  EXPECT_EQ(other->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  for (auto& client : flood) {
    auto answer = client->Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->responses(0).status().code(), 0x80000000u);
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connections_without_session() == 0; }));

  EXPECT_TRUE(Logged("Too many connections without a session").empty());
}

// Four address groups, each within its share, fill the connections
// without a session: another group's client still gets a place and logs
// in (the flood's oldest connection of the group holding the most gives
// it up).
TEST_F(RemoteSessionManagerTest, GroupsAtTheirSharesLeaveRoomForAnother) {
  limits_.max_connections_without_session = 8;
  limits_.connections_without_session_share = 2;
  limits_.connections_without_session_member_share = 1;
  ASSERT_TRUE(Start());
  std::vector<std::unique_ptr<ProtocolTestClient>> flood;
  for (const char* address :
       {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2", "127.0.3.1",
        "127.0.3.2", "127.0.4.1", "127.0.4.2"}) {
    flood.push_back(Connect(/*websocket=*/false, address));
  }
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connections_without_session() == 8; }));
  clock_.Advance(limits_.handshake_grace);
  auto other = Connect(/*websocket=*/false, "127.0.9.9");
  auto answer = other->Exchange(LoginMessage(1, "root", ""));
  EXPECT_EQ(answer.status().code(), 0u);
}

// Nobody gives way to a newcomer holding as much: with every place taken
// by groups holding one each, a second connection of one of them is refused
// for the pool as a whole, and nobody is closed for it.
TEST_F(RemoteSessionManagerTest, EqualsDoNotTakePlacesFromEachOther) {
  // Refused at once: the line of waiting newcomers has a test of its own.
  limits_.wait_for_place = base::TimeDelta();
  limits_.max_connections_without_session = 2;
  limits_.connections_without_session_share = 2;
  limits_.connections_without_session_member_share = 2;
  ASSERT_TRUE(Start());
  auto first = Connect(/*websocket=*/false, "127.0.1.1");
  auto second = Connect(/*websocket=*/true, "127.0.2.1");
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connections_without_session() == 2; }));
  EXPECT_TRUE(RefusedAtAccept(/*websocket=*/false, "127.0.1.1"));
  auto refusals = Logged("Too many connections without a session");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].values["Cap"], "whole");
  EXPECT_EQ(refusals[0].values["Address"], "127.0.1.1");
  EXPECT_EQ(manager_->connections_without_session(), 2u);
  // Both still served.
  EXPECT_EQ(first->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  EXPECT_EQ(
      second->Exchange(LoginMessage(1, "oper", "secret")).status().code(), 0u);
}

// A connection that logged off is one without a session again: it holds a
// place, takes no frame above 64 KiB, and is closed at the login time-out
// counted from its log-off.
TEST_F(RemoteSessionManagerTest, LoggedOffConnectionsAreUnderPreLoginRules) {
  limits_.max_connections_without_session = 8;
  limits_.connections_without_session_share = 16;
  limits_.connections_without_session_member_share = 4;
  ASSERT_TRUE(Start());
  auto logoff = [](uint32_t request_id) {
    protocol::Message message;
    message.add_requests()->set_request_id(request_id);
    message.mutable_requests(0)->mutable_delete_session();
    return message;
  };
  struct Client {
    const char* address;
    bool websocket;
  };
  const Client kClients[] = {{"127.0.0.2", false},
                             {"127.0.0.2", true},
                             {"127.0.0.3", true},
                             {"127.0.0.3", false}};
  std::vector<std::unique_ptr<ProtocolTestClient>> clients;
  for (const Client& c : kClients) {
    clients.push_back(Connect(c.websocket, c.address));
    auto& client = *clients.back();
    ASSERT_EQ(client.Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
    if (clients.size() == 1) {
      // Logged in past the time-out: it does not apply.
      clock_.Advance(limits_.login_timeout);
      manager_->CloseIdleConnections();
    }
    ASSERT_EQ(client.Exchange(logoff(2)).status().code(), 0u);
  }
  EXPECT_EQ(manager_->connections_without_session("127.0.0.2"), 2u);
  EXPECT_EQ(manager_->connections_without_session("127.0.0.3"), 2u);

  // 127.0.0.2 fills its share with two that never logged in, and more.
  std::vector<std::unique_ptr<ProtocolTestClient>> idle;
  auto fill = [&](const char* address, size_t total) {
    for (int i = 0; i < 2; ++i)
      idle.push_back(Connect(/*websocket=*/false, address));
    return websocket_test::PumpUntil(
        [this] { Pump(); },
        [&] { return manager_->connections_without_session() == total; });
  };
  ASSERT_TRUE(fill("127.0.0.2", 6));
  // Past its share, a free place all the same.
  idle.push_back(Connect(/*websocket=*/false, "127.0.0.2"));
  idle.push_back(Connect(/*websocket=*/false, "127.0.0.3"));
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [&] { return manager_->connections_without_session() == 8; }));
  EXPECT_TRUE(Logged("Too many connections without a session").empty());

  // A frame above the pre-login limit closes a logged-off connection.
  clients[1]->Send(LoginMessage(3, std::string(70 * 1024, 'x'), ""));
  EXPECT_TRUE(clients[1]->WaitClosed());

  // The login time-out closes the rest, the first client's counted from its
  // log-off, not from its accept.
  clock_.Advance(limits_.login_timeout - base::TimeDelta::FromSeconds(1));
  manager_->CloseIdleConnections();
  EXPECT_EQ(manager_->connections_without_session(), 7u);
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  manager_->CloseIdleConnections();
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_TRUE(clients[i]->WaitClosed()) << i;
  for (auto& client : idle) EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(manager_->connections_without_session(), 0u);
}

TEST_F(RemoteSessionManagerTest, DestructionTellsSessionsAndClosesConnections) {
  ASSERT_TRUE(Start());
  auto root = Connect();
  auto oper = Connect(/*websocket=*/true);
  auto anonymous = Connect();
  ASSERT_EQ(root->Exchange(LoginMessage(1, "root", "")).status().code(), 0u);
  ASSERT_EQ(oper->Exchange(LoginMessage(1, "oper", "secret")).status().code(),
            0u);
  // A detached session is told too.
  root->Close();
  ASSERT_TRUE(websocket_test::PumpUntil(
      [this] { Pump(); },
      [this] { return manager_->connection_count() == 2; }));

  manager_.reset();
  EXPECT_TRUE(views_.subscribers.empty());
  auto closing = Logged("Closing opened sessions");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].values["SessionCount"], "2");
  EXPECT_TRUE(oper->WaitSessionDeleted());
  EXPECT_TRUE(oper->WaitClosed());
  EXPECT_TRUE(anonymous->WaitClosed());
}

}  // namespace
