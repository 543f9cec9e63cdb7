// Operator clients against the real server executable: logins over TCP and
// WebSocket, one scripted client's steps over both, start-up failures of the
// client listener, SIGTERM with clients logged in, and a headless browser
// that runs the client's steps with a wire codec of its own.

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/headless_browser.h"
#include "common/testing/peer_test.h"
#include "core/event.h"
#include "core/node_id.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"
#include "net/websocket/websocket_test_util.h"
#include "server/node_managers/root_node_manager.h"
#include "server/node_managers/server_event_manager.h"
#include "server/server.h"
#include "server/sessions/protocol_test_client.h"
#include "server/storage/configuration/file_password_storage.h"
#include "server/testing/in_process_server.h"
#include "tests/server_process_fixture.h"
#include "tests/sqlite_testing.h"

namespace {

namespace fs = std::filesystem;
using sessions_test::LoginMessage;
using sessions_test::ProtocolTestClient;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Users: "root" without a stored password, "oper" with "secret", "victim"
// whose node a test deletes.
const scada::NodeId kRoot(1, 5);
const scada::NodeId kOper(2, 5);
const scada::NodeId kVictim(3, 5);
// The browser page's user; its verdict becomes the node's display name.
const scada::NodeId kBrowser(4, 5);
// A simulation signal renewed every 50 ms.
const scada::NodeId kSignal(1, 9);

protocol::Request NewRequest(uint32_t request_id) {
  protocol::Request request;
  request.set_request_id(request_id);
  return request;
}

protocol::Request ReadAttribute(uint32_t request_id, const scada::NodeId& node,
                                protocol::AttributeId attribute) {
  protocol::Request request = NewRequest(request_id);
  auto& value_id = *request.mutable_read()->add_value_id();
  ToProtocol(node, *value_id.mutable_node_id());
  value_id.set_attribute_id(attribute);
  return request;
}

protocol::Request BrowseForward(uint32_t request_id,
                                const scada::NodeId& node) {
  protocol::Request request = NewRequest(request_id);
  auto& description = *request.mutable_browse()->add_nodes();
  ToProtocol(node, *description.mutable_node_id());
  description.set_direction(protocol::FORWARD);
  ToProtocol(scada::id::HierarchicalReferences,
             *description.mutable_reference_type_id());
  description.set_include_subtypes(true);
  return request;
}

protocol::Request DeleteNode(uint32_t request_id, const scada::NodeId& node) {
  protocol::Request request = NewRequest(request_id);
  ToProtocol(node, *request.mutable_delete_node()->mutable_node_id());
  return request;
}

// A subscription (events of every kind included) with one item on the
// node's attribute, by requests `request_id` and the next; the item's
// response.
protocol::Response Subscribe(ProtocolTestClient& client, uint32_t request_id,
                             const scada::NodeId& node,
                             protocol::AttributeId attribute) {
  protocol::Request subscribe = NewRequest(request_id);
  auto& filter =
      *subscribe.mutable_create_subscription()->mutable_event_filter();
  filter.set_acked(true);
  filter.set_unacked(true);
  auto subscription = client.Exchange(subscribe);
  protocol::Request request = NewRequest(request_id + 1);
  auto& create = *request.mutable_create_monitored_item();
  create.set_subscription_id(
      subscription.create_subscription_result().subscription_id());
  ToProtocol(node, *create.mutable_node_id());
  create.set_attribute_id(attribute);
  return client.Exchange(request);
}

// The header of a frame announcing `size` payload bytes: a masked binary
// WebSocket frame, or the TCP length prefix.
std::string FrameHeader(bool websocket, uint64_t size) {
  std::string header;
  if (websocket) {
    header = {'\x82', static_cast<char>(0x80 | 127)};
    for (int i = 7; i >= 0; --i) header += static_cast<char>(size >> (8 * i));
    header += std::string("\x11\x22\x33\x44", 4);
  } else {
    for (int i = 0; i < 4; ++i) header += static_cast<char>(size >> (8 * i));
  }
  return header;
}

uint32_t StatusOf(const protocol::Response& response) {
  return response.status().code();
}

class SessionE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    WriteConfiguration();
  }

  void WriteConfiguration() {
    fs::create_directories(dir_ + "/config");
    {
      // The fixture only writes the rows; no server of it runs.
      InProcessServer rows;
      for (const auto& [id, name] :
           {std::pair{kRoot, "root"}, std::pair{kOper, "oper"},
            std::pair{kVictim, "victim"}, std::pair{kBrowser, "browser"}}) {
        rows.WriteConfigurationRow("UserType", id, scada::id::Users, name,
                                   {{"AccessRights", "3"}});
      }
      rows.WriteConfigurationRow(
          "SimulationSignalType", kSignal, scada::id::SimulationSignals,
          "signal",
          {{"Type", "1"}, {"Period", "1000"}, {"UpdateInterval", "50"}});
      fs::copy_file(rows.configuration_file(),
                    dir_ + "/config/configuration.sqlite3");
    }
    std::ofstream(dir_ + "/config/password.dat", std::ios::binary)
        << FilePasswordStorage::Serialize(
               {{kOper, "secret"}, {kVictim, "victim"}});
  }

  // Users "user0".."user<count - 1>" without passwords.
  void WriteManyUsers(int count) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < count; ++i) {
      sql += "INSERT INTO UserType (ID, ParentNS, ParentID, DisplayName, "
             "AccessRights) VALUES (" +
             std::to_string(1000 + i) + ", 7, 29, 'user" +
             std::to_string(i) + "', 3);";
    }
    sql += "COMMIT;";
    ExecuteSql(sql);
  }

  // An analog item without inputs whose values "System" records; limits
  // that are not set hold the smallest normal float. Its id.
  scada::NodeId WriteManualItem() {
    ExecuteSql(
        "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"LimitLo\" TEXT, "
        "\"LimitHi\" TEXT, \"LimitLoLo\" TEXT, \"LimitHiHi\" TEXT, "
        "\"ObjectHistoricalDbNS\" INTEGER, \"ObjectHistoricalDbID\" "
        "INTEGER);"
        "INSERT INTO \"AnalogItemType\" VALUES (20, 7, 24, 'manual', "
        "'1.1754943508222875e-38', '1.1754943508222875e-38', "
        "'1.1754943508222875e-38', '1.1754943508222875e-38', 7, 233);");
    return scada::NodeId(20, 2);
  }

  // Runs SQL on the configuration file while no server runs.
  void ExecuteSql(const std::string& sql) {
    Sql(dir_ + "/config/configuration.sqlite3", sql);
  }

  // The server's open descriptors.
  size_t Descriptors() {
    const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
    size_t count = 0;
    std::error_code error;
    for (auto i = fs::directory_iterator(fd_dir, error);
         !error && i != fs::directory_iterator(); i.increment(error))
      ++count;
    return count;
  }

  // A figure of the server's /proc status in kB ("VmRSS", "VmHWM").
  size_t StatusKb(const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(name + ":", 0) == 0)
        return std::stoul(line.substr(name.size() + 1));
    return 0;
  }

  // The logs once they hold `text`, or after 30 s.
  std::string WaitForLogs(const std::string& text) {
    std::string logs;
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    do {
      logs = ReadLogs();
      if (logs.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(100));
    } while (steady_clock::now() < deadline);
    return logs;
  }

  uint16_t WebSocketPort() const {
    return static_cast<uint16_t>(websocket_port_);
  }

  void StartAndWait() {
    StartServer();
    ASSERT_TRUE(WaitForConsole("Running...")) << Console();
  }

  // From the loopback address `source` when given.
  std::unique_ptr<ProtocolTestClient> Connect(bool websocket = false,
                                              const char* source = nullptr) {
    // The listeners bind on the server's loop, possibly after "Running...".
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto client = std::make_unique<ProtocolTestClient>(
          [] { std::this_thread::sleep_for(milliseconds(1)); }, websocket);
      if (client->Connect(websocket ? WebSocketPort() : sessions_port_, source))
        return client;
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "cannot connect";
        return client;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Logs in a new client; its login status.
  uint32_t Login(ProtocolTestClient& client, const std::string& user,
                 const std::string& password, bool delete_existing = false) {
    return StatusOf(
        client.Exchange(LoginMessage(1, user, password, delete_existing)));
  }

  // The WebSocket listener on a free loopback port of the test's own.
  // Another process may take it between the pick and the bind: then the
  // server is started again on another one.
  void StartWithWebSocket() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      websocket_port_ = testing_support::FreeLoopbackPort();
      StartAndWait();
      if (HasFatalFailure()) return;
      if (ReadLogs().find("Cannot bind to port") == std::string::npos) return;
      StopServer();
      std::filesystem::remove_all(dir_ + "/logs");
    }
    FAIL() << "no free WebSocket port";
  }

};

