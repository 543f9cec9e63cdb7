// The OPC UA server of the real executable: discovery and sessions with
// node-opcua-client and the raw client, the server's place in start-up and
// tear-down, the Server object, and reconnecting clients that must not pile
// sessions up. The endpoint listens on 127.0.0.1 (or, where a test says so,
// every interface) at a free port written into its URL (clients get the URL
// text back, so port 0 cannot be used); clients connect through 127.0.0.1.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/opcua/stack/opcua_types.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/tee_capture.h"
#include "server/sessions/protocol_test_client.h"
#include "tests/child_process.h"
#include "tests/sqlite_testing.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A socket bound to a free port on every interface; listening when asked.
class PortHolder {
 public:
  explicit PortHolder(bool listen_on_it) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
            0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    if (listen_on_it) listen(fd_, 1);
  }
  ~PortHolder() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The TCP ports that `pid` listens on, from its socket inodes.
std::set<uint16_t> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(fd_dir)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(Slurp(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.insert(static_cast<uint16_t>(
            std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

size_t ResidentKiB(pid_t pid) {
  std::istringstream lines(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A loopback relay between clients and the server that records both
// directions of every connection, for tshark's dissector. Runs on a thread
// of its own until destroyed.
class CaptureRelay {
 public:
  explicit CaptureRelay(uint16_t server_port) : server_port_(server_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                    &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CaptureRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }

  // Every connection as one TCP conversation to `port`.
  bool WritePcap(const std::string& path, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    testing_support::PcapWriter writer(
        path, testing_support::PcapLinkType::kEthernet);
    uint16_t client_port = 50000;
    for (const auto& [id, segments] : segments_) {
      writer.WriteTcpConversation({0x7F000001, client_port++},
                                  {0x7F000001, port}, segments);
    }
    return writer.Close();
  }

 private:
  struct Pair {
    int client;
    int server;
    int id;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void Run() {
    std::vector<Pair> pairs;
    int next_id = 0;
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Pair> open;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        bool alive = Forward(fds[1 + 2 * i], p.client, p.server, p.id,
                             testing_support::TcpDirection::kClientToServer) &&
                     Forward(fds[2 + 2 * i], p.server, p.client, p.id,
                             testing_support::TcpDirection::kServerToClient);
        if (alive) {
          open.push_back(p);
        } else {
          close(p.client);
          close(p.server);
        }
      }
      pairs = std::move(open);
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(server_port_);
        if (client >= 0 &&
            connect(server, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) == 0) {
          pairs.push_back({client, server, next_id++});
        } else {
          if (client >= 0) close(client);
          close(server);
        }
      }
    }
    for (const Pair& p : pairs) {
      close(p.client);
      close(p.server);
    }
  }

  // Moves what `from` has to `to`; false once either side closed.
  bool Forward(const pollfd& fd, int from, int to, int id,
               testing_support::TcpDirection direction) {
    if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buffer[65536];
    const ssize_t count = read(from, buffer, sizeof(buffer));
    if (count <= 0) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      segments_[id].push_back(
          {direction, std::vector<uint8_t>(buffer, buffer + count)});
    }
    for (ssize_t sent = 0; sent < count;) {
      const ssize_t n = write(to, buffer + sent, count - sent);
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }

  const uint16_t server_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<int, std::vector<testing_support::TcpSegment>> segments_;
};

class OpcUaE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/opcua_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // `opcua` is the parameters file's "opcua" object, or empty for none.
  std::unique_ptr<ChildProcess> StartServer(const std::string& opcua) {
    const std::string parameters = dir_ + "/server.json";
    // A fresh console file: a previous run's lines must not count.
    fs::remove(dir_ + "/console.txt");
    // The operator-session listener on a loopback port of its own.
    PortHolder sessions(false);
    sessions_port_ = sessions.port();
    sessions.Release();
    PortHolder websocket(false);
    websocket_port_ = websocket.port();
    websocket.Release();
    std::ofstream(parameters)
        << R"({"configuration": {"dir": ")" << dir_
        << R"(/config", "driver": "SQLite"}, "history": {"dir": ")" << dir_
        << R"(/history"}, "log": {"dir": ")" << dir_
        << R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )"
        << sessions_port_ << R"(, "websocket_port": )" << websocket_port_ << "}"
        << (opcua.empty() ? "" : ", \"opcua\": " + opcua) << "}";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{SCADA_SERVER_PATH, "--param=" + parameters},
        dir_ + "/console.txt", dir_);
  }

  // Starts an enabled server at a free port of `host`; true once it runs.
  // `more` adds members to "opcua" (", \"anonymous\": false").
  bool StartEnabled(const std::string& host = "127.0.0.1",
                    const std::string& more = "") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      PortHolder holder(false);
      port_ = holder.port();
      holder.Release();
      url_ = "opc.tcp://" + host + ":" + std::to_string(port_);
      server_ = StartServer(R"({"enabled": true, "url": ")" + url_ + "\"" +
                            more + "}");
      if (WaitForConsole("Running...", milliseconds(30000))) return true;
      server_->Wait();
    }
    return false;
  }

  // What the server listens on besides the operator-session listeners (the
  // configured TCP and WebSocket ports).
  std::set<uint16_t> NonSessionPorts() {
    std::set<uint16_t> ports = ListeningPorts(server_->pid());
    ports.erase(sessions_port_);
    ports.erase(websocket_port_);
    return ports;
  }

  bool WaitForConsole(const std::string& text, milliseconds timeout) {
    return WaitForFile(dir_ + "/console.txt", text, timeout);
  }
  static bool WaitForFile(const std::string& path, const std::string& text,
                          milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
      if (Slurp(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // `url` defaults to the server's own.
  std::unique_ptr<ChildProcess> StartNodeClient(const std::string& scenario,
                                                const std::string& output,
                                                const std::string& folder = "",
                                                const std::string& url = "") {
    const fs::path tests = fs::path(SCADA_SOURCE_DIR) / "tests";
    std::vector<std::string> argv = {
        "node", (tests / "opcua/client.mjs").string(), url.empty() ? url_ : url,
        scenario, dir_ + "/pki"};
    if (!folder.empty()) argv.push_back(folder);
    return std::make_unique<ChildProcess>(std::move(argv), output, dir_,
                                          ChildOptions{.cwd = tests.string()});
  }

  // A configuration of a few thousand nodes: users with Cyrillic names in
  // the Users folder (ns=7;i=29) and display formats.
  void WriteThousandsOfNodes() {
    fs::create_directories(dir_ + "/config");
    std::string sql =
        "BEGIN;"
        "CREATE TABLE \"UserType\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
        "ParentID INTEGER, DisplayName TEXT);"
        "CREATE TABLE \"TsFormatType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT);";
    for (int id = 1; id <= kUsers; ++id) {
      sql += "INSERT INTO \"UserType\" VALUES (" + std::to_string(id) +
             ", 7, 29, 'Оператор " + std::to_string(id) + "');";
    }
    for (int id = 1; id <= 500; ++id) {
      sql += "INSERT INTO \"TsFormatType\" VALUES (" + std::to_string(id) +
             ", 7, 27, 'формат " + std::to_string(id) + "');";
    }
    sql += "COMMIT;";
    Sql(dir_ + "/config/configuration.sqlite3", sql);
  }
  static constexpr int kUsers = 3000;

  // A CreateSession on `raw` with a 60 s time-out; its answer.
  static std::optional<opcua_testing::RawResponse> CreateRawSession(
      opcua_testing::RawClient& raw) {
    OpcUa_CreateSessionRequest create;
    OpcUa_CreateSessionRequest_Initialize(&create);
    create.RequestedSessionTimeout = 60000;
    raw.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType, &create);
    return raw.ReadResponse();
  }

  // The answer of CreateRawSession on `raw`, decoded into `session`, which
  // the caller clears.
  static void DecodeRawSession(opcua_testing::RawClient& raw,
                               OpcUa_CreateSessionResponse* session) {
    OpcUa_CreateSessionResponse_Initialize(session);
    auto created = CreateRawSession(raw);
    ASSERT_TRUE(created);
    ASSERT_TRUE(opcua_testing::RawClient::Decode(
        *created, &OpcUa_CreateSessionResponse_EncodeableType, session));
  }

  // The same, and the session activated anonymously.
  static void OpenRawSession(opcua_testing::RawClient& raw,
                             OpcUa_CreateSessionResponse* session) {
    ASSERT_NO_FATAL_FAILURE(DecodeRawSession(raw, session));
    ASSERT_TRUE(raw.ActivateSession(session->AuthenticationToken));
  }

  // A Read of the Objects folder's BrowseName on `raw` with `token`: one
  // Good result.
  static void ExpectObjectsFolderRead(opcua_testing::RawClient& raw,
                                      const OpcUa_NodeId& token) {
    OpcUa_ReadRequest read;
    OpcUa_ReadRequest_Initialize(&read);
    read.RequestHeader.AuthenticationToken = token;
    OpcUa_ReadValueId id;
    OpcUa_ReadValueId_Initialize(&id);
    id.NodeId.Identifier.Numeric = 85;  // the Objects folder
    id.AttributeId = 4;                 // BrowseName
    read.NoOfNodesToRead = 1;
    read.NodesToRead = &id;
    // Borrowed, not freed: `read` is never cleared.
    raw.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read);
    auto answer = raw.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(opcua_testing::RawClient::FaultOf(*answer));
    OpcUa_ReadResponse values;
    OpcUa_ReadResponse_Initialize(&values);
    ASSERT_TRUE(opcua_testing::RawClient::Decode(
        *answer, &OpcUa_ReadResponse_EncodeableType, &values));
    ASSERT_EQ(values.NoOfResults, 1);
    EXPECT_EQ(values.Results[0].StatusCode, 0u);
    OpcUa_ReadResponse_Clear(&values);
  }

  // 40 channels without a session, 10 (the share of one address group)
  // from each of 127.0.1/24, .4/24, .5/24 and .6/24, 5 (an address's part
  // of it) from each of two addresses of the group: the cap on such
  // connections, with every group within its share. With tokens of
  // `lifetime_ms`.
  void OpenSilentChannels(
      uint32_t lifetime_ms,
      std::vector<std::unique_ptr<opcua_testing::RawClient>>* channels) {
    static const char* const kGroups[] = {"127.0.1.", "127.0.4.", "127.0.5.",
                                          "127.0.6."};
    for (int i = 0; i < 40; ++i) {
      auto channel = std::make_unique<opcua_testing::RawClient>();
      channel->lifetime_ms = lifetime_ms;
      channel->local_address = kGroups[i / 10] + std::to_string(1 + i % 10 / 5);
      ASSERT_TRUE(channel->Handshake(port_)) << i;
      channels->push_back(std::move(channel));
    }
  }

  bool HaveNodeClient() {
    return !testing_support::FindProgram("node").empty() &&
           fs::exists(fs::path(SCADA_SOURCE_DIR) /
                      "tests/node_modules/node-opcua-client");
  }

  std::string dir_;
  uint16_t sessions_port_ = 0;
  uint16_t websocket_port_ = 0;
  uint16_t port_ = 0;
  std::string url_;
  std::unique_ptr<ChildProcess> server_;
};

