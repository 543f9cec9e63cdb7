#include "server/opcua/opcua_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "core/attribute_service.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/view_service.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_server_object.h"
#include "server/opcua/opcua_subscription.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/tee_capture.h"
#include "server/opcua/stack/testing/atomic_test_clock.h"
#include "server/opcua/testing/free_port.h"

namespace opcua::server {
namespace subscription_unittest {
// A data change notification for the test hook (beside the subscription's
// own tests).
Owned<OpcUa_ExtensionObject> Note(uint32_t handle);
}  // namespace subscription_unittest

namespace {

using opcua_testing::RawClient;

// A small address space behind the server's services, which browse as the
// server's do: subtypes of the reference type included, References for
// every reference. Answers at once on the calling thread unless `defer`
// holds the callbacks for the test to run.
class FakeAddressSpace final : public scada::AttributeService,
                               public scada::ViewService,
                               public scada::MonitoredItemService {
 public:
  struct Node {
    int32_t node_class = 1;
    scada::QualifiedName browse_name;
    scada::LocalizedText display_name;
    scada::DataValue value;
    scada::NodeId data_type;
    std::vector<scada::ReferenceDescription> references;
  };

  void Add(const scada::NodeId& id, Node node) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_[id] = std::move(node);
  }
  // A forward reference from `source` and, unless `target` is unknown, its
  // inverse from `target`.
  void Link(const scada::NodeId& source, const scada::NodeId& type,
            const scada::NodeId& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_[source].references.push_back({type, true, target});
    if (auto it = nodes_.find(target); it != nodes_.end())
      it->second.references.push_back({type, false, source});
  }

  // References of `type` match browses of `supertype`.
  void Subtype(const scada::NodeId& type, const scada::NodeId& supertype) {
    std::lock_guard<std::mutex> lock(mutex_);
    supertypes_[type] = supertype;
  }

  void Read(const std::vector<scada::ReadValueId>& ids,
            scada::ReadCallback callback) override {
    ++reads;
    if (throw_on_read) throw std::runtime_error("read");
    std::vector<scada::DataValue> values;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& id : ids) {
        auto it = nodes_.find(id.node_id);
        if (it == nodes_.end()) {
          values.emplace_back(scada::StatusCode::Bad_WrongNodeId);
          continue;
        }
        const Node& node = it->second;
        switch (id.attribute_id) {
          case scada::AttributeId::NODE_CLASS:
            values.emplace_back(node.node_class, 0, base::Time(), base::Time());
            break;
          case scada::AttributeId::BROWSE_NAME:
            values.emplace_back(node.browse_name, 0, base::Time(),
                                base::Time());
            break;
          case scada::AttributeId::DISPLAY_NAME:
            values.emplace_back(node.display_name, 0, base::Time(),
                                base::Time());
            break;
          case scada::AttributeId::DATA_TYPE:
            values.emplace_back(node.data_type, 0, base::Time(), base::Time());
            break;
          default:
            values.push_back(node.value);
        }
      }
    }
    Answer([callback = std::move(callback), status = read_status.load(),
            values = std::move(values)]() mutable {
      callback(scada::Status(status), std::move(values));
    });
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback) override {}
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    ++browses;
    std::vector<scada::BrowseResult> results;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& d : descriptions) {
        scada::BrowseResult& result = results.emplace_back();
        auto it = nodes_.find(d.node_id);
        if (it == nodes_.end()) {
          result.status_code = scada::StatusCode::Bad_WrongNodeId;
          continue;
        }
        for (const auto& r : it->second.references) {
          if (!Matches(r.reference_type_id, d)) continue;
          if (d.direction == scada::BrowseDirection::Forward && !r.forward)
            continue;
          if (d.direction == scada::BrowseDirection::Inverse && r.forward)
            continue;
          result.references.push_back(r);
        }
      }
    }
    Answer([callback = std::move(callback), status = browse_status.load(),
            results = std::move(results)]() mutable {
      callback(scada::Status(status), std::move(results));
    });
  }
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback) override {
    ++translations;
  }
  void Subscribe(scada::ViewEvents&) override {}
  void Unsubscribe(scada::ViewEvents&) override {}
  // As the server's service does: an item is made for any node, and learns
  // of the node only once subscribed: a variable's value then comes, and
  // for any other node (or none) one plain Bad.
  class Item final : public scada::MonitoredItem {
   public:
    Item(FakeAddressSpace& space, scada::NodeId node_id)
        : space_(space), node_id_(std::move(node_id)) {}
    void Subscribe() override {
      std::optional<scada::DataValue> value;
      {
        std::lock_guard<std::mutex> lock(space_.mutex_);
        auto it = space_.nodes_.find(node_id_);
        if (it != space_.nodes_.end() && it->second.node_class == 2)
          value = it->second.value;
      }
      ForwardData(value ? *value : scada::DataValue(scada::StatusCode::Bad));
    }

   private:
    FakeAddressSpace& space_;
    const scada::NodeId node_id_;
  };
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters&) override {
    return std::make_shared<Item>(*this, value_id.node_id);
  }

  // Runs the held answers; returns how many ran.
  size_t RunDeferred() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers.swap(deferred_);
    }
    for (auto& answer : answers) answer();
    return answers.size();
  }
  size_t deferred_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deferred_.size();
  }

  std::atomic<bool> defer{false};
  std::atomic<bool> throw_on_read{false};
  std::atomic<scada::StatusCode> read_status{scada::StatusCode::Good};
  std::atomic<scada::StatusCode> browse_status{scada::StatusCode::Good};
  std::atomic<int> reads{0};
  std::atomic<int> browses{0};
  std::atomic<int> translations{0};

 private:
  bool Matches(const scada::NodeId& type,
               const scada::BrowseDescription& d) const {
    if (d.reference_type_id == scada::id::References) return true;
    for (scada::NodeId t = type; !t.IsNull();) {
      if (t == d.reference_type_id) return true;
      if (!d.include_subtypes) return false;
      auto it = supertypes_.find(t);
      t = it == supertypes_.end() ? scada::NodeId() : it->second;
    }
    return false;
  }

  void Answer(std::function<void()> answer) {
    if (defer) {
      std::lock_guard<std::mutex> lock(mutex_);
      deferred_.push_back(std::move(answer));
    } else {
      answer();
    }
  }

  std::mutex mutex_;
  std::map<scada::NodeId, Node> nodes_;
  std::map<scada::NodeId, scada::NodeId> supertypes_;
  std::vector<std::function<void()>> deferred_;
};

uint16_t FreePort() { return opcua_testing::FreeWildcardPort(); }

// Waits with a deadline until `done` holds.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit =
                                   std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The answer to one request: a fault's status, or the decoded response.
template <class Response>
struct Answer {
  std::optional<uint32_t> fault;
  bool received = false;
  Owned<Response> response;
};

template <class Response, class Request>
Answer<Response> Call(RawClient& client, Request& request) {
  Answer<Response> answer;
  client.SendRequest(StackTraits<Request>::Type(), &request);
  auto raw = client.ReadResponse();
  if (!raw) return answer;
  answer.received = true;
  answer.fault = RawClient::FaultOf(*raw);
  if (!answer.fault) {
    EXPECT_TRUE(RawClient::Decode(*raw, StackTraits<Response>::Type(),
                                  &answer.response.get()));
  }
  return answer;
}

std::string Text(const OpcUa_String& s) {
  return s.Data ? std::string(s.Data, static_cast<size_t>(s.Length)) : "";
}

constexpr const char* kNodeOpcuaHint =
    "node and tests/node_modules/node-opcua-client (npm ci in tests/)";

std::filesystem::path TestsDir() {
  return std::filesystem::path(SCADA_SOURCE_DIR) / "tests";
}

bool HaveNodeOpcua() {
  return !testing_support::FindProgram("node").empty() &&
         std::filesystem::exists(TestsDir() / "node_modules" /
                                 "node-opcua-client");
}

// A fresh folder for this process under the temporary directory.
std::filesystem::path ScratchDir(const std::string& prefix) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (prefix + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes what `capture` recorded into `dir`, checks it with tshark when
// there is one, and removes `dir`.
void DissectCapture(opcua_testing::TeeCapture& capture, uint16_t port,
                    const std::filesystem::path& dir) {
  const std::string pcap = (dir / "server.pcap").string();
  EXPECT_TRUE(capture.WritePcap(pcap, port));
  if (!testing_support::FindProgram("tshark").empty())
    opcua_testing::ExpectCleanDissection(pcap, port);
  std::filesystem::remove_all(dir);
}

// tests/opcua/client.mjs with `scenario` against `url`, its PKI in `dir`.
auto RunNodeClient(const std::string& url, const char* scenario,
                   const std::filesystem::path& dir) {
  return testing_support::RunProgram(
      {"node", (TestsDir() / "opcua" / "client.mjs").string(), url, scenario,
       (dir / "pki").string()},
      std::chrono::seconds(75));
}

class OpcUaServerTest : public ::testing::Test {
 protected:
  // Listens on 127.0.0.1 at a free port (the URL carries it, so
  // port 0 cannot be used); a port taken meanwhile is tried again.
  void StartServer(const base::TickClock* clock = base::DefaultTickClock()) {
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      url_ = "opc.tcp://127.0.0.1:" + std::to_string(FreePort());
      try {
        OpcUaServerContext context{attributes_, views_, monitored_items_,
                                   url_,        0,      clock};
        context.authorize_user = authorize_user_;
        context.allow_anonymous = allow_anonymous_;
        context.limits = limits_;
        // Through the fixture, so that a test may set it once started.
        context.resolve_value_names =
            [this](std::vector<scada::NodeId> ids,
                   std::function<void(std::vector<bool>)> done) {
              if (!resolve_value_names_)
                return done(std::vector<bool>(ids.size()));
              resolve_value_names_(std::move(ids), std::move(done));
            };
        server_ = std::make_unique<OpcUaServer>(context);
      } catch (const StatusCodeException& e) {
        ASSERT_EQ(e.status(), OpcUa_BadCommunicationError);
      }
    }
    ASSERT_TRUE(server_);
    port_ = server_->port_for_testing();
    ASSERT_NE(port_, 0);
  }

  detail::EndpointImpl& endpoint() { return *server_->endpoint_for_testing(); }

  bool Connect(RawClient& client) { return client.Handshake(port_); }

  // A session's token, or a fault.
  Answer<OpcUa_CreateSessionResponse> CreateSession(RawClient& client,
                                                    double timeout_ms = 60000,
                                                    const char* name = "s") {
    Owned<OpcUa_CreateSessionRequest> request;
    request->RequestedSessionTimeout = timeout_ms;
    request->MaxResponseMessageSize = 12345;
    CopyString(name, request->SessionName);
    return Call<OpcUa_CreateSessionResponse>(client, request.get());
  }

  template <class Response, class Request>
  Answer<Response> CallWithToken(RawClient& client, const OpcUa_NodeId& token,
                                 Owned<Request>& request,
                                 uint32_t return_diagnostics = 0) {
    Check(CopyNodeId(&token, &request->RequestHeader.AuthenticationToken));
    request->RequestHeader.RequestHandle = 77;
    request->RequestHeader.ReturnDiagnostics = return_diagnostics;
    return Call<Response>(client, request.get());
  }

  // Makes `activate` carry a user name and password.
  static void SetUserNameToken(OpcUa_ActivateSessionRequest& activate,
                               const char* user, const char* password) {
    OpcUa_UserNameIdentityToken* identity = nullptr;
    Check(OpcUa_EncodeableObject_CreateExtension(
        &OpcUa_UserNameIdentityToken_EncodeableType,
        &activate.UserIdentityToken, reinterpret_cast<void**>(&identity)));
    CopyString("3", identity->PolicyId);
    CopyString(user, identity->UserName);
    Check(OpcUa_ByteString_Copy(&identity->Password,
                                reinterpret_cast<const OpcUa_Byte*>(password),
                                std::strlen(password)));
  }

  // An ActivateSession of `token` on `client` with a user name (`user`,
  // password "secret"), or anonymous for null: the fault, if any.
  std::optional<uint32_t> ActivateAs(RawClient& client,
                                     const OpcUa_NodeId& token,
                                     const char* user) {
    Owned<OpcUa_ActivateSessionRequest> activate;
    if (user) SetUserNameToken(activate.get(), user, "secret");
    auto answer =
        CallWithToken<OpcUa_ActivateSessionResponse>(client, token, activate);
    EXPECT_TRUE(answer.received);
    return answer.fault;
  }

  // Whether a CreateSubscription (1 s, keep-alive 10) on `token` succeeds.
  bool Subscribes(RawClient& client, const OpcUa_NodeId& token) {
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = 1000;
    request->RequestedMaxKeepAliveCount = 10;
    auto answer =
        CallWithToken<OpcUa_CreateSubscriptionResponse>(client, token, request);
    return answer.received && !answer.fault;
  }

  // Whether root, from `address`, connects, creates a session and
  // activates it; which step failed otherwise.
  testing::AssertionResult RootGetsIn(const std::string& address) {
    RawClient root;
    root.local_address = address;
    if (!Connect(root)) return testing::AssertionFailure() << "no channel";
    auto session = CreateSession(root);
    if (!session.received)
      return testing::AssertionFailure() << "CreateSession unanswered";
    if (session.fault) {
      return testing::AssertionFailure()
             << "CreateSession: 0x" << std::hex << *session.fault;
    }
    if (auto fault =
            ActivateAs(root, session.response->AuthenticationToken, "root")) {
      return testing::AssertionFailure()
             << "ActivateSession: 0x" << std::hex << *fault;
    }
    return testing::AssertionSuccess();
  }

  // A session made and activated by user name on `client`: its token, or a
  // fault of either step.
  Answer<OpcUa_CreateSessionResponse> UserSession(RawClient& client,
                                                  double timeout_ms = 60000) {
    auto session = CreateSession(client, timeout_ms);
    if (session.fault || !session.received) return session;
    // One user per address, as a user's share of the sessions is the
    // share of one address.
    const std::string user =
        "user " + (client.local_address.empty() ? std::string("127.0.0.1")
                                                : client.local_address);
    session.fault =
        ActivateAs(client, session.response->AuthenticationToken, user.c_str());
    return session;
  }

  // Accepts every user name with the password "secret", on another thread
  // as the server's io thread does. "root" and the names that begin with
  // "user" have full rights, any other ("u1") none.
  void AcceptUsers() {
    authorize_user_ = [](std::string user, std::string password, std::string,
                         std::function<void(UserCheck)> done) {
      const bool full = user == "root" || user.starts_with("user");
      std::thread([=] {
        done(UserCheck(password == "secret", full));
      }).detach();
    };
  }

  // A Read of the Objects folder's class with `token` on `client`: the
  // fault, if any.
  std::optional<uint32_t> ReadWith(RawClient& client,
                                   const OpcUa_NodeId& token) {
    Owned<OpcUa_ReadRequest> read;
    Vector<OpcUa_ReadValueId> ids(1);
    ids[0].NodeId.Identifier.Numeric = 85;
    ids[0].AttributeId = 2;
    ids.release(&read->NoOfNodesToRead, &read->NodesToRead);
    auto answer = CallWithToken<OpcUa_ReadResponse>(client, token, read);
    EXPECT_TRUE(answer.received);
    return answer.fault;
  }

  std::function<void(std::string, std::string, std::string,
                     std::function<void(UserCheck)>)>
      authorize_user_;
  bool allow_anonymous_ = true;
  std::function<void(std::vector<scada::NodeId>,
                     std::function<void(std::vector<bool>)>)>
      resolve_value_names_;
  // The endpoint's limits, set before StartServer.
  OpcUaLimits limits_;
  FakeAddressSpace services_;
  // Outlives the server, whose timers and channel events read it.
  opcua_testing::AtomicTestTickClock clock_;
  scada::AttributeService& attributes_ = services_;
  scada::ViewService& views_ = services_;
  scada::MonitoredItemService& monitored_items_ = services_;
  std::unique_ptr<OpcUaServer> server_;
  uint16_t port_ = 0;
  std::string url_;
};

TEST(OpcUaTraceLevelTest, NamesAndOtherTexts) {
  const struct {
    const char* text;
    uint32_t mask;
  } kCases[] = {
      {"error", 0x20}, {"warning", 0x30}, {"system", 0x38},    {"info", 0x3C},
      {"debug", 0x3E}, {"content", 0x3F}, {"all", 0xFFFFFFFF}, {"none", 0},
      {"Debug", 0},    {"", 0},           {"errors", 0},       {" error", 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ParseOpcUaTraceLevel(c.text), c.mask) << c.text;
}

TEST_F(OpcUaServerTest, RefusedUrlsThrowTheStackStatus) {
  for (const char* url :
       {"", "http://127.0.0.1:4840", "opc.tcp://", "opc.tcp://host:0"}) {
    try {
      OpcUaServer server(
          OpcUaServerContext{attributes_, views_, monitored_items_, url, 0});
      ADD_FAILURE() << "accepted " << url;
    } catch (const StatusCodeException& e) {
      EXPECT_EQ(e.status(), OpcUa_BadTcpEndpointUrlInvalid) << url;
      EXPECT_NE(std::string(e.what()).find("0x80830000"), std::string::npos);
    }
  }
  // A port in use.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
            0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "opc.tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  try {
    OpcUaServer server(
        OpcUaServerContext{attributes_, views_, monitored_items_, url, 0});
    ADD_FAILURE() << "bound a port in use";
  } catch (const StatusCodeException& e) {
    EXPECT_EQ(e.status(), OpcUa_BadCommunicationError);
  }
  close(fd);
  // Nothing of the failed starts is left: a server starts and serves.
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  EXPECT_FALSE(CreateSession(client).fault);
  EXPECT_EQ(detail::EndpointRegistry::Get().size(), 1u);
}

TEST_F(OpcUaServerTest, DiscoveryDescribesTheOneEndpoint) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));

  Owned<OpcUa_GetEndpointsRequest> get_endpoints;
  auto endpoints =
      Call<OpcUa_GetEndpointsResponse>(client, get_endpoints.get());
  ASSERT_TRUE(endpoints.received);
  ASSERT_FALSE(endpoints.fault);
  ASSERT_EQ(endpoints.response->NoOfEndpoints, 1);
  const OpcUa_EndpointDescription& e = endpoints.response->Endpoints[0];
  EXPECT_EQ(Text(e.EndpointUrl), url_);
  EXPECT_EQ(e.SecurityMode, 1);
  EXPECT_EQ(Text(e.SecurityPolicyUri),
            "http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_EQ(Text(e.TransportProfileUri),
            "http://opcfoundation.org/UA-Profile/Transport/"
            "uatcp-uasc-uabinary");
  EXPECT_EQ(e.SecurityLevel, 0);
  EXPECT_EQ(e.ServerCertificate.Length, 0);
  ASSERT_EQ(e.NoOfUserIdentityTokens, 2);
  EXPECT_EQ(Text(e.UserIdentityTokens[0].PolicyId), "3");
  EXPECT_EQ(e.UserIdentityTokens[0].TokenType, 1);
  EXPECT_EQ(Text(e.UserIdentityTokens[0].SecurityPolicyUri),
            "http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_EQ(Text(e.UserIdentityTokens[1].PolicyId), "0");
  EXPECT_EQ(e.UserIdentityTokens[1].TokenType, 0);

  Owned<OpcUa_FindServersRequest> find_servers;
  auto servers = Call<OpcUa_FindServersResponse>(client, find_servers.get());
  ASSERT_FALSE(servers.fault);
  ASSERT_EQ(servers.response->NoOfServers, 1);
  for (const OpcUa_ApplicationDescription* d :
       std::initializer_list<const OpcUa_ApplicationDescription*>{
           &servers.response->Servers[0], &e.Server}) {
    EXPECT_EQ(Text(d->ApplicationUri), "KelvarnosteScadaServer");
    EXPECT_EQ(Text(d->ProductUri), "KelvarnosteScada");
    EXPECT_EQ(Text(d->ApplicationName.Text), "Kelvarnoste SCADA Server");
    EXPECT_EQ(Text(d->ApplicationName.Locale), "");
    EXPECT_EQ(d->ApplicationType, 0);
    ASSERT_EQ(d->NoOfDiscoveryUrls, 1);
    EXPECT_EQ(Text(d->DiscoveryUrls[0]), url_);
  }

  // Filters the server does not implement.
  Vector<OpcUa_String> profiles(1);
  CopyString("http://example.com/profile", profiles[0]);
  profiles.release(&get_endpoints->NoOfProfileUris,
                   &get_endpoints->ProfileUris);
  EXPECT_EQ(Call<OpcUa_GetEndpointsResponse>(client, get_endpoints.get()).fault,
            OpcUa_BadNotImplemented);
  Vector<OpcUa_String> uris(1);
  CopyString("urn:other", uris[0]);
  uris.release(&find_servers->NoOfServerUris, &find_servers->ServerUris);
  EXPECT_EQ(Call<OpcUa_FindServersResponse>(client, find_servers.get()).fault,
            OpcUa_BadNotImplemented);
}

// A null array (length -1, which some clients send) is an empty one, in
// every service.
TEST_F(OpcUaServerTest, NullArraysAreTakenAsEmpty) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));

  Owned<OpcUa_GetEndpointsRequest> get_endpoints;
  get_endpoints->NoOfLocaleIds = -1;
  get_endpoints->NoOfProfileUris = -1;
  auto endpoints =
      Call<OpcUa_GetEndpointsResponse>(client, get_endpoints.get());
  ASSERT_TRUE(endpoints.received);
  EXPECT_FALSE(endpoints.fault);
  EXPECT_EQ(endpoints.response->NoOfEndpoints, 1);

  Owned<OpcUa_FindServersRequest> find_servers;
  find_servers->NoOfLocaleIds = -1;
  find_servers->NoOfServerUris = -1;
  auto servers = Call<OpcUa_FindServersResponse>(client, find_servers.get());
  ASSERT_TRUE(servers.received);
  EXPECT_FALSE(servers.fault);
  EXPECT_EQ(servers.response->NoOfServers, 1);

  Owned<OpcUa_CreateSessionRequest> create;
  create->RequestedSessionTimeout = 60000;
  create->ClientDescription.NoOfDiscoveryUrls = -1;
  auto session = Call<OpcUa_CreateSessionResponse>(client, create.get());
  ASSERT_TRUE(session.received);
  ASSERT_FALSE(session.fault);
  EXPECT_EQ(session.response->NoOfServerEndpoints, 1);
  ASSERT_TRUE(client.ActivateSession(session.response->AuthenticationToken));

  // As an empty list of nodes: answered, with no results.
  for (OpcUa_Int32 count : {0, -1}) {
    Owned<OpcUa_BrowseRequest> browse;
    browse->NoOfNodesToBrowse = count;
    auto browsed = CallWithToken<OpcUa_BrowseResponse>(
        client, session.response->AuthenticationToken, browse);
    ASSERT_TRUE(browsed.received) << count;
    EXPECT_FALSE(browsed.fault) << count;
    EXPECT_EQ(browsed.response->NoOfResults, 0) << count;
  }
}