TEST_F(SessionE2eTest, Logins) {
  StartAndWait();

  struct Case {
    const char* user;
    const char* password;
    uint32_t minor;
    uint32_t status;
  } cases[] = {
      {"oper", "secret", 0, 0u},
      {"oper", "wrong", 0, 0x80010000u},
      {"nobody", "", 0, 0x80010000u},
      {"oper", "secret", 1, 0x80030000u},
      // Without a stored password any password is taken.
      {"root", "anything", 0, 0u},
  };
  std::vector<std::unique_ptr<ProtocolTestClient>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    clients.push_back(Connect());
    auto response = clients.back()->Exchange(
        LoginMessage(1, c.user, c.password, false, c.minor));
    EXPECT_EQ(StatusOf(response), c.status);
    EXPECT_EQ(response.create_session_result().protocol_version_major(), 10u);
    EXPECT_EQ(response.create_session_result().protocol_version_minor(), 0u);
  }
  // "oper" and "root" are logged in at once, each reading.
  auto& oper = *clients[0];
  auto& root = *clients[4];
  for (ProtocolTestClient* client : {&oper, &root}) {
    auto read = client->Exchange(
        ReadAttribute(2, kVictim, protocol::DISPLAY_NAME));
    ASSERT_EQ(read.read_result().value_size(), 1);
    EXPECT_EQ(read.read_result().value(0).value().string_value_utf8(),
              "victim");
  }

  // A second login of "oper": refused, then forced.
  auto second = Connect();
  EXPECT_EQ(Login(*second, "oper", "secret"), 0x80020000u);
  EXPECT_EQ(Login(*second, "oper", "secret", true), 0u);
  EXPECT_TRUE(oper.WaitSessionDeleted());

  // A connection dropped without delete_session leaves the session.
  second->Close();
  auto third = Connect();
  // The drop reaches the server at some point; the session stays anyway.
  EXPECT_EQ(Login(*third, "oper", "secret"), 0x80020000u);
  EXPECT_EQ(Login(*third, "oper", "secret", true), 0u);

  // Deleting a logged-on user's node ends that user's session.
  auto victim = Connect();
  ASSERT_EQ(Login(*victim, "victim", "victim"), 0u);
  EXPECT_EQ(StatusOf(root.Exchange(DeleteNode(3, kVictim))), 0u);
  EXPECT_TRUE(victim->WaitSessionDeleted());
  auto again = Connect();
  EXPECT_EQ(Login(*again, "victim", "victim"), 0x80010000u);

  EXPECT_EQ(StopServer(), 0);
  const std::string logs = ReadLogs();
  for (const char* text :
       {"Authorization error", "Unsupported protocol version",
        "Session is already opened", "Forced log off existing session",
        "Close session because of user deletion"}) {
    EXPECT_NE(logs.find(text), std::string::npos) << text;
  }
}

// The client's steps, the same over both transports.
class SessionE2eClientTest : public SessionE2eTest,
                             public testing::WithParamInterface<bool> {
 protected:
  // Starts the server for the parameter's transport.
  void StartForTransport() {
    if (GetParam())
      StartWithWebSocket();
    else
      StartAndWait();
  }
};

TEST_P(SessionE2eClientTest, ScriptedClient) {
  const bool websocket = GetParam();
  StartForTransport();
  if (IsSkipped() || HasFatalFailure()) return;
  auto client = Connect(websocket);
  ASSERT_EQ(Login(*client, "oper", "secret"), 0u);

  // Browse: the users under their folder.
  auto browse = client->Exchange(BrowseForward(2, scada::id::Users));
  ASSERT_EQ(StatusOf(browse), 0u);
  ASSERT_EQ(browse.browse_result().results_size(), 1) << browse.DebugString();
  std::vector<scada::NodeId> children;
  for (const auto& reference :
       browse.browse_result().results(0).references())
    children.push_back(FromProtocol(reference.node_id()));
  for (const scada::NodeId& user : {kRoot, kOper, kVictim})
    EXPECT_NE(std::find(children.begin(), children.end(), user),
              children.end());

  // Read.
  auto read = client->Exchange(ReadAttribute(3, kRoot, protocol::DISPLAY_NAME));
  ASSERT_EQ(read.read_result().value_size(), 1);
  EXPECT_EQ(read.read_result().value(0).value().string_value_utf8(), "root");

  // Data changes of a changing value.
  auto item = Subscribe(*client, 4, kSignal, protocol::VALUE);
  ASSERT_EQ(StatusOf(item), 0u);
  const uint32_t item_id =
      item.create_monitored_item_result().monitored_item_id();
  std::vector<uint64_t> times;
  while (times.size() < 3) {
    auto change = client->WaitNotification([&](const protocol::Notification& n) {
      for (const auto& c : n.data_changes())
        if (c.monitored_item_id() == item_id) return true;
      return false;
    });
    ASSERT_TRUE(change) << "no data change";
    for (const auto& c : change->data_changes())
      if (c.monitored_item_id() == item_id)
        times.push_back(c.data_value().source_time());
  }
  EXPECT_LT(times.front(), times.back());

  // Node management: a display name changed, then read back; kept across a
  // restart.
  auto modify = client->Exchange([] {
    protocol::Request request = NewRequest(6);
    auto& modify = *request.add_modify_node();
    ToProtocol(kVictim, *modify.mutable_node_id());
    modify.mutable_attributes()->set_display_name_utf8("renamed");
    return request;
  }());
  EXPECT_EQ(StatusOf(modify), 0u);
  EXPECT_EQ(client->Exchange(ReadAttribute(7, kVictim, protocol::DISPLAY_NAME))
                .read_result()
                .value(0)
                .value()
                .string_value_utf8(),
            "renamed");

  // Password change: the new password logs in, the old one no longer.
  auto change_password = client->Exchange([] {
    protocol::Request request = NewRequest(8);
    auto& change = *request.mutable_change_password();
    ToProtocol(kOper, *change.mutable_user_node_id());
    change.set_current_password_utf8("secret");
    change.set_new_password_utf8("changed");
    return request;
  }());
  EXPECT_EQ(StatusOf(change_password), 0u);
  EXPECT_EQ(Login(*Connect(websocket), "oper", "secret", true), 0x80010000u);
  auto relogin = Connect(websocket);
  EXPECT_EQ(Login(*relogin, "oper", "changed", true), 0u);
  EXPECT_TRUE(client->WaitSessionDeleted());

  // Log off.
  auto logoff = relogin->Exchange([] {
    protocol::Request request = NewRequest(9);
    request.mutable_delete_session();
    return request;
  }());
  EXPECT_EQ(StatusOf(logoff), 0u);
  EXPECT_EQ(StopServer(), 0);

  // What was changed stays across a restart.
  StartAndWait();
  auto after = Connect();
  ASSERT_EQ(Login(*after, "oper", "changed"), 0u) << ReadLogs();
  EXPECT_EQ(after->Exchange(ReadAttribute(2, kVictim, protocol::DISPLAY_NAME))
                .read_result()
                .value(0)
                .value()
                .string_value_utf8(),
            "renamed");
  EXPECT_EQ(StopServer(), 0);
}