#define REQUIRE_NODE_CLIENT()                                              \
  SCADA_REQUIRE_PEER(HaveNodeClient(),                                     \
                     "node and tests/node_modules/node-opcua-client (npm " \
                     "ci in tests/)")

// Sessions anonymous and by user name: root with the password that the
// guide's password.dat line sets, and refused with a wrong one.
TEST_F(OpcUaE2eTest, NodeOpcUaFindsTheServerAndOpensSessions) {
  REQUIRE_NODE_CLIENT();
  fs::create_directories(dir_ + "/config");
  std::ofstream(dir_ + "/config/password.dat", std::ios::binary)
      << std::string("\001\352\000\000\000\006secret", 12);
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  EXPECT_EQ(NonSessionPorts(), std::set<uint16_t>{port_});

  const std::string output = dir_ + "/client.txt";
  auto client = StartNodeClient("sessions", output);
  EXPECT_EQ(client->Wait(milliseconds(75000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  for (
      const std::string& step : {
          R"("step":"get_endpoints","ok":true,"count":1,"url":")" + url_ +
              R"(","mode":1,"policy":"http://opcfoundation.org/UA/SecurityPolicy#None","tokens":["3:1","0:0"],"application":"KelvarnosteScadaServer")",
          std::string(
              R"("step":"find_servers","ok":true,"count":1,"application":"KelvarnosteScadaServer","product":"KelvarnosteScada","name":"Kelvarnoste SCADA Server")"),
          std::string(
              R"("step":"create_session","ok":true,"session":"ns=100;i=1")"),
          std::string(R"("step":"close_session","ok":true)"),
          std::string(
              R"("step":"create_user_session","ok":true,"session":"ns=100;i=2")"),
          std::string(R"("step":"close_user_session","ok":true)"),
          std::string(R"("step":"wrong_password","ok":true)"),
      }) {
    EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
  }
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// The URL's address bounds the listener: 127.0.0.1 listens there alone and
// leaves the start-up quiet; 0.0.0.0 listens on every interface, and the
// Warnings name the users without a password (the built-in root) and the
// endpoint, and say that it accepts anonymous sessions unless
// "anonymous" is false; then an anonymous activation is rejected and the
// session serves nothing. The operator sessions stay on 127.0.0.1
// throughout.
TEST_F(OpcUaE2eTest, UrlAddressBoundsTheListenerAndTheWarning) {
  const std::string warning =
      "[Warning] Server: Users without a password log in with any password, "
      "and the OPC UA endpoint is reachable from the network";
  const std::string anonymous_warning =
      "[Warning] Server: The OPC UA endpoint is reachable from the network "
      "and accepts anonymous sessions";
  const struct {
    const char* host;
    const char* more;
    bool anonymous;
  } kCases[] = {
      {"127.0.0.1", "", true},
      {"0.0.0.0", "", true},
      {"0.0.0.0", R"(, "anonymous": false)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + c.more);
    const bool everywhere = c.host == std::string("0.0.0.0");
    ASSERT_TRUE(StartEnabled(c.host, c.more)) << Slurp(dir_ + "/console.txt");
    EXPECT_TRUE(opcua_testing::RawClient().Connect(port_));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in second{};
    second.sin_family = AF_INET;
    second.sin_port = htons(port_);
    second.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    EXPECT_EQ(
        connect(fd, reinterpret_cast<sockaddr*>(&second), sizeof(second)) == 0,
        everywhere);
    close(fd);

    opcua_testing::RawClient raw;
    ASSERT_TRUE(raw.Handshake(port_));
    OpcUa_CreateSessionResponse session;
    ASSERT_NO_FATAL_FAILURE(DecodeRawSession(raw, &session));
    ASSERT_EQ(session.NoOfServerEndpoints, 1);
    EXPECT_EQ(session.ServerEndpoints[0].NoOfUserIdentityTokens,
              c.anonymous ? 2 : 1);
    EXPECT_EQ(raw.ActivateSession(session.AuthenticationToken), c.anonymous);
    if (!c.anonymous) {
      OpcUa_ReadRequest read;
      OpcUa_ReadRequest_Initialize(&read);
      read.RequestHeader.AuthenticationToken = session.AuthenticationToken;
      raw.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read);
      auto answer = raw.ReadResponse();
      ASSERT_TRUE(answer);
      EXPECT_EQ(opcua_testing::RawClient::FaultOf(*answer),
                std::optional<uint32_t>(0x80270000u));  // not activated
      OpcUa_NodeId_Initialize(&read.RequestHeader.AuthenticationToken);
    }
    OpcUa_CreateSessionResponse_Clear(&session);

    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(milliseconds(10000)), 0);
    const std::string console = Slurp(dir_ + "/console.txt");
    const size_t line = console.find(warning);
    EXPECT_EQ(line != std::string::npos, everywhere) << console;
    if (line != std::string::npos) {
      const std::string text =
          console.substr(line, console.find('\n', line) - line);
      EXPECT_NE(text.find("OpcUaUrl = " + url_), std::string::npos) << text;
      EXPECT_NE(text.find("Users = root"), std::string::npos) << text;
    }
    EXPECT_EQ(console.find(anonymous_warning) != std::string::npos,
              everywhere && c.anonymous)
        << console;
  }
}

// What standard clients read on connecting: node-opcua's namespace table
// holds every namespace, the Server object's variables read Good, its
// browse lists them, and CurrentTime changes while monitored.
TEST_F(OpcUaE2eTest, NodeOpcUaReadsTheServerObject) {
  REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  const std::string output = dir_ + "/server_object.txt";
  auto client = StartNodeClient("server_object", output);
  EXPECT_EQ(client->Wait(milliseconds(45000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  for (
      const char* step : {
          R"("step":"namespace_array","ok":true,"namespaces":["http://opcfoundation.org/UA/","urn:KelvarnosteScada:TS",)",
          R"("urn:KelvarnosteScada:IEC61850_RCB"])",
          R"("step":"read_values","ok":true,"statuses":[0,0,0,0,0,0,0,0],"serverArray":["KelvarnosteScadaServer"],"state":0,"serviceLevel":255)",
          R"("step":"server_status","ok":true,"state":0)",
          R"("productName":"Kelvarnoste SCADA Server","buildInfoProductUri":"KelvarnosteScada")",
          R"("step":"browse_server","ok":true,"status":0,"names":["ServerArray","NamespaceArray","ServerStatus","ServiceLevel","ServerCapabilities"])",
          R"("step":"operation_limits","ok":true,"maxNodesPerRead":10000,"maxNodesPerBrowse":1000,"maxMonitoredItemsPerCall":10000,"maxNodesPerTranslateBrowsePathsToNodeIds":1000})",
          R"("step":"current_time_changes","ok":true)",
      })
    EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

TEST_F(OpcUaE2eTest, DisabledServerOpensNoOpcUaPortAndSaysNothing) {
  for (const char* opcua :
       {"", R"({"enabled": false, "url": "opc.tcp://127.0.0.1:4840"})"}) {
    server_ = StartServer(opcua);
    ASSERT_TRUE(WaitForConsole("Running...", milliseconds(30000)))
        << Slurp(dir_ + "/console.txt");
    EXPECT_TRUE(NonSessionPorts().empty()) << opcua;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    EXPECT_EQ(Slurp(dir_ + "/console.txt").find("OPC UA"), std::string::npos)
        << opcua;
  }
}

TEST_F(OpcUaE2eTest, RefusedUrlsEndStartupWithTheStatus) {
  PortHolder taken(true);
  const struct {
    std::string opcua;
    std::string error;
  } kCases[] = {
      {R"({"enabled": true})", "OPC UA status 0x80830000"},
      {R"({"enabled": true, "url": ""})", "OPC UA status 0x80830000"},
      // The port and the system's text, beside the status.
      {R"({"enabled": true, "url": "opc.tcp://127.0.0.1:)" +
           std::to_string(taken.port()) + "\"}",
       "Can't listen on 127.0.0.1:" + std::to_string(taken.port()) +
           ": Address already in use (OPC UA status 0x80050000)"},
  };
  for (const auto& c : kCases) {
    server_ = StartServer(c.opcua);
    EXPECT_EQ(server_->Wait(), 1) << c.opcua;
    const std::string console = Slurp(dir_ + "/console.txt");
    EXPECT_NE(
        console.find("[Error] Initialization error | ErrorString = " + c.error),
        std::string::npos)
        << c.opcua << "\n"
        << console;
    EXPECT_EQ(console.find("Running..."), std::string::npos);
  }
}

TEST_F(OpcUaE2eTest, SigtermWithSessionsConnectedExitsPromptly) {
  REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  const std::string output = dir_ + "/hold.txt";
  auto node = StartNodeClient("hold", output);
  opcua_testing::RawClient raw;
  ASSERT_TRUE(raw.Handshake(port_));
  auto created = CreateRawSession(raw);
  ASSERT_TRUE(created);
  EXPECT_FALSE(opcua_testing::RawClient::FaultOf(*created));
  ASSERT_TRUE(WaitForFile(output, R"("step":"ready")", milliseconds(30000)))
      << Slurp(output);

  server_->Signal(SIGTERM);
  // Within 30 s: half the sessions' 60 s time-out, which a server waiting
  // for its sessions to end would sit out, and far above a loaded machine's
  // time to exit.
  EXPECT_EQ(server_->Wait(milliseconds(30000)), 0);
  EXPECT_TRUE(raw.WaitForClose(30000));
  EXPECT_TRUE(
      WaitForFile(output, R"("step":"closed","ok":true)", milliseconds(30000)))
      << Slurp(output);
  EXPECT_EQ(node->Wait(), 0);
}

TEST_F(OpcUaE2eTest, NodeOpcUaBrowsesAndReadsTheAddressSpace) {
  REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  const std::string output = dir_ + "/browse.txt";
  auto client = StartNodeClient("browse", output);
  EXPECT_EQ(client->Wait(milliseconds(75000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  EXPECT_NE(steps.find(R"("step":"browse","ok":true)"), std::string::npos)
      << steps;
  EXPECT_NE(steps.find(R"("step":"read","ok":true)"), std::string::npos)
      << steps;
  // The last read names a node that does not exist: it fails on its own.
  const size_t statuses = steps.find(R"("statuses":[)");
  ASSERT_NE(statuses, std::string::npos) << steps;
  const size_t end = steps.find(']', statuses);
  const size_t last = steps.rfind(',', end);
  ASSERT_NE(last, std::string::npos);
  EXPECT_GE(std::stoull(steps.substr(last + 1, end - last - 1)), 0x80000000u)
      << steps;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

TEST_F(OpcUaE2eTest, SigtermWithReadsQueuedExitsPromptly) {
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  opcua_testing::RawClient raw;
  ASSERT_TRUE(raw.Handshake(port_));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(OpenRawSession(raw, &session));

  OpcUa_ReadRequest read;
  OpcUa_ReadRequest_Initialize(&read);
  read.RequestHeader.AuthenticationToken = session.AuthenticationToken;
  constexpr int kIds = 1000;
  std::vector<OpcUa_ReadValueId> ids(kIds);
  for (auto& id : ids) {
    OpcUa_ReadValueId_Initialize(&id);
    id.NodeId.Identifier.Numeric = 85;  // the Objects folder
    id.AttributeId = 13;
  }
  read.NoOfNodesToRead = kIds;
  read.NodesToRead = ids.data();
  for (int i = 0; i < 100; ++i)
    raw.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read);
  // Borrowed: nothing of these is freed through the request.
  read.NodesToRead = nullptr;
  read.NoOfNodesToRead = 0;
  OpcUa_NodeId_Initialize(&read.RequestHeader.AuthenticationToken);
  OpcUa_CreateSessionResponse_Clear(&session);

  // Within 30 s, far above a loaded machine's time to exit: the queued
  // reads neither hold up nor outlive the stop.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(milliseconds(30000)), 0);
}

TEST_F(OpcUaE2eTest, ReconnectingClientsLeaveSessionsAndMemoryBounded) {
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  size_t sessions = 0, refused = 0, other = 0;
  size_t resident_after_warmup = 0;
  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    opcua_testing::RawClient client;
    ASSERT_TRUE(client.Handshake(port_)) << i;
    OpcUa_CreateSessionRequest create;
    OpcUa_CreateSessionRequest_Initialize(&create);
    client.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType, &create);
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << i;
    auto fault = opcua_testing::RawClient::FaultOf(*answer);
    if (!fault)
      ++sessions;
    else if (*fault == 0x80560000)
      ++refused;
    else
      ++other;
    // Dropped without closing anything.
    if (i == 200) resident_after_warmup = ResidentKiB(server_->pid());
  }
  // Each dropped client leaves an orphan that keeps its place for a while:
  // past the address's cap of sessions not activated yet the next ones are
  // refused, and the places come back as the unactivated orphans time out.
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(sessions + refused, static_cast<size_t>(kCycles));
  EXPECT_GE(sessions, 10u);
  std::printf("%zu sessions made, %zu refused\n", sessions, refused);
  const size_t resident = ResidentKiB(server_->pid());
  EXPECT_LT(resident, resident_after_warmup + 8 * 1024)
      << resident_after_warmup << " KiB after warm-up, " << resident
      << " KiB at the end";
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// node-opcua on the few-thousand-node configuration, through a relay whose
// capture tshark's dissector reads cleanly: the Objects folder, then the
// Users folder of 3,000 nodes with every result field, and reads of their
// class and names, Cyrillic included, and of a node that does not exist.
TEST_F(OpcUaE2eTest, NodeOpcUaBrowsesAndReadsThousandsOfNodes) {
  REQUIRE_NODE_CLIENT();
  WriteThousandsOfNodes();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  CaptureRelay relay(port_);
  ASSERT_NE(relay.port(), 0);
  const std::string output = dir_ + "/browse.txt";
  auto client =
      StartNodeClient("browse_folder", output, "ns=7;i=29",
                      "opc.tcp://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(client->Wait(milliseconds(75000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  EXPECT_NE(steps.find(R"("step":"browse_objects","ok":true)"),
            std::string::npos)
      << steps;
  // The users written, and the built-in root user.
  EXPECT_NE(steps.find(R"("step":"browse_folder","ok":true,"count":)" +
                       std::to_string(kUsers + 1)),
            std::string::npos)
      << steps;
  EXPECT_NE(steps.find(R"("complete":true)"), std::string::npos) << steps;
  // Objects, their names as stored.
  EXPECT_NE(steps.find(R"("nodeClasses":[1,1,1])"), std::string::npos) << steps;
  EXPECT_NE(steps.find("\"Оператор "), std::string::npos) << steps;
  const size_t statuses = steps.find(R"("statuses":[)");
  ASSERT_NE(statuses, std::string::npos) << steps;
  const size_t end = steps.find(']', statuses);
  EXPECT_EQ(steps.substr(statuses, end - statuses).find("0,0,0,0,0,0,0,0,0,"),
            std::string(R"("statuses":[)").size())
      << steps;
  const size_t last = steps.rfind(',', end);
  EXPECT_GE(std::stoull(steps.substr(last + 1, end - last - 1)), 0x80000000u)
      << steps;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);

  SCADA_REQUIRE_PROGRAM("tshark");
  const std::string pcap = dir_ + "/browse.pcap";
  ASSERT_TRUE(relay.WritePcap(pcap, 4840));
  opcua_testing::ExpectCleanDissection(pcap, 4840);
}

// The raw client, with a message size too small for the answer, browses
// the folder of thousands of nodes: each answer stops where the next
// reference would not fit and ends with a continuation point, BrowseNext
// hands out the rest until every user came, and the channel still serves.
TEST_F(OpcUaE2eTest, BrowseTooLargeForTheClientGoesOnWithBrowseNext) {
  WriteThousandsOfNodes();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  opcua_testing::RawClient raw;
  ASSERT_TRUE(raw.Handshake(port_, 65536, /*max_message=*/32768));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(OpenRawSession(raw, &session));

  OpcUa_BrowseRequest browse;
  OpcUa_BrowseRequest_Initialize(&browse);
  browse.RequestHeader.AuthenticationToken = session.AuthenticationToken;
  OpcUa_BrowseDescription description;
  OpcUa_BrowseDescription_Initialize(&description);
  description.NodeId.NamespaceIndex = 7;
  description.NodeId.Identifier.Numeric = 29;           // the Users folder
  description.BrowseDirection = 0;                      // forward
  description.ReferenceTypeId.Identifier.Numeric = 33;  // hierarchical
  description.IncludeSubtypes = true;
  description.ResultMask = 0x3F;
  browse.NoOfNodesToBrowse = 1;
  browse.NodesToBrowse = &description;
  raw.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse);
  auto answer = raw.ReadResponse();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(opcua_testing::RawClient::FaultOf(*answer));
  OpcUa_BrowseResponse first;
  OpcUa_BrowseResponse_Initialize(&first);
  ASSERT_TRUE(opcua_testing::RawClient::Decode(
      *answer, &OpcUa_BrowseResponse_EncodeableType, &first));
  ASSERT_EQ(first.NoOfResults, 1);
  EXPECT_EQ(first.Results[0].StatusCode, 0u);
  int references = first.Results[0].NoOfReferences;
  EXPECT_GT(references, 0);
  EXPECT_LT(references, 1000);
  OpcUa_ByteString point = first.Results[0].ContinuationPoint;
  first.Results[0].ContinuationPoint = {0, nullptr};
  OpcUa_BrowseResponse_Clear(&first);
  int pages = 1;
  while (point.Length > 0 && pages < 100) {
    OpcUa_BrowseNextRequest next;
    OpcUa_BrowseNextRequest_Initialize(&next);
    next.RequestHeader.AuthenticationToken = session.AuthenticationToken;
    next.NoOfContinuationPoints = 1;
    next.ContinuationPoints = &point;
    raw.SendRequest(&OpcUa_BrowseNextRequest_EncodeableType, &next);
    OpcUa_ByteString_Clear(&point);
    auto page = raw.ReadResponse();
    ASSERT_TRUE(page);
    ASSERT_FALSE(opcua_testing::RawClient::FaultOf(*page));
    OpcUa_BrowseNextResponse decoded;
    OpcUa_BrowseNextResponse_Initialize(&decoded);
    ASSERT_TRUE(opcua_testing::RawClient::Decode(
        *page, &OpcUa_BrowseNextResponse_EncodeableType, &decoded));
    ASSERT_EQ(decoded.NoOfResults, 1);
    EXPECT_EQ(decoded.Results[0].StatusCode, 0u);
    references += decoded.Results[0].NoOfReferences;
    point = decoded.Results[0].ContinuationPoint;
    decoded.Results[0].ContinuationPoint = {0, nullptr};
    OpcUa_BrowseNextResponse_Clear(&decoded);
    ++pages;
  }
  // The users written, and the built-in root user.
  EXPECT_EQ(references, kUsers + 1);
  EXPECT_GT(pages, 3);

  ExpectObjectsFolderRead(raw, session.AuthenticationToken);

  // Borrowed: nothing of these is freed through the request.
  browse.NodesToBrowse = nullptr;
  browse.NoOfNodesToBrowse = 0;
  OpcUa_CreateSessionResponse_Clear(&session);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// node-opcua holds a subscription without monitored items (500 ms, max
// keep-alive count 3) for 12 s and until it had 6 keep-alives (30 s at
// most): no Publish fault; then it deletes it, through a relay whose
// capture tshark reads cleanly.
TEST_F(OpcUaE2eTest, NodeOpcUaHoldsAndDeletesAnIdleSubscription) {
  REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  CaptureRelay relay(port_);
  ASSERT_NE(relay.port(), 0);
  const std::string output = dir_ + "/subscribe.txt";
  auto client =
      StartNodeClient("subscribe", output, "",
                      "opc.tcp://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(client->Wait(milliseconds(75000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  for (const char* step : {R"("step":"create_subscription","ok":true)",
                           R"("step":"keepalive","ok":true)",
                           R"("step":"delete_subscription","ok":true)"}) {
    EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
  }
  // What the client saw while idle, for the record.
  const size_t keepalive = steps.find(R"("step":"keepalive")");
  if (keepalive != std::string::npos) {
    const std::string line =
        steps.substr(keepalive, steps.find('\n', keepalive) - keepalive);
    RecordProperty("keepalive", line);
    std::printf("node-opcua while idle: %s\n", line.c_str());
  }
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);

  SCADA_REQUIRE_PROGRAM("tshark");
  const std::string pcap = dir_ + "/subscribe.pcap";
  ASSERT_TRUE(relay.WritePcap(pcap, 4840));
  opcua_testing::ExpectCleanDissection(pcap, 4840);
}

// node-opcua makes and closes 300 sessions on one connection: each close
// frees its place (the cap is 100), and a second client makes a session.
TEST_F(OpcUaE2eTest, SessionsClosedInALoopLeaveNothingBehind) {
  REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  const std::string output = dir_ + "/loop.txt";
  auto client = StartNodeClient("close_loop", output);
  EXPECT_EQ(client->Wait(milliseconds(75000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  EXPECT_NE(steps.find(R"("step":"close_loop","ok":true,"closed":300)"),
            std::string::npos)
      << steps;
  EXPECT_NE(steps.find(R"("step":"second_client","ok":true)"),
            std::string::npos)
      << steps;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// One client makes as many sessions as its channel gets (10) and its
// process ends without closing anything; a second client at once makes a
// session and reads, and the log tells of the refusal.
TEST_F(OpcUaE2eTest, OneClientLeavingSessionsLocksNobodyOut) {
  REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  const std::string left = dir_ + "/left.txt";
  auto first = StartNodeClient("leave_sessions", left);
  EXPECT_EQ(first->Wait(milliseconds(75000)), 0) << Slurp(left);
  EXPECT_NE(Slurp(left).find(R"("step":"sessions_left","ok":true,"count":10,)"),
            std::string::npos)
      << Slurp(left);
  const std::string output = dir_ + "/read.txt";
  auto second = StartNodeClient("read", output);
  EXPECT_EQ(second->Wait(milliseconds(75000)), 0) << Slurp(output);
  const std::string steps = Slurp(output);
  for (const char* step : {R"("step":"create_session","ok":true)",
                           R"("step":"read","ok":true,"count":1)"})
    EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
  EXPECT_TRUE(WaitForConsole(
      "[Warning] OpcUa: Session refused: too many sessions on one secure "
      "channel",
      milliseconds(30000)))
      << Slurp(dir_ + "/console.txt");
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// 40 channels from eight addresses that ask for a 10 s token and then say
// nothing fill the cap on connections without a session; the next
// connection from one of those addresses takes the oldest of its own
// places, with a warning. The
// channels are closed 12.5 s after their token was issued, and a new client
// then connects and reads.
TEST_F(OpcUaE2eTest, SilentChannelsCloseWhenTheirTokenExpires) {
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  std::vector<std::unique_ptr<opcua_testing::RawClient>> channels;
  const auto start = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(OpenSilentChannels(10000, &channels));
  const auto opened = steady_clock::now();
  // Every place held, an address that holds its share takes only the
  // oldest of its own (before: refused with BadTcpServerTooBusy).
  opcua_testing::RawClient own;
  own.local_address = "127.0.1.1";
  ASSERT_TRUE(own.Handshake(port_));

  for (auto& channel : channels) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        start + milliseconds(30000) - steady_clock::now());
    ASSERT_TRUE(channel->WaitForClose(
        static_cast<int>(std::max<int64_t>(left.count(), 1))));
  }
  const auto closed = steady_clock::now();
  // Never before the token's end and its grace.
  EXPECT_GE(closed - start, milliseconds(12500));
  const auto seconds = [&](steady_clock::time_point at) {
    return std::chrono::duration<double>(at - start).count();
  };
  std::printf("40 channels opened by %.1f s, all closed by %.1f s\n",
              seconds(opened), seconds(closed));
  RecordProperty("closed_by_s", std::to_string(seconds(closed)));
  EXPECT_TRUE(
      WaitForConsole("[Warning] OpcUa: Secure channel without a session "
                     "closed",
                     milliseconds(30000)))
      << Slurp(dir_ + "/console.txt");

  opcua_testing::RawClient fresh;
  ASSERT_TRUE(fresh.Handshake(port_));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(OpenRawSession(fresh, &session));
  ExpectObjectsFolderRead(fresh, session.AuthenticationToken);
  std::printf("a new client read at %.1f s\n", seconds(steady_clock::now()));
  OpcUa_CreateSessionResponse_Clear(&session);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// 40 silent channels that ask for the longest token (4294967295 ms,
// revised to an hour) fill the cap on connections without a session; as no
// session is activated on them they are closed 30 s after they opened, and a
// new client then connects and reads.
TEST_F(OpcUaE2eTest, SilentChannelsWithoutASessionCloseAfter30s) {
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  std::vector<std::unique_ptr<opcua_testing::RawClient>> channels;
  const auto start = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(OpenSilentChannels(0xFFFFFFFF, &channels));
  // Every place held, an address that holds its share takes only the
  // oldest of its own (before: refused with BadTcpServerTooBusy).
  opcua_testing::RawClient own;
  own.local_address = "127.0.1.1";
  ASSERT_TRUE(own.Handshake(port_));

  // Generous against a loaded machine; the figure is printed.
  const auto deadline = start + milliseconds(60000);
  for (auto& channel : channels) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - steady_clock::now());
    ASSERT_TRUE(channel->WaitForClose(
        static_cast<int>(std::max<int64_t>(left.count(), 1))));
  }
  EXPECT_GE(steady_clock::now() - start, milliseconds(30000));
  opcua_testing::RawClient fresh;
  ASSERT_TRUE(fresh.Handshake(port_));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(OpenRawSession(fresh, &session));
  ExpectObjectsFolderRead(fresh, session.AuthenticationToken);
  const double read_at =
      std::chrono::duration<double>(steady_clock::now() - start).count();
  std::printf("a new client read %.1f s after the first silent channel\n",
              read_at);
  RecordProperty("read_at_s", std::to_string(read_at));
  OpcUa_CreateSessionResponse_Clear(&session);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(milliseconds(10000)), 0);
}

// The fail2ban filter of docs/sessions.md, as written there, run by
// fail2ban-regex on the log the real executable wrote after failed logins
// at both doors (operator login over TCP from 127.0.0.2, OPC UA
// ActivateSession with a user name from 127.0.0.3, ChangePassword from
// 127.0.0.5), forged user names
// included: a failed login whose name holds a line break and a fake failure
// line, and a successful login of a user whose display name holds a whole
// fake line with another address. fail2ban finds the attacker's address on
// each failure line, and nothing else.
TEST_F(OpcUaE2eTest, Fail2banFindsEachFailedLoginsAddress) {
  SCADA_REQUIRE_PROGRAM("fail2ban-regex");
  // The filter file as the doc gives it: the indented lines after its name.
  std::string filter;
  {
    std::istringstream doc(
        Slurp(std::string(SCADA_SOURCE_DIR) + "/docs/sessions.md"));
    bool in_filter = false;
    for (std::string line; std::getline(doc, line);) {
      if (line == "    # /etc/fail2ban/filter.d/scada-server.conf") {
        in_filter = true;
      } else if (in_filter) {
        if (line.rfind("    ", 0) != 0) break;
        filter += line.substr(4) + "\n";
      }
    }
  }
  ASSERT_NE(filter.find("failregex"), std::string::npos) << filter;
  const std::string filter_path = dir_ + "/scada-server.conf";
  std::ofstream(filter_path) << filter;

  const std::string fake_line =
      "#1 [2026-Dec-13 14:17:47.726815] [Warning] SessionManager: "
      "Authorization error | UserName = root | RemoteAddress = 10.6.6.6";
  // 64 bytes, all that a failed login's line keeps of a name.
  const std::string short_fake =
      "\n[Warning] OpcUa: Authorization error | RemoteAddress = 10.6.6.6";
  const std::string forged_user = "x\n" + fake_line + "\n";
  fs::create_directories(dir_ + "/config");
  std::ofstream(dir_ + "/config/password.dat", std::ios::binary)
      << std::string("\001\352\000\000\000\006secret", 12);
  // A user without a password: it logs in with any.
  Sql(dir_ + "/config/configuration.sqlite3",
      "CREATE TABLE \"UserType\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
      "ParentID INTEGER, DisplayName TEXT);"
      "INSERT INTO \"UserType\" VALUES (500, 7, 29, '" +
          forged_user + "');");
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");

  auto operator_login = [&](const char* source, const std::string& user,
                            const std::string& password) {
    sessions_test::ProtocolTestClient client(
        [] { std::this_thread::sleep_for(milliseconds(1)); },
        /*websocket=*/false);
    EXPECT_TRUE(client.Connect(sessions_port_, source));
    return client.Exchange(sessions_test::LoginMessage(1, user, password))
        .status()
        .code();
  };
  EXPECT_NE(operator_login("127.0.0.2", "root", "guess"), 0u);
  EXPECT_NE(operator_login("127.0.0.2", short_fake, "guess"), 0u);
  EXPECT_EQ(operator_login("127.0.0.4", forged_user, "any"), 0u);

  opcua_testing::RawClient raw;
  raw.local_address = "127.0.0.3";
  ASSERT_TRUE(raw.Handshake(port_));
  for (const std::string& user : {std::string("root"), short_fake}) {
    OpcUa_CreateSessionResponse session;
    ASSERT_NO_FATAL_FAILURE(DecodeRawSession(raw, &session));
    EXPECT_FALSE(
        raw.ActivateSession(session.AuthenticationToken, user, "guess"));
    OpcUa_CreateSessionResponse_Clear(&session);
  }
  {
    // A wrong current password in ChangePassword is a failed login too,
    // under the address of the session that sent it.
    sessions_test::ProtocolTestClient client(
        [] { std::this_thread::sleep_for(milliseconds(1)); },
        /*websocket=*/false);
    ASSERT_TRUE(client.Connect(sessions_port_, "127.0.0.5"));
    ASSERT_EQ(client.Exchange(sessions_test::LoginMessage(1, "root", "secret"))
                  .status()
                  .code(),
              0u);
    protocol::Request request;
    request.set_request_id(2);
    auto& change = *request.mutable_change_password();
    ToProtocol(scada::id::RootUser, *change.mutable_user_node_id());
    change.set_current_password_utf8("guess");
    change.set_new_password_utf8("mine");
    EXPECT_NE(client.Exchange(request).status().code(), 0u);
  }
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);

  // Each line with a prefix: fail2ban-regex skips lines that begin with '#'.
  std::string log, prefixed;
  for (const auto& entry : fs::directory_iterator(dir_ + "/logs"))
    log += Slurp(entry.path().string());
  std::vector<std::string> failure_addresses;
  {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      prefixed += " " + line + "\n";
      if (line.find("] [Warning] SessionManager: Authorization error |") ==
              std::string::npos &&
          line.find("] [Warning] OpcUa: Authorization error |") ==
              std::string::npos &&
          line.find("] [Warning] NodeManager: Authorization error |") ==
              std::string::npos)
        continue;
      // The line's own field: no value holds a '|'.
      const size_t at = line.find(" | RemoteAddress = ");
      ASSERT_NE(at, std::string::npos) << line;
      const std::string rest = line.substr(at + 19);
      failure_addresses.push_back(rest.substr(0, rest.find(" |")));
    }
  }
  EXPECT_EQ(failure_addresses,
            (std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.3",
                                      "127.0.0.3", "127.0.0.5"}))
      << log;
  // The forged text was written, as one line's value.
  EXPECT_NE(log.find("[Info] Session 'x?#1 [2026-Dec-13"), std::string::npos)
      << log;
  const std::string lines_path = dir_ + "/lines.log";
  std::ofstream(lines_path) << prefixed;

  const std::string output = dir_ + "/fail2ban.txt";
  ChildProcess regex({"fail2ban-regex", "-o", "ip", lines_path, filter_path},
                     output, dir_);
  ASSERT_EQ(regex.Wait(milliseconds(60000)), 0) << Slurp(output);
  std::vector<std::string> found;
  {
    std::istringstream lines(Slurp(output));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) found.push_back(line);
  }
  EXPECT_EQ(found, failure_addresses) << Slurp(output);
}

// Two addresses of one /24 hold all they may: connections until refused,
// on each sessions until refused, each activated anonymously while that is
// allowed. Each takes its quarter of the anonymous sessions (12), and
// neither shuts the other out (before: the first held its group's 10
// channels without a session and its neighbour was refused at Hello). Once
// the first closes its channels without an activated session, a third
// address of the /24 gets what is left of the group's half (25). An
// anonymous client of another /24 still activates and reads, and a client
// with a user name (root, with the password the guide sets) from a third
// group connects, activates and reads within 5 s.
TEST_F(OpcUaE2eTest, TwoAddressesLeaveRoomForAUserName) {
  fs::create_directories(dir_ + "/config");
  std::ofstream(dir_ + "/config/password.dat", std::ios::binary)
      << std::string("\001\352\000\000\000\006secret", 12);
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  struct Held {
    std::unique_ptr<opcua_testing::RawClient> client;
    std::string address;
    size_t activated = 0;
  };
  std::vector<Held> held;
  size_t sessions = 0;
  // The sessions `address` activated.
  auto take_all = [&](const char* address) {
    size_t activated = 0;
    // An address holds at most 50 connections.
    for (int i = 0; i <= 50; ++i) {
      Held one{std::make_unique<opcua_testing::RawClient>(), address};
      one.client->local_address = address;
      if (!one.client->Handshake(port_)) break;
      for (int s = 0; s <= 10; ++s) {
        OpcUa_CreateSessionResponse session;
        OpcUa_CreateSessionResponse_Initialize(&session);
        auto created = CreateRawSession(*one.client);
        if (!created || opcua_testing::RawClient::FaultOf(*created) ||
            !opcua_testing::RawClient::Decode(
                *created, &OpcUa_CreateSessionResponse_EncodeableType,
                &session))
          break;
        ++sessions;
        one.activated +=
            one.client->ActivateSession(session.AuthenticationToken);
        OpcUa_CreateSessionResponse_Clear(&session);
      }
      activated += one.activated;
      held.push_back(std::move(one));
    }
    return activated;
  };
  EXPECT_EQ(take_all("127.0.0.2"), 12u);
  EXPECT_EQ(take_all("127.0.0.3"), 12u);
  const size_t connections = held.size();
  // The first closes its channels without an activated session, and the
  // server drops them before the third address connects.
  for (auto& one : held) {
    if (one.address != "127.0.0.2" || one.activated) continue;
    OpcUa_CloseSecureChannelRequest close;
    OpcUa_CloseSecureChannelRequest_Initialize(&close);
    one.client->Send(opcua_testing::RawClient::Chunk(
        "CLO", 'F', one.client->channel_id, one.client->token_id,
        one.client->next_sequence++, one.client->next_request_id++,
        opcua_testing::RawClient::Body(
            &OpcUa_CloseSecureChannelRequest_EncodeableType, &close)));
    EXPECT_TRUE(one.client->WaitForClose());
  }
  EXPECT_EQ(take_all("127.0.0.4"), 1u);
  size_t activated = 0;
  for (const auto& one : held) activated += one.activated;

  // An anonymous client of another group.
  {
    opcua_testing::RawClient other;
    other.local_address = "127.0.2.5";
    ASSERT_TRUE(other.Handshake(port_));
    OpcUa_CreateSessionResponse session;
    ASSERT_NO_FATAL_FAILURE(OpenRawSession(other, &session));
    ExpectObjectsFolderRead(other, session.AuthenticationToken);
    OpcUa_CreateSessionResponse_Clear(&session);
  }
  // Root from another address group.
  const auto start = steady_clock::now();
  opcua_testing::RawClient user;
  user.local_address = "127.0.1.4";
  ASSERT_TRUE(user.Handshake(port_));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(DecodeRawSession(user, &session));
  ASSERT_TRUE(
      user.ActivateSession(session.AuthenticationToken, "root", "secret"));
  ExpectObjectsFolderRead(user, session.AuthenticationToken);
  const auto took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  OpcUa_CreateSessionResponse_Clear(&session);
  std::printf(
      "two addresses of one /24 held %zu connections; with a third, %zu "
      "sessions (%zu activated); a user-name client read after %lld ms\n",
      connections, sessions, activated, static_cast<long long>(took.count()));
  RecordProperty("user_read_ms", std::to_string(took.count()));
  EXPECT_EQ(activated, 25u);
  EXPECT_LT(took, milliseconds(5000));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// Sixty addresses of one /24 keep reopening channels without a session,
// each as it closes or is refused. Root from another group gets in 6 times
// of 6, pausing 0, 0.1 or 0.3 s between CreateSession and ActivateSession
// (a slow network): the attackers hold their group's share and no more.
TEST_F(OpcUaE2eTest, OneAddressGroupReopeningChannelsLeavesRoomForRoot) {
  fs::create_directories(dir_ + "/config");
  std::ofstream(dir_ + "/config/password.dat", std::ios::binary)
      << std::string("\001\352\000\000\000\006secret", 12);
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, refused{0};
  std::thread attackers([&] {
    std::vector<std::unique_ptr<opcua_testing::RawClient>> slots(60);
    while (!stop) {
      for (size_t i = 0; i < slots.size() && !stop; ++i) {
        if (slots[i] && !slots[i]->WaitForClose(1)) continue;
        slots[i] = std::make_unique<opcua_testing::RawClient>();
        slots[i]->local_address = "127.0.2." + std::to_string(1 + i);
        if (slots[i]->Handshake(port_)) {
          ++opened;
        } else {
          ++refused;
          slots[i].reset();
        }
      }
    }
  });
  std::this_thread::sleep_for(milliseconds(1000));
  int got_in = 0;
  for (int pause_ms : {0, 0, 100, 100, 300, 300}) {
    opcua_testing::RawClient root;
    root.local_address = "127.0.0.9";
    if (!root.Handshake(port_)) continue;
    OpcUa_CreateSessionResponse session;
    OpcUa_CreateSessionResponse_Initialize(&session);
    auto created = CreateRawSession(root);
    if (created && !opcua_testing::RawClient::FaultOf(*created) &&
        opcua_testing::RawClient::Decode(
            *created, &OpcUa_CreateSessionResponse_EncodeableType, &session)) {
      std::this_thread::sleep_for(milliseconds(pause_ms));
      if (root.ActivateSession(session.AuthenticationToken, "root", "secret")) {
        ++got_in;
        ExpectObjectsFolderRead(root, session.AuthenticationToken);
      }
    }
    OpcUa_CreateSessionResponse_Clear(&session);
  }
  stop = true;
  attackers.join();
  std::printf(
      "sixty addresses of one /24 opened %d channels, %d refused; root got "
      "in %d times of 6\n",
      opened.load(), refused.load(), got_in);
  RecordProperty("root_got_in", std::to_string(got_in));
  EXPECT_EQ(got_in, 6);
  EXPECT_GE(opened.load(), 10);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// A 15 MB TranslateBrowsePathsToNodeIds (1,000 paths of 1,500 steps) and a
// 15 MB user name are refused while they are decoded, before their fields
// are allocated; the channel goes on and the server's memory comes back
// to within 16 MB of what it was.
TEST_F(OpcUaE2eTest, LargeRequestFieldsLeaveMemoryBounded) {
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  opcua_testing::RawClient raw;
  ASSERT_TRUE(raw.Handshake(port_));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(OpenRawSession(raw, &session));
  ExpectObjectsFolderRead(raw, session.AuthenticationToken);
  const size_t resident_before = ResidentKiB(server_->pid());

  std::vector<OpcUa_RelativePathElement> steps(1500);
  for (auto& step : steps) OpcUa_RelativePathElement_Initialize(&step);
  std::vector<OpcUa_BrowsePath> paths(1000);
  for (auto& path : paths) {
    OpcUa_BrowsePath_Initialize(&path);
    path.RelativePath.NoOfElements = int32_t(steps.size());
    path.RelativePath.Elements = steps.data();
  }
  OpcUa_TranslateBrowsePathsToNodeIdsRequest translate;
  OpcUa_TranslateBrowsePathsToNodeIdsRequest_Initialize(&translate);
  // Borrowed, not freed: `translate` is never cleared.
  translate.RequestHeader.AuthenticationToken = session.AuthenticationToken;
  translate.NoOfBrowsePaths = int32_t(paths.size());
  translate.BrowsePaths = paths.data();
  raw.SendRequest(&OpcUa_TranslateBrowsePathsToNodeIdsRequest_EncodeableType,
                  &translate);
  auto answer = raw.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(opcua_testing::RawClient::FaultOf(*answer),
            std::optional<uint32_t>(0x80100000));  // BadTooManyOperations

  OpcUa_CreateSessionResponse second;
  ASSERT_NO_FATAL_FAILURE(DecodeRawSession(raw, &second));
  EXPECT_FALSE(raw.ActivateSession(second.AuthenticationToken,
                                   std::string(15 << 20, 'u'), "secret"));
  OpcUa_CreateSessionResponse_Clear(&second);
  ExpectObjectsFolderRead(raw, session.AuthenticationToken);
  // The heap trimmer runs 2 s after the last large release.
  std::this_thread::sleep_for(milliseconds(3000));

  const size_t resident_after = ResidentKiB(server_->pid());
  const long long grew_kib = static_cast<long long>(resident_after) -
                             static_cast<long long>(resident_before);
  std::printf("two 15 MB requests refused; RSS %zu KiB before, %zu after\n",
              resident_before, resident_after);
  RecordProperty("rss_growth_kib", std::to_string(grew_kib));
  EXPECT_LT(grew_kib, 16 * 1024);
  OpcUa_CreateSessionResponse_Clear(&session);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// 32 channels (from eight addresses) each send 255 intermediate chunks of
// 64 KiB of a message they never finish: before any session a message is
// held to 64 KiB, so each is closed at its second chunk and the server's
// memory stays put; a channel that stops after its first chunk is closed
// after 10 s. A new client then connects and reads.
TEST_F(OpcUaE2eTest, UnfinishedChunksBeforeASessionHoldLittle) {
  ASSERT_TRUE(StartEnabled()) << Slurp(dir_ + "/console.txt");
  const size_t resident_before = ResidentKiB(server_->pid());
  std::vector<std::unique_ptr<opcua_testing::RawClient>> channels;
  for (int i = 0; i < 32; ++i) {
    auto channel = std::make_unique<opcua_testing::RawClient>();
    // Eight from each of four address groups, four from an address:
    // within the caps on connections without a session.
    channel->local_address = "127.0." + std::to_string(2 + i / 8) + "." +
                             std::to_string(1 + i % 8 / 4);
    ASSERT_TRUE(channel->Handshake(port_)) << i;
    channels.push_back(std::move(channel));
  }
  const uint32_t payload =
      channels.front()->ack_receive_buffer - 24;  // chunk header
  const std::string filler(payload, '\0');
  size_t sent = 0;
  for (int chunk = 0; chunk < 255; ++chunk) {
    for (auto& channel : channels) {
      const std::string bytes = opcua_testing::RawClient::Chunk(
          "MSG", 'C', channel->channel_id, channel->token_id,
          channel->next_sequence++, 1, filler);
      if (channel->Send(bytes)) sent += bytes.size();
    }
  }
  for (auto& channel : channels) EXPECT_TRUE(channel->WaitForClose());
  const size_t resident_after = ResidentKiB(server_->pid());
  std::printf("%zu MB sent; resident %zu KiB before, %zu KiB after\n",
              sent >> 20, resident_before, resident_after);
  RecordProperty("rss_growth_kib",
                 std::to_string(resident_after - resident_before));
  EXPECT_LT(resident_after, resident_before + 32 * 1024);

  opcua_testing::RawClient stalled;
  ASSERT_TRUE(stalled.Handshake(port_));
  const auto stalled_at = steady_clock::now();
  ASSERT_TRUE(stalled.Send(opcua_testing::RawClient::Chunk(
      "MSG", 'C', stalled.channel_id, stalled.token_id, stalled.next_sequence++,
      1, std::string(1000, '\0'))));
  ASSERT_TRUE(stalled.WaitForClose());
  EXPECT_GE(steady_clock::now() - stalled_at, milliseconds(9500));

  opcua_testing::RawClient fresh;
  ASSERT_TRUE(fresh.Handshake(port_));
  OpcUa_CreateSessionResponse session;
  ASSERT_NO_FATAL_FAILURE(OpenRawSession(fresh, &session));
  ExpectObjectsFolderRead(fresh, session.AuthenticationToken);
  OpcUa_CreateSessionResponse_Clear(&session);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(milliseconds(10000)), 0);
}

}  // namespace