// True when a TCP connection to `ip`:`port` is accepted.
bool Accepts(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  const bool accepted =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return accepted;
}

// A URL whose host is an IP address listens there alone; "localhost" on
// the loopback addresses; 0.0.0.0, :: and another host name on every
// interface.
TEST_F(OpcUaServerTest, ListensOnTheUrlsAddressOnly) {
  const struct {
    const char* host;
    bool on_first;   // 127.0.0.1
    bool on_second;  // 127.0.0.2
    bool beyond_loopback;
  } kCases[] = {
      {"127.0.0.1", true, false, false}, {"127.0.0.2", false, true, false},
      {"0.0.0.0", true, true, true},     {"[::]", true, true, true},
      {"localhost", true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<OpcUaServer> server;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
      port = FreePort();
      try {
        server = std::make_unique<OpcUaServer>(OpcUaServerContext{
            attributes_, views_, monitored_items_,
            std::string("opc.tcp://") + c.host + ":" + std::to_string(port),
            0});
      } catch (const StatusCodeException& e) {
        ASSERT_EQ(e.status(), OpcUa_BadCommunicationError);
      }
    }
    ASSERT_TRUE(server);
    EXPECT_EQ(server->port_for_testing(), port);
    EXPECT_EQ(Accepts("127.0.0.1", port), c.on_first);
    EXPECT_EQ(Accepts("127.0.0.2", port), c.on_second);
    EXPECT_EQ(server->listens_beyond_loopback(), c.beyond_loopback);
  }
}

TEST_F(OpcUaServerTest, SessionsAreNumberedAndReachedByTheirToken) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));

  auto first = CreateSession(client);
  auto second = CreateSession(client, 60000, "");
  ASSERT_FALSE(first.fault);
  ASSERT_FALSE(second.fault);
  for (int i = 0; i < 2; ++i) {
    const auto& r = i == 0 ? first.response : second.response;
    EXPECT_EQ(r->SessionId.NamespaceIndex, 100);
    EXPECT_EQ(r->SessionId.Identifier.Numeric, static_cast<uint32_t>(i + 1));
    // Opaque, at least 128 bits, never the session id.
    EXPECT_EQ(r->AuthenticationToken.IdentifierType,
              OpcUa_IdentifierType_Opaque);
    EXPECT_GE(r->AuthenticationToken.Identifier.ByteString.Length, 16);
    EXPECT_NE(CompareNodeIds(r->AuthenticationToken, r->SessionId), 0);
    EXPECT_EQ(r->MaxRequestMessageSize, 12345u);
    EXPECT_EQ(r->NoOfServerEndpoints, 1);
    EXPECT_EQ(r->RevisedSessionTimeout, 60000.0);
  }
  EXPECT_NE(CompareNodeIds(first.response->AuthenticationToken,
                           second.response->AuthenticationToken),
            0);
  const OpcUa_NodeId& token = first.response->AuthenticationToken;

  // Anonymous activation.
  Owned<OpcUa_ActivateSessionRequest> activate;
  auto activated = CallWithToken<OpcUa_ActivateSessionResponse>(
      client, token, activate, /*return_diagnostics=*/1);
  ASSERT_FALSE(activated.fault);
  const OpcUa_ResponseHeader& header = activated.response->ResponseHeader;
  EXPECT_EQ(header.ServiceResult, OpcUa_Good);
  EXPECT_EQ(header.RequestHandle, 77u);
  EXPECT_NE(header.Timestamp, 0);
  EXPECT_EQ(header.ServiceDiagnostics.SymbolicId, -1);
  EXPECT_EQ(header.ServiceDiagnostics.LocalizedText, -1);

  Owned<OpcUa_CloseSessionRequest> close;
  EXPECT_FALSE(
      CallWithToken<OpcUa_CloseSessionResponse>(client, token, close).fault);
  // A closed session is gone at once.
  EXPECT_EQ(
      CallWithToken<OpcUa_ActivateSessionResponse>(client, token, activate)
          .fault,
      kBadSessionIdInvalid);
  EXPECT_EQ(
      CallWithToken<OpcUa_CloseSessionResponse>(client, token, close).fault,
      kBadSessionIdInvalid);

  // Unknown tokens, for every service that needs a session.
  OpcUa_NodeId unknown;
  OpcUa_NodeId_Initialize(&unknown);
  unknown.NamespaceIndex = 101;
  unknown.Identifier.Numeric = 99;
  EXPECT_EQ(
      CallWithToken<OpcUa_ActivateSessionResponse>(client, unknown, activate)
          .fault,
      kBadSessionIdInvalid);
  Owned<OpcUa_PublishRequest> publish;
  EXPECT_EQ(
      CallWithToken<OpcUa_PublishResponse>(client, unknown, publish).fault,
      kBadSessionIdInvalid);
  EXPECT_EQ(endpoint().session_count(), 1u);
}

// A token works only on the channel of its session: Read and CloseSession
// from another channel are refused and change nothing; ActivateSession
// there moves the session, as a reconnecting client needs.
TEST_F(OpcUaServerTest, TokensWorkOnlyOnTheirOwnChannel) {
  StartServer();
  RawClient owner, intruder;
  intruder.local_address = "127.0.0.2";
  ASSERT_TRUE(Connect(owner));
  ASSERT_TRUE(Connect(intruder));
  auto session = CreateSession(owner);
  ASSERT_FALSE(session.fault);
  const OpcUa_NodeId& token = session.response->AuthenticationToken;
  // Not activated yet: still bound to the channel it was made on.
  EXPECT_EQ(ReadWith(intruder, token), OpcUa_BadSecureChannelIdInvalid);
  ASSERT_TRUE(owner.ActivateSession(token));
  EXPECT_EQ(ReadWith(owner, token), std::nullopt);

  EXPECT_EQ(ReadWith(intruder, token), OpcUa_BadSecureChannelIdInvalid);
  Owned<OpcUa_CloseSessionRequest> close;
  EXPECT_EQ(
      CallWithToken<OpcUa_CloseSessionResponse>(intruder, token, close).fault,
      OpcUa_BadSecureChannelIdInvalid);
  EXPECT_EQ(endpoint().session_count(), 1u);
  EXPECT_EQ(ReadWith(owner, token), std::nullopt);

  ASSERT_TRUE(intruder.ActivateSession(token));
  EXPECT_EQ(ReadWith(intruder, token), std::nullopt);
  EXPECT_EQ(ReadWith(owner, token), OpcUa_BadSecureChannelIdInvalid);
}

// A client whose channel drops while another address makes and drops 120
// sessions gets its session back on a new channel.
TEST_F(OpcUaServerTest, ReconnectingClientGetsItsSessionBack) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto session = CreateSession(client);
  ASSERT_FALSE(session.fault);
  const OpcUa_NodeId& token = session.response->AuthenticationToken;
  ASSERT_TRUE(client.ActivateSession(token));
  client.Disconnect();
  const auto dropped = std::chrono::steady_clock::now();
  int made = 0, refused = 0;
  for (int i = 0; i < 120; ++i) {
    RawClient other;
    other.local_address = "127.0.0.2";
    ASSERT_TRUE(Connect(other));
    auto answer = CreateSession(other);
    ASSERT_TRUE(answer.received);
    if (answer.fault) {
      EXPECT_EQ(*answer.fault, kBadTooManySessions);
      ++refused;
    } else {
      ++made;
    }
  }
  std::this_thread::sleep_until(dropped + std::chrono::milliseconds(300));
  std::printf("other address: %d sessions made, %d refused\n", made, refused);
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.ActivateSession(token));
  EXPECT_EQ(ReadWith(client, token), std::nullopt);
}

// Activation checks the identity token: anonymous as it stands, a user name
// and password through the server's check, anything else refused.
TEST_F(OpcUaServerTest, UserNameTokensAreCheckedAtActivation) {
  authorize_user_ = [](std::string user, std::string password,
                       std::string address, std::function<void(bool)> done) {
    // Answered from another thread, as the server's io thread does.
    std::thread([=] { done(user == "root" && password == "secret"); }).detach();
  };
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  enum class Token { kNone, kAnonymous, kUserName };
  const struct {
    Token token;
    const char* user;
    const char* password;
    const char* encryption;
    std::optional<uint32_t> fault;
  } kCases[] = {
      {Token::kNone, nullptr, nullptr, nullptr, std::nullopt},
      {Token::kAnonymous, nullptr, nullptr, nullptr, std::nullopt},
      {Token::kUserName, "root", "secret", nullptr, std::nullopt},
      {Token::kUserName, "root", "wrong", nullptr, kBadUserAccessDenied},
      {Token::kUserName, "root", "", nullptr, kBadUserAccessDenied},
      {Token::kUserName, "nobody", "secret", nullptr, kBadUserAccessDenied},
      {Token::kUserName, "root", "secret",
       "http://www.w3.org/2001/04/xmlenc#rsa-oaep", kBadIdentityTokenInvalid},
  };
  for (const auto& c : kCases) {
    auto session = CreateSession(client);
    ASSERT_FALSE(session.fault);
    const OpcUa_NodeId& token = session.response->AuthenticationToken;
    Owned<OpcUa_ActivateSessionRequest> activate;
    if (c.token == Token::kAnonymous) {
      void* body = nullptr;
      Check(OpcUa_EncodeableObject_CreateExtension(
          &OpcUa_AnonymousIdentityToken_EncodeableType,
          &activate->UserIdentityToken, &body));
    } else if (c.token == Token::kUserName) {
      SetUserNameToken(activate.get(), c.user, c.password);
      auto* identity = static_cast<OpcUa_UserNameIdentityToken*>(
          activate->UserIdentityToken.Body.EncodeableObject.Object);
      if (c.encryption) CopyString(c.encryption, identity->EncryptionAlgorithm);
    }
    auto answer =
        CallWithToken<OpcUa_ActivateSessionResponse>(client, token, activate);
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.fault, c.fault) << (c.user ? c.user : "anonymous") << " "
                                     << (c.password ? c.password : "");
  }
}

TEST_F(OpcUaServerTest, RevisedSessionTimeouts) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  const struct {
    double requested;
    double revised;
  } kCases[] = {
      {30000, 30000},
      {0, 10000},
      {-5, 10000},
      {9999.5, 10000},
      {600000, 600000},
      {600001, 600000},
      {3600000, 600000},
      {1e300, 600000},
      {std::numeric_limits<double>::infinity(), 600000},
      {std::numeric_limits<double>::quiet_NaN(), 60000},
  };
  for (const auto& c : kCases) {
    auto answer = CreateSession(client, c.requested);
    ASSERT_FALSE(answer.fault);
    EXPECT_EQ(answer.response->RevisedSessionTimeout, c.revised) << c.requested;
  }
}

// The session caps, each refusing only the client past it: 10 on a
// channel, 50 from an address, 100 in all; sessions that time out make
// room. The sessions are activated by user name, which the shares of
// anonymous and unactivated sessions leave out.
TEST_F(OpcUaServerTest, SessionCapsRefuseOnlyTheClientPastThem) {
  AcceptUsers();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  auto connect = [&](const char* address) -> RawClient& {
    auto client = std::make_unique<RawClient>();
    client->local_address = address;
    EXPECT_TRUE(Connect(*client)) << address;
    clients.push_back(std::move(client));
    return *clients.back();
  };
  RawClient& first = connect("127.0.0.1");
  for (size_t i = 0; i < OpcUaLimits().max_sessions_per_channel; ++i)
    ASSERT_FALSE(UserSession(first, 10000).fault) << i;
  EXPECT_EQ(CreateSession(first).fault, kBadTooManySessions);

  // Another client of the same address still makes sessions and reads.
  RawClient& second = connect("127.0.0.1");
  auto other = CreateSession(second, 60000);
  ASSERT_FALSE(other.fault);
  const OpcUa_NodeId& token = other.response->AuthenticationToken;
  ASSERT_TRUE(second.ActivateSession(token));
  Owned<OpcUa_ReadRequest> read;
  Vector<OpcUa_ReadValueId> ids(1);
  ids[0].NodeId.Identifier.Numeric = 85;
  ids[0].AttributeId = 1;
  ids.release(&read->NoOfNodesToRead, &read->NodesToRead);
  EXPECT_FALSE(CallWithToken<OpcUa_ReadResponse>(second, token, read).fault);

  // 50 from one address, whatever the channels.
  while (true) {
    RawClient& more = connect("127.0.0.1");
    bool refused = false;
    for (size_t i = 0; i < OpcUaLimits().max_sessions_per_channel && !refused;
         ++i) {
      auto answer = UserSession(more, 10000);
      ASSERT_TRUE(answer.received);
      if (answer.fault) {
        EXPECT_EQ(*answer.fault, kBadTooManySessions);
        refused = true;
      }
    }
    if (refused) break;
  }
  EXPECT_EQ(endpoint().session_count(), OpcUaLimits().max_sessions_per_address);
  // The rest of the cap goes to another address, then every one is
  // refused.
  while (endpoint().session_count() < OpcUaLimits().max_sessions) {
    RawClient& more = connect("127.0.0.2");
    for (size_t i = 0; i < OpcUaLimits().max_sessions_per_channel; ++i)
      ASSERT_FALSE(UserSession(more, 10000).fault);
  }
  RawClient& third = connect("127.0.0.3");
  EXPECT_EQ(CreateSession(third).fault, kBadTooManySessions);

  // The sessions of 10 s time out; the one of 60 s, still used, stays.
  clock_.Advance(base::TimeDelta::FromSeconds(11));
  ASSERT_TRUE(WaitUntil([&] { return endpoint().session_count() == 1; }));
  EXPECT_FALSE(CallWithToken<OpcUa_ReadResponse>(second, token, read).fault);
  auto fresh = CreateSession(third);
  ASSERT_FALSE(fresh.fault);
  // Numbers are not reused.
  EXPECT_EQ(fresh.response->SessionId.Identifier.Numeric,
            OpcUaLimits().max_sessions + 1);
}

// Sessions not activated yet: 10 from one address, 40 in all; anonymous
// sessions: half of the cap. Past them BadTooManySessions, for that client
// only: a user name still activates the session that anonymous could not.
TEST_F(OpcUaServerTest, AnonymousAndUnactivatedSessionsTakeTheirShareOnly) {
  AcceptUsers();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  struct Made {
    RawClient* client;
    NodeIdKey token;
  };
  std::vector<Made> made;
  auto connect = [&](const std::string& address) -> RawClient& {
    auto client = std::make_unique<RawClient>();
    client->local_address = address;
    EXPECT_TRUE(Connect(*client)) << address;
    clients.push_back(std::move(client));
    return *clients.back();
  };
  for (const char* address :
       {"127.0.2.1", "127.0.3.1", "127.0.4.1", "127.0.5.1"}) {
    RawClient& client = connect(address);
    for (size_t i = 0; i < OpcUaLimits().max_unactivated_sessions_per_address;
         ++i) {
      auto session = CreateSession(client);
      ASSERT_FALSE(session.fault) << address << " " << i;
      made.push_back(
          {&client, NodeIdKey(session.response->AuthenticationToken)});
    }
    if (made.size() == 10)
      EXPECT_EQ(CreateSession(connect(address)).fault, kBadTooManySessions);
  }
  // Full: a newcomer's group takes the place of the oldest of a group
  // holding more.
  RawClient& last = connect("127.0.6.1");
  auto newcomer = CreateSession(last);
  ASSERT_FALSE(newcomer.fault);
  EXPECT_FALSE(endpoint().FindSession(made.front().token.get()));
  made.erase(made.begin());
  made.push_back({&last, NodeIdKey(newcomer.response->AuthenticationToken)});

  // Activated, they leave room; anonymous ones up to their share.
  for (size_t i = 0; i < made.size(); ++i)
    ASSERT_TRUE(made[i].client->ActivateSession(made[i].token.get())) << i;
  RawClient& second = connect("127.0.6.1");
  for (size_t i = made.size(); i < OpcUaLimits().sessions_per_user; ++i) {
    RawClient& on = i % 2 ? last : second;
    auto session = CreateSession(on);
    ASSERT_FALSE(session.fault) << i;
    ASSERT_TRUE(on.ActivateSession(session.response->AuthenticationToken));
  }
  RawClient& extra = connect("127.0.6.1");
  auto refused = CreateSession(extra);
  ASSERT_FALSE(refused.fault);
  const OpcUa_NodeId& token = refused.response->AuthenticationToken;
  EXPECT_EQ(ActivateAs(extra, token, nullptr), kBadTooManySessions);
  EXPECT_EQ(ReadWith(extra, token), kBadSessionNotActivated);
  EXPECT_EQ(ActivateAs(extra, token, "user"), std::nullopt);
  EXPECT_EQ(ReadWith(extra, token), std::nullopt);
  // Its own anonymous activation again is not one more.
  ASSERT_TRUE(made[0].client->ActivateSession(made[0].token.get()));

  // Anonymous orphans keep their places for 30 s, then the oldest makes
  // room for an anonymous activation.
  made[0].client->Disconnect();
  ASSERT_TRUE(WaitUntil([&] {
    auto orphan = endpoint().FindSession(made[0].token.get());
    return orphan && orphan->orphaned_since();
  }));
  clock_.Advance(base::TimeDelta::FromSeconds(29));
  auto waiting = CreateSession(extra);
  ASSERT_FALSE(waiting.fault);
  const OpcUa_NodeId& next = waiting.response->AuthenticationToken;
  EXPECT_EQ(ActivateAs(extra, next, nullptr), kBadTooManySessions);
  clock_.Advance(base::TimeDelta::FromSeconds(2));
  EXPECT_EQ(ActivateAs(extra, next, nullptr), std::nullopt);
  size_t gone = 0;
  for (size_t i = 0; i < 9; ++i)
    gone += !endpoint().FindSession(made[i].token.get());
  EXPECT_EQ(gone, 1u);
}

TEST_F(OpcUaServerTest, SessionExpiresInRealTime) {
  limits_.min_session_timeout = base::TimeDelta::FromMilliseconds(100);
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto session = CreateSession(client, 0);
  ASSERT_FALSE(session.fault);
  EXPECT_EQ(session.response->RevisedSessionTimeout, 100.0);
  EXPECT_EQ(endpoint().session_count(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return endpoint().session_count() == 0; }));
  Owned<OpcUa_ActivateSessionRequest> activate;
  EXPECT_EQ(CallWithToken<OpcUa_ActivateSessionResponse>(
                client, session.response->AuthenticationToken, activate)
                .fault,
            kBadSessionIdInvalid);
}

// A session that is never activated is closed after the activation
// time-out; an activated one stays.
TEST_F(OpcUaServerTest, UnactivatedSessionIsClosed) {
  limits_.activation_time = base::TimeDelta::FromMilliseconds(100);
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto kept = CreateSession(client);
  auto idle = CreateSession(client);
  ASSERT_FALSE(kept.fault);
  ASSERT_FALSE(idle.fault);
  Owned<OpcUa_ActivateSessionRequest> activate;
  ASSERT_FALSE(CallWithToken<OpcUa_ActivateSessionResponse>(
                   client, kept.response->AuthenticationToken, activate)
                   .fault);
  ASSERT_TRUE(WaitUntil([&] { return endpoint().session_count() == 1; },
                        std::chrono::seconds(30)));
  EXPECT_EQ(CallWithToken<OpcUa_ActivateSessionResponse>(
                client, idle.response->AuthenticationToken, activate)
                .fault,
            kBadSessionIdInvalid);
  EXPECT_FALSE(CallWithToken<OpcUa_ActivateSessionResponse>(
                   client, kept.response->AuthenticationToken, activate)
                   .fault);
}

// An orphan keeps its place for 30 s after its channel went, whoever
// asks for room: its client gets it back on a new channel. Then the
// oldest orphan, of the address that is full when one is, makes room.
TEST_F(OpcUaServerTest, OrphansWaitForTheirClientBeforeMakingRoom) {
  AcceptUsers();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<NodeIdKey> dropped_tokens;
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    for (int channel = 0; channel < 5; ++channel) {
      auto client = std::make_unique<RawClient>();
      client->local_address = address;
      ASSERT_TRUE(Connect(*client));
      for (size_t i = 0; i < OpcUaLimits().max_sessions_per_channel; ++i) {
        auto session = UserSession(*client);
        ASSERT_FALSE(session.fault);
        if (clients.empty())
          dropped_tokens.emplace_back(session.response->AuthenticationToken);
      }
      clients.push_back(std::move(client));
    }
  }
  ASSERT_EQ(endpoint().session_count(), OpcUaLimits().max_sessions);
  clients.front()->Disconnect();
  RawClient stranger, neighbour;
  stranger.local_address = "127.0.0.3";
  neighbour.local_address = "127.0.0.1";
  ASSERT_TRUE(Connect(stranger));
  ASSERT_TRUE(Connect(neighbour));
  // The orphans' client may still come back.
  clock_.Advance(base::TimeDelta::FromSeconds(29));
  EXPECT_EQ(CreateSession(stranger).fault, kBadTooManySessions);
  EXPECT_EQ(CreateSession(neighbour).fault, kBadTooManySessions);
  // One does, on a new channel, and keeps its session whatever comes next.
  RawClient back;
  ASSERT_TRUE(Connect(back));
  // As the same user: its place is its user's.
  ASSERT_TRUE(back.ActivateSession(dropped_tokens[0].get(), "user 127.0.0.1",
                                   "secret"));

  clock_.Advance(base::TimeDelta::FromSeconds(2));
  // Their channels, 31 s without a session, are closed at that moment:
  // they come back on new ones.
  RawClient stranger_again, neighbour_again;
  stranger_again.local_address = "127.0.0.3";
  neighbour_again.local_address = "127.0.0.1";
  ASSERT_TRUE(Connect(stranger_again));
  ASSERT_TRUE(Connect(neighbour_again));
  // The address of the orphans is full: its newcomer takes one of them,
  // and its activation fills the endpoint again.
  auto neighbour_session = CreateSession(neighbour_again);
  ASSERT_FALSE(neighbour_session.fault);
  EXPECT_FALSE(ActivateAs(neighbour_again,
                          neighbour_session.response->AuthenticationToken,
                          "user 127.0.0.1"));
  // The endpoint is full: the stranger takes another.
  EXPECT_FALSE(CreateSession(stranger_again).fault);
  EXPECT_EQ(endpoint().session_count(), OpcUaLimits().max_sessions);
  EXPECT_TRUE(back.ActivateSession(dropped_tokens[0].get(), "user 127.0.0.1",
                                   "secret"));
  size_t gone = 0;
  for (size_t i = 1; i < dropped_tokens.size(); ++i)
    gone += !endpoint().FindSession(dropped_tokens[i].get());
  EXPECT_EQ(gone, 2u);
}