// An unacknowledged event stored by an earlier run reaches a client that
// watches the root folder; the client acknowledges it and it comes back
// acknowledged, in the history too.
TEST_F(SessionE2eTest, StoredEventAcknowledged) {
  {
    // An in-process server on the same files stores the event.
    InProcessServer writer;
    writer.Start();
    scada::Event event;
    event.time = base::Time::Now();
    event.node_id = kSignal;
    event.severity = 700;
    event.message = u"stored event";
    writer.server()->event_manager().NotifyEvent(event);
    // Until the history has it: it is stored by a worker of its own.
    scada::EventFilter filter;
    filter.types = scada::EventFilter::kAcked | scada::EventFilter::kUnacked;
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    bool stored = false;
    while (!stored && steady_clock::now() < deadline) {
      bool done = false;
      writer.server()->root_node_manager().HistoryReadEvents(
          scada::id::RootFolder, base::Time(), base::Time::Max(), filter,
          [&](scada::Status&& status, std::vector<scada::Event>&& events) {
            for (const scada::Event& e : events)
              stored = stored || e.message == u"stored event";
            done = true;
          });
      ASSERT_TRUE(writer.RunUntil([&] { return done; }));
    }
    ASSERT_TRUE(stored);
    writer.Stop();
    fs::copy(writer.history_dir(), dir_ + "/history",
             fs::copy_options::recursive);
  }
  StartAndWait();
  auto client = Connect();
  ASSERT_EQ(Login(*client, "oper", "secret"), 0u);
  auto item = Subscribe(*client, 2, scada::id::RootFolder,
                        protocol::EVENT_NOTIFIER);
  ASSERT_EQ(StatusOf(item), 0u);
  auto stored = [](bool acked) {
    return [acked](const protocol::Notification& n) {
      for (const auto& e : n.events())
        if (e.message_utf8() == "stored event" && e.acknowledged() == acked)
          return true;
      return false;
    };
  };
  // The stored event, found in the history as unacknowledged.
  auto read_events = [&](uint32_t request_id, bool acked) {
    return client->Exchange([&] {
      protocol::Request request = NewRequest(request_id);
      auto& read = *request.mutable_history_read_events();
      ToProtocol(scada::id::RootFolder, *read.mutable_node_id());
      read.mutable_filter()->set_acked(acked);
      read.mutable_filter()->set_unacked(!acked);
      return request;
    }());
  };
  auto unacked = read_events(6, false);
  ASSERT_EQ(StatusOf(unacked), 0u);
  uint64_t acknowledge_id = 0;
  for (const auto& e : unacked.history_read_events_result().event())
    if (e.message_utf8() == "stored event") acknowledge_id = e.acknowledge_id();
  ASSERT_NE(acknowledge_id, 0u) << unacked.DebugString();
  auto ack = client->Exchange([&] {
    protocol::Request request = NewRequest(4);
    request.mutable_call()->mutable_acknowledge()->set_acknowledge_id(
        acknowledge_id);
    return request;
  }());
  EXPECT_EQ(StatusOf(ack), 0u);
  EXPECT_TRUE(client->WaitNotification(stored(true)));

  auto history = read_events(7, true);
  bool found = false;
  for (const auto& e : history.history_read_events_result().event())
    found |= e.message_utf8() == "stored event" && e.acknowledged();
  EXPECT_TRUE(found) << history.DebugString();
  EXPECT_EQ(StopServer(), 0);
}

// Manual input is a method of the item, called as a device command; the
// values it stores come back a page at a time through continuation points,
// and a released point is gone.
TEST_F(SessionE2eTest, ManualInputAndPagedHistory) {
  const scada::NodeId item = WriteManualItem();
  StartAndWait();
  auto client = Connect();
  ASSERT_EQ(Login(*client, "oper", "secret"), 0u);
  uint32_t request_id = 2;
  auto call = [&](const scada::NodeId& method,
                  std::vector<scada::Variant> arguments) {
    protocol::Request request = NewRequest(request_id++);
    auto& command = *request.mutable_call()->mutable_device_command();
    ToProtocol(item, *command.mutable_node_id());
    ToProtocol(method, *command.mutable_method_id());
    for (const scada::Variant& argument : arguments)
      ToProtocol(argument, *command.add_argument());
    return StatusOf(client->Exchange(request));
  };
  auto wire = [](scada::StatusCode code) {
    protocol::Status status;
    ToProtocol(scada::Status(code), status);
    return status.code();
  };

  constexpr int kValues = 5;
  for (int i = 1; i <= kValues; ++i) {
    EXPECT_EQ(call(scada::id::WriteManual,
                   {scada::Variant(double{i}), scada::Variant(false)}),
              0u);
    // Each value its own source time.
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(call(scada::id::WriteManual,
                 {scada::Variant(int32_t{1}), scada::Variant(false)}),
            wire(scada::StatusCode::Bad_WrongCallArguments));
  // Other commands go on to the item's source, which it has not.
  EXPECT_EQ(call(scada::NodeId(1, 7), {}),
            wire(scada::StatusCode::Bad_Disconnected));
  EXPECT_EQ(client->Exchange(ReadAttribute(request_id++, item,
                                           protocol::VALUE))
                .read_result()
                .value(0)
                .value()
                .double_value(),
            double{kValues});

  // Microseconds since 1601, a day ahead.
  const uint64_t to_time =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now()
                                    .time_since_epoch())
                                .count()) +
      11644473600000000ull + 86400000000ull;
  auto read = [&](uint64_t max_count, const std::string& point,
                  bool release = false) {
    protocol::Request request = NewRequest(request_id++);
    auto& history = *request.mutable_history_read_raw();
    ToProtocol(item, *history.mutable_node_id());
    history.set_from_time(0);
    history.set_to_time(to_time);
    if (max_count) history.set_max_count(max_count);
    if (!point.empty()) history.set_continuation_point(point);
    if (release) history.set_release_continuation_point(true);
    return client->Exchange(request);
  };
  // The recorder stores the values on its own thread.
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (read(0, "").history_read_raw_result().value_size() < kValues &&
         steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));

  std::vector<double> paged;
  std::string point;
  int pages = 0;
  do {
    auto page = read(2, point);
    ASSERT_EQ(StatusOf(page), 0u);
    EXPECT_LE(page.history_read_raw_result().value_size(), 2);
    for (const auto& value : page.history_read_raw_result().value())
      paged.push_back(value.value().double_value());
    point = page.history_read_raw_result().continuation_point();
    ASSERT_LT(++pages, 10);
  } while (!point.empty());
  EXPECT_EQ(paged, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pages, 3);

  // Released after the first page: the point no longer continues.
  auto first = read(2, "");
  point = first.history_read_raw_result().continuation_point();
  ASSERT_FALSE(point.empty());
  auto released = read(0, point, /*release=*/true);
  EXPECT_EQ(StatusOf(released), 0u);
  EXPECT_EQ(released.history_read_raw_result().value_size(), 0);
  EXPECT_NE(StatusOf(read(2, point)), 0u);
  EXPECT_EQ(StopServer(), 0);
}

// A logged-in client's flood of one-value HistoryReadRaw requests, each
// about six lines unfolded: its lines fold by kind, so the log grows by a
// few kilobytes a minute, not by the flood, and keeps its start-up lines.
TEST_F(SessionE2eTest, HistoryReadFloodFoldsInTheLog) {
  const scada::NodeId item = WriteManualItem();
  StartAndWait();
  auto client = Connect();
  ASSERT_EQ(Login(*client, "oper", "secret"), 0u);
  const size_t logged_before = ReadLogs().size();

  constexpr int kRequests = 20000;
  constexpr int kPerMessage = 100;
  constexpr int kMessagesInFlight = 10;
  uint32_t request_id = 2;
  int answered = 0;
  const auto start = steady_clock::now();
  while (answered < kRequests) {
    for (int m = 0; m < kMessagesInFlight; ++m) {
      protocol::Message message;
      for (int r = 0; r < kPerMessage; ++r) {
        protocol::Request& request = *message.add_requests();
        request.set_request_id(request_id++);
        auto& history = *request.mutable_history_read_raw();
        ToProtocol(item, *history.mutable_node_id());
        history.set_from_time(0);
        history.set_to_time(1);
        history.set_max_count(1);
      }
      client->Send(message);
    }
    for (int expected = answered + kMessagesInFlight * kPerMessage;
         answered < expected;) {
      auto reply = client->Receive();
      ASSERT_TRUE(reply) << "answered " << answered;
      answered += reply->responses_size();
    }
  }
  const double seconds =
      std::chrono::duration<double>(steady_clock::now() - start).count();
  // The folds' counts come at the end of the run.
  EXPECT_EQ(StopServer(), 0);
  const std::string logs = ReadLogs();
  const size_t grown = logs.size() - logged_before;
  std::printf(
      "%d one-value HistoryReadRaw requests in %.2f s (%.0f a "
      "second); the log grew by %zu bytes\n",
      kRequests, seconds, kRequests / seconds, grown);
  RecordProperty("requests_per_second",
                 std::to_string(static_cast<int>(kRequests / seconds)));
  RecordProperty("log_bytes", std::to_string(grown));
  // Unfolded, about 1 KB a request: 20 MB.
  EXPECT_LT(grown, 256u << 10) << logs.substr(logged_before, 20000);
  EXPECT_NE(logs.find("Running..."), std::string::npos);
  EXPECT_NE(logs.find("[Info] Session 'oper': Created"), std::string::npos);
  EXPECT_NE(logs.find("times: History read raw request %u node %s"),
            std::string::npos)
      << logs.substr(logged_before, 20000);
}