// With anonymous access closed, the endpoint offers only the user-name
// policy and refuses an activation without a token or with an anonymous
// one; and with it open or closed, a session not activated yet may only be
// activated or closed.
TEST_F(OpcUaServerTest, AnonymousAccessClosedAndUnactivatedSessionsRefused) {
  AcceptUsers();
  allow_anonymous_ = false;
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  Owned<OpcUa_GetEndpointsRequest> get_endpoints;
  auto endpoints =
      Call<OpcUa_GetEndpointsResponse>(client, get_endpoints.get());
  ASSERT_FALSE(endpoints.fault);
  auto session = CreateSession(client);
  ASSERT_FALSE(session.fault);
  for (const OpcUa_EndpointDescription* description :
       {&endpoints.response->Endpoints[0],
        &session.response->ServerEndpoints[0]}) {
    ASSERT_EQ(description->NoOfUserIdentityTokens, 1);
    EXPECT_EQ(description->UserIdentityTokens[0].TokenType, 1);  // user name
  }
  const OpcUa_NodeId& token = session.response->AuthenticationToken;

  Owned<OpcUa_ActivateSessionRequest> no_token;
  EXPECT_EQ(
      CallWithToken<OpcUa_ActivateSessionResponse>(client, token, no_token)
          .fault,
      kBadIdentityTokenRejected);
  EXPECT_EQ(ActivateAs(client, token, nullptr), kBadIdentityTokenRejected);

  // Every service but ActivateSession and CloseSession.
  auto expect_not_activated = [&](auto request, auto* response_type) {
    using Response = std::remove_pointer_t<decltype(response_type)>;
    EXPECT_EQ(CallWithToken<Response>(client, token, request).fault,
              kBadSessionNotActivated)
        << StackTraits<Response>::Type()->TypeName;
  };
  expect_not_activated(Owned<OpcUa_ReadRequest>(),
                       static_cast<OpcUa_ReadResponse*>(nullptr));
  expect_not_activated(Owned<OpcUa_BrowseRequest>(),
                       static_cast<OpcUa_BrowseResponse*>(nullptr));
  expect_not_activated(
      Owned<OpcUa_TranslateBrowsePathsToNodeIdsRequest>(),
      static_cast<OpcUa_TranslateBrowsePathsToNodeIdsResponse*>(nullptr));
  expect_not_activated(Owned<OpcUa_CreateSubscriptionRequest>(),
                       static_cast<OpcUa_CreateSubscriptionResponse*>(nullptr));
  expect_not_activated(
      Owned<OpcUa_DeleteSubscriptionsRequest>(),
      static_cast<OpcUa_DeleteSubscriptionsResponse*>(nullptr));
  expect_not_activated(
      Owned<OpcUa_CreateMonitoredItemsRequest>(),
      static_cast<OpcUa_CreateMonitoredItemsResponse*>(nullptr));
  expect_not_activated(
      Owned<OpcUa_DeleteMonitoredItemsRequest>(),
      static_cast<OpcUa_DeleteMonitoredItemsResponse*>(nullptr));
  expect_not_activated(Owned<OpcUa_PublishRequest>(),
                       static_cast<OpcUa_PublishResponse*>(nullptr));

  // A user name opens it.
  EXPECT_EQ(ActivateAs(client, token, "user"), std::nullopt);
  EXPECT_EQ(ReadWith(client, token), std::nullopt);
  // A session never activated may be closed.
  auto unused = CreateSession(client);
  ASSERT_FALSE(unused.fault);
  Owned<OpcUa_CloseSessionRequest> close;
  EXPECT_FALSE(CallWithToken<OpcUa_CloseSessionResponse>(
                   client, unused.response->AuthenticationToken, close)
                   .fault);
}

// Two addresses take all they may: connections until refused, or until a
// new one takes the place of one of their own, on each sessions until
// refused, each activated anonymously while that is
// allowed; then their channels without a session time out and they open
// them again. A client with a user name from a third address still
// connects, activates and reads within 5 s.
TEST_F(OpcUaServerTest, TwoAddressesLeaveRoomForAUserName) {
  AcceptUsers();
  StartServer(&clock_);
  struct Held {
    std::unique_ptr<RawClient> client;
    bool active = false;
  };
  std::vector<Held> held;
  auto take_all = [&](const char* address) {
    for (int i = 0; i < 200; ++i) {
      Held one{std::make_unique<RawClient>()};
      one.client->local_address = address;
      if (!one.client->Handshake(port_)) return;
      // Every place held, the address takes only its own oldest: it holds
      // all it may.
      const bool took_its_own =
          std::any_of(held.begin(), held.end(), [&](const Held& other) {
            return other.client->local_address == address &&
                   other.client->ClosedByPeer();
          });
      if (took_its_own) return;
      for (size_t s = 0; s <= OpcUaLimits().max_sessions_per_channel; ++s) {
        // Held through both rounds (62 s of the test clock).
        auto session = CreateSession(*one.client, 600000);
        if (!session.received || session.fault) break;
        if (!ActivateAs(*one.client, session.response->AuthenticationToken,
                        nullptr))
          one.active = true;
      }
      held.push_back(std::move(one));
    }
    ADD_FAILURE() << address << " was never refused";
  };
  for (int round = 0; round < 2; ++round) {
    take_all("127.0.0.2");
    take_all("127.0.0.3");
    // Unactivated sessions and channels without a session time out.
    clock_.Advance(base::TimeDelta::FromSeconds(31));
    for (auto& one : held) {
      if (!one.active) EXPECT_TRUE(one.client->WaitForClose());
    }
    std::erase_if(held, [](const Held& one) { return !one.active; });
  }
  take_all("127.0.0.2");
  take_all("127.0.0.3");
  // What one address may hold of the anonymous clients' share (a quarter)
  // is taken, and what their address group may hold of channels without a
  // session.
  {
    std::lock_guard<std::mutex> lock(endpoint().pools().mutex);
    EXPECT_GE(endpoint().pools().sessions.HeldBy(AnonymousPrincipal()),
              OpcUaLimits().sessions_per_user / 4);
  }

  // A user of another address group.
  const auto start = std::chrono::steady_clock::now();
  RawClient user;
  user.local_address = "127.0.1.4";
  ASSERT_TRUE(Connect(user));
  auto session = UserSession(user);
  ASSERT_FALSE(session.fault);
  EXPECT_EQ(ReadWith(user, session.response->AuthenticationToken),
            std::nullopt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf(
      "with two addresses holding all they may, a user-name client "
      "read after %lld ms\n",
      static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Whether a channel has an activated session is asked again on the stack
// thread each time it may have changed, never carried from the thread that
// computed it. A user-name activation completes on another thread while
// the stack thread runs the activation of the channel's other session, and
// then a pipelined pair of CloseSessions follows one that moves a session
// onto the channel: the channel stays while a session is on it, and is
// closed 30 s after its last one went.
TEST_F(OpcUaServerTest, ChannelSessionFlagFollowsInterleavedActivations) {
  struct Held {
    std::mutex mutex;
    std::function<void(bool)> done;
  };
  auto held = std::make_shared<Held>();
  authorize_user_ = [held](std::string user, std::string, std::string,
                           std::function<void(bool)> done) {
    if (user == "held") {
      std::lock_guard<std::mutex> lock(held->mutex);
      held->done = std::move(done);
      return;
    }
    // On the stack thread: the held activation, or this one, completes on
    // another thread (the io thread's role) before this one returns.
    std::function<void(bool)> other;
    if (user == "now") {
      std::lock_guard<std::mutex> lock(held->mutex);
      other = std::move(held->done);
    } else {
      other = std::move(done);
      done = nullptr;
    }
    std::thread([&] { other(true); }).join();
    if (done) done(true);
  };
  StartServer(&clock_);
  RawClient a, b;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  auto first = CreateSession(b);
  auto second = CreateSession(b);
  ASSERT_FALSE(first.fault);
  ASSERT_FALSE(second.fault);
  const OpcUa_NodeId& s1 = first.response->AuthenticationToken;
  const OpcUa_NodeId& s2 = second.response->AuthenticationToken;
  ASSERT_TRUE(b.ActivateSession(s1));

  auto activation = [](const OpcUa_NodeId& token, const char* user) {
    Owned<OpcUa_ActivateSessionRequest> activate;
    Check(CopyNodeId(&token, &activate->RequestHeader.AuthenticationToken));
    SetUserNameToken(activate.get(), user, "secret");
    return activate;
  };
  // s1 moves to channel a by user name, held; s2 is activated on b while
  // that completes.
  auto move_first = activation(s1, "held");
  a.SendRequest(StackTraits<OpcUa_ActivateSessionRequest>::Type(),
                &move_first.get());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(held->mutex);
    return held->done != nullptr;
  }));
  auto activate_second = activation(s2, "now");
  b.SendRequest(StackTraits<OpcUa_ActivateSessionRequest>::Type(),
                &activate_second.get());
  for (RawClient* client : {&a, &b}) {
    auto answer = client->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(RawClient::FaultOf(*answer));
  }
  const uint64_t sweeps = OpcUa_Test_GetSweepCloses().sweeps;
  clock_.Advance(base::TimeDelta::FromSeconds(31));
  // Two sweeps begun after the clock moved have looked at both channels.
  ASSERT_TRUE(WaitUntil(
      [&] { return OpcUa_Test_GetSweepCloses().sweeps >= sweeps + 2; }));
  EXPECT_EQ(ReadWith(b, s2), std::nullopt);
  EXPECT_EQ(ReadWith(a, s1), std::nullopt);

  // In one message train on b: s1 comes back by user name (completed on
  // another thread), then both sessions close.
  auto message = [&](const OpcUa_EncodeableType* type, const void* value) {
    return RawClient::Chunk("MSG", 'F', b.channel_id, b.token_id,
                            b.next_sequence++, b.next_request_id++,
                            RawClient::Body(type, value));
  };
  auto move_back = activation(s1, "thread");
  Owned<OpcUa_CloseSessionRequest> close_first, close_second;
  Check(CopyNodeId(&s1, &close_first->RequestHeader.AuthenticationToken));
  Check(CopyNodeId(&s2, &close_second->RequestHeader.AuthenticationToken));
  std::string train = message(StackTraits<OpcUa_ActivateSessionRequest>::Type(),
                              &move_back.get());
  train += message(StackTraits<OpcUa_CloseSessionRequest>::Type(),
                   &close_first.get());
  train += message(StackTraits<OpcUa_CloseSessionRequest>::Type(),
                   &close_second.get());
  ASSERT_TRUE(b.Send(train));
  for (int i = 0; i < 3; ++i) {
    auto answer = b.ReadResponse();
    ASSERT_TRUE(answer) << i;
    EXPECT_FALSE(RawClient::FaultOf(*answer)) << i;
  }
  EXPECT_EQ(endpoint().session_count(), 0u);
  clock_.Advance(base::TimeDelta::FromSeconds(29));
  EXPECT_FALSE(b.WaitForClose(300));
  clock_.Advance(base::TimeDelta::FromSeconds(2));
  EXPECT_TRUE(b.WaitForClose());
  EXPECT_TRUE(a.WaitForClose());
}

TEST_F(OpcUaServerTest, SpentCountersRefuseSessions) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  endpoint().SetNextSessionNumberForTesting(0xFFFFFFFE);
  ASSERT_FALSE(CreateSession(client).fault);
  EXPECT_EQ(CreateSession(client).fault, kBadTooManySessions);
  EXPECT_EQ(CreateSession(client).fault, kBadTooManySessions);
}

// Read handlers that fail in the ways a service body can.
TEST_F(OpcUaServerTest, ThrowingServiceBodiesAnswerOnceWithAFault) {
  StartServer();
  enum class Mode {
    kStatus,
    kBadAlloc,
    kOther,
    kAllocator,
    kTwice,
    kThenThrow,
    kUncertain
  };
  std::atomic<Mode> mode{Mode::kStatus};
  Handlers handlers;
  handlers.read = [&mode](OpcUa_ReadRequest&, size_t,
                          std::function<void(ReadResponse &&)> callback) {
    switch (mode.load()) {
      case Mode::kStatus:
        throw StatusCodeException(OpcUa_BadInvalidArgument);
      case Mode::kBadAlloc:
        throw std::bad_alloc();
      case Mode::kOther:
        throw std::runtime_error("broken");
      case Mode::kAllocator: {
        struct Restore {
          ~Restore() { OpcUa_Memory_SetFailAfter(-1); }
        } restore;
        OpcUa_Memory_SetFailAfter(0);
        Vector<OpcUa_DataValue> values(3);
        break;
      }
      case Mode::kTwice:
        callback(ReadResponse());
        callback(ReadResponse());
        break;
      case Mode::kThenThrow:
        callback(ReadResponse());
        throw std::runtime_error("after the answer");
      case Mode::kUncertain: {
        ReadResponse response;
        response->ResponseHeader.ServiceResult = 0x40000000;
        callback(std::move(response));
        break;
      }
    }
  };
  endpoint().SetHandlers(std::move(handlers));
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto session = CreateSession(client);
  ASSERT_FALSE(session.fault);
  ASSERT_TRUE(client.ActivateSession(session.response->AuthenticationToken));
  const OpcUa_NodeId& token = session.response->AuthenticationToken;

  const struct {
    Mode mode;
    std::optional<uint32_t> fault;
  } kCases[] = {
      {Mode::kStatus, OpcUa_BadInvalidArgument},
      {Mode::kBadAlloc, OpcUa_BadOutOfMemory},
      {Mode::kOther, OpcUa_BadInternalError},
      {Mode::kAllocator, OpcUa_BadOutOfMemory},
      {Mode::kTwice, std::nullopt},
      {Mode::kThenThrow, std::nullopt},
      {Mode::kUncertain, 0x40000000},
  };
  for (const auto& c : kCases) {
    mode = c.mode;
    Owned<OpcUa_ReadRequest> read;
    auto answer = CallWithToken<OpcUa_ReadResponse>(client, token, read);
    ASSERT_TRUE(answer.received) << static_cast<int>(c.mode);
    EXPECT_EQ(answer.fault, c.fault) << static_cast<int>(c.mode);
    if (!answer.fault)
      EXPECT_EQ(answer.response->ResponseHeader.RequestHandle, 77u);
  }
  // Exactly one answer each: the next request's answer is its own.
  Owned<OpcUa_CloseSessionRequest> close;
  close->RequestHeader.RequestHandle = 4242;
  Check(CopyNodeId(&token, &close->RequestHeader.AuthenticationToken));
  auto closed = Call<OpcUa_CloseSessionResponse>(client, close.get());
  ASSERT_FALSE(closed.fault);
  EXPECT_EQ(closed.response->ResponseHeader.RequestHandle, 4242u);
}

TEST_F(OpcUaServerTest, LateCompletionAfterTheServerIsGoneSendsNothing) {
  StartServer();
  std::mutex mutex;
  std::condition_variable stored;
  std::function<void(ReadResponse &&)> kept;
  Handlers handlers;
  handlers.read = [&](OpcUa_ReadRequest&, size_t,
                      std::function<void(ReadResponse &&)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    kept = std::move(callback);
    stored.notify_all();
  };
  endpoint().SetHandlers(std::move(handlers));
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto session = CreateSession(client);
  ASSERT_FALSE(session.fault);
  ASSERT_TRUE(client.ActivateSession(session.response->AuthenticationToken));
  Owned<OpcUa_ReadRequest> read;
  Check(CopyNodeId(&session.response->AuthenticationToken,
                   &read->RequestHeader.AuthenticationToken));
  client.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read.get());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(stored.wait_for(lock, std::chrono::seconds(30),
                                [&] { return kept != nullptr; }));
  }
  const auto start = std::chrono::steady_clock::now();
  server_.reset();
  // Far above a loaded machine's time to stop the stack's threads; waiting
  // for the kept request would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(client.WaitForClose());
  kept(ReadResponse());  // touches nothing freed, sends nothing
  kept = nullptr;
}

TEST_F(OpcUaServerTest, DestroyingTheServerClosesConnectedClients) {
  StartServer();
  RawClient a, b;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  ASSERT_FALSE(CreateSession(a).fault);
  ASSERT_FALSE(CreateSession(b).fault);
  server_.reset();
  EXPECT_TRUE(a.WaitForClose());
  EXPECT_TRUE(b.WaitForClose());
  EXPECT_EQ(detail::EndpointRegistry::Get().size(), 0u);
}

// node-opcua's discovery and sessions and the raw client's faults, written
// to a capture that tshark's OPC UA dissector reads without a malformed
// frame.
TEST_F(OpcUaServerTest, InteropExchangesDissectCleanly) {
  namespace fs = std::filesystem;
  SCADA_REQUIRE_PEER(HaveNodeOpcua(), kNodeOpcuaHint);
  const fs::path dir = ScratchDir("opcua_server_interop_");

  opcua_testing::TeeCapture capture;
  // The scenario logs root in with the guide's password, then a wrong one.
  authorize_user_ = [](std::string user, std::string password,
                       std::string address, std::function<void(bool)> done) {
    done(user == "root" && password == "secret");
  };
  StartServer();
  auto result = RunNodeClient(url_, "sessions", dir);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(R"("step":"close_user_session","ok":true)"),
            std::string::npos)
      << result.out << result.err;
  {
    RawClient client;
    ASSERT_TRUE(Connect(client));
    Owned<OpcUa_GetEndpointsRequest> get_endpoints;
    Vector<OpcUa_String> profiles(1);
    CopyString("urn:profile", profiles[0]);
    profiles.release(&get_endpoints->NoOfProfileUris,
                     &get_endpoints->ProfileUris);
    EXPECT_EQ(
        Call<OpcUa_GetEndpointsResponse>(client, get_endpoints.get()).fault,
        OpcUa_BadNotImplemented);
    auto session = CreateSession(client);
    ASSERT_FALSE(session.fault);
    ASSERT_TRUE(client.ActivateSession(session.response->AuthenticationToken));
    Owned<OpcUa_TranslateBrowsePathsToNodeIdsRequest> translate;
    EXPECT_EQ(CallWithToken<OpcUa_TranslateBrowsePathsToNodeIdsResponse>(
                  client, session.response->AuthenticationToken, translate)
                  .fault,
              OpcUa_Bad);
  }
  server_.reset();
  capture.Stop();
  EXPECT_GE(capture.connections(), 2u);

  DissectCapture(capture, port_, dir);
  SCADA_REQUIRE_PROGRAM("tshark");
}

// ---- Read, Browse and TranslateBrowsePathsToNodeIds ----

class OpcUaReadBrowseTest : public OpcUaServerTest {
 protected:
  static constexpr scada::NamespaceIndex kNs = 1;
  // "Насос" in code page 1251, as the server keeps names.
  static constexpr const char* kPumpAnsi = "\xcd\xe0\xf1\xee\xf1";

  void SetUp() override {
    const base::Time source =
        base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'000'000'000);
    FakeAddressSpace::Node pump;
    pump.node_class = 1;
    pump.browse_name = scada::QualifiedName(kPumpAnsi, kNs);
    pump.display_name = u"\u041d\u0430\u0441\u043e\u0441";
    // A counter declared Int32 but written as a double keeps its type.
    pump.value = scada::DataValue(2.5, 0, source,
                                  source + base::TimeDelta::FromSeconds(1));
    services_.Add(Pump(), std::move(pump));
    FakeAddressSpace::Node twin;
    twin.node_class = 2;
    twin.browse_name = scada::QualifiedName("Twin", kNs);
    twin.display_name = u"Twin";
    services_.Add(Twin(), std::move(twin));
    services_.Add(scada::id::ObjectsFolder, {});
    services_.Add(scada::id::FolderType, {.node_class = 8});
    for (const scada::NodeId& type :
         {scada::id::References, scada::id::HierarchicalReferences,
          scada::id::Organizes, scada::id::HasTypeDefinition,
          scada::id::HasSubtype, scada::id::ObjectHistoricalDb})
      services_.Add(type, {.node_class = 32});
    services_.Subtype(scada::id::Organizes, scada::id::HierarchicalReferences);
    services_.Link(scada::id::ObjectsFolder, scada::id::Organizes, Pump());
    services_.Link(scada::id::ObjectsFolder, scada::id::Organizes, Twin());
    // A target that the address space does not hold.
    services_.Link(scada::id::ObjectsFolder, scada::id::Organizes, Missing());
    services_.Link(Pump(), scada::id::HasTypeDefinition, scada::id::FolderType);
    services_.Link(Twin(), scada::id::HasTypeDefinition, scada::id::FolderType);
    services_.Link(Twin(), scada::id::HasTypeDefinition, Pump());
    services_.Link(scada::id::ObjectsFolder, scada::id::HasTypeDefinition,
                   scada::id::FolderType);
    StartServer();
    ASSERT_TRUE(Connect(client_));
    auto session = CreateSession(client_);
    ASSERT_FALSE(session.fault);
    token_ = NodeIdKey(session.response->AuthenticationToken);
    // Requests past 64 KiB (the limits' tests) need an activated session.
    ASSERT_TRUE(client_.ActivateSession(token_.get()));
  }

  static scada::NodeId Pump() { return scada::NodeId(1001, kNs); }
  static scada::NodeId Twin() { return scada::NodeId(1002, kNs); }
  static scada::NodeId Missing() { return scada::NodeId(1003, kNs); }
  static scada::NodeId Server() { return scada::NodeId(2253, 0); }

  static void SetNodeId(const scada::NodeId& id, OpcUa_NodeId& target) {
    Convert(id, target);
  }