// Node management seen by another client as model changes, and kept across
// a restart.
TEST_F(SessionE2eTest, NodeManagementWithModelChanges) {
  StartAndWait();
  auto editor = Connect();
  auto watcher = Connect();
  ASSERT_EQ(Login(*editor, "root", ""), 0u);
  ASSERT_EQ(Login(*watcher, "oper", "secret"), 0u);

  auto created = editor->Exchange([] {
    protocol::Request request = NewRequest(2);
    auto& create = *request.mutable_create_node();
    ToProtocol(scada::id::UserType, *create.mutable_type_definition_id());
    ToProtocol(scada::id::Users, *create.mutable_parent_id());
    create.set_node_class(protocol::Object);
    create.mutable_attributes()->set_display_name_utf8("created");
    return request;
  }());
  ASSERT_EQ(StatusOf(created), 0u);
  const scada::NodeId created_id =
      FromProtocol(created.create_node_result().node_id());
  auto model_change = [&](bool added) {
    return watcher->WaitNotification([&](const protocol::Notification& n) {
      for (const auto& change : n.model_change()) {
        if (FromProtocol(change.node_id()) == created_id &&
            (added ? change.node_added() : change.node_deleted()))
          return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(model_change(/*added=*/true));
  EXPECT_EQ(Login(*Connect(), "created", ""), 0u);
  EXPECT_EQ(StopServer(), 0);

  // Kept across a restart, then deleted.
  StartAndWait();
  editor = Connect();
  watcher = Connect();
  ASSERT_EQ(Login(*editor, "root", ""), 0u);
  ASSERT_EQ(Login(*watcher, "oper", "secret"), 0u);
  EXPECT_EQ(
      editor->Exchange(ReadAttribute(3, created_id, protocol::DISPLAY_NAME))
          .read_result()
          .value(0)
          .value()
          .string_value_utf8(),
      "created");
  EXPECT_EQ(StatusOf(editor->Exchange(DeleteNode(4, created_id))), 0u);
  EXPECT_TRUE(model_change(/*added=*/false));
  EXPECT_EQ(StopServer(), 0);
}

// Limits per connection, on both ports: an oversized frame closes that
// connection only; subscriptions past the session's cap are refused.
TEST_P(SessionE2eClientTest, ConnectionLimits) {
  const bool websocket = GetParam();
  StartForTransport();
  if (IsSkipped() || HasFatalFailure()) return;
  auto bystander = Connect(websocket);
  ASSERT_EQ(Login(*bystander, "oper", "secret"), 0u);

  // A frame announcing 16 MiB and one byte.
  auto oversized = Connect(websocket);
  ASSERT_EQ(Login(*oversized, "root", ""), 0u);
  oversized->SendRaw(FrameHeader(websocket, (uint64_t{16} << 20) + 1) +
                     std::string(1024, 'x'));
  EXPECT_TRUE(oversized->WaitClosed());
  EXPECT_EQ(StatusOf(bystander->Exchange(
                ReadAttribute(2, kRoot, protocol::DISPLAY_NAME))),
            0u);

  // 1,000 subscriptions, and the next one refused.
  protocol::Message many;
  for (uint32_t i = 0; i <= 1000; ++i)
    many.add_requests()->set_request_id(100 + i);
  for (auto& request : *many.mutable_requests())
    request.mutable_create_subscription();
  bystander->Send(many);
  uint32_t refused = 0, granted = 0;
  while (granted + refused < 1001) {
    auto message = bystander->Receive();
    ASSERT_TRUE(message);
    for (const auto& response : message->responses()) {
      if (response.status().code() == 0)
        ++granted;
      else if (response.status().code() == 0x80000000u)
        ++refused;
    }
  }
  EXPECT_EQ(granted, 1000u);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(StopServer(), 0);
}

// A client that stops reading is cut off once its connection holds the
// transport's cap of unsent bytes; another client goes on receiving, and
// the server's memory stays bounded.
TEST_P(SessionE2eClientTest, ClientThatStopsReadingIsCutOff) {
  const bool websocket = GetParam();
  // Browses of the Users folder make large answers from small requests.
  WriteManyUsers(1000);
  StartForTransport();
  if (IsSkipped() || HasFatalFailure()) return;
  auto bystander = Connect(websocket);
  ASSERT_EQ(Login(*bystander, "oper", "secret"), 0u);
  auto item = Subscribe(*bystander, 2, kSignal, protocol::VALUE);
  ASSERT_EQ(StatusOf(item), 0u);
  const uint32_t item_id =
      item.create_monitored_item_result().monitored_item_id();
  auto signal_changes = [&] {
    return bystander->WaitNotification([&](const protocol::Notification& n) {
      for (const auto& c : n.data_changes())
        if (c.monitored_item_id() == item_id) return true;
      return false;
    });
  };
  ASSERT_TRUE(signal_changes());
  const size_t idle_descriptors = Descriptors();
  const size_t idle_kb = StatusKb("VmRSS");

  auto slow = Connect(websocket);
  ASSERT_EQ(Login(*slow, "root", ""), 0u);
  const size_t answer_bytes =
      slow->Exchange(BrowseForward(2, scada::id::Users)).ByteSizeLong();
  ASSERT_GT(answer_bytes, 10000u);
  EXPECT_EQ(Descriptors(), idle_descriptors + 1);
  // 100 MiB of answers in requests of 100 browses each; from here on the
  // client reads nothing.
  constexpr size_t kBrowsesPerRequest = 100;
  const size_t requests =
      (size_t{100} << 20) / (answer_bytes * kBrowsesPerRequest) + 1;
  for (size_t i = 0; i < requests; ++i) {
    protocol::Message message;
    protocol::Request& request = *message.add_requests();
    request = BrowseForward(static_cast<uint32_t>(10 + i), scada::id::Users);
    for (size_t k = 1; k < kBrowsesPerRequest; ++k)
      *request.mutable_browse()->add_nodes() = request.browse().nodes(0);
    slow->Send(message);
  }

  // The server closes its side while the client still reads nothing.
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (Descriptors() > idle_descriptors && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(Descriptors(), idle_descriptors);
  EXPECT_TRUE(slow->WaitClosed());

  // The other client is still served, with fresh values.
  ASSERT_TRUE(signal_changes());
  EXPECT_EQ(StatusOf(bystander->Exchange(
                ReadAttribute(3, kRoot, protocol::DISPLAY_NAME))),
            0u);
  // At most the cap of one connection and the answers in the making came
  // on top of the idle server.
  EXPECT_LT(StatusKb("VmHWM"), idle_kb + 256 * 1024);
  EXPECT_EQ(StopServer(), 0);
}

// 32 clients that have not logged in announce a 16 MiB frame and send all
// of it but one byte: each is closed on the frame's header, before its
// payload is buffered, so the server's memory hardly moves, and a logged-in
// client is served throughout.
TEST_P(SessionE2eClientTest, OversizedFramesBeforeLoginCloseOnTheirHeader) {
  const bool websocket = GetParam();
  StartForTransport();
  if (IsSkipped() || HasFatalFailure()) return;
  auto bystander = Connect(websocket);
  ASSERT_EQ(Login(*bystander, "oper", "secret"), 0u);
  const size_t rss_before_kb = StatusKb("VmRSS");
  const size_t peak_before_kb = StatusKb("VmHWM");

  constexpr int kAttackers = 32;
  const uint64_t announced = uint64_t{16} << 20;
  const std::string attack =
      FrameHeader(websocket, announced) + std::string(announced - 1, 'x');
  // From before the first attacker connects: a connection closed only by
  // the login time-out closes 30 s after its accept at the earliest.
  const auto start = steady_clock::now();
  std::vector<std::unique_ptr<ProtocolTestClient>> attackers;
  for (int i = 0; i < kAttackers; ++i) attackers.push_back(Connect(websocket));
  // Each send fails part-way once the server has closed.
  for (auto& attacker : attackers) attacker->SendRaw(attack);
  int closed = 0;
  for (auto& attacker : attackers) closed += attacker->WaitClosed();
  const auto elapsed = steady_clock::now() - start;
  EXPECT_EQ(closed, kAttackers);
  const size_t rss_after_kb = StatusKb("VmRSS");
  const size_t peak_after_kb = StatusKb("VmHWM");
  std::printf("attack of %d: all closed after %lld ms; RSS %zu -> %zu kB, "
              "peak %zu -> %zu kB\n",
              kAttackers,
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(elapsed).count()),
              rss_before_kb, rss_after_kb, peak_before_kb, peak_after_kb);
  // Inside the 30 s login time-out, which would close them anyway.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_LT(rss_after_kb, rss_before_kb + 16 * 1024);
  EXPECT_LT(peak_after_kb,
            std::max(peak_before_kb, rss_before_kb + 16 * 1024));
  EXPECT_EQ(StatusOf(bystander->Exchange(
                ReadAttribute(2, kRoot, protocol::DISPLAY_NAME))),
            0u);
  EXPECT_EQ(StopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionE2eClientTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WebSocket" : "Tcp";
                         });

// Waves of 32 clients that upgrade to WebSocket, never log in and never
// read, and send pings for 12 s: oversized ones (60,000 bytes), then ones
// the server answers (125 bytes), whose pongs pile up unread. The server's
// memory stays bounded, every such connection is closed well within the
// login time-out and a margin, and a logged-in client is served throughout.
TEST_F(SessionE2eTest, PingFloodsBeforeLoginAreBoundedAndClosed) {
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  auto bystander = Connect(/*websocket=*/true);
  ASSERT_EQ(Login(*bystander, "oper", "secret"), 0u);
  const size_t idle_descriptors = Descriptors();
  auto pump = [] { std::this_thread::sleep_for(milliseconds(1)); };

  constexpr int kClients = 32;
  for (size_t ping_size : {size_t{60000}, size_t{125}}) {
    SCOPED_TRACE(ping_size);
    const size_t rss_before_kb = StatusKb("VmRSS");
    std::vector<std::unique_ptr<websocket_test::TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<websocket_test::TestClient>());
      ASSERT_TRUE(clients.back()->Connect(WebSocketPort()));
      ASSERT_TRUE(clients.back()->Handshake(pump));
    }
    // Pings back to back, sent without blocking.
    std::string burst;
    while (burst.size() < 64 * 1024)
      burst += websocket_test::ClientFrame(0x89, std::string(ping_size, 'p'));
    std::vector<size_t> offsets(kClients, 0);
    std::vector<bool> refused(kClients, false);
    size_t peak_kb = rss_before_kb;
    uint64_t sent = 0;
    const auto start = steady_clock::now();
    auto next_sample = start;
    double closed_after = -1;
    auto sample = [&] {
      peak_kb = std::max(peak_kb, StatusKb("VmRSS"));
      if (closed_after < 0 && Descriptors() <= idle_descriptors) {
        closed_after =
            std::chrono::duration<double>(steady_clock::now() - start).count();
      }
    };
    while (steady_clock::now() < start + std::chrono::seconds(12)) {
      for (int i = 0; i < kClients; ++i) {
        if (refused[i]) continue;
        const ssize_t n =
            ::send(clients[i]->fd(), burst.data() + offsets[i],
                   burst.size() - offsets[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += n;
          offsets[i] = (offsets[i] + n) % burst.size();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                   errno != EINTR) {
          refused[i] = true;
        }
      }
      if (steady_clock::now() >= next_sample) {
        sample();
        next_sample += milliseconds(50);
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    // The server's side closes while the clients still read nothing.
    const auto deadline = start + std::chrono::seconds(40);
    while (closed_after < 0 && steady_clock::now() < deadline) {
      sample();
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::printf(
        "%d clients with %zu-byte pings: %.1f MB sent; RSS %zu -> "
        "peak %zu kB; all closed after %.1f s (-1: not in 40 s)\n",
        kClients, ping_size, sent / 1e6, rss_before_kb, peak_kb, closed_after);
    EXPECT_GE(closed_after, 0);
    EXPECT_LT(peak_kb, rss_before_kb + 64 * 1024);
    EXPECT_EQ(StatusOf(bystander->Exchange(
                  ReadAttribute(2, kRoot, protocol::DISPLAY_NAME))),
              0u);
  }
  EXPECT_EQ(StopServer(), 0);
}

// A logged-in client's 3,000-byte request in three fragments, with a ping
// between two of them: the pong comes, then the answer to the whole.
TEST_F(SessionE2eTest, FragmentedRequestIsJoinedAndAnswered) {
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  auto client = Connect(/*websocket=*/true);
  ASSERT_EQ(Login(*client, "root", ""), 0u);

  protocol::Message message;
  protocol::Request& request = *message.add_requests();
  request = ReadAttribute(7, kRoot, protocol::DISPLAY_NAME);
  while (message.ByteSizeLong() < 3000)
    *request.mutable_read()->add_value_id() = request.read().value_id(0);
  const int values = request.read().value_id_size();
  const std::string payload = message.SerializeAsString();
  const size_t third = payload.size() / 3;
  using websocket_test::ClientFrame;
  client->SendRaw(ClientFrame(0x02, payload.substr(0, third)) +
                  ClientFrame(0x00, payload.substr(third, third)) +
                  ClientFrame(0x89, "between") +
                  ClientFrame(0x80, payload.substr(2 * third)));

  auto answer = client->Receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->responses_size(), 1);
  EXPECT_EQ(answer->responses(0).request_id(), 7u);
  EXPECT_EQ(StatusOf(answer->responses(0)), 0u);
  EXPECT_EQ(answer->responses(0).read_result().value_size(), values);
  const auto& control = client->control_frames();
  EXPECT_TRUE(std::any_of(control.begin(), control.end(), [](const auto& f) {
    return f.first_byte == 0x8A && f.payload == "between";
  }));
  EXPECT_EQ(StopServer(), 0);
}

// Refused before anything listens, naming the key and the value.
TEST_F(SessionE2eTest, PortsOutsideTheRangeEndStartUp) {
  for (int port : {0, 70000}) {
    SCOPED_TRACE(port);
    StartServer(port);
    // It ends by itself.
    EXPECT_EQ(StopServer(/*signal=*/false), 1);
    const std::string console = Console();
    EXPECT_NE(console.find("[Error] Wrong value in the parameters file | "),
              std::string::npos)
        << console;
    EXPECT_NE(console.find(
                  " | Key = sessions.port | Value = " + std::to_string(port) +
                  " | Expected = a port number from 1 to 65535"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("Running..."), std::string::npos);
  }
}

TEST_F(SessionE2eTest, SigtermWithClientsLoggedIn) {
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  auto tcp = Connect();
  auto websocket = Connect(/*websocket=*/true);
  auto anonymous = Connect();
  ASSERT_EQ(Login(*tcp, "root", ""), 0u);
  ASSERT_EQ(Login(*websocket, "oper", "secret"), 0u);

  EXPECT_EQ(StopServer(), 0);
  for (ProtocolTestClient* client : {tcp.get(), websocket.get(),
                                     anonymous.get()})
    EXPECT_TRUE(client->WaitClosed());
  const std::string logs = ReadLogs();
  EXPECT_NE(logs.find("Closing opened sessions"), std::string::npos) << logs;
  EXPECT_NE(logs.find("SessionCount = 2"), std::string::npos) << logs;
}

TEST_F(SessionE2eTest, BusyWebSocketPortLeavesTcpServing) {
  // Below the ephemeral range: a freed ephemeral port may be taken meanwhile
  // as the local port of another test's outgoing connection.
  websocket_port_ = websocket_test::PortOutsideEphemeralRange();
  ASSERT_NE(websocket_port_, 0);
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(WebSocketPort());
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Whoever holds it, the port is busy for the server.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)),
            0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  StartAndWait();
  auto client = Connect();
  EXPECT_EQ(Login(*client, "root", ""), 0u);
  EXPECT_EQ(StopServer(), 0);
  ::close(blocker);
  const std::string logs = ReadLogs();
  EXPECT_NE(logs.find("Cannot bind to port"), std::string::npos) << logs;
  // Said plainly: what goes on, and which listeners serve.
  EXPECT_NE(logs.find("[Warning] Server: The server goes on without WebSocket "
                      "clients (the WebSocket port cannot be bound: see the "
                      "Listen error) | Serving = operator TCP clients on "
                      "127.0.0.1:" +
                      std::to_string(sessions_port_) + "\n"),
            std::string::npos)
      << logs;
}

// Many sessions at once, some over WebSocket, each subscribed and receiving
// data changes; after they log off the server's descriptors come back.
TEST_F(SessionE2eTest, ThousandSessions) {
  constexpr int kClients = 1000;
  constexpr int kWebSocketClients = 100;
  // Each client holds a descriptor here too.
  rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kClients + 100) GTEST_SKIP() << "too few descriptors";

  WriteManyUsers(kClients);
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  auto descriptors = [&] { return Descriptors(); };
  // Let start-up settle before counting.
  auto probe = Connect();
  ASSERT_EQ(Login(*probe, "root", ""), 0u);
  const size_t idle = descriptors();

  std::vector<std::unique_ptr<ProtocolTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    // From eight address groups (/24) of two addresses each: one group may
    // hold only its share of the connections that have not logged in yet,
    // and one address half of that.
    const std::string source = "127.0." + std::to_string(i % 8 + 1) + "." +
                               std::to_string(i / 8 % 2 + 1);
    auto client = Connect(/*websocket=*/i < kWebSocketClients, source.c_str());
    // Login, subscription and item in one message: the login completes
    // before the session serves the rest.
    protocol::Message message =
        LoginMessage(1, "user" + std::to_string(i), "");
    protocol::Request& subscribe = *message.add_requests();
    subscribe.set_request_id(2);
    subscribe.mutable_create_subscription();
    protocol::Request& item = *message.add_requests();
    item.set_request_id(3);
    auto& create = *item.mutable_create_monitored_item();
    create.set_subscription_id(1);
    ToProtocol(kSignal, *create.mutable_node_id());
    create.set_attribute_id(protocol::VALUE);
    client->Send(message);
    clients.push_back(std::move(client));
  }
  int receiving = 0;
  for (auto& client : clients) {
    if (client->WaitNotification([](const protocol::Notification& n) {
          return n.data_changes_size() > 0;
        }))
      ++receiving;
  }
  EXPECT_EQ(receiving, kClients);
  EXPECT_GE(descriptors(), idle + kClients);

  for (auto& client : clients) {
    protocol::Request logoff = NewRequest(4);
    logoff.mutable_delete_session();
    EXPECT_EQ(StatusOf(client->Exchange(logoff)), 0u);
    client->Close();
  }
  clients.clear();
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (descriptors() > idle + 10 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LE(descriptors(), idle + 10);
  EXPECT_EQ(StopServer(), 0);
}

// One Browse of 1,000 times a folder of 20,000 users: its answer is built
// against the largest message, so the nodes that fit are answered whole
// and the rest carry 0x80B9 (Bad_ResponseTooLarge), while the server's
// memory grows by a small part of what the whole answer would take (some
// 4.6 GB); another user logs in and reads meanwhile.
TEST_F(SessionE2eTest, BrowseOfALargeFolderStopsAtTheMessageSize) {
  constexpr int kUsers = 20000;
  constexpr int kTimes = 1000;
  WriteManyUsers(kUsers);
  StartAndWait();
  auto root = Connect();
  ASSERT_EQ(Login(*root, "root", ""), 0u);
  auto oper = Connect();
  const size_t before_kb = StatusKb("VmRSS");
  // The peak from here on.
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  protocol::Request browse = BrowseForward(2, scada::id::Users);
  for (int i = 1; i < kTimes; ++i)
    *browse.mutable_browse()->add_nodes() = browse.browse().nodes(0);
  protocol::Message message;
  *message.add_requests() = browse;
  const auto start = steady_clock::now();
  root->Send(message);

  EXPECT_EQ(Login(*oper, "oper", "secret"), 0u);
  EXPECT_EQ(
      StatusOf(oper->Exchange(ReadAttribute(2, kSignal, protocol::VALUE))), 0u);
  const auto other = steady_clock::now() - start;

  std::optional<protocol::Message> reply = root->Receive();
  const auto answer = steady_clock::now() - start;
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->responses_size(), 1);
  const protocol::Response& response = reply->responses(0);
  EXPECT_EQ(StatusOf(response), 0u);
  ASSERT_EQ(response.browse_result().results_size(), kTimes);
  // The first nodes are answered whole, the rest not at all.
  int answered = 0;
  while (answered < kTimes &&
         !response.browse_result().results(answered).has_status_code())
    ++answered;
  for (int i = 0; i < kTimes; ++i) {
    const auto& result = response.browse_result().results(i);
    if (i < answered) {
      EXPECT_GT(result.references_size(), kUsers) << i;
    } else {
      EXPECT_EQ(result.status_code(), 0x80B9u) << i;
      EXPECT_EQ(result.references_size(), 0) << i;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kTimes);
  // The answer itself is 16 MiB; whole it would have taken gigabytes.
  const size_t peak_kb = StatusKb("VmHWM");
  std::printf(
      "RSS before %zu kB, peak %zu kB, %d of %d nodes answered in %lld ms; "
      "the other user's login and read in %lld ms\n",
      before_kb, peak_kb, answered, kTimes,
      static_cast<long long>(
          std::chrono::duration_cast<milliseconds>(answer).count()),
      static_cast<long long>(
          std::chrono::duration_cast<milliseconds>(other).count()));
  EXPECT_LT(peak_kb, before_kb + 256 * 1024);
  // The session goes on.
  EXPECT_EQ(
      StatusOf(root->Exchange(ReadAttribute(4, kSignal, protocol::VALUE))), 0u);
  EXPECT_EQ(StopServer(), 0);
}

// 1,100 clients trickle request heads to the WebSocket port, one byte a
// second, more than its connection cap: every one is closed by the head's
// time limit, the clients past the cap are refused and the log says so, and
// a WebSocket client that keeps trying meanwhile gets in and logs in.
TEST_F(SessionE2eTest, TricklingHeadsAreClosedAndRefusalsLogged) {
  constexpr int kTricklers = 1100;
  rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kTricklers + 200) GTEST_SKIP() << "too few descriptors";
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  // Stays connected, so that no slot comes free while the tricklers fill
  // the cap.
  auto probe = Connect(/*websocket=*/true);
  ASSERT_EQ(Login(*probe, "root", ""), 0u);

  const auto start = steady_clock::now();
  std::vector<std::unique_ptr<websocket_test::TestClient>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<websocket_test::TestClient>());
    ASSERT_TRUE(tricklers.back()->Connect(WebSocketPort()));
    tricklers.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }

  auto seconds_since_start = [&] {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
  };
  double logged_in_at = -1;
  double all_closed_at = -1;
  auto next_byte = steady_clock::now() + std::chrono::seconds(1);
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while ((logged_in_at < 0 || all_closed_at < 0) &&
         steady_clock::now() < deadline) {
    if (logged_in_at < 0) {
      // Refused at the cap, the attempt ends at the server's close.
      ProtocolTestClient client(
          [] { std::this_thread::sleep_for(milliseconds(1)); },
          /*websocket=*/true);
      if (client.Connect(WebSocketPort()) &&
          Login(client, "oper", "secret") == 0)
        logged_in_at = seconds_since_start();
    }
    const bool trickle = steady_clock::now() >= next_byte;
    if (trickle) next_byte += std::chrono::seconds(1);
    int open = 0;
    for (auto& trickler : tricklers) {
      if (!trickler->ReadAvailable()) continue;
      ++open;
      if (trickle) trickler->Send("X");
    }
    if (open == 0 && all_closed_at < 0) all_closed_at = seconds_since_start();
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::printf("%d trickling heads: all closed after %.1f s; a WebSocket "
              "client logged in after %.1f s\n",
              kTricklers, all_closed_at, logged_in_at);
  EXPECT_GE(all_closed_at, 0);
  EXPECT_GE(logged_in_at, 0);
  // Past the places, the tricklers' address took only its own oldest
  // (before: refused past its share while places were free).
  const std::string log = WaitForLogs(
      "Connection without a session closed to make room for another");
  EXPECT_NE(log.find("Connection without a session closed to make room"),
            std::string::npos)
      << log;
  tricklers.clear();
  EXPECT_EQ(StopServer(), 0);
}

// Raises the descriptor limit to its hard limit; false when it stays below
// `needed`.
bool RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= needed;
}