  Answer<OpcUa_ReadResponse> ReadNodes(const std::vector<scada::NodeId>& ids,
                                       OpcUa_TimestampsToReturn which,
                                       uint32_t attribute = 13u) {
    std::vector<std::pair<scada::NodeId, uint32_t>> reads;
    for (const auto& id : ids) reads.emplace_back(id, attribute);
    return ReadAttributes(reads, which);
  }
  Answer<OpcUa_ReadResponse> ReadAttributes(
      const std::vector<std::pair<scada::NodeId, uint32_t>>& reads,
      OpcUa_TimestampsToReturn which = 2) {
    Owned<OpcUa_ReadRequest> read;
    read->TimestampsToReturn = which;
    Vector<OpcUa_ReadValueId> nodes(static_cast<OpcUa_Int32>(reads.size()));
    for (OpcUa_Int32 i = 0; i < nodes.size(); ++i) {
      SetNodeId(reads[static_cast<size_t>(i)].first, nodes[i].NodeId);
      nodes[i].AttributeId = reads[static_cast<size_t>(i)].second;
    }
    nodes.release(&read->NoOfNodesToRead, &read->NodesToRead);
    return CallWithToken<OpcUa_ReadResponse>(client_, token_.get(), read);
  }

  struct BrowseItem {
    scada::NodeId node;
    uint32_t result_mask;
    scada::NodeId reference_type = scada::id::Organizes;
    bool include_subtypes = false;
    uint32_t node_class_mask = 0;
  };
  Owned<OpcUa_BrowseRequest> BrowseRequest(
      const std::vector<BrowseItem>& items) {
    Owned<OpcUa_BrowseRequest> browse;
    Vector<OpcUa_BrowseDescription> nodes(
        static_cast<OpcUa_Int32>(items.size()));
    for (OpcUa_Int32 i = 0; i < nodes.size(); ++i) {
      const auto& item = items[static_cast<size_t>(i)];
      SetNodeId(item.node, nodes[i].NodeId);
      nodes[i].BrowseDirection = 0;  // forward
      SetNodeId(item.reference_type, nodes[i].ReferenceTypeId);
      nodes[i].IncludeSubtypes = item.include_subtypes;
      nodes[i].NodeClassMask = item.node_class_mask;
      nodes[i].ResultMask = item.result_mask;
    }
    nodes.release(&browse->NoOfNodesToBrowse, &browse->NodesToBrowse);
    return browse;
  }
  Answer<OpcUa_BrowseResponse> BrowseNodes(
      const std::vector<BrowseItem>& items) {
    auto browse = BrowseRequest(items);
    return CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), browse);
  }

  // Organizes references from the Objects folder to `count` new nodes,
  // numbered from 100000 in namespace kNs.
  void AddChildren(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const scada::NodeId child(100000 + i, kNs);
      const std::string name =
          "Child " + std::to_string(i) + std::string(40, '.');
      services_.Add(child, {.browse_name = scada::QualifiedName(name, kNs),
                            .display_name = {name.begin(), name.end()}});
      services_.Link(scada::id::ObjectsFolder, scada::id::Organizes, child);
    }
  }

  Answer<OpcUa_ReadResponse> ReadWithToken(
      RawClient& client, const OpcUa_NodeId& token,
      const std::vector<scada::NodeId>& ids, uint32_t attribute = 13u) {
    Owned<OpcUa_ReadRequest> read;
    Vector<OpcUa_ReadValueId> nodes(static_cast<OpcUa_Int32>(ids.size()));
    for (OpcUa_Int32 i = 0; i < nodes.size(); ++i) {
      SetNodeId(ids[static_cast<size_t>(i)], nodes[i].NodeId);
      nodes[i].AttributeId = attribute;
    }
    nodes.release(&read->NoOfNodesToRead, &read->NodesToRead);
    return CallWithToken<OpcUa_ReadResponse>(client, token, read);
  }

  Answer<OpcUa_BrowseNextResponse> BrowseNextWith(
      RawClient& client, const OpcUa_NodeId& token,
      const std::vector<const OpcUa_ByteString*>& points, bool release) {
    Owned<OpcUa_BrowseNextRequest> request;
    request->ReleaseContinuationPoints = release;
    Vector<OpcUa_ByteString> ids(static_cast<OpcUa_Int32>(points.size()));
    for (OpcUa_Int32 i = 0; i < ids.size(); ++i)
      CopyByteString(*points[static_cast<size_t>(i)], ids[i]);
    ids.release(&request->NoOfContinuationPoints, &request->ContinuationPoints);
    return CallWithToken<OpcUa_BrowseNextResponse>(client, token, request);
  }
  Answer<OpcUa_BrowseNextResponse> BrowseNext(
      const std::vector<const OpcUa_ByteString*>& points,
      bool release = false) {
    return BrowseNextWith(client_, token_.get(), points, release);
  }

  // The fault of a request whose array (`count_field`, `items_field`)
  // holds `count` empty elements.
  template <class Response, class Request, class T>
  std::optional<uint32_t> FaultOfEmpty(OpcUa_Int32 Request::*count_field,
                                       T* Request::*items_field,
                                       OpcUa_Int32 count) {
    Owned<Request> request;
    Vector<T> items(count);
    items.release(&(request.get().*count_field), &(request.get().*items_field));
    return CallWithToken<Response>(client_, token_.get(), request).fault;
  }

  RawClient client_;
  NodeIdKey token_;
};

TEST_F(OpcUaReadBrowseTest, ReadConvertsValuesAndKeepsTheAskedTimestamps) {
  const struct {
    OpcUa_TimestampsToReturn which;
    bool source;
    bool server;
  } kCases[] = {
      {0, true, false},  {1, false, true},  {2, true, true},
      {3, false, false}, {7, false, false}, {-1, false, false},
  };
  for (const auto& c : kCases) {
    auto answer = ReadNodes({Pump(), Missing()}, c.which);
    ASSERT_TRUE(answer.received);
    ASSERT_FALSE(answer.fault);
    const auto& response = answer.response.get();
    EXPECT_EQ(response.ResponseHeader.ServiceResult, OpcUa_Good);
    ASSERT_EQ(response.NoOfResults, 2);
    const OpcUa_DataValue& value = response.Results[0];
    EXPECT_EQ(value.StatusCode, OpcUa_Good);
    EXPECT_EQ(value.Value.Datatype, OpcUaType_Double);
    EXPECT_EQ(value.Value.Value.Double, 2.5);
    EXPECT_EQ(value.SourceTimestamp != 0, c.source) << c.which;
    EXPECT_EQ(value.ServerTimestamp != 0, c.server) << c.which;
    if (c.source && c.server)
      EXPECT_EQ(value.ServerTimestamp - value.SourceTimestamp, 10'000'000);
    // An unknown node fails on its own; the service result stays Good.
    EXPECT_EQ(response.Results[1].StatusCode, OpcUa_BadNodeIdUnknown);
  }
  services_.read_status = scada::StatusCode::Bad;
  EXPECT_EQ(ReadNodes({Pump()}, 2).fault, OpcUa_Bad);
}

// A monitored item on a node the address space does not hold gets
// BadNodeIdUnknown as its result, as a Read of the node answers, and no
// item (no id, no value); an item the service cannot follow on a node it
// holds (an object's value) is made and delivers Bad, and a variable's item
// delivers its value.
TEST_F(OpcUaReadBrowseTest, ItemOfAnUnknownNodeAgreesWithRead) {
  const base::Time now = base::Time::Now();
  const scada::NodeId variable(1004, kNs);
  services_.Add(variable,
                {.node_class = 2, .value = scada::DataValue(4.5, 0, now, now)});
  const struct {
    scada::NodeId node;
    OpcUa_StatusCode expected;
  } kCases[] = {
      {variable, OpcUa_Good},
      {Pump(), OpcUa_Bad},
      {Missing(), OpcUa_BadNodeIdUnknown},
  };
  Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  subscribe->RequestedPublishingInterval = 100;
  subscribe->RequestedMaxKeepAliveCount = 10;
  subscribe->RequestedLifetimeCount = 1000;
  auto made = CallWithToken<OpcUa_CreateSubscriptionResponse>(
      client_, token_.get(), subscribe);
  ASSERT_FALSE(made.fault);
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  request->SubscriptionId = made.response->SubscriptionId;
  Vector<OpcUa_MonitoredItemCreateRequest> items(std::size(kCases));
  for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
    SetNodeId(kCases[i].node, items[i].ItemToMonitor.NodeId);
    items[i].ItemToMonitor.AttributeId = 13;
    items[i].MonitoringMode = 2;
    items[i].RequestedParameters.ClientHandle = static_cast<uint32_t>(i);
    items[i].RequestedParameters.SamplingInterval = 100;
    items[i].RequestedParameters.QueueSize = 1;
  }
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  auto created = CallWithToken<OpcUa_CreateMonitoredItemsResponse>(
      client_, token_.get(), request);
  ASSERT_FALSE(created.fault);
  ASSERT_EQ(created.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (OpcUa_Int32 i = 0; i < created.response->NoOfResults; ++i) {
    const OpcUa_MonitoredItemCreateResult& result =
        created.response->Results[i];
    const bool unknown = kCases[i].expected == OpcUa_BadNodeIdUnknown;
    EXPECT_EQ(result.StatusCode, unknown ? OpcUa_BadNodeIdUnknown : OpcUa_Good)
        << i;
    EXPECT_EQ(result.MonitoredItemId == 0, unknown) << i;
  }

  // The kept items' values; the unknown node's item sends none.
  std::map<uint32_t, OpcUa_StatusCode> statuses;
  for (int round = 0; round < 50 && statuses.size() < std::size(kCases) - 1;
       ++round) {
    Owned<OpcUa_PublishRequest> publish;
    auto answer = CallWithToken<OpcUa_PublishResponse>(client_, token_.get(),
                                                       publish);
    ASSERT_TRUE(answer.received);
    ASSERT_FALSE(answer.fault);
    const OpcUa_NotificationMessage& message =
        answer.response->NotificationMessage;
    for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
      const OpcUa_ExtensionObject& note = message.NotificationData[n];
      if (note.Body.EncodeableObject.Type !=
          &OpcUa_DataChangeNotification_EncodeableType)
        continue;
      const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
          note.Body.EncodeableObject.Object);
      for (OpcUa_Int32 j = 0; j < change->NoOfMonitoredItems; ++j) {
        statuses.emplace(change->MonitoredItems[j].ClientHandle,
                         change->MonitoredItems[j].Value.StatusCode);
      }
    }
  }
  for (uint32_t i = 0; i < std::size(kCases); ++i) {
    const auto read = ReadNodes({kCases[i].node}, 2);
    ASSERT_FALSE(read.fault);
    if (kCases[i].expected == OpcUa_BadNodeIdUnknown) {
      EXPECT_FALSE(statuses.count(i)) << i;
      EXPECT_EQ(read.response->Results[0].StatusCode, OpcUa_BadNodeIdUnknown);
      continue;
    }
    ASSERT_TRUE(statuses.count(i)) << i;
    EXPECT_EQ(statuses[i], kCases[i].expected) << i;
  }
}

// An id that names no node of the services is kept when the server's
// monitored-item service resolves it (an item's name or alias), and is
// BadNodeIdUnknown when it resolves to nothing; an event item is not
// resolved by name.
TEST_F(OpcUaReadBrowseTest, ItemByNameIsKeptWhenTheServerResolvesIt) {
  std::mutex mutex;
  std::vector<scada::NodeId> asked;
  resolve_value_names_ = [&](std::vector<scada::NodeId> ids,
                             std::function<void(std::vector<bool>)> done) {
    std::vector<bool> resolved;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const scada::NodeId& id : ids) {
        asked.push_back(id);
        resolved.push_back(id == scada::NodeId("TIT.10", 0));
      }
    }
    // From another thread, as the server's io thread answers.
    std::thread([done, resolved] { done(resolved); }).detach();
  };
  const struct {
    scada::NodeId node;
    uint32_t attribute;
    OpcUa_StatusCode expected;
  } kCases[] = {
      {scada::NodeId("TIT.10", 0), 13, OpcUa_Good},
      {scada::NodeId("TIT.10", 0), 13, OpcUa_Good},
      {scada::NodeId("TIT.999", 0), 13, OpcUa_BadNodeIdUnknown},
      {Missing(), 13, OpcUa_BadNodeIdUnknown},
      {scada::NodeId("TIT.10", 0), 12, OpcUa_BadNodeIdUnknown},
  };
  Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  subscribe->RequestedPublishingInterval = 100;
  subscribe->RequestedMaxKeepAliveCount = 10;
  subscribe->RequestedLifetimeCount = 1000;
  auto made = CallWithToken<OpcUa_CreateSubscriptionResponse>(
      client_, token_.get(), subscribe);
  ASSERT_FALSE(made.fault);
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  request->SubscriptionId = made.response->SubscriptionId;
  Vector<OpcUa_MonitoredItemCreateRequest> items(std::size(kCases));
  for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
    SetNodeId(kCases[i].node, items[i].ItemToMonitor.NodeId);
    items[i].ItemToMonitor.AttributeId = kCases[i].attribute;
    items[i].MonitoringMode = 2;
    items[i].RequestedParameters.ClientHandle = static_cast<uint32_t>(i);
    items[i].RequestedParameters.QueueSize = 1;
  }
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  auto created = CallWithToken<OpcUa_CreateMonitoredItemsResponse>(
      client_, token_.get(), request);
  ASSERT_FALSE(created.fault);
  ASSERT_EQ(created.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (OpcUa_Int32 i = 0; i < created.response->NoOfResults; ++i) {
    const OpcUa_MonitoredItemCreateResult& result =
        created.response->Results[i];
    EXPECT_EQ(result.StatusCode, kCases[i].expected) << i;
    EXPECT_EQ(result.MonitoredItemId == 0, kCases[i].expected != OpcUa_Good)
        << i;
  }
  // Each unknown id of a value item once.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked, (std::vector<scada::NodeId>{scada::NodeId("TIT.10", 0),
                                               scada::NodeId("TIT.999", 0),
                                               Missing()}));
}

// A value that is not good, or never came, is not read as Good: what its
// qualifier says, or BadWaitingForInitialData, in place of the services'
// Good. Other attributes of the same node stay Good.
TEST_F(OpcUaReadBrowseTest, ReadValuesCarryTheirQuality) {
  const base::Time now = base::Time::Now();
  const struct {
    scada::DataValue value;
    OpcUa_StatusCode expected;
  } kCases[] = {
      {scada::DataValue(2.5, 0, now, now), OpcUa_Good},
      {scada::DataValue(scada::Variant(), scada::qualifier::OFFLINE, now, now),
       OpcUa_BadNoCommunication},
      {scada::DataValue(2.5, scada::qualifier::OFFLINE, now, now),
       OpcUa_BadNoCommunication},
      {scada::DataValue(scada::Variant(), scada::qualifier::MISCONFIGURED, {},
                        {}),
       OpcUa_BadConfigurationError},
      {scada::DataValue(), OpcUa_BadWaitingForInitialData},
      {scada::DataValue(2.5, scada::qualifier::STALE, now, now),
       OpcUa_UncertainLastUsableValue},
  };
  std::vector<std::pair<scada::NodeId, uint32_t>> reads;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const scada::NodeId id(static_cast<uint32_t>(5000 + i), kNs);
    services_.Add(id, {.node_class = 2, .value = kCases[i].value});
    reads.emplace_back(id, 13u);
  }
  reads.emplace_back(scada::NodeId(5001, kNs), 1u);  // NodeId
  reads.emplace_back(scada::NodeId(5004, kNs), 2u);  // NodeClass
  auto answer = ReadAttributes(reads);
  ASSERT_FALSE(answer.fault);
  ASSERT_EQ(answer.response->NoOfResults,
            static_cast<OpcUa_Int32>(reads.size()));
  const OpcUa_DataValue* results = answer.response->Results;
  for (size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(results[i].StatusCode, kCases[i].expected) << i;
  // The value itself still goes out with a Bad status.
  EXPECT_EQ(results[2].Value.Datatype, OpcUaType_Double);
  EXPECT_EQ(results[std::size(kCases)].StatusCode, OpcUa_Good);
  EXPECT_EQ(results[std::size(kCases) + 1].StatusCode, OpcUa_Good);
}

// A well-formed id of no node is unknown; an id that names nothing by its
// form is invalid, and never reaches the services' answer.
TEST_F(OpcUaReadBrowseTest, UnknownAndMalformedNodeIds) {
  struct Case {
    const char* name;
    std::function<void(OpcUa_NodeId&)> set;
    OpcUa_StatusCode status;
  };
  auto string_id = [](std::string text) {
    return [text](OpcUa_NodeId& id) {
      id.IdentifierType = OpcUa_IdentifierType_String;
      id.NamespaceIndex = kNs;
      Check(OpcUa_String_CopyBytes(&id.Identifier.String, text.data(),
                                   static_cast<OpcUa_UInt32>(text.size())));
    };
  };
  const Case kCases[] = {
      {"a number of no node",
       [](OpcUa_NodeId& id) {
         id.NamespaceIndex = kNs;
         id.Identifier.Numeric = 9999;
       },
       OpcUa_BadNodeIdUnknown},
      {"ns=77;i=1",
       [](OpcUa_NodeId& id) {
         id.NamespaceIndex = 77;
         id.Identifier.Numeric = 1;
       },
       OpcUa_BadNodeIdUnknown},
      {"guid",
       [](OpcUa_NodeId& id) {
         id.IdentifierType = OpcUa_IdentifierType_Guid;
         id.NamespaceIndex = kNs;
       },
       OpcUa_BadNodeIdUnknown},
      {"a string of no node", string_id("Nothing here"),
       OpcUa_BadNodeIdUnknown},
      {"an empty string", string_id(""), kBadNodeIdInvalid},
      {"not UTF-8", string_id("\xC3\x28"), kBadNodeIdInvalid},
      {"an empty opaque id",
       [](OpcUa_NodeId& id) {
         id.IdentifierType = OpcUa_IdentifierType_Opaque;
         id.NamespaceIndex = kNs;
       },
       kBadNodeIdInvalid},
  };
  Owned<OpcUa_ReadRequest> read;
  Vector<OpcUa_ReadValueId> nodes(std::size(kCases));
  Owned<OpcUa_BrowseRequest> browse;
  Vector<OpcUa_BrowseDescription> descriptions(std::size(kCases));
  for (OpcUa_Int32 i = 0; i < nodes.size(); ++i) {
    kCases[i].set(nodes[i].NodeId);
    nodes[i].AttributeId = 13;
    kCases[i].set(descriptions[i].NodeId);
    descriptions[i].ResultMask = 0x3F;
  }
  nodes.release(&read->NoOfNodesToRead, &read->NodesToRead);
  descriptions.release(&browse->NoOfNodesToBrowse, &browse->NodesToBrowse);
  auto values = CallWithToken<OpcUa_ReadResponse>(client_, token_.get(), read);
  ASSERT_FALSE(values.fault);
  ASSERT_EQ(values.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  auto browsed =
      CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), browse);
  ASSERT_FALSE(browsed.fault);
  ASSERT_EQ(browsed.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(values.response->Results[i].StatusCode, kCases[i].status)
        << kCases[i].name;
    EXPECT_EQ(values.response->Results[i].Value.Datatype, 0) << kCases[i].name;
    EXPECT_EQ(browsed.response->Results[i].StatusCode, kCases[i].status)
        << kCases[i].name;
  }
}

TEST_F(OpcUaReadBrowseTest, BrowseFillsWhatTheResultMaskAsks) {
  auto answer = BrowseNodes({{scada::id::ObjectsFolder, 0x3F},
                             {scada::id::ObjectsFolder, 0},
                             {Missing(), 0x3F}});
  ASSERT_TRUE(answer.received);
  ASSERT_FALSE(answer.fault);
  const auto& response = answer.response.get();
  ASSERT_EQ(response.NoOfResults, 3);

  const OpcUa_BrowseResult& full = response.Results[0];
  EXPECT_EQ(full.StatusCode, OpcUa_Good);
  ASSERT_EQ(full.NoOfReferences, 4);
  const OpcUa_ReferenceDescription& pump = full.References[0];
  EXPECT_EQ(ConvertNodeId(pump.ReferenceTypeId), scada::id::Organizes);
  EXPECT_TRUE(pump.IsForward);
  EXPECT_EQ(ConvertNodeId(pump.NodeId.NodeId), Pump());
  EXPECT_EQ(pump.NodeClass, 1);
  // Names arrive as UTF-8.
  EXPECT_EQ(Text(pump.BrowseName.Name), "Насос");
  EXPECT_EQ(pump.BrowseName.NamespaceIndex, kNs);
  EXPECT_EQ(Text(pump.DisplayName.Text), "Насос");
  EXPECT_EQ(ConvertNodeId(pump.TypeDefinition.NodeId), scada::id::FolderType);
  // Two type definitions: none is given.
  const OpcUa_ReferenceDescription& twin = full.References[1];
  EXPECT_EQ(twin.NodeClass, 2);
  EXPECT_EQ(Text(twin.BrowseName.Name), "Twin");
  EXPECT_EQ(twin.TypeDefinition.NodeId.Identifier.Numeric, 0u);
  // A target the reads cannot find keeps empty fields.
  const OpcUa_ReferenceDescription& missing = full.References[2];
  EXPECT_EQ(ConvertNodeId(missing.NodeId.NodeId), Missing());
  EXPECT_EQ(missing.NodeClass, 0);
  EXPECT_EQ(Text(missing.BrowseName.Name), "");
  EXPECT_EQ(Text(missing.DisplayName.Text), "");
  // The endpoint's own Server object comes last, never asked of the
  // services.
  const OpcUa_ReferenceDescription& server = full.References[3];
  EXPECT_EQ(ConvertNodeId(server.NodeId.NodeId), scada::NodeId(2253, 0));
  EXPECT_EQ(ConvertNodeId(server.ReferenceTypeId), scada::id::Organizes);
  EXPECT_TRUE(server.IsForward);
  EXPECT_EQ(server.NodeClass, 1);
  EXPECT_EQ(Text(server.BrowseName.Name), "Server");
  EXPECT_EQ(server.BrowseName.NamespaceIndex, 0);
  EXPECT_EQ(Text(server.DisplayName.Text), "Server");
  EXPECT_EQ(server.TypeDefinition.NodeId.Identifier.Numeric, 2004u);

  // Mask 0: the target alone.
  const OpcUa_BrowseResult& bare = response.Results[1];
  ASSERT_EQ(bare.NoOfReferences, 4);
  for (OpcUa_Int32 i = 0; i < bare.NoOfReferences; ++i) {
    const auto& r = bare.References[i];
    EXPECT_EQ(ConvertNodeId(r.NodeId.NodeId),
              ConvertNodeId(full.References[i].NodeId.NodeId));
    EXPECT_TRUE(ConvertNodeId(r.ReferenceTypeId).IsNull());
    EXPECT_FALSE(r.IsForward);
    EXPECT_EQ(r.NodeClass, 0);
    EXPECT_EQ(Text(r.BrowseName.Name), "");
    EXPECT_EQ(Text(r.DisplayName.Text), "");
    EXPECT_EQ(r.TypeDefinition.NodeId.Identifier.Numeric, 0u);
  }
  // An unknown node.
  EXPECT_EQ(response.Results[2].StatusCode, 0x80340000u);
  EXPECT_EQ(response.Results[2].NoOfReferences, 0);

  // Result mask 0 needs the browse and the reference type's check; a
  // browse that fails is a fault.
  services_.browses = 0;
  services_.reads = 0;
  ASSERT_FALSE(BrowseNodes({{scada::id::ObjectsFolder, 0}}).fault);
  EXPECT_EQ(services_.browses, 1);
  EXPECT_EQ(services_.reads, 1);
  services_.browse_status = scada::StatusCode::Bad_WrongNodeId;
  EXPECT_EQ(BrowseNodes({{scada::id::ObjectsFolder, 0x3F}}).fault,
            OpcUa_BadNodeIdUnknown);
}

// The Objects folder holds three Organizes references (one to a node the
// address space lacks) and a HasTypeDefinition; the endpoint adds its
// Organizes reference to the Server object.
TEST_F(OpcUaReadBrowseTest, BrowseFiltersByReferenceTypeAndNodeClass) {
  const scada::NodeId kNull;
  const scada::NodeId kUnknownType(999, kNs);
  const struct {
    scada::NodeId node;
    scada::NodeId reference_type;
    bool include_subtypes;
    uint32_t node_class_mask;
    uint32_t status;
    std::vector<scada::NodeId> targets;
  } kCases[] = {
      // No reference type: every reference, whatever include subtypes says.
      {scada::id::ObjectsFolder,
       kNull,
       true,
       0,
       0,
       {Pump(), Twin(), Missing(), scada::id::FolderType, Server()}},
      {scada::id::ObjectsFolder,
       kNull,
       false,
       0,
       0,
       {Pump(), Twin(), Missing(), scada::id::FolderType, Server()}},
      {scada::id::ObjectsFolder,
       scada::id::HierarchicalReferences,
       true,
       0,
       0,
       {Pump(), Twin(), Missing(), Server()}},
      // Exactly the type asked: no Organizes is a HierarchicalReferences.
      {scada::id::ObjectsFolder,
       scada::id::HierarchicalReferences,
       false,
       0,
       0,
       {}},
      {scada::id::ObjectsFolder,
       scada::id::HasTypeDefinition,
       false,
       0,
       0,
       {scada::id::FolderType}},
      // Node classes: variables; objects and object types. A target whose
      // class is unknown matches no mask.
      {scada::id::ObjectsFolder, kNull, true, 2, 0, {Twin()}},
      {scada::id::ObjectsFolder,
       kNull,
       true,
       1 | 8,
       0,
       {Pump(), scada::id::FolderType, Server()}},
      {scada::id::ObjectsFolder,
       kNull,
       true,
       2 | 8,
       0,
       {Twin(), scada::id::FolderType}},
      // What is not a reference type, and an unknown node.
      {scada::id::ObjectsFolder, kUnknownType, true, 0, 0x804C0000u, {}},
      {scada::id::ObjectsFolder, Pump(), true, 0, 0x804C0000u, {}},
      {Missing(), scada::id::Organizes, true, 0, 0x80340000u, {}},
  };
  std::vector<BrowseItem> items;
  for (const auto& c : kCases) {
    items.push_back({c.node, 0x3F, c.reference_type, c.include_subtypes,
                     c.node_class_mask});
  }
  // One request for all: each description is answered on its own.
  auto answer = BrowseNodes(items);
  ASSERT_TRUE(answer.received);
  ASSERT_FALSE(answer.fault);
  ASSERT_EQ(answer.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const OpcUa_BrowseResult& result =
        answer.response->Results[static_cast<OpcUa_Int32>(i)];
    EXPECT_EQ(result.StatusCode, kCases[i].status) << i;
    std::vector<scada::NodeId> targets;
    for (OpcUa_Int32 r = 0; r < result.NoOfReferences; ++r)
      targets.push_back(ConvertNodeId(result.References[r].NodeId.NodeId));
    EXPECT_EQ(targets, kCases[i].targets) << i;
  }

  // Reference type and direction only, as asked.
  auto some = BrowseNodes({{scada::id::ObjectsFolder, 0x3}});
  ASSERT_FALSE(some.fault);
  ASSERT_EQ(some.response->Results[0].NoOfReferences, 4);
  const OpcUa_ReferenceDescription& pump =
      some.response->Results[0].References[0];
  EXPECT_EQ(ConvertNodeId(pump.ReferenceTypeId), scada::id::Organizes);
  EXPECT_TRUE(pump.IsForward);
  EXPECT_EQ(pump.NodeClass, 0);
  EXPECT_EQ(Text(pump.BrowseName.Name), "");
  EXPECT_EQ(pump.TypeDefinition.NodeId.Identifier.Numeric, 0u);
}

// The Server object's nodes are answered by the endpoint, none asked of
// the services, beside a node of the services in the same request.
TEST_F(OpcUaReadBrowseTest, ServerObjectReadsWithoutTheServices) {
  const uint32_t kValue = 13, kBadAttribute = 0x80350000u;
  const scada::NodeId server(2253, 0), server_array(2254, 0),
      namespaces(2255, 0), status(2256, 0), start_time(2257, 0),
      current_time(2258, 0), state(2259, 0), build_info(2260, 0),
      service_level(2267, 0);
  const struct {
    scada::NodeId node;
    uint32_t attribute;
    uint32_t status;
    OpcUa_Byte type;
  } kCases[] = {
      {server, 2, 0, OpcUaType_Int32},          // NodeClass
      {server, 3, 0, OpcUaType_QualifiedName},  // BrowseName
      {server, 12, 0, OpcUaType_Byte},          // EventNotifier
      {server, kValue, kBadAttribute, 0},
      {server_array, kValue, 0, OpcUaType_String},
      {namespaces, kValue, 0, OpcUaType_String},
      {namespaces, 15, 0, OpcUaType_Int32},   // ValueRank
      {namespaces, 16, 0, OpcUaType_UInt32},  // ArrayDimensions
      {status, kValue, 0, OpcUaType_ExtensionObject},
      {start_time, kValue, 0, OpcUaType_DateTime},
      {current_time, kValue, 0, OpcUaType_DateTime},
      {current_time, 14, 0, OpcUaType_NodeId},  // DataType
      {current_time, 16, kBadAttribute, 0},
      {current_time, 17, 0, OpcUaType_Byte},     // AccessLevel
      {current_time, 19, 0, OpcUaType_Double},   // MinimumSamplingInterval
      {current_time, 20, 0, OpcUaType_Boolean},  // Historizing
      {current_time, 12, kBadAttribute, 0},
      {state, kValue, 0, OpcUaType_Int32},
      {build_info, kValue, 0, OpcUaType_ExtensionObject},
      {service_level, kValue, 0, OpcUaType_Byte},
  };
  std::vector<std::pair<scada::NodeId, uint32_t>> reads;
  for (const auto& c : kCases) reads.emplace_back(c.node, c.attribute);
  services_.reads = 0;
  auto answer = ReadAttributes(reads);
  ASSERT_FALSE(answer.fault);
  EXPECT_EQ(services_.reads, 0);
  ASSERT_EQ(answer.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  const OpcUa_DataValue* results = answer.response->Results;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const OpcUa_DataValue& value = results[i];
    EXPECT_EQ(value.StatusCode, kCases[i].status) << i;
    EXPECT_EQ(value.Value.Datatype, kCases[i].type) << i;
  }
  EXPECT_EQ(results[0].Value.Value.Int32, 1);
  EXPECT_EQ(Text(results[1].Value.Value.QualifiedName->Name), "Server");
  const auto& uris = results[5].Value.Value.Array;
  ASSERT_EQ(uris.Length, 19);
  EXPECT_EQ(Text(uris.Value.StringArray[0]), "http://opcfoundation.org/UA/");
  EXPECT_EQ(Text(uris.Value.StringArray[7]), "urn:KelvarnosteScada:SCADA");
  ASSERT_EQ(results[4].Value.Value.Array.Length, 1);
  EXPECT_EQ(Text(results[4].Value.Value.Array.Value.StringArray[0]),
            "KelvarnosteScadaServer");
  EXPECT_EQ(results[6].Value.Value.Int32, 1);
  const OpcUa_ExtensionObject& body = *results[8].Value.Value.ExtensionObject;
  ASSERT_EQ(body.Encoding, OpcUa_ExtensionObjectEncoding_EncodeableObject);
  ASSERT_EQ(body.Body.EncodeableObject.Type,
            &OpcUa_ServerStatusDataType_EncodeableType);
  const auto& server_status = *static_cast<const OpcUa_ServerStatusDataType*>(
      body.Body.EncodeableObject.Object);
  EXPECT_EQ(server_status.State, 0);  // Running
  EXPECT_EQ(server_status.StartTime, results[9].Value.Value.DateTime);
  EXPECT_LE(server_status.StartTime, server_status.CurrentTime);
  EXPECT_LE(server_status.StartTime, results[10].Value.Value.DateTime);
  EXPECT_EQ(Text(server_status.BuildInfo.ProductName),
            "Kelvarnoste SCADA Server");
  EXPECT_EQ(ConvertNodeId(*results[11].Value.Value.NodeId),
            scada::NodeId(294, 0));  // UtcTime
  EXPECT_EQ(results[17].Value.Value.Int32, 0);
  EXPECT_EQ(results[18].Value.Value.ExtensionObject->Body.EncodeableObject.Type,
            &OpcUa_BuildInfo_EncodeableType);
  EXPECT_EQ(results[19].Value.Value.Byte, 255);

  // With a node of the services: each answered in its place.
  auto mixed = ReadAttributes({{namespaces, kValue},
                               {Pump(), kValue},
                               {scada::NodeId(2270, 0), kValue}});
  ASSERT_FALSE(mixed.fault);
  ASSERT_EQ(mixed.response->NoOfResults, 3);
  EXPECT_EQ(mixed.response->Results[0].Value.Value.Array.Length, 19);
  EXPECT_EQ(mixed.response->Results[1].Value.Value.Double, 2.5);
  // A node of namespace 0 that the Server object lacks is the services'.
  EXPECT_EQ(mixed.response->Results[2].StatusCode, OpcUa_BadNodeIdUnknown);
  EXPECT_EQ(services_.reads, 1);
}

TEST_F(OpcUaReadBrowseTest, ServerObjectBrowsesBothWays) {
  // The reference types are the address space's.
  services_.Add(scada::id::HasProperty, {.node_class = 32});
  services_.Add(scada::id::HasComponent, {.node_class = 32});
  const scada::NodeId kNull;
  const scada::NodeId server(2253, 0), status(2256, 0);
  const struct {
    scada::NodeId node;
    OpcUa_BrowseDirection direction;
    scada::NodeId reference_type;
    uint32_t node_class_mask;
    std::vector<scada::NodeId> targets;
  } kCases[] = {
      {server,
       0,
       scada::id::HierarchicalReferences,
       0,
       {{2254, 0}, {2255, 0}, {2256, 0}, {2267, 0}, {2268, 0}}},
      {server, 0, scada::id::HasProperty, 0, {{2254, 0}, {2255, 0}, {2267, 0}}},
      {server,
       0,
       kNull,
       0,
       {{2004, 0}, {2254, 0}, {2255, 0}, {2256, 0}, {2267, 0}, {2268, 0}}},
      {server, 1, kNull, 0, {scada::id::ObjectsFolder}},
      {server, 0, scada::id::Organizes, 0, {}},
      {status,
       0,
       scada::id::HierarchicalReferences,
       2,
       {{2257, 0}, {2258, 0}, {2259, 0}, {2260, 0}}},
      {status, 0, scada::id::HierarchicalReferences, 1, {}},
      {status,
       2,
       scada::id::HasComponent,
       0,
       {server, {2257, 0}, {2258, 0}, {2259, 0}, {2260, 0}}},
  };
  Owned<OpcUa_BrowseRequest> browse;
  Vector<OpcUa_BrowseDescription> nodes(
      static_cast<OpcUa_Int32>(std::size(kCases)));
  for (OpcUa_Int32 i = 0; i < nodes.size(); ++i) {
    const auto& c = kCases[i];
    SetNodeId(c.node, nodes[i].NodeId);
    nodes[i].BrowseDirection = c.direction;
    SetNodeId(c.reference_type, nodes[i].ReferenceTypeId);
    nodes[i].IncludeSubtypes = true;
    nodes[i].NodeClassMask = c.node_class_mask;
    nodes[i].ResultMask = 0x3F;
  }
  nodes.release(&browse->NoOfNodesToBrowse, &browse->NodesToBrowse);
  services_.browses = 0;
  auto answer =
      CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), browse);
  ASSERT_FALSE(answer.fault);
  // Only the reference types are checked with the services.
  EXPECT_EQ(services_.browses, 0);
  ASSERT_EQ(answer.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const OpcUa_BrowseResult& result = answer.response->Results[i];
    EXPECT_EQ(result.StatusCode, OpcUa_Good) << i;
    std::vector<scada::NodeId> targets;
    for (OpcUa_Int32 r = 0; r < result.NoOfReferences; ++r)
      targets.push_back(ConvertNodeId(result.References[r].NodeId.NodeId));
    EXPECT_EQ(targets, kCases[i].targets) << i;
  }
  const OpcUa_ReferenceDescription& array =
      answer.response->Results[0].References[0];
  EXPECT_EQ(ConvertNodeId(array.ReferenceTypeId), scada::id::HasProperty);
  EXPECT_EQ(array.NodeClass, 2);
  EXPECT_EQ(Text(array.BrowseName.Name), "ServerArray");
  EXPECT_EQ(ConvertNodeId(array.TypeDefinition.NodeId),
            scada::id::PropertyType);
}

// CurrentTime's item gives its value at once and a fresh one at each
// sample, which the subscription takes at most once a clock period; State's
// gives its value at once and is not sampled.
TEST_F(OpcUaReadBrowseTest, CurrentTimeIsMonitored) {
  auto object =
      std::make_shared<detail::ServerObject>(detail::ServerDescription{});
  std::vector<OpcUa_DateTime> times;
  auto clock_item = detail::CreateServerObjectItem(
      object, scada::NodeId(2258, 0), scada::AttributeId::VALUE);
  ASSERT_TRUE(clock_item);
  EXPECT_TRUE(clock_item->sampled());
  EXPECT_EQ(clock_item->minimum_sampling_interval(), 1000.0);
  clock_item->SubscribeDataChange([&](DataValue&& value) {
    times.push_back(value->Value.Value.DateTime);
  });
  EXPECT_EQ(times.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint64_t dropped = 0;
    EXPECT_TRUE(clock_item->Sample(0, dropped));
  }
  ASSERT_EQ(times.size(), 3u);
  EXPECT_LT(times.front(), times.back());
  clock_item.reset();

  std::atomic<int> state_values{0};
  auto state_item = detail::CreateServerObjectItem(
      object, scada::NodeId(2259, 0), scada::AttributeId::VALUE);
  ASSERT_TRUE(state_item);
  EXPECT_FALSE(state_item->sampled());
  state_item->SubscribeDataChange([&](DataValue&&) { ++state_values; });
  EXPECT_EQ(state_values, 1);

  EXPECT_FALSE(detail::CreateServerObjectItem(
      object, scada::NodeId(2253, 0), scada::AttributeId::EVENT_NOTIFIER));
  EXPECT_FALSE(detail::CreateServerObjectItem(object, Pump(),
                                              scada::AttributeId::VALUE));
}

// Every attribute a node's class must have reads Good, with what the model
// tells: the data type, the history database, the device type.
TEST_F(OpcUaReadBrowseTest, ReadAnswersTheAttributesOfEachNodeClass) {
  const scada::NodeId meter(2001, kNs), meter_type(2002, kNs),
      loop(2003, kNs), loop_type(2004, kNs), archive(2005, kNs);
  services_.Add(scada::id::DeviceType, {.node_class = 8});
  services_.Add(meter_type, {.node_class = 8});
  services_.Add(meter, {});
  services_.Link(scada::id::DeviceType, scada::id::HasSubtype, meter_type);
  services_.Link(meter, scada::id::HasTypeDefinition, meter_type);
  // A type that is its own supertype: the answer still comes.
  services_.Add(loop_type, {.node_class = 8});
  services_.Add(loop, {});
  services_.Link(loop_type, scada::id::HasSubtype, loop_type);
  services_.Link(loop, scada::id::HasTypeDefinition, loop_type);
  services_.Add(scada::id::RootFolder, {});
  services_.Add(archive, {});
  services_.Add(Twin(), {.node_class = 2,
                         .value = scada::DataValue(7, 0, {}, {}),
                         .data_type = scada::id::Double});
  services_.Link(Twin(), scada::id::ObjectHistoricalDb, archive);
  services_.Add(scada::id::BaseVariableType,
                {.node_class = 16, .data_type = scada::id::BaseDataType});

  enum : uint32_t {
    kNodeId = 1, kWriteMask = 6, kIsAbstract = 8, kSymmetric = 9,
    kEventNotifier = 12, kValue = 13, kValueRank = 15, kAccessLevel = 17,
    kHistorizing = 20,
  };
  const struct {
    scada::NodeId node;
    uint32_t attribute;
    uint32_t status;
    scada::Variant value;
  } kCases[] = {
      {Twin(), kNodeId, 0, Twin()},
      {Twin(), kWriteMask, 0, 0u},
      {Twin(), kValue, 0, 7},
      {Twin(), kValueRank, 0, -1},
      {Twin(), kAccessLevel, 0, uint8_t{1}},
      {Twin(), kHistorizing, 0, true},
      {Pump(), kHistorizing, 0x80350000u, {}},
      {Pump(), kValueRank, 0x80350000u, {}},
      {Pump(), kEventNotifier, 0, uint8_t{0}},
      {meter, kEventNotifier, 0, uint8_t{1}},
      {loop, kEventNotifier, 0, uint8_t{0}},
      {scada::id::RootFolder, kEventNotifier, 0, uint8_t{1}},
      {scada::id::BaseVariableType, kValueRank, 0, -2},
      {scada::id::BaseVariableType, kIsAbstract, 0, true},
      {scada::id::Organizes, kSymmetric, 0, false},
      {scada::id::References, kSymmetric, 0, true},
      // An unknown node fails on its own, whatever the attribute.
      {Missing(), kNodeId, OpcUa_BadNodeIdUnknown, {}},
      {Missing(), kEventNotifier, OpcUa_BadNodeIdUnknown, {}},
  };
  std::vector<std::pair<scada::NodeId, uint32_t>> reads;
  for (const auto& c : kCases) reads.emplace_back(c.node, c.attribute);
  auto answer = ReadAttributes(reads);
  ASSERT_TRUE(answer.received);
  ASSERT_FALSE(answer.fault);
  ASSERT_EQ(answer.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const OpcUa_DataValue& result =
        answer.response->Results[static_cast<OpcUa_Int32>(i)];
    EXPECT_EQ(result.StatusCode, kCases[i].status) << i;
    Owned<OpcUa_Variant> expected;
    Convert(kCases[i].value, expected.get());
    EXPECT_EQ(result.Value.Datatype, expected->Datatype) << i;
    switch (expected->Datatype) {
      case OpcUaType_Boolean:
        EXPECT_EQ(result.Value.Value.Boolean, expected->Value.Boolean) << i;
        break;
      case OpcUaType_Byte:
        EXPECT_EQ(result.Value.Value.Byte, expected->Value.Byte) << i;
        break;
      case OpcUaType_Int32:
        EXPECT_EQ(result.Value.Value.Int32, expected->Value.Int32) << i;
        break;
      case OpcUaType_UInt32:
        EXPECT_EQ(result.Value.Value.UInt32, expected->Value.UInt32) << i;
        break;
      case OpcUaType_NodeId:
        EXPECT_EQ(ConvertNodeId(*result.Value.Value.NodeId), Twin()) << i;
        break;
    }
  }
}

TEST_F(OpcUaReadBrowseTest, FailuresAnswerOnceWithAFault) {
  // A service that throws inside the chain.
  services_.throw_on_read = true;
  EXPECT_EQ(BrowseNodes({{scada::id::ObjectsFolder, 0x3F}}).fault,
            OpcUa_BadInternalError);
  EXPECT_EQ(ReadNodes({Pump()}, 0).fault, OpcUa_BadInternalError);
  services_.throw_on_read = false;
  // A service that throws when the chain calls it from an answer.
  services_.defer = true;
  auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0x3F}});
  Check(CopyNodeId(&token_.get(), &browse->RequestHeader.AuthenticationToken));
  client_.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse.get());
  ASSERT_TRUE(WaitUntil([&] { return services_.deferred_count() == 1; }));
  services_.throw_on_read = true;
  // Each answer's step asks for the next slice from the browse thread.
  while (WaitUntil([&] { return services_.deferred_count() != 0; },
                   std::chrono::seconds(2)))
    services_.RunDeferred();
  auto raw = client_.ReadResponse();
  ASSERT_TRUE(raw);
  EXPECT_EQ(RawClient::FaultOf(*raw), OpcUa_BadInternalError);
  services_.throw_on_read = false;
  services_.defer = false;

  Owned<OpcUa_TranslateBrowsePathsToNodeIdsRequest> translate;
  translate->NoOfBrowsePaths = 0;
  EXPECT_EQ(CallWithToken<OpcUa_TranslateBrowsePathsToNodeIdsResponse>(
                client_, token_.get(), translate)
                .fault,
            OpcUa_Bad);
  EXPECT_EQ(services_.translations, 0);
  // The channel still serves.
  EXPECT_FALSE(ReadNodes({Pump()}, 0).fault);
}

TEST_F(OpcUaReadBrowseTest,
       AnswersComeFromTheServicesThreadEvenAfterTheServer) {
  services_.defer = true;
  auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0x3F}});
  Check(CopyNodeId(&token_.get(), &browse->RequestHeader.AuthenticationToken));
  client_.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse.get());
  // The four steps each start from the callback of the one before, on
  // another thread than the stack's.
  std::thread io([&] {
    for (int step = 0; step < 4; ++step) {
      if (!WaitUntil([&] { return services_.deferred_count() == 1; })) return;
      services_.RunDeferred();
    }
  });
  auto raw = client_.ReadResponse();
  io.join();
  ASSERT_TRUE(raw);
  Owned<OpcUa_BrowseResponse> response;
  ASSERT_TRUE(RawClient::Decode(*raw, &OpcUa_BrowseResponse_EncodeableType,
                                &response.get()));
  ASSERT_EQ(response->NoOfResults, 1);
  EXPECT_EQ(Text(response->Results[0].References[0].DisplayName.Text), "Насос");

  // A browse still running when the server goes touches nothing freed.
  client_.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse.get());
  ASSERT_TRUE(WaitUntil([&] { return services_.deferred_count() == 1; }));
  server_.reset();
  for (int step = 0; step < 4 && services_.RunDeferred() != 0; ++step) {
  }
}