// 1,000 anonymous clients at once post a 1 MiB body to the WebSocket port,
// which takes no body: each is refused on its head, so the server's memory
// hardly moves, and what the connections held is back once they are gone.
TEST_F(SessionE2eTest, WaveOfLargeBodiesStaysBoundedAndMemoryReturns) {
  constexpr int kClients = 1000;
  constexpr size_t kBody = 1024 * 1024;
  if (!RaiseDescriptorLimit(kClients + 200)) GTEST_SKIP() << "too few fds";
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  Connect(/*websocket=*/true);
  const size_t rss_before_kb = StatusKb("VmRSS");

  // From two addresses, within each one's share of the port.
  struct Poster {
    websocket_test::TestClient client;
    size_t sent = 0;
    bool closed = false;
  };
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'x');
  std::vector<std::unique_ptr<Poster>> posters;
  for (int i = 0; i < kClients; ++i) {
    posters.push_back(std::make_unique<Poster>());
    ASSERT_TRUE(posters.back()->client.Connect(
        WebSocketPort(), i % 2 ? "127.0.0.2" : "127.0.0.1"));
  }
  size_t peak_kb = rss_before_kb;
  size_t refused = 0;
  int open = kClients;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (open > 0 && steady_clock::now() < deadline) {
    for (auto& poster : posters) {
      if (poster->closed) continue;
      if (poster->sent < request.size()) {
        const ssize_t n =
            ::send(poster->client.fd(), request.data() + poster->sent,
                   std::min<size_t>(request.size() - poster->sent, 256 * 1024),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) poster->sent += n;
      }
      if (!poster->client.ReadAvailable()) {
        poster->closed = true;
        --open;
        refused += poster->client.received().rfind("HTTP/1.1 413 ", 0) == 0;
        poster->client.Close();
      }
    }
    peak_kb = std::max(peak_kb, StatusKb("VmRSS"));
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(open, 0);
  posters.clear();
  // The memory of the closed connections comes back.
  size_t rss_after_kb = StatusKb("VmRSS");
  const auto settle = steady_clock::now() + std::chrono::seconds(30);
  while (rss_after_kb > rss_before_kb + 32 * 1024 &&
         steady_clock::now() < settle) {
    std::this_thread::sleep_for(milliseconds(100));
    rss_after_kb = StatusKb("VmRSS");
  }
  std::printf(
      "wave of %d 1 MiB bodies: %zu answered 413; RSS %zu kB, peak "
      "%zu kB, after %zu kB\n",
      kClients, refused, rss_before_kb, peak_kb, rss_after_kb);
  // Some answers are lost to the reset of a close with unread input.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(peak_kb, rss_before_kb + 100 * 1024);
  EXPECT_LT(rss_after_kb, rss_before_kb + 32 * 1024);
  // The port still serves.
  auto client = Connect(/*websocket=*/true);
  EXPECT_EQ(Login(*client, "oper", "secret"), 0u);
  EXPECT_EQ(StopServer(), 0);
}