// A channel that takes 64 KiB messages: a Browse of 5,000 references stops
// building where its answer would pass them and continues there with
// BrowseNext; a Read that cannot fit is refused, and the channel serves on.
TEST_F(OpcUaReadBrowseTest, AnswersStopAtTheChannelsMessageSize) {
  AddChildren(5000);
  RawClient small;
  ASSERT_TRUE(small.Handshake(port_, 8192, 65536, 0));
  auto session = CreateSession(small);
  ASSERT_FALSE(session.fault);
  const OpcUa_NodeId& token = session.response->AuthenticationToken;
  ASSERT_TRUE(small.ActivateSession(token));
  auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0x3F}});
  auto answer = CallWithToken<OpcUa_BrowseResponse>(small, token, browse);
  ASSERT_TRUE(answer.received);
  ASSERT_FALSE(answer.fault);
  const OpcUa_BrowseResult& first = answer.response->Results[0];
  EXPECT_EQ(first.StatusCode, OpcUa_Good);
  EXPECT_GT(first.NoOfReferences, 100);
  EXPECT_LT(first.NoOfReferences, 1000);
  ASSERT_GT(first.ContinuationPoint.Length, 0);
  const scada::NodeId last =
      ConvertNodeId(first.References[first.NoOfReferences - 1].NodeId.NodeId);
  auto next = BrowseNextWith(small, token, {&first.ContinuationPoint}, false);
  ASSERT_FALSE(next.fault);
  ASSERT_GT(next.response->Results[0].NoOfReferences, 0);
  // The next page starts right after the last reference sent.
  EXPECT_EQ(
      ConvertNodeId(next.response->Results[0].References[0].NodeId.NodeId),
      scada::NodeId(last.GetNumericId() + 1, kNs));

  // 2,000 namespace arrays: about 1.4 MB.
  const auto too_large = ReadWithToken(
      small, token, std::vector<scada::NodeId>(2000, scada::NodeId(2255, 0)));
  ASSERT_TRUE(too_large.received);
  EXPECT_EQ(too_large.fault, OpcUa_BadResponseTooLarge);
  auto after = ReadWithToken(small, token, {Pump()});
  ASSERT_FALSE(after.fault);
  EXPECT_EQ(after.response->NoOfResults, 1);
}

// One operation past a limit refuses the whole request before the services
// are asked anything; at the limit the request is served.
TEST_F(OpcUaReadBrowseTest, TooManyOperationsAreRefusedBeforeAnyWork) {
  constexpr uint32_t kTooMany = 0x80100000u;
  services_.reads = 0;
  services_.browses = 0;
  auto reads =
      ReadNodes(std::vector<scada::NodeId>(10001, Pump()), /*which=*/2);
  EXPECT_EQ(reads.fault, kTooMany);
  std::vector<BrowseItem> items(1001, {scada::id::ObjectsFolder, 0x3F});
  EXPECT_EQ(BrowseNodes(items).fault, kTooMany);
  EXPECT_EQ(services_.reads, 0);
  EXPECT_EQ(services_.browses, 0);

  EXPECT_EQ(FaultOfEmpty<OpcUa_BrowseNextResponse>(
                &OpcUa_BrowseNextRequest::NoOfContinuationPoints,
                &OpcUa_BrowseNextRequest::ContinuationPoints, 1001),
            kTooMany);
  EXPECT_EQ(FaultOfEmpty<OpcUa_TranslateBrowsePathsToNodeIdsResponse>(
                &OpcUa_TranslateBrowsePathsToNodeIdsRequest::NoOfBrowsePaths,
                &OpcUa_TranslateBrowsePathsToNodeIdsRequest::BrowsePaths, 1001),
            kTooMany);
  // Monitored items are counted before the subscription is looked up.
  EXPECT_EQ(FaultOfEmpty<OpcUa_CreateMonitoredItemsResponse>(
                &OpcUa_CreateMonitoredItemsRequest::NoOfItemsToCreate,
                &OpcUa_CreateMonitoredItemsRequest::ItemsToCreate, 10001),
            kTooMany);
  EXPECT_EQ(FaultOfEmpty<OpcUa_DeleteMonitoredItemsResponse>(
                &OpcUa_DeleteMonitoredItemsRequest::NoOfMonitoredItemIds,
                &OpcUa_DeleteMonitoredItemsRequest::MonitoredItemIds, 10001),
            kTooMany);

  // At the limits: answered.
  reads = ReadNodes(std::vector<scada::NodeId>(10000, Pump()), 2);
  ASSERT_FALSE(reads.fault);
  EXPECT_EQ(reads.response->NoOfResults, 10000);
  items.resize(1000);
  auto browsed = BrowseNodes(items);
  ASSERT_FALSE(browsed.fault);
  EXPECT_EQ(browsed.response->NoOfResults, 1000);
}

// The Server object publishes the limits the endpoint enforces, under
// ServerCapabilities and its OperationLimits.
TEST_F(OpcUaReadBrowseTest, OperationLimitsArePublished) {
  const struct {
    scada::NumericId id;
    OpcUa_Byte type;
    uint32_t value;
  } kLimits[] = {
      {2735, OpcUaType_UInt16, 100},     // MaxBrowseContinuationPoints
      {2736, OpcUaType_UInt16, 0},       // MaxQueryContinuationPoints
      {2737, OpcUaType_UInt16, 0},       // MaxHistoryContinuationPoints
      {11705, OpcUaType_UInt32, 10000},  // MaxNodesPerRead
      {11710, OpcUaType_UInt32, 1000},   // MaxNodesPerBrowse
      {11712, OpcUaType_UInt32, 1000},   // ...TranslateBrowsePathsToNodeIds
      {11714, OpcUaType_UInt32, 10000},  // MaxMonitoredItemsPerCall
  };
  std::vector<scada::NodeId> ids;
  for (const auto& limit : kLimits) ids.emplace_back(limit.id, 0);
  auto answer = ReadNodes(ids, 2);
  ASSERT_FALSE(answer.fault);
  ASSERT_EQ(answer.response->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kLimits)));
  for (size_t i = 0; i < std::size(kLimits); ++i) {
    const OpcUa_Variant& value = answer.response->Results[i].Value;
    EXPECT_EQ(answer.response->Results[i].StatusCode, OpcUa_Good) << i;
    ASSERT_EQ(value.Datatype, kLimits[i].type) << i;
    EXPECT_EQ(value.Datatype == OpcUaType_UInt16 ? value.Value.UInt16
                                                 : value.Value.UInt32,
              kLimits[i].value)
        << i;
  }
  // The sampling floor, and no profile, locale or certificate claimed.
  auto rest = ReadNodes({scada::NodeId(2272, 0), scada::NodeId(2269, 0),
                         scada::NodeId(2271, 0), scada::NodeId(3704, 0)},
                        2);
  ASSERT_FALSE(rest.fault);
  ASSERT_EQ(rest.response->NoOfResults, 4);
  EXPECT_EQ(rest.response->Results[0].Value.Datatype, OpcUaType_Double);
  EXPECT_EQ(rest.response->Results[0].Value.Value.Double, 100.0);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(rest.response->Results[i].StatusCode, OpcUa_Good) << i;
    EXPECT_EQ(rest.response->Results[i].Value.ArrayType,
              OpcUa_VariantArrayType_Array)
        << i;
    EXPECT_EQ(rest.response->Results[i].Value.Value.Array.Length, 0) << i;
  }
  services_.Add(scada::id::HasProperty, {.node_class = 32});
  services_.Add(scada::id::HasComponent, {.node_class = 32});
  auto browsed = BrowseNodes(
      {{scada::NodeId(2268, 0), 0x3F, scada::id::HierarchicalReferences, true},
       {scada::NodeId(11704, 0), 0x3F, scada::id::HasProperty, false}});
  ASSERT_FALSE(browsed.fault);
  auto targets = [&](int i) {
    std::vector<scada::NodeId> found;
    const OpcUa_BrowseResult& result = browsed.response->Results[i];
    for (OpcUa_Int32 r = 0; r < result.NoOfReferences; ++r)
      found.push_back(ConvertNodeId(result.References[r].NodeId.NodeId));
    return found;
  };
  // ServerCapabilities has every property of its type, and the two folders.
  EXPECT_EQ(targets(0), (std::vector<scada::NodeId>{{2269, 0},
                                                    {2271, 0},
                                                    {2272, 0},
                                                    {2735, 0},
                                                    {2736, 0},
                                                    {2737, 0},
                                                    {3704, 0},
                                                    {2996, 0},
                                                    {2997, 0},
                                                    {11704, 0}}));
  EXPECT_EQ(targets(1), (std::vector<scada::NodeId>{
                            {11705, 0}, {11710, 0}, {11712, 0}, {11714, 0}}));
}

// A node's references beyond the client's or the server's bound wait behind
// a continuation point; BrowseNext hands them out page by page until none
// is left, and releases points on request. A session holds 100 points.
TEST_F(OpcUaReadBrowseTest, ContinuationPointsPageThroughWideNodes) {
  AddChildren(2500);
  auto page_of = [](const OpcUa_BrowseResult& result,
                    std::vector<scada::NodeId>& seen) {
    for (OpcUa_Int32 r = 0; r < result.NoOfReferences; ++r)
      seen.push_back(ConvertNodeId(result.References[r].NodeId.NodeId));
    return result.NoOfReferences;
  };
  const struct {
    uint32_t requested;
    std::vector<int> pages;
  } kCases[] = {
      // Pump, Twin, Missing, the 2,500 children, then the Server object.
      {0, {1000, 1000, 504}},
      {1500, {1000, 1000, 504}},
      {900, {900, 900, 704}},
  };
  for (const auto& c : kCases) {
    auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0x3F}});
    browse->RequestedMaxReferencesPerNode = c.requested;
    auto answer =
        CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), browse);
    ASSERT_FALSE(answer.fault);
    std::vector<scada::NodeId> seen;
    std::vector<int> pages = {page_of(answer.response->Results[0], seen)};
    Owned<OpcUa_ByteString> point;
    CopyByteString(answer.response->Results[0].ContinuationPoint, point.get());
    while (point->Length > 0 && pages.size() < 10) {
      auto next = BrowseNext({&point.get()});
      ASSERT_FALSE(next.fault);
      ASSERT_EQ(next.response->NoOfResults, 1);
      const OpcUa_BrowseResult& result = next.response->Results[0];
      EXPECT_EQ(result.StatusCode, OpcUa_Good);
      pages.push_back(page_of(result, seen));
      CopyByteString(result.ContinuationPoint, point.get());
    }
    EXPECT_EQ(pages, c.pages) << c.requested;
    ASSERT_EQ(seen.size(), 2504u);
    EXPECT_EQ(seen.front(), Pump());
    EXPECT_EQ(seen[3], scada::NodeId(100000, kNs));
    EXPECT_EQ(seen.back(), Server());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  }

  // Released points answer Good and are gone; unknown ones are invalid.
  auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0x3F}});
  auto answer =
      CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), browse);
  ASSERT_FALSE(answer.fault);
  const OpcUa_ByteString& point = answer.response->Results[0].ContinuationPoint;
  ASSERT_GT(point.Length, 0);
  Owned<OpcUa_ByteString> unknown;
  CopyByteString(point, unknown.get());
  unknown->Data[0] ^= 0x55;
  auto released = BrowseNext({&point, &unknown.get()}, /*release=*/true);
  ASSERT_FALSE(released.fault);
  ASSERT_EQ(released.response->NoOfResults, 2);
  EXPECT_EQ(released.response->Results[0].StatusCode, OpcUa_Good);
  EXPECT_EQ(released.response->Results[0].NoOfReferences, 0);
  EXPECT_EQ(released.response->Results[1].StatusCode, 0x804A0000u);
  auto again = BrowseNext({&point});
  ASSERT_FALSE(again.fault);
  EXPECT_EQ(again.response->Results[0].StatusCode, 0x804A0000u);

  // 101 pages of one reference: the last finds no continuation point, and
  // releasing one makes room again.
  std::vector<BrowseItem> items(101, {scada::id::ObjectsFolder, 0});
  auto many = BrowseRequest(items);
  many->RequestedMaxReferencesPerNode = 1;
  answer = CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), many);
  ASSERT_FALSE(answer.fault);
  ASSERT_EQ(answer.response->NoOfResults, 101);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(answer.response->Results[i].StatusCode, OpcUa_Good) << i;
    EXPECT_EQ(answer.response->Results[i].NoOfReferences, 1) << i;
  }
  EXPECT_EQ(answer.response->Results[100].StatusCode, 0x804B0000u);
  EXPECT_EQ(answer.response->Results[100].NoOfReferences, 0);
  // The next request that needs a point frees the session's oldest.
  auto one = BrowseRequest({{scada::id::ObjectsFolder, 0}});
  one->RequestedMaxReferencesPerNode = 1;
  auto room = CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), one);
  ASSERT_FALSE(room.fault);
  EXPECT_EQ(room.response->Results[0].StatusCode, OpcUa_Good);
  EXPECT_EQ(room.response->Results[0].ContinuationPoint.Length, 16);
  auto next = BrowseNext({&answer.response->Results[0].ContinuationPoint,
                          &answer.response->Results[1].ContinuationPoint});
  ASSERT_FALSE(next.fault);
  EXPECT_EQ(next.response->Results[0].StatusCode, 0x804A0000u);
  EXPECT_EQ(next.response->Results[1].StatusCode, OpcUa_Good);
  EXPECT_EQ(next.response->Results[1].NoOfReferences, 1);
}

// A point answers only in the session that made it: not in another open
// one, nor in a session made after its own closed.
TEST_F(OpcUaReadBrowseTest, ContinuationPointsBelongToTheirSession) {
  AddChildren(1500);
  auto first_page = [&](const OpcUa_NodeId& token) {
    auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0}});
    auto answer = CallWithToken<OpcUa_BrowseResponse>(client_, token, browse);
    Owned<OpcUa_ByteString> point;
    if (!answer.fault)
      CopyByteString(answer.response->Results[0].ContinuationPoint,
                     point.get());
    return point;
  };
  auto new_session = [&] {
    auto session = CreateSession(client_);
    EXPECT_FALSE(session.fault);
    NodeIdKey token(session.response->AuthenticationToken);
    EXPECT_TRUE(client_.ActivateSession(token.get()));
    return token;
  };
  auto status_of = [&](const OpcUa_NodeId& token,
                       const Owned<OpcUa_ByteString>& point) {
    auto next = BrowseNextWith(client_, token, {&point.get()}, false);
    return next.fault ? *next.fault : next.response->Results[0].StatusCode;
  };
  Owned<OpcUa_ByteString> first = first_page(token_.get());
  ASSERT_EQ(first->Length, 16);
  const NodeIdKey second_token = new_session();
  Owned<OpcUa_ByteString> second = first_page(second_token.get());
  ASSERT_EQ(second->Length, 16);
  EXPECT_EQ(status_of(second_token.get(), first), 0x804A0000u);
  EXPECT_EQ(status_of(token_.get(), second), 0x804A0000u);

  Owned<OpcUa_CloseSessionRequest> close;
  ASSERT_FALSE(
      CallWithToken<OpcUa_CloseSessionResponse>(client_, token_.get(), close)
          .fault);
  const NodeIdKey third_token = new_session();
  Owned<OpcUa_ByteString> third = first_page(third_token.get());
  ASSERT_EQ(third->Length, 16);
  EXPECT_EQ(status_of(third_token.get(), first), 0x804A0000u);
  EXPECT_EQ(status_of(third_token.get(), third), OpcUa_Good);
  EXPECT_EQ(status_of(second_token.get(), second), OpcUa_Good);
}

// BrowseNext takes its pages from the list the first page came from: it
// does not browse the node again, a reference added meanwhile neither
// shifts nor repeats one, and a BrowseNext that fails keeps its point.
TEST_F(OpcUaReadBrowseTest, BrowseNextPagesTheListOfTheFirstPage) {
  AddChildren(2500);
  auto browse = BrowseRequest({{scada::id::ObjectsFolder, 0x01}});
  auto answer =
      CallWithToken<OpcUa_BrowseResponse>(client_, token_.get(), browse);
  ASSERT_FALSE(answer.fault);
  std::vector<scada::NodeId> seen;
  auto take = [&](const OpcUa_BrowseResult& result) {
    for (OpcUa_Int32 r = 0; r < result.NoOfReferences; ++r)
      seen.push_back(ConvertNodeId(result.References[r].NodeId.NodeId));
  };
  take(answer.response->Results[0]);
  Owned<OpcUa_ByteString> point;
  CopyByteString(answer.response->Results[0].ContinuationPoint, point.get());
  // One more reference at the end of the node's list: a browse of the node
  // again would page it too.
  services_.Link(scada::id::ObjectsFolder, scada::id::Organizes, Twin());
  const int browses = services_.browses;

  // The reference type check reads; that read fails, and so does the
  // BrowseNext, whose point stays.
  services_.read_status = scada::StatusCode::Bad;
  EXPECT_TRUE(BrowseNext({&point.get()}).fault);
  services_.read_status = scada::StatusCode::Good;
  while (point->Length > 0 && seen.size() < 5000) {
    auto next = BrowseNext({&point.get()});
    ASSERT_FALSE(next.fault);
    ASSERT_EQ(next.response->Results[0].StatusCode, OpcUa_Good);
    take(next.response->Results[0]);
    CopyByteString(next.response->Results[0].ContinuationPoint, point.get());
  }
  EXPECT_EQ(services_.browses, browses);
  ASSERT_EQ(seen.size(), 2504u);
  EXPECT_EQ(seen[3], scada::NodeId(100000, kNs));
  EXPECT_EQ(seen[2502], scada::NodeId(100000 + 2499, kNs));
  EXPECT_EQ(seen.back(), Server());
}

// The points' lists stay within the session's and the process's budgets;
// a point past them keeps its position only.
TEST(BrowseContinuationPointsTest, ListsStayWithinTheBudgets) {
  auto list = std::make_shared<const BrowseSnapshot>(
      kMaxHeldReferencesPerSession * 3 / 5);
  auto position = [&] {
    BrowsePosition p;
    p.snapshot = list;
    return p;
  };
  const size_t before = BrowseContinuationPoints::held_references_in_all();
  {
    BrowseContinuationPoints points;
    const uint64_t request = points.BeginRequest();
    auto kept = points.Add(position(), request);
    auto dropped = points.Add(position(), request);
    ASSERT_TRUE(kept && dropped);
    EXPECT_TRUE(points.Find(*kept)->snapshot);
    EXPECT_FALSE(points.Find(*dropped)->snapshot);
    EXPECT_EQ(points.held_references(), list->size());
    EXPECT_EQ(BrowseContinuationPoints::held_references_in_all(),
              before + list->size());
    EXPECT_TRUE(points.Release(*kept));
    EXPECT_FALSE(points.Release(*kept));
    EXPECT_EQ(points.held_references(), 0u);
    // The process's budget: sessions that each hold their share.
    std::vector<std::unique_ptr<BrowseContinuationPoints>> sessions;
    size_t holding = 0;
    for (size_t i = 0; i < kMaxHeldReferences / list->size() + 2; ++i) {
      auto& session =
          sessions.emplace_back(std::make_unique<BrowseContinuationPoints>());
      auto id = session->Add(position(), session->BeginRequest());
      holding += session->Find(*id)->snapshot != nullptr;
    }
    EXPECT_EQ(holding, (kMaxHeldReferences - before) / list->size());
    EXPECT_LE(BrowseContinuationPoints::held_references_in_all(),
              kMaxHeldReferences);
  }
  EXPECT_EQ(BrowseContinuationPoints::held_references_in_all(), before);
}

// One answer takes at most 20,000 references in all: the nodes past them
// get a continuation point and no references, and BrowseNext goes on.
TEST_F(OpcUaReadBrowseTest, OneAnswerTakesABoundedNumberOfReferences) {
  AddChildren(2500);
  std::vector<BrowseItem> items(25, {scada::id::ObjectsFolder, 0});
  auto answer = BrowseNodes(items);
  ASSERT_FALSE(answer.fault);
  ASSERT_EQ(answer.response->NoOfResults, 25);
  int total = 0;
  for (int i = 0; i < 25; ++i) {
    const OpcUa_BrowseResult& result = answer.response->Results[i];
    EXPECT_EQ(result.StatusCode, OpcUa_Good) << i;
    EXPECT_GT(result.ContinuationPoint.Length, 0) << i;
    EXPECT_EQ(result.NoOfReferences, i < 20 ? 1000 : 0) << i;
    total += result.NoOfReferences;
  }
  EXPECT_EQ(total, 20000);
  auto next = BrowseNext({&answer.response->Results[24].ContinuationPoint});
  ASSERT_FALSE(next.fault);
  EXPECT_EQ(next.response->Results[0].NoOfReferences, 1000);
  EXPECT_EQ(
      ConvertNodeId(next.response->Results[0].References[0].NodeId.NodeId),
      Pump());
}

// node-opcua browses, reads and keeps a subscription alive on keep-alives;
// the exchanges dissect cleanly.
TEST_F(OpcUaReadBrowseTest, NodeOpcuaBrowsesReadsAndSubscribes) {
  namespace fs = std::filesystem;
  SCADA_REQUIRE_PEER(HaveNodeOpcua(), kNodeOpcuaHint);
  const fs::path dir = ScratchDir("opcua_read_browse_");
  opcua_testing::TeeCapture capture;
  auto run = [&](const char* scenario) {
    auto result = RunNodeClient(url_, scenario, dir);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result.out;
  };
  const std::string browsed = run("browse");
  for (const char* expected : {
           R"("step":"browse","ok":true,"count":4)",
           R"("nodeClass":1,"browseName":"Насос","displayName":"Насос")",
           R"("typeDefinition":"ns=0;i=61")",
           R"("displayNames":["Насос","Twin",null])",
           // Unknown nodes fail per value.
           R"(2150891520,2150891520,2150891520,2150891520])",
       })
    EXPECT_NE(browsed.find(expected), std::string::npos) << expected << browsed;
  const std::string subscribed = run("subscribe");
  // What the client logs about a subscription fed by keep-alives alone.
  std::cout << subscribed;
  EXPECT_NE(subscribed.find(R"("step":"keepalive","ok":true)"),
            std::string::npos)
      << subscribed;
  EXPECT_NE(subscribed.find(R"("step":"delete_subscription","ok":true)"),
            std::string::npos)
      << subscribed;
  server_.reset();
  capture.Stop();
  DissectCapture(capture, port_, dir);
  SCADA_REQUIRE_PROGRAM("tshark");
}

// ---- Subscriptions and Publish ----

class OpcUaSubscriptionServiceTest : public OpcUaServerTest {
 protected:
  void SetUp() override {
    StartServer(&clock_);
    ASSERT_TRUE(Connect(client_));
    auto session = CreateSession(client_);
    ASSERT_FALSE(session.fault);
    ASSERT_TRUE(client_.ActivateSession(session.response->AuthenticationToken));
    token_ = NodeIdKey(session.response->AuthenticationToken);
    session_ = endpoint().FindSession(token_.get());
    ASSERT_TRUE(session_);
  }

  Answer<OpcUa_CreateSubscriptionResponse> Subscribe(
      double interval, uint32_t keep_alive = 3, uint32_t lifetime = 100,
      uint32_t max_per_publish = 0) {
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = interval;
    request->RequestedMaxKeepAliveCount = keep_alive;
    request->RequestedLifetimeCount = lifetime;
    request->MaxNotificationsPerPublish = max_per_publish;
    request->PublishingEnabled = true;
    return CallWithToken<OpcUa_CreateSubscriptionResponse>(
        client_, token_.get(), request);
  }

  // Sends a Publish with `acks` (subscription id, sequence number) and
  // returns its request id; the answer is read separately.
  uint32_t SendPublish(std::vector<std::pair<uint32_t, uint32_t>> acks = {},
                       uint32_t timeout_hint_ms = 0) {
    Owned<OpcUa_PublishRequest> request;
    Check(
        CopyNodeId(&token_.get(), &request->RequestHeader.AuthenticationToken));
    request->RequestHeader.TimeoutHint = timeout_hint_ms;
    Vector<OpcUa_SubscriptionAcknowledgement> list(
        static_cast<OpcUa_Int32>(acks.size()));
    for (OpcUa_Int32 i = 0; i < list.size(); ++i) {
      list[i].SubscriptionId = acks[static_cast<size_t>(i)].first;
      list[i].SequenceNumber = acks[static_cast<size_t>(i)].second;
    }
    list.release(&request->NoOfSubscriptionAcknowledgements,
                 &request->SubscriptionAcknowledgements);
    return client_.SendRequest(&OpcUa_PublishRequest_EncodeableType,
                               &request.get());
  }

  Answer<OpcUa_PublishResponse> ReadPublish(uint32_t request_id) {
    Answer<OpcUa_PublishResponse> answer;
    auto raw = client_.ReadResponse();
    if (!raw) return answer;
    answer.received = true;
    EXPECT_EQ(raw->request_id, request_id);
    answer.fault = RawClient::FaultOf(*raw);
    if (!answer.fault) {
      EXPECT_TRUE(RawClient::Decode(*raw, &OpcUa_PublishResponse_EncodeableType,
                                    &answer.response.get()));
    }
    return answer;
  }

  RawClient client_;
  NodeIdKey token_;
  std::shared_ptr<Session> session_;
};

TEST_F(OpcUaSubscriptionServiceTest, CreatePublishAcknowledgeDelete) {
  // Intervals are revised onto the few the endpoint runs: 5 ms to 10 ms,
  // the largest to 20 minutes.
  auto first = Subscribe(5.0, /*keep_alive=*/0);
  ASSERT_FALSE(first.fault);
  EXPECT_EQ(first.response->SubscriptionId, 1u);
  EXPECT_EQ(first.response->RevisedPublishingInterval, 10.0);
  EXPECT_EQ(first.response->RevisedMaxKeepAliveCount, 1u);
  EXPECT_EQ(first.response->RevisedLifetimeCount, 100u);
  auto second = Subscribe(std::numeric_limits<double>::infinity());
  ASSERT_FALSE(second.fault);
  EXPECT_EQ(second.response->SubscriptionId, 2u);
  EXPECT_EQ(second.response->RevisedPublishingInterval, 1'200'000.0);
  EXPECT_EQ(second.response->RevisedLifetimeCount, 3u);

  // Nothing queued: a keep-alive at the first tick.
  auto keep_alive = ReadPublish(SendPublish());
  ASSERT_TRUE(keep_alive.received);
  ASSERT_FALSE(keep_alive.fault);
  EXPECT_EQ(keep_alive.response->SubscriptionId, 1u);
  EXPECT_EQ(keep_alive.response->NotificationMessage.SequenceNumber, 1u);
  EXPECT_EQ(keep_alive.response->NotificationMessage.NoOfNotificationData, 0);

  auto subscription = session_->FindSubscription(1);
  ASSERT_TRUE(subscription);
  for (uint32_t i = 0; i < 3; ++i)
    subscription->Enqueue(subscription_unittest::Note(i));
  auto data = ReadPublish(SendPublish());
  ASSERT_FALSE(data.fault);
  EXPECT_EQ(data.response->NotificationMessage.SequenceNumber, 1u);
  ASSERT_EQ(data.response->NotificationMessage.NoOfNotificationData, 1);
  EXPECT_EQ(static_cast<const OpcUa_DataChangeNotification*>(
                data.response->NotificationMessage.NotificationData[0]
                    .Body.EncodeableObject.Object)
                ->NoOfMonitoredItems,
            3);
  ASSERT_EQ(data.response->NoOfAvailableSequenceNumbers, 1);

  auto acknowledged = ReadPublish(SendPublish({{1, 1}, {1, 1}, {99, 1}}));
  ASSERT_FALSE(acknowledged.fault);
  ASSERT_EQ(acknowledged.response->NoOfResults, 3);
  EXPECT_EQ(acknowledged.response->Results[0], OpcUa_Good);
  EXPECT_EQ(acknowledged.response->Results[1], OpcUa_Bad);
  EXPECT_EQ(acknowledged.response->Results[2], OpcUa_Bad);
  EXPECT_EQ(acknowledged.response->NoOfAvailableSequenceNumbers, 0);

  Owned<OpcUa_DeleteSubscriptionsRequest> remove;
  Vector<OpcUa_UInt32> ids(4);
  ids[0] = 1;
  ids[1] = 2;
  ids[2] = 1;
  ids[3] = 99;
  ids.release(&remove->NoOfSubscriptionIds, &remove->SubscriptionIds);
  auto removed = CallWithToken<OpcUa_DeleteSubscriptionsResponse>(
      client_, token_.get(), remove);
  ASSERT_FALSE(removed.fault);
  ASSERT_EQ(removed.response->NoOfResults, 4);
  EXPECT_EQ(removed.response->Results[0], OpcUa_Good);
  EXPECT_EQ(removed.response->Results[1], OpcUa_Good);
  EXPECT_EQ(removed.response->Results[2], kBadSubscriptionIdInvalid);
  EXPECT_EQ(removed.response->Results[3], kBadSubscriptionIdInvalid);
  EXPECT_TRUE(subscription->closed());
  EXPECT_EQ(session_->subscription_count(), 0u);
}

// A client that falls behind: three subscriptions each hold more than a
// message, and each Publish goes to the next of them in turn, not to the
// first with data until it runs dry.
TEST_F(OpcUaSubscriptionServiceTest, PublishServesTheSubscriptionsInTurn) {
  const double never = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(Subscribe(never, 3, 100, /*max_per_publish=*/2).fault);
    auto subscription = session_->FindSubscription(static_cast<uint32_t>(i + 1));
    ASSERT_TRUE(subscription);
    for (uint32_t k = 0; k < 6; ++k)
      subscription->Enqueue(subscription_unittest::Note(k));
  }
  std::vector<uint32_t> served;
  for (int i = 0; i < 7; ++i) {
    auto answer = ReadPublish(SendPublish());
    ASSERT_TRUE(answer.received);
    ASSERT_FALSE(answer.fault);
    served.push_back(answer.response->SubscriptionId);
  }
  EXPECT_EQ(served, (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 1}));
  for (int i = 0; i < 2; ++i) {
    auto answer = ReadPublish(SendPublish());
    ASSERT_FALSE(answer.fault);
    served.push_back(answer.response->SubscriptionId);
  }
  EXPECT_EQ(served, (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
  // Those with nothing left are skipped: the turn goes to the next with
  // data, past the end of the ids too.
  session_->FindSubscription(3)->Enqueue(subscription_unittest::Note(9));
  auto answer = ReadPublish(SendPublish());
  ASSERT_FALSE(answer.fault);
  EXPECT_EQ(answer.response->SubscriptionId, 3u);
}

TEST_F(OpcUaSubscriptionServiceTest, PendingPublishTimesOutAndIsBounded) {
  // A subscription that never ticks: the request waits for its timeout hint.
  ASSERT_FALSE(Subscribe(std::numeric_limits<double>::infinity()).fault);
  const uint32_t waiting = SendPublish({}, /*timeout_hint_ms=*/5000);
  ASSERT_TRUE(
      WaitUntil([&] { return session_->pending_publish_count() == 1; }));
  clock_.Advance(base::TimeDelta::FromMilliseconds(4999));
  session_->OnTimer();
  EXPECT_EQ(session_->pending_publish_count(), 1u);
  clock_.Advance(base::TimeDelta::FromMilliseconds(1));
  session_->OnTimer();
  auto timed_out = ReadPublish(waiting);
  ASSERT_TRUE(timed_out.received);
  EXPECT_EQ(timed_out.fault, OpcUa_BadTimeout);

  // Hint 0 waits until the cap pushes the oldest out.
  std::vector<uint32_t> ids;
  for (size_t i = 0; i <= Session::kMaxPendingPublishes; ++i)
    ids.push_back(SendPublish());
  auto pushed_out = ReadPublish(ids.front());
  ASSERT_TRUE(pushed_out.received);
  EXPECT_EQ(pushed_out.fault, kBadTooManyPublishRequests);
  ASSERT_TRUE(WaitUntil([&] {
    return session_->pending_publish_count() == Session::kMaxPendingPublishes;
  }));
  // A subscription with something to say answers the oldest waiting one.
  ASSERT_FALSE(Subscribe(5.0).fault);
  session_->FindSubscription(2)->Enqueue(subscription_unittest::Note(1));
  auto answered = ReadPublish(ids[1]);
  ASSERT_TRUE(answered.received);
  ASSERT_FALSE(answered.fault);
  EXPECT_EQ(answered.response->SubscriptionId, 2u);
  EXPECT_EQ(answered.response->NotificationMessage.NoOfNotificationData, 1);
}

TEST_F(OpcUaSubscriptionServiceTest, SubscriptionCapAndSpentIds) {
  for (size_t i = 0; i < Session::kMaxSubscriptions; ++i)
    ASSERT_FALSE(Subscribe(1000.0).fault) << i;
  EXPECT_EQ(Subscribe(1000.0).fault, kBadTooManySubscriptions);
  Owned<OpcUa_DeleteSubscriptionsRequest> remove;
  Vector<OpcUa_UInt32> ids(1);
  ids[0] = 1;
  ids.release(&remove->NoOfSubscriptionIds, &remove->SubscriptionIds);
  ASSERT_FALSE(CallWithToken<OpcUa_DeleteSubscriptionsResponse>(
                   client_, token_.get(), remove)
                   .fault);
  session_->SetNextSubscriptionIdForTesting(0xFFFFFFFE);
  auto last = Subscribe(1000.0);
  ASSERT_FALSE(last.fault);
  EXPECT_EQ(last.response->SubscriptionId, 0xFFFFFFFEu);
  // Room again, but the ids are spent: never wrapped onto ids in use.
  ASSERT_FALSE(CallWithToken<OpcUa_DeleteSubscriptionsResponse>(
                   client_, token_.get(), remove)
                   .fault);
  EXPECT_EQ(Subscribe(1000.0).fault, kBadTooManySubscriptions);
}

TEST_F(OpcUaSubscriptionServiceTest,
       SessionEndsAndEndpointCloseEndSubscriptions) {
  ASSERT_FALSE(Subscribe(5.0).fault);
  auto timerless = session_->FindSubscription(1);
  ASSERT_TRUE(timerless);
  // Its lifetime never counts down without a timer; the session's expiry
  // ends it.
  clock_.Advance(base::TimeDelta::FromSeconds(61));
  endpoint().ExpireSessions();
  EXPECT_TRUE(timerless->closed());
  EXPECT_EQ(endpoint().session_count(), 0u);

  // A new session with a request waiting when the endpoint closes.
  auto session = CreateSession(client_);
  ASSERT_FALSE(session.fault);
  ASSERT_TRUE(client_.ActivateSession(session.response->AuthenticationToken));
  token_ = NodeIdKey(session.response->AuthenticationToken);
  ASSERT_FALSE(Subscribe(std::numeric_limits<double>::infinity(), 100).fault);
  auto waiting_session = endpoint().FindSession(token_.get());
  SendPublish();
  ASSERT_TRUE(
      WaitUntil([&] { return waiting_session->pending_publish_count() == 1; }));
  auto timed = waiting_session->FindSubscription(1);
  ASSERT_TRUE(timed);
  server_.reset();
  EXPECT_TRUE(timed->closed());
  EXPECT_EQ(waiting_session->pending_publish_count(), 0u);
  EXPECT_TRUE(client_.WaitForClose());
}

// The publishing timer answers a waiting Publish with a keep-alive once the
// keep-alive count of idle ticks has passed, without another request; a
// message with data starts the count again.
TEST_F(OpcUaSubscriptionServiceTest, KeepAliveGoesFromThePublishingTimer) {
  ASSERT_FALSE(Subscribe(20.0, /*keep_alive=*/3).fault);
  const uint32_t first = SendPublish();
  auto keep_alive = ReadPublish(first);
  ASSERT_TRUE(keep_alive.received);
  ASSERT_FALSE(keep_alive.fault);
  EXPECT_EQ(keep_alive.response->SubscriptionId, 1u);
  EXPECT_EQ(keep_alive.response->NotificationMessage.NoOfNotificationData, 0);
  EXPECT_EQ(keep_alive.response->NotificationMessage.SequenceNumber, 1u);
  // Again: the sequence number does not advance.
  auto second = ReadPublish(SendPublish());
  ASSERT_FALSE(second.fault);
  EXPECT_EQ(second.response->NotificationMessage.NoOfNotificationData, 0);
  EXPECT_EQ(second.response->NotificationMessage.SequenceNumber, 1u);
}

// A subscription without Publish requests for its lifetime ends; the next
// Publish says so with a status change, the one after gets
// BadNoSubscription at once. The lifetime is revised to three keep-alives.
TEST_F(OpcUaSubscriptionServiceTest, ExpiredSubscriptionIsReported) {
  auto created = Subscribe(10.0, /*keep_alive=*/2, /*lifetime=*/1);
  ASSERT_FALSE(created.fault);
  EXPECT_EQ(created.response->RevisedLifetimeCount, 6u);
  ASSERT_TRUE(WaitUntil([&] { return session_->subscription_count() == 0; },
                        std::chrono::seconds(30)));
  auto status = ReadPublish(SendPublish());
  ASSERT_TRUE(status.received);
  ASSERT_FALSE(status.fault);
  EXPECT_EQ(status.response->SubscriptionId, 1u);
  const OpcUa_NotificationMessage& message =
      status.response->NotificationMessage;
  EXPECT_EQ(message.SequenceNumber, 1u);
  ASSERT_EQ(message.NoOfNotificationData, 1);
  ASSERT_EQ(message.NotificationData[0].Body.EncodeableObject.Type,
            &OpcUa_StatusChangeNotification_EncodeableType);
  EXPECT_EQ(static_cast<const OpcUa_StatusChangeNotification*>(
                message.NotificationData[0].Body.EncodeableObject.Object)
                ->Status,
            OpcUa_BadTimeout);
  EXPECT_EQ(ReadPublish(SendPublish()).fault, kBadNoSubscription);
}

// Waiting Publish requests are answered when the session is closed or its
// last subscription deleted; the subscriptions end with the session.
TEST_F(OpcUaSubscriptionServiceTest, PublishesAreAnsweredWhenNothingCanServe) {
  EXPECT_EQ(ReadPublish(SendPublish()).fault, kBadNoSubscription);
  ASSERT_FALSE(Subscribe(std::numeric_limits<double>::infinity()).fault);
  const uint32_t waiting = SendPublish();
  ASSERT_TRUE(
      WaitUntil([&] { return session_->pending_publish_count() == 1; }));
  Owned<OpcUa_DeleteSubscriptionsRequest> remove;
  Vector<OpcUa_UInt32> ids(1);
  ids[0] = 1;
  ids.release(&remove->NoOfSubscriptionIds, &remove->SubscriptionIds);
  Check(CopyNodeId(&token_.get(), &remove->RequestHeader.AuthenticationToken));
  client_.SendRequest(&OpcUa_DeleteSubscriptionsRequest_EncodeableType,
                      &remove.get());
  // The waiting Publish is answered before the deletion is.
  EXPECT_EQ(ReadPublish(waiting).fault, kBadNoSubscription);
  ASSERT_TRUE(client_.ReadResponse());

  ASSERT_FALSE(Subscribe(std::numeric_limits<double>::infinity()).fault);
  auto subscription = session_->FindSubscription(2);
  ASSERT_TRUE(subscription);
  const uint32_t closing = SendPublish();
  ASSERT_TRUE(
      WaitUntil([&] { return session_->pending_publish_count() == 1; }));
  Owned<OpcUa_CloseSessionRequest> close;
  close->DeleteSubscriptions = false;
  Check(CopyNodeId(&token_.get(), &close->RequestHeader.AuthenticationToken));
  client_.SendRequest(&OpcUa_CloseSessionRequest_EncodeableType, &close.get());
  EXPECT_EQ(ReadPublish(closing).fault, kBadSessionClosed);
  auto closed = client_.ReadResponse();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(RawClient::FaultOf(*closed));
  EXPECT_TRUE(subscription->closed());
  EXPECT_EQ(endpoint().session_count(), 0u);
  // One that reaches the session after it closed is answered too.
  Owned<OpcUa_PublishRequest> late;
  std::optional<OpcUa_StatusCode> late_result;
  session_->Publish(late.get(), [&](PublishResponse&& response) {
    late_result = response->ResponseHeader.ServiceResult;
  });
  EXPECT_EQ(late_result, kBadSessionClosed);
}

// The session's own timer, in real time, ends a Publish past its hint.
TEST_F(OpcUaServerTest, PublishTimesOutOnTheSessionTimer) {
  StartServer();
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto session = CreateSession(client);
  ASSERT_FALSE(session.fault);
  ASSERT_TRUE(client.ActivateSession(session.response->AuthenticationToken));
  Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  subscribe->RequestedPublishingInterval = 1e6;
  subscribe->RequestedMaxKeepAliveCount = 100;
  ASSERT_FALSE(CallWithToken<OpcUa_CreateSubscriptionResponse>(
                   client, session.response->AuthenticationToken, subscribe)
                   .fault);
  Owned<OpcUa_PublishRequest> publish;
  publish->RequestHeader.TimeoutHint = 200;
  const auto sent = std::chrono::steady_clock::now();
  auto answer = CallWithToken<OpcUa_PublishResponse>(
      client, session.response->AuthenticationToken, publish);
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.fault, OpcUa_BadTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - sent,
            std::chrono::milliseconds(200));
}