// Connections to the WebSocket port that never send a byte are closed at
// the head's time limit (10 s after accept), not left to the idle limit.
// They come from two addresses, each within its cap of connections without
// a session, so that every one is let in.
TEST_F(SessionE2eTest, SilentConnectionsAreClosedAtTheHeadTime) {
  constexpr int kSilent = 200;
  if (!RaiseDescriptorLimit(kSilent + 200)) GTEST_SKIP() << "too few fds";
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  Connect(/*websocket=*/true);

  std::vector<std::unique_ptr<websocket_test::TestClient>> silent;
  const auto start = steady_clock::now();
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<websocket_test::TestClient>());
    ASSERT_TRUE(silent.back()->Connect(WebSocketPort(),
                                       i % 2 ? "127.0.0.3" : "127.0.0.2"));
  }
  // None is closed at once.
  std::this_thread::sleep_for(milliseconds(300));
  int open = 0;
  for (auto& client : silent) open += client->ReadAvailable();
  EXPECT_EQ(open, kSilent);
  // The 300 s idle limit is far beyond this deadline.
  const auto deadline = start + std::chrono::seconds(30);
  while (open > 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    open = 0;
    for (auto& client : silent) open += client->ReadAvailable();
  }
  std::printf(
      "%d silent connections: all closed after %.1f s\n", kSilent,
      std::chrono::duration<double>(steady_clock::now() - start).count());
  EXPECT_EQ(open, 0);
  for (auto& client : silent) EXPECT_EQ(client->received(), "");
  EXPECT_EQ(StopServer(), 0);
}