// Sixty addresses of one /24 keep reopening channels without a session:
// root, from another group, gets in every time, also when its client
// pauses between CreateSession and ActivateSession (a slow network).
TEST_F(OpcUaServerTest, RootGetsInWhileOneAddressGroupReopensChannels) {
  AcceptUsers();
  // Answered at once: each client here waits for its answer in turn.
  limits_.pre_session_wait = base::TimeDelta();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> attack;
  size_t refused = 0;
  auto reopen = [&] {
    if (attack.size() > 40) attack.erase(attack.begin(), attack.begin() + 20);
    for (int a = 1; a <= 60; ++a) {
      auto client = std::make_unique<RawClient>();
      client->local_address = "127.0.2." + std::to_string(a);
      if (client->Handshake(port_))
        attack.push_back(std::move(client));
      else
        ++refused;
    }
  };
  int got_in = 0;
  for (int pause_ms : {0, 0, 100, 100, 300, 300}) {
    reopen();
    RawClient root;
    root.local_address = "127.0.0.9";
    if (!Connect(root)) continue;
    reopen();
    auto session = CreateSession(root);
    if (!session.received || session.fault) continue;
    reopen();
    clock_.Advance(base::TimeDelta::FromMilliseconds(pause_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    reopen();
    if (ActivateAs(root, session.response->AuthenticationToken, "root"))
      continue;
    got_in +=
        ReadWith(root, session.response->AuthenticationToken) == std::nullopt;
  }
  EXPECT_EQ(got_in, 6);
  // Past its share the crowd takes only its own places when every place
  // is held, or is refused.
  std::printf("attackers refused at accept: %zu\n", refused);
}

// Whoever fills a pool that a newcomer meets before it can log in, root
// from another address group still gets in: sessions created and never
// activated from four addresses of one /24, channels without a session of
// four groups each at its share, and the connections of an ordinary
// user's activated sessions beside one group's channels without a session.
TEST_F(OpcUaServerTest, UnactivatedSessionsOfOneGroupLeaveRoomForRoot) {
  AcceptUsers();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> attack;
  for (int a = 1; a <= 4; ++a) {
    auto client = std::make_unique<RawClient>();
    client->local_address = "127.0.1." + std::to_string(a);
    ASSERT_TRUE(Connect(*client));
    for (size_t i = 0; i < limits_.max_unactivated_sessions_per_address; ++i)
      CreateSession(*client);
    attack.push_back(std::move(client));
  }
  EXPECT_TRUE(RootGetsIn("127.0.2.9"));
}

TEST_F(OpcUaServerTest, ChannelsOfGroupsAtTheirSharesLeaveRoomForRoot) {
  AcceptUsers();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> attack;
  const size_t groups =
      limits_.max_pre_session_channels / limits_.pre_session_group_share;
  for (size_t g = 1; g <= groups; ++g) {
    for (size_t a = 1; a <= limits_.pre_session_group_share; ++a) {
      auto client = std::make_unique<RawClient>();
      client->local_address =
          "127.0." + std::to_string(g) + "." + std::to_string(a);
      ASSERT_TRUE(Connect(*client)) << client->local_address;
      attack.push_back(std::move(client));
    }
  }
  // Silent past their handshake time: no longer spared as progressing.
  clock_.Advance(limits_.handshake_time + base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(RootGetsIn("127.0.99.9"));
}

TEST_F(OpcUaServerTest, ActivatedChannelsLeaveRoomForRootToConnect) {
  limits_.max_connections = 10;
  limits_.max_sessions = 8;
  limits_.sessions_reserve = 2;
  limits_.sessions_per_user = 6;
  limits_.max_pre_session_channels = 8;
  limits_.pre_session_group_share = 4;
  AcceptUsers();
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> attack;
  // u1 (no rights) activates all it may, one session a channel.
  for (int i = 0; i < 6; ++i) {
    auto client = std::make_unique<RawClient>();
    client->local_address = "127.0.1.1";
    ASSERT_TRUE(Connect(*client));
    auto session = CreateSession(*client);
    ASSERT_FALSE(session.fault);
    ASSERT_EQ(ActivateAs(*client, session.response->AuthenticationToken, "u1"),
              std::nullopt);
    attack.push_back(std::move(client));
  }
  // One group's share of channels without a session.
  for (int a = 1; a <= 4; ++a) {
    auto client = std::make_unique<RawClient>();
    client->local_address = "127.0.3." + std::to_string(a);
    ASSERT_TRUE(Connect(*client));
    attack.push_back(std::move(client));
  }
  EXPECT_TRUE(RootGetsIn("127.0.99.9"));
}

// With u1 and the anonymous clients holding all the sessions,
// subscriptions and monitored items they may, root (full rights) still
// creates a session, a subscription and items within the reserves.
TEST_F(OpcUaServerTest, RootFindsTheReservesWhenOthersHoldAllTheyMay) {
  AcceptUsers();
  limits_.max_sessions = 10;
  limits_.sessions_per_user = 5;
  limits_.sessions_reserve = 2;
  limits_.max_subscriptions = 10;
  limits_.subscriptions_per_user = 5;
  limits_.subscriptions_reserve = 2;
  limits_.max_monitored_items = 100;
  limits_.monitored_items_per_user = 50;
  limits_.monitored_items_reserve = 20;
  StartServer(&clock_);
  struct Held {
    std::unique_ptr<RawClient> client;
    NodeIdKey token;
  };
  std::vector<Held> held;
  // Sessions of `user` (null: anonymous) until refused.
  auto take_sessions = [&](const char* user) {
    size_t made = 0;
    for (int i = 0; i < 20; ++i) {
      auto client = std::make_unique<RawClient>();
      // Anonymous clients from addresses of their own, as one address
      // holds at most a quarter of their share.
      client->local_address =
          user ? "127.0.1.1" : "127.0." + std::to_string(3 + i) + ".1";
      if (!Connect(*client)) break;
      auto session = CreateSession(*client);
      if (!session.received || session.fault) break;
      if (ActivateAs(*client, session.response->AuthenticationToken, user))
        break;
      held.push_back({std::move(client),
                      NodeIdKey(session.response->AuthenticationToken)});
      ++made;
    }
    return made;
  };
  auto subscribe = [&](RawClient& client,
                       const OpcUa_NodeId& token) -> std::optional<uint32_t> {
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = 1000;
    request->RequestedMaxKeepAliveCount = 10;
    auto answer =
        CallWithToken<OpcUa_CreateSubscriptionResponse>(client, token, request);
    if (!answer.received || answer.fault) return std::nullopt;
    return answer.response->SubscriptionId;
  };
  // Items on the server's clock, queue 1 (one place each): how many were
  // made of `count`.
  auto monitor = [&](RawClient& client, const OpcUa_NodeId& token,
                     uint32_t subscription, int count) {
    Owned<OpcUa_CreateMonitoredItemsRequest> request;
    request->SubscriptionId = subscription;
    Vector<OpcUa_MonitoredItemCreateRequest> items(count);
    for (int i = 0; i < count; ++i) {
      items[i].ItemToMonitor.NodeId.Identifier.Numeric = 2258;
      items[i].ItemToMonitor.AttributeId = 13;
      items[i].MonitoringMode = 2;
      items[i].RequestedParameters.ClientHandle = static_cast<uint32_t>(i);
      items[i].RequestedParameters.SamplingInterval = 1000;
      items[i].RequestedParameters.QueueSize = 1;
    }
    items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
    auto answer = CallWithToken<OpcUa_CreateMonitoredItemsResponse>(
        client, token, request);
    int good = 0;
    if (answer.received && !answer.fault) {
      for (int i = 0; i < answer.response->NoOfResults; ++i)
        good += OpcUa_IsGood(answer.response->Results[i].StatusCode);
    }
    return good;
  };
  // u1 takes its share, the anonymous clients the rest outside the
  // reserve.
  EXPECT_EQ(take_sessions("u1"), 5u);
  EXPECT_EQ(take_sessions(nullptr), 3u);
  int items_held = 0;
  size_t subscriptions_held = 0;
  for (auto& one : held) {
    while (auto id = subscribe(*one.client, one.token.get())) {
      ++subscriptions_held;
      items_held += monitor(*one.client, one.token.get(), *id, 50);
    }
  }
  EXPECT_EQ(subscriptions_held, 8u);
  EXPECT_EQ(items_held, 80);

  RawClient root;
  root.local_address = "127.0.0.9";
  ASSERT_TRUE(Connect(root));
  auto session = CreateSession(root);
  ASSERT_FALSE(session.fault);
  ASSERT_EQ(ActivateAs(root, session.response->AuthenticationToken, "root"),
            std::nullopt);
  const OpcUa_NodeId& token = session.response->AuthenticationToken;
  auto subscription = subscribe(root, token);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(monitor(root, token, *subscription, 20), 20);
  // An ordinary user finds nothing left: the reserve is root's.
  RawClient other;
  other.local_address = "127.0.4.1";
  ASSERT_TRUE(Connect(other));
  auto refused = CreateSession(other);
  ASSERT_FALSE(refused.fault);
  EXPECT_EQ(ActivateAs(other, refused.response->AuthenticationToken, "u2"),
            kBadTooManySessions);
}

// The anonymous clients' share is shared by their address groups (half
// each) and addresses (a quarter each): one anonymous client cannot take
// all the anonymous sessions and subscriptions. A session activated as a
// user takes its subscriptions, their counted places and their queues'
// principal with it, so that another anonymous client finds them free.
TEST_F(OpcUaServerTest, AnonymousPlacesAreSharedByAddress) {
  AcceptUsers();
  limits_.sessions_per_user = 8;
  limits_.subscriptions_per_user = 8;
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  // An anonymous session from `address`: its token, or null when refused.
  auto anonymous = [&](const std::string& address) -> std::optional<NodeIdKey> {
    clients.push_back(std::make_unique<RawClient>());
    RawClient& client = *clients.back();
    client.local_address = address;
    if (!Connect(client)) return std::nullopt;
    auto session = CreateSession(client);
    if (session.fault) return std::nullopt;
    if (ActivateAs(client, session.response->AuthenticationToken, nullptr))
      return std::nullopt;
    return NodeIdKey(session.response->AuthenticationToken);
  };
  auto subscribe = [&](RawClient& client, const OpcUa_NodeId& token) {
    return Subscribes(client, token);
  };
  // Two sessions an address, four a group.
  auto first = anonymous("127.0.1.1");
  ASSERT_TRUE(first);
  RawClient& first_client = *clients.back();
  EXPECT_TRUE(anonymous("127.0.1.1"));
  EXPECT_FALSE(anonymous("127.0.1.1"));
  EXPECT_TRUE(anonymous("127.0.1.2"));
  EXPECT_TRUE(anonymous("127.0.1.3"));
  EXPECT_FALSE(anonymous("127.0.1.4"));
  auto other = anonymous("127.0.2.1");
  ASSERT_TRUE(other);
  RawClient& other_client = *clients.back();
  // Two subscriptions an address.
  EXPECT_TRUE(subscribe(first_client, first->get()));
  EXPECT_TRUE(subscribe(first_client, first->get()));
  EXPECT_FALSE(subscribe(first_client, first->get()));
  EXPECT_TRUE(subscribe(other_client, other->get()));

  // Activated as a user, the first session takes its subscriptions along.
  ASSERT_EQ(ActivateAs(first_client, first->get(), "u1"), std::nullopt);
  auto again = anonymous("127.0.1.1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(subscribe(*clients.back(), again->get()));
  EXPECT_TRUE(subscribe(*clients.back(), again->get()));
  {
    std::lock_guard<std::mutex> lock(endpoint().pools().mutex);
    EXPECT_EQ(endpoint().pools().subscriptions.HeldBy(AnonymousPrincipal()),
              3u);
  }
}

// A subscription's queued notifications are charged to the principal of
// its session as it is now: after a user's session is re-activated
// anonymously, what its subscription queues is the anonymous clients'.
TEST_F(OpcUaServerTest, ReactivatedSessionMovesItsQueuesPrincipal) {
  AcceptUsers();
  StartServer(&clock_);
  RawClient client;
  ASSERT_TRUE(Connect(client));
  auto session = UserSession(client);
  ASSERT_FALSE(session.fault);
  const OpcUa_NodeId& token = session.response->AuthenticationToken;
  Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  subscribe->RequestedPublishingInterval = 1000;
  subscribe->RequestedMaxKeepAliveCount = 10;
  auto made =
      CallWithToken<OpcUa_CreateSubscriptionResponse>(client, token, subscribe);
  ASSERT_FALSE(made.fault);
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  request->SubscriptionId = made.response->SubscriptionId;
  Vector<OpcUa_MonitoredItemCreateRequest> items(1);
  items[0].ItemToMonitor.NodeId.Identifier.Numeric = 2258;
  items[0].ItemToMonitor.AttributeId = 13;
  items[0].MonitoringMode = 2;
  items[0].RequestedParameters.SamplingInterval = 1000;
  items[0].RequestedParameters.QueueSize = 5;
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  auto monitored =
      CallWithToken<OpcUa_CreateMonitoredItemsResponse>(client, token, request);
  ASSERT_FALSE(monitored.fault);
  NotificationBudget& budget = endpoint().notification_budget();
  EXPECT_EQ(budget.ReservedBy(AnonymousPrincipal()), 0u);
  const size_t reserved = budget.reserved_total();
  EXPECT_GT(reserved, 0u);
  ASSERT_EQ(ActivateAs(client, token, nullptr), std::nullopt);
  EXPECT_EQ(budget.ReservedBy(AnonymousPrincipal()), reserved);
}

// Subscriptions whose clients never publish stay within the endpoint's
// budget of queued notifications (set small here): the anonymous clients,
// together holding the most, lose their oldest; root's subscription, within
// its share, keeps all.
TEST_F(OpcUaServerTest, UnpublishedNotificationsStayWithinTheEndpointsBudget) {
  AcceptUsers();
  limits_.max_queued_notifications = 1000;
  limits_.queued_notifications_per_user = 250;
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  // A subscription of a session of `user` (null: anonymous) that never
  // ticks in the test, as the endpoint holds it; null on a failure.
  auto open = [&](const char* user,
                  const char* address) -> std::shared_ptr<Subscription> {
    auto client = std::make_unique<RawClient>();
    client->local_address = address;
    if (!Connect(*client)) return nullptr;
    auto session = CreateSession(*client);
    if (!session.received || session.fault) return nullptr;
    const OpcUa_NodeId& token = session.response->AuthenticationToken;
    if (ActivateAs(*client, token, user)) return nullptr;
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = 1e9;
    auto answer =
        CallWithToken<OpcUa_CreateSubscriptionResponse>(*client, token, request);
    if (!answer.received || answer.fault) return nullptr;
    auto held = endpoint().FindSession(token);
    clients.push_back(std::move(client));
    return held ? held->FindSubscription(answer.response->SubscriptionId)
                : nullptr;
  };
  std::vector<std::shared_ptr<Subscription>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(open(nullptr, "127.0.3.1"));
    ASSERT_TRUE(flood.back());
  }
  auto root = open("root", "127.0.0.9");
  ASSERT_TRUE(root);
  for (uint32_t round = 0; round < 500; ++round) {
    for (auto& subscription : flood)
      subscription->Enqueue(subscription_unittest::Note(round));
    if (round < 200) root->Enqueue(subscription_unittest::Note(round));
    ASSERT_LE(endpoint().notification_budget().total(), 1000u) << round;
  }
  EXPECT_EQ(root->queue_size(), 200u);
  EXPECT_EQ(root->dropped_notifications(), 0u);
  size_t flood_queued = 0;
  for (auto& subscription : flood) flood_queued += subscription->queue_size();
  EXPECT_EQ(flood_queued + 200, endpoint().notification_budget().total());
}

// Re-activated as another principal, a session takes its subscriptions
// along only when they fit that principal's shares: users cannot pour
// their subscriptions into the anonymous clients' share (a quarter an
// address, half a /24 here) and free their own to do it again. A refused
// session stays active as its user; other anonymous clients still
// subscribe.
TEST_F(OpcUaServerTest, ReactivationWithinTheNewPrincipalsSharesOnly) {
  AcceptUsers();
  limits_.subscriptions_per_user = 8;
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  auto subscribe = [&](RawClient& client, const OpcUa_NodeId& token) {
    return Subscribes(client, token);
  };
  auto anonymous_held = [&] {
    std::lock_guard<std::mutex> lock(endpoint().pools().mutex);
    return endpoint().pools().subscriptions.HeldBy(AnonymousPrincipal());
  };
  size_t accepted = 0;
  for (int u = 1; u <= 8; ++u) {
    clients.push_back(std::make_unique<RawClient>());
    RawClient& client = *clients.back();
    client.local_address = "127.0.1." + std::to_string(1 + u % 3);
    ASSERT_TRUE(Connect(client));
    auto session = CreateSession(client);
    ASSERT_FALSE(session.fault);
    const OpcUa_NodeId& token = session.response->AuthenticationToken;
    const std::string user = "u" + std::to_string(u);
    ASSERT_EQ(ActivateAs(client, token, user.c_str()), std::nullopt);
    ASSERT_TRUE(subscribe(client, token));
    ASSERT_TRUE(subscribe(client, token));
    const size_t before = anonymous_held();
    const auto fault = ActivateAs(client, token, nullptr);
    if (!fault) {
      ++accepted;
      EXPECT_EQ(anonymous_held(), before + 2) << user;
      continue;
    }
    EXPECT_EQ(*fault, kBadTooManySubscriptions) << user;
    EXPECT_EQ(anonymous_held(), before) << user;
    // Still active as its user, with its subscriptions.
    auto held = endpoint().FindSession(token);
    ASSERT_TRUE(held);
    const Principal principal = held->principal();
    EXPECT_NE(principal, AnonymousPrincipal()) << user;
    EXPECT_TRUE(subscribe(client, token)) << user;
    std::lock_guard<std::mutex> lock(endpoint().pools().mutex);
    EXPECT_EQ(endpoint().pools().subscriptions.HeldBy(principal), 3u) << user;
  }
  // Two addresses at their quarter fill the /24's half; the third address
  // of it gets nothing.
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(anonymous_held(), 4u);
  // An anonymous client of another /24 still subscribes.
  clients.push_back(std::make_unique<RawClient>());
  RawClient& other = *clients.back();
  other.local_address = "127.0.2.1";
  ASSERT_TRUE(Connect(other));
  auto session = CreateSession(other);
  ASSERT_FALSE(session.fault);
  const OpcUa_NodeId& token = session.response->AuthenticationToken;
  ASSERT_EQ(ActivateAs(other, token, nullptr), std::nullopt);
  EXPECT_TRUE(subscribe(other, token));
  EXPECT_TRUE(subscribe(other, token));
}

// The anonymous clients' queue sizes are shared by address group (half of
// their share) and address (a quarter), as their other places are: one
// anonymous address asking large queues gets its part, the floor of one
// beyond it, and leaves anonymous clients of other /24s their sizes.
// Re-activation moves no more than the parts onto one anonymous address:
// users cannot pour their grants there.
TEST_F(OpcUaServerTest, AnonymousQueueSizesAreSharedByAddress) {
  AcceptUsers();
  limits_.max_queued_notifications = 10'000;
  limits_.queued_notifications_per_user = 800;
  limits_.queued_notifications_reserve = 0;
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  // A session from `address`, activated as `user` (null: anonymous), with
  // one subscription: the client, its token and the subscription's id.
  struct Held {
    RawClient* client = nullptr;
    NodeIdKey token;
    uint32_t subscription = 0;
  };
  auto open = [&](const std::string& address, const char* user) {
    Held held;
    clients.push_back(std::make_unique<RawClient>());
    RawClient& client = *clients.back();
    client.local_address = address;
    EXPECT_TRUE(Connect(client));
    auto session = CreateSession(client);
    EXPECT_FALSE(session.fault);
    if (session.fault || !session.received) return held;
    const OpcUa_NodeId& token = session.response->AuthenticationToken;
    EXPECT_EQ(ActivateAs(client, token, user), std::nullopt);
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = 1000;
    request->RequestedMaxKeepAliveCount = 10;
    auto made =
        CallWithToken<OpcUa_CreateSubscriptionResponse>(client, token, request);
    EXPECT_FALSE(made.fault);
    held = {&client, NodeIdKey(token),
            made.received && !made.fault ? made.response->SubscriptionId : 0};
    return held;
  };
  // `count` items on the server's clock asking a queue of `queue`: the sum
  // of the revised queue sizes.
  auto monitor = [&](const Held& held, int count, uint32_t queue) {
    Owned<OpcUa_CreateMonitoredItemsRequest> request;
    request->SubscriptionId = held.subscription;
    Vector<OpcUa_MonitoredItemCreateRequest> items(count);
    for (int i = 0; i < count; ++i) {
      items[i].ItemToMonitor.NodeId.Identifier.Numeric = 2258;
      items[i].ItemToMonitor.AttributeId = 13;
      items[i].MonitoringMode = 2;
      items[i].RequestedParameters.ClientHandle = static_cast<uint32_t>(i);
      items[i].RequestedParameters.SamplingInterval = 1000;
      items[i].RequestedParameters.QueueSize = queue;
    }
    items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
    auto answer = CallWithToken<OpcUa_CreateMonitoredItemsResponse>(
        *held.client, held.token.get(), request);
    size_t granted = 0;
    EXPECT_TRUE(answer.received && !answer.fault);
    if (answer.received && !answer.fault) {
      for (int i = 0; i < answer.response->NoOfResults; ++i) {
        EXPECT_EQ(answer.response->Results[i].StatusCode, OpcUa_Good);
        granted += answer.response->Results[i].RevisedQueueSize;
      }
    }
    return granted;
  };
  NotificationBudget& budget = endpoint().notification_budget();
  const Principal at = Principal::ForAddress("127.0.1.1");

  // One address asks 50 queues of 10: its quarter (200), then the floors.
  const Held greedy = open("127.0.1.1", nullptr);
  EXPECT_EQ(monitor(greedy, 50, 10), 200u + 30u);
  EXPECT_EQ(budget.AnonymousReservedByAddress(at), 230u);
  // A neighbour of its /24 gets what is left of the group's half.
  const Held neighbour = open("127.0.1.2", nullptr);
  EXPECT_EQ(monitor(neighbour, 30, 10), 170u + 13u);
  EXPECT_EQ(budget.AnonymousReservedByGroup(at), 413u);
  // An anonymous client of another /24 gets its queues.
  EXPECT_EQ(monitor(open("127.0.2.1", nullptr), 10, 10), 100u);
  EXPECT_EQ(budget.ReservedBy(AnonymousPrincipal()), 230u + 183u + 100u);

  // Users with 5 queues of 10 each, re-activated anonymously from one
  // address of a third /24: four fit its quarter (with a place of one an
  // item beyond it), the fifth is refused and stays its user's.
  const Principal pool_at = Principal::ForAddress("127.0.4.1");
  std::vector<std::optional<uint32_t>> faults;
  for (int u = 1; u <= 5; ++u) {
    const std::string user = "u" + std::to_string(u);
    const Held held = open("127.0.4.1", user.c_str());
    ASSERT_EQ(monitor(held, 5, 10), 50u) << user;
    faults.push_back(ActivateAs(*held.client, held.token.get(), nullptr));
  }
  EXPECT_EQ(faults,
            (std::vector<std::optional<uint32_t>>{
                std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                kBadTooManySubscriptions}));
  EXPECT_EQ(budget.AnonymousReservedByAddress(pool_at), 200u);
  EXPECT_EQ(budget.ReservedBy(Principal::ForUser("u5", false)), 50u);
  // Nor onto the greedy address: its part is taken.
  const Held sixth = open("127.0.1.1", "u6");
  ASSERT_EQ(monitor(sixth, 5, 10), 50u);
  EXPECT_EQ(ActivateAs(*sixth.client, sixth.token.get(), nullptr),
            kBadTooManySubscriptions);
  EXPECT_EQ(budget.AnonymousReservedByAddress(at), 230u);
  // An anonymous session activated again from another address takes its
  // grants to that address's part.
  clients.push_back(std::make_unique<RawClient>());
  RawClient& moved = *clients.back();
  moved.local_address = "127.0.1.3";
  ASSERT_TRUE(Connect(moved));
  EXPECT_EQ(ActivateAs(moved, neighbour.token.get(), nullptr), std::nullopt);
  EXPECT_EQ(budget.AnonymousReservedByAddress(
                Principal::ForAddress("127.0.1.3")),
            183u);
  EXPECT_EQ(budget.AnonymousReservedByAddress(
                Principal::ForAddress("127.0.1.2")),
            0u);
  EXPECT_EQ(budget.AnonymousReservedByGroup(at), 413u);
}

// Sessions never activated from as many address groups as the endpoint
// takes, one each: a newcomer of another group holds none, fewer than each
// of them, and takes the oldest one's place.
TEST_F(OpcUaServerTest, OneUnactivatedSessionPerGroupLeavesRoomForRoot) {
  AcceptUsers();
  limits_.max_unactivated_sessions = 8;
  StartServer(&clock_);
  std::vector<std::unique_ptr<RawClient>> attack;
  for (size_t g = 1; g <= limits_.max_unactivated_sessions; ++g) {
    auto client = std::make_unique<RawClient>();
    client->local_address = "127.0." + std::to_string(g) + ".1";
    ASSERT_TRUE(Connect(*client));
    ASSERT_FALSE(CreateSession(*client).fault) << g;
    attack.push_back(std::move(client));
  }
  EXPECT_TRUE(RootGetsIn("127.0.99.9"));
  EXPECT_EQ(endpoint().session_count(), limits_.max_unactivated_sessions);
}

}  // namespace
}  // namespace opcua::server