// One address (127.0.0.2) keeps 1,024 slow heads at the WebSocket port,
// each reopened as soon as the server closes it. It holds at most half of
// the port, so a WebSocket client on 127.0.0.1 gets in and logs in on
// (nearly) every attempt, quickly, and the refusals reach the log.
TEST_F(SessionE2eTest, OneAddressReopeningSlowHeadsLeavesRoomForOthers) {
  constexpr int kAttackers = 1024;
  constexpr int kAttempts = 20;
  if (!RaiseDescriptorLimit(kAttackers + 200)) GTEST_SKIP() << "too few fds";
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  Connect(/*websocket=*/true);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reopened{0};
  std::thread attacker([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<std::unique_ptr<websocket_test::TestClient>> heads(kAttackers);
    auto open = [&](auto& slot) {
      slot = std::make_unique<websocket_test::TestClient>();
      if (slot->Connect(WebSocketPort(), "127.0.0.2")) slot->Send(head);
    };
    for (auto& slot : heads) open(slot);
    auto next_byte = steady_clock::now() + std::chrono::seconds(1);
    while (!stop) {
      const bool trickle = steady_clock::now() >= next_byte;
      if (trickle) next_byte += std::chrono::seconds(1);
      for (auto& slot : heads) {
        if (!slot->ReadAvailable()) {
          open(slot);
          ++reopened;
        } else if (trickle) {
          slot->Send("X");
        }
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  // Let the attack fill its share first.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  int logged_in = 0;
  double longest = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto start = steady_clock::now();
    ProtocolTestClient client(
        [] { std::this_thread::sleep_for(milliseconds(1)); },
        /*websocket=*/true);
    const bool ok = client.Connect(WebSocketPort(), "127.0.0.1") &&
                    Login(client, "oper", "secret", true) == 0;
    const double took =
        std::chrono::duration<double>(steady_clock::now() - start).count();
    longest = std::max(longest, took);
    logged_in += ok;
    client.Close();
    std::this_thread::sleep_for(milliseconds(500));
  }
  stop = true;
  attacker.join();
  std::printf(
      "slow heads from 127.0.0.2 reopened %llu times: %d of %d "
      "logins from 127.0.0.1, the longest took %.2f s\n",
      static_cast<unsigned long long>(reopened.load()), logged_in, kAttempts,
      longest);
  EXPECT_GE(logged_in, kAttempts * 8 / 10);
  EXPECT_GT(reopened.load(), 0u);
  // Well inside the login's own 30 s.
  EXPECT_LT(longest, 20.0);
  const std::string log = WaitForLogs(
      "Connection without a session closed to make room for another");
  EXPECT_NE(log.find("Connection without a session closed to make room"),
            std::string::npos);
  EXPECT_EQ(StopServer(), 0);
}

// The fuzz corpora of the framing, the connection and the HTTP server,
// replayed on both ports while another address holds all the connections
// without a session it may (both ports count against one cap): afterwards
// a normal client still logs in and reads.
TEST_F(SessionE2eTest, ReplayedCorporaLeaveTheServerServing) {
  constexpr int kIdle = 200;
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;
  // Both listeners are up once a client of each got in.
  Connect();
  Connect(/*websocket=*/true);
  std::vector<std::unique_ptr<websocket_test::TestClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<websocket_test::TestClient>());
    ASSERT_TRUE(idle.back()->Connect(
        static_cast<uint16_t>(i % 2 ? WebSocketPort() : sessions_port_),
        "127.0.0.2"))
        << i;
  }
  // Past the address's share, free places all the same, whichever port.
  std::this_thread::sleep_for(milliseconds(200));
  int open = 0;
  for (auto& client : idle) open += client->ReadAvailable();
  EXPECT_EQ(open, kIdle);
  const auto pause = [] { std::this_thread::sleep_for(milliseconds(1)); };
  size_t replayed = 0;
  for (const char* corpus :
       {"protocol_framing", "server_connection", "http_request"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(
             std::string(SESSION_E2E_CORPORA) + "/" + corpus, error)) {
      const std::string bytes = ReadText(entry.path());
      for (uint16_t port :
           {static_cast<uint16_t>(sessions_port_), WebSocketPort()}) {
        websocket_test::TestClient client;
        ASSERT_TRUE(client.Connect(port));
        // WebSocket frames go after a handshake, other bytes before.
        if (port == WebSocketPort() && std::string(corpus) != "http_request")
          ASSERT_TRUE(client.Handshake(pause));
        client.Send(bytes);
        // Whatever the answer, the bytes were taken.
        client.ReadAvailable();
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0u);

  for (bool websocket : {false, true}) {
    auto client = Connect(websocket);
    ASSERT_EQ(Login(*client, "oper", "secret", true), 0u);
    EXPECT_EQ(StatusOf(client->Exchange(
                  ReadAttribute(2, kRoot, protocol::DISPLAY_NAME))),
              0u);
  }
  EXPECT_EQ(StopServer(), 0);
}

TEST_F(SessionE2eTest, BrowserRunsTheClientSteps) {
  SCADA_REQUIRE_PROGRAM("chromium");
  StartWithWebSocket();
  if (IsSkipped() || HasFatalFailure()) return;

  const std::string url =
      std::string("file://") + SESSION_E2E_TESTDATA +
      "/session_client.html?user=browser&users=29&target=3&target_name=victim"
      "&signal=1&port=" +
      std::to_string(websocket_port_);
  const std::string browser_output = dir_ + "/chromium.txt";
  testing_support::HeadlessBrowser browser;
  ASSERT_TRUE(browser.Start(testing_support::FindProgram("chromium"), url,
                            browser_output));

  // The page's verdict is the display name of its user node.
  auto reader = Connect();
  ASSERT_EQ(Login(*reader, "oper", "secret"), 0u);
  std::string verdict;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  uint32_t request_id = 2;
  while (steady_clock::now() < deadline) {
    verdict = reader->Exchange(ReadAttribute(request_id++, kBrowser,
                                             protocol::DISPLAY_NAME))
                  .read_result()
                  .value(0)
                  .value()
                  .string_value_utf8();
    if (verdict != "browser") break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(verdict, "verdict: ok") << ReadText(browser_output);
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
