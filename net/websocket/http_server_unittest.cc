#include "net/websocket/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "net/base/message_limits.h"
#include "net/websocket/http_server_internal.h"
#include "net/websocket/websocket_test_util.h"

namespace {

using websocket_test::ClientFrame;
using websocket_test::TestClient;

struct RecordedEvent {
  HttpEvent event;
  std::string uri;
  std::string content;
  int first_byte = 0;
  int header_count = 0;
};

// Records every event except polls; answers requests and frames with
// `request_result`.
struct Recorder {
  std::vector<RecordedEvent> events;
  int request_result = 1;
  int handshake_result = 0;
  int connected_result = 1;
  // The last connection upgraded to WebSocket, until it closes.
  HttpConnection* websocket = nullptr;
  // The last connection accepted, until it closes.
  HttpConnection* connected = nullptr;

  static int Handle(HttpConnection* connection, HttpEvent event) {
    auto* self = static_cast<Recorder*>(connection->server_data);
    if (event == HttpEvent::kPoll || event == HttpEvent::kReceived) return 0;
    if (event == HttpEvent::kWebSocketOpened) self->websocket = connection;
    if (event == HttpEvent::kConnected) self->connected = connection;
    if (event == HttpEvent::kClosed && self->websocket == connection)
      self->websocket = nullptr;
    if (event == HttpEvent::kClosed && self->connected == connection)
      self->connected = nullptr;
    RecordedEvent record{event};
    if (connection->uri) record.uri = connection->uri;
    if (event == HttpEvent::kRequest) {
      record.content.assign(connection->content, connection->content_length);
      record.first_byte = connection->websocket_first_byte;
      record.header_count = connection->header_count;
    }
    self->events.push_back(record);
    if (event == HttpEvent::kRequest) return self->request_result;
    if (event == HttpEvent::kWebSocketHandshake) return self->handshake_result;
    if (event == HttpEvent::kConnected) return self->connected_result;
    return 0;
  }

  size_t Count(HttpEvent event) const {
    size_t n = 0;
    for (const auto& e : events) n += e.event == event;
    return n;
  }
  std::vector<RecordedEvent> Requests() const {
    std::vector<RecordedEvent> result;
    for (const auto& e : events)
      if (e.event == HttpEvent::kRequest) result.push_back(e);
    return result;
  }
};

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServerCreate(&recorder_, &Recorder::Handle);
    ASSERT_NE(server_, nullptr);
    HttpServerSetTickClock(server_, &clock_);
    ASSERT_EQ(HttpServerSetOption(server_, "listening_port", "127.0.0.1:0"),
              nullptr);
    port_ = static_cast<uint16_t>(
        std::stoi(HttpServerGetOption(server_, "listening_port")));
  }
  void TearDown() override {
    HttpServerDestroy(&server_);
    if (limit_raised_) setrlimit(RLIMIT_NOFILE, &saved_limit_);
  }

  // Raises the process's soft limit of descriptors to at least `wanted`
  // until the test ends; false when the hard limit is lower.
  bool RaiseDescriptorLimit(rlim_t wanted) {
    if (getrlimit(RLIMIT_NOFILE, &saved_limit_) != 0) {
      ADD_FAILURE() << "getrlimit failed";
      return false;
    }
    if (saved_limit_.rlim_max != RLIM_INFINITY &&
        saved_limit_.rlim_max < wanted)
      return false;
    rlimit raised = saved_limit_;
    raised.rlim_cur = std::max(saved_limit_.rlim_cur, wanted);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      ADD_FAILURE() << "setrlimit failed";
      return false;
    }
    limit_raised_ = true;
    return true;
  }

  websocket_test::Pump pump() {
    return [this] { HttpServerPoll(server_, 1); };
  }

  // A connected client that has completed the handshake.
  std::unique_ptr<TestClient> WebSocketClient(int receive_buffer = 0) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->Connect(port_, nullptr, receive_buffer));
    EXPECT_TRUE(client->Handshake(pump()));
    return client;
  }

  // Sends `request` on a new connection; the reply up to the server's close.
  std::string Exchange(const std::string& request) {
    TestClient client;
    EXPECT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.Send(request));
    EXPECT_TRUE(client.WaitClosed(pump()));
    return client.received();
  }

  base::TestTickClock clock_;
  Recorder recorder_;
  HttpServer* server_ = nullptr;
  uint16_t port_ = 0;
  rlimit saved_limit_ = {};
  bool limit_raised_ = false;
};

TEST(HttpServerOptionTest, NamesDefaultsAndPorts) {
  HttpServer* server = HttpServerCreate(nullptr, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_STREQ(HttpServerSetOption(server, "Document_root", "/"),
               "No such option");
  EXPECT_STREQ(HttpServerGetOption(server, "enable_directory_listing"), "yes");
  EXPECT_STREQ(HttpServerGetOption(server, "index_files"),
               "index.html,index.htm,index.shtml,index.cgi,index.php");
  EXPECT_EQ(HttpServerGetOption(server, "document_root"), nullptr);
  EXPECT_EQ(HttpServerSetOption(server, "document_root", "/tmp"), nullptr);
  EXPECT_STREQ(HttpServerGetOption(server, "document_root"), "/tmp");
  EXPECT_EQ(HttpServerSetOption(server, "document_root", ""), nullptr);
  EXPECT_EQ(HttpServerGetOption(server, "document_root"), nullptr);

  for (const char* bad : {"65536", "99999", "12ab", "", "-1",
                          "127.0.0.1:", ":80", "udp://0", "ssl://0"}) {
    if (!*bad) continue;  // empty leaves the option unset
    EXPECT_STREQ(HttpServerSetOption(server, "listening_port", bad),
                 "Cannot bind to port")
        << bad;
  }
  // A host is said to be no address, or not to resolve, rather than the
  // port blamed.
  EXPECT_STREQ(HttpServerSetOption(server, "listening_port", "127.0.0.300:0"),
               "127.0.0.300 is not an address");
  EXPECT_TRUE(std::string(HttpServerSetOption(server, "listening_port",
                                              "no.such.host.invalid:0"))
                  .starts_with("Cannot resolve no.such.host.invalid: "));
  for (const char* good :
       {"0", "tcp://0", "127.0.0.1:0", "localhost:0", "ssl://0:cert:key"}) {
    EXPECT_EQ(HttpServerSetOption(server, "listening_port", good), nullptr)
        << good;
    // The value reads back as the port that was bound.
    EXPECT_NE(std::stoi(HttpServerGetOption(server, "listening_port")), 0);
  }
  HttpServerDestroy(&server);
  EXPECT_EQ(server, nullptr);
}

// What a send buffer holds stays about what waits in it: an answer of
// megabytes sent, or mostly sent, leaves no buffer of its size behind, which
// no count of queued bytes would show.
TEST(ByteBufferTest, MemoryFollowsWhatWaits) {
  constexpr size_t kMiB = 1 << 20;
  const std::string answer(8 * kMiB, 'x');
  const struct {
    const char* name;
    size_t consumed;
    size_t most_held;
  } kCases[] = {
      {"all sent", 8 * kMiB, 65536},
      {"three quarters sent", 6 * kMiB, 4 * kMiB},
      {"a little sent", 64 * 1024, 8 * kMiB + 64 * 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http_internal::ByteBuffer buffer;
    buffer.Append(answer);
    buffer.Consume(c.consumed);
    EXPECT_EQ(buffer.size(), answer.size() - c.consumed);
    EXPECT_EQ(buffer.consumed(), c.consumed);
    EXPECT_LE(buffer.capacity(), c.most_held);
    if (!buffer.empty()) EXPECT_EQ(buffer.data()[0], 'x');
  }
  // A second answer after most of the first went reuses the room of what
  // went instead of growing past both.
  http_internal::ByteBuffer buffer;
  buffer.Append(answer);
  buffer.Consume(answer.size() - 1024);
  buffer.Append(answer);
  EXPECT_EQ(buffer.size(), answer.size() + 1024);
  EXPECT_LE(buffer.capacity(), 2 * answer.size());
}

TEST_F(HttpServerTest, BusyPortFailsAndQuickReopenSucceeds) {
  // A port no outgoing connection takes while it is free.
  port_ = websocket_test::PortOutsideEphemeralRange();
  ASSERT_NE(port_, 0);
  HttpServerDestroy(&server_);
  server_ = HttpServerCreate(&recorder_, &Recorder::Handle);
  HttpServerSetTickClock(server_, &clock_);
  ASSERT_EQ(HttpServerSetOption(server_, "listening_port",
                                ("127.0.0.1:" + std::to_string(port_)).c_str()),
            nullptr);
  std::string port = std::to_string(port_);
  HttpServer* other = HttpServerCreate(nullptr, nullptr);
  // With the system's reason.
  EXPECT_EQ(
      std::string(HttpServerSetOption(other, "listening_port", port.c_str())),
      "Cannot bind to port " + port + ": Address already in use");

  // A served connection leaves the port in TIME_WAIT on the server's side.
  recorder_.request_result = 1;
  {
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.Send("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(client.WaitClosed(pump()));
  }
  HttpServerDestroy(&server_);
  EXPECT_EQ(HttpServerSetOption(other, "listening_port", port.c_str()),
            nullptr);
  HttpServerDestroy(&other);
}

TEST_F(HttpServerTest, ErrorReplies) {
  recorder_.request_result = 0;  // declined: the built-in handling answers
  struct Case {
    const char* request;
    const char* status_line;
  } cases[] = {
      {"FOO / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"GET / FTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET nohost HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Decoded control bytes could split a Location header.
      {"GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a%00b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const Case& c : cases) {
    std::string reply = Exchange(c.request);
    EXPECT_EQ(reply.substr(0, std::strlen(c.status_line)), c.status_line)
        << c.request;
  }

  // Without a document root, any path the handler declines is not found.
  EXPECT_EQ(Exchange("GET /index.html HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n"
            "Content-Type: text/plain\r\n\r\n404 Not Found\n");
  EXPECT_EQ(Exchange("OPTIONS * HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, "
            "OPTIONS, PROPFIND, MKCOL\r\nDAV: 1\r\n\r\n");
}

TEST_F(HttpServerTest, ErrorRedirectFromUrlRewrites) {
  recorder_.request_result = 0;
  HttpServerSetOption(server_, "url_rewrites", "404=/missing.html");
  EXPECT_EQ(Exchange("GET /x%20y?a=1 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 302 Moved\r\nLocation: /missing.html?code=404&"
            "orig_uri=/x y&query_string=a=1\r\n\r\n");
}

TEST_F(HttpServerTest, RequestHeadLimit) {
  TestClient waiting;
  ASSERT_TRUE(waiting.Connect(port_));
  std::string head = "GET / HTTP/1.1\r\nX: ";
  head.resize(kHttpMaxRequestHead, 'a');
  ASSERT_EQ(head.size(), 16384u);
  waiting.Send(head);
  for (int i = 0; i < 20; ++i) HttpServerPoll(server_, 1);
  EXPECT_TRUE(waiting.ReadAvailable());
  EXPECT_TRUE(waiting.received().empty());

  waiting.Send("a");
  ASSERT_TRUE(waiting.WaitClosed(pump()));
  EXPECT_EQ(waiting.received().substr(0, 30), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(HttpServerTest, HeadersBeyondThirtyAreIgnored) {
  std::string request = "GET /h HTTP/1.0\r\n";
  for (int i = 0; i < 31; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
  Exchange(request + "\r\n");
  auto requests = recorder_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, "/h");
  EXPECT_EQ(requests[0].header_count, 30);
}

TEST_F(HttpServerTest, BodyArrivesInPiecesAndIsDeliveredWhole) {
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello");
  for (int i = 0; i < 10; ++i) HttpServerPoll(server_, 1);
  EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 0u);
  client.Send("world");
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Count(HttpEvent::kRequest) == 1; }));
  EXPECT_EQ(recorder_.Requests()[0].content, "helloworld");
}

// A body above the server's limit is refused on the head, before any of it
// is sent; a server none of whose paths takes a body refuses every one.
TEST_F(HttpServerTest, BodyAboveTheLimitIsRefusedOnItsHead) {
  struct Case {
    size_t limit;
    size_t length;
    bool taken;
  } cases[] = {
      {kHttpMaxRequestBody, kHttpMaxRequestBody, true},
      {kHttpMaxRequestBody, kHttpMaxRequestBody + 1, false},
      // Asking for more gives the most there is.
      {size_t{1} << 30, kHttpMaxRequestBody + 1, false},
      {0, 0, true},
      {0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.length);
    HttpServerSetMaxRequestBody(server_, c.limit);
    recorder_.events.clear();
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.Send("POST /x HTTP/1.1\r\nContent-Length: " +
                std::to_string(c.length) + "\r\n\r\n");
    if (c.taken) {
      client.Send(std::string(c.length, 'b'));
      ASSERT_TRUE(websocket_test::PumpUntil(
          pump(), [&] { return recorder_.Count(HttpEvent::kRequest) == 1; }));
      EXPECT_EQ(recorder_.Requests()[0].content.size(), c.length);
      continue;
    }
    EXPECT_TRUE(client.WaitClosed(pump()));
    EXPECT_EQ(client.received().rfind("HTTP/1.1 413 Payload Too Large\r\n", 0),
              0u)
        << client.received();
    EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 0u);
  }
}

TEST_F(HttpServerTest, KeepAlive) {
  struct Case {
    const char* request;
    bool kept;
  } cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    recorder_.events.clear();
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    // Two requests in one piece: a kept connection serves both.
    client.Send(std::string(c.request) + "GET /b HTTP/1.1\r\n\r\n");
    size_t expected = c.kept ? 2u : 1u;
    ASSERT_TRUE(websocket_test::PumpUntil(pump(), [&] {
      return recorder_.Requests().size() >= expected;
    })) << c.request;
    if (c.kept) {
      for (int i = 0; i < 10; ++i) HttpServerPoll(server_, 1);
      client.ReadAvailable();
    } else {
      EXPECT_TRUE(client.WaitClosed(pump()));
    }
    auto requests = recorder_.Requests();
    ASSERT_EQ(requests.size(), c.kept ? 2u : 1u) << c.request;
    EXPECT_EQ(requests[0].uri, "/a");
    if (c.kept) {
      EXPECT_EQ(requests[1].uri, "/b");
    }
    EXPECT_EQ(client.closed(), !c.kept) << c.request;
  }
}

TEST_F(HttpServerTest, ManyPipelinedRequestsInOneRead) {
  std::string requests;
  for (int i = 0; i < 3000; ++i) requests += "GET /r HTTP/1.1\r\n\r\n";
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send(requests);
  EXPECT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Count(HttpEvent::kRequest) == 3000; }));
}

TEST_F(HttpServerTest, IdleConnectionClosedAfterThreeHundredSeconds) {
  // A request that the handler leaves unanswered: no request time runs.
  recorder_.request_result = 2;
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send("GET /wait HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Count(HttpEvent::kRequest) == 1; }));
  recorder_.request_result = 1;
  clock_.Advance(base::TimeDelta::FromSeconds(300));
  for (int i = 0; i < 5; ++i) HttpServerPoll(server_, 0);
  EXPECT_TRUE(client.ReadAvailable());
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(client.WaitClosed(pump()));
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 1u);

  // The listening socket is never idle-closed.
  TestClient later;
  ASSERT_TRUE(later.Connect(port_));
  later.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(later.WaitClosed(pump()));
  EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 2u);
}

TEST_F(HttpServerTest, WakeUpFromAnotherThread) {
  std::atomic<bool> woken{false};
  std::thread waker([&] {
    while (!woken) {
      HttpServerWakeUp(server_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = std::chrono::steady_clock::now();
  // A poll that no wake-up ends sits out its whole 60 s.
  HttpServerPoll(server_, 60000);
  woken = true;
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Clients that send nothing must not crowd out the listening socket, and
// descriptors above 1023 must be polled like any other.
TEST_F(HttpServerTest, KeepsAcceptingPastSilentClientsAndHighDescriptors) {
  if (!RaiseDescriptorLimit(4096)) GTEST_SKIP() << "descriptor limit too low";

  // Push the next descriptors past 1023.
  std::vector<int> fillers;
  for (int i = 0; i < 1100; ++i)
    fillers.push_back(::open("/dev/null", O_RDONLY));

  // From four addresses of two groups.
  const char* const sources[] = {"127.0.0.1", "127.0.0.2", "127.0.1.1",
                                 "127.0.1.2"};
  std::vector<std::unique_ptr<TestClient>> silent;
  for (size_t i = 0; i < kHttpMaxConnections; ++i) {
    silent.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(silent.back()->Connect(port_, sources[i % 4]));
    HttpServerPoll(server_, 0);
  }
  // Beyond the limit a client is closed at once, and counted.
  EXPECT_EQ(HttpServerRefusedConnections(server_), 0u);
  TestClient refused;
  ASSERT_TRUE(refused.Connect(port_, "127.0.0.3"));
  EXPECT_TRUE(refused.WaitClosed(pump()));
  EXPECT_EQ(HttpServerRefusedConnections(server_), 1u);

  // One of the held connections (all above fd 1023 on the server side)
  // still completes a handshake and exchanges a frame.
  TestClient& client = *silent[kHttpMaxConnections - 1];
  ASSERT_TRUE(client.Handshake(pump()));
  client.Send(ClientFrame(0x82, "abc"));
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Count(HttpEvent::kRequest) == 1; }));

  // Once a held client leaves, a new one is served.
  silent.front().reset();
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Count(HttpEvent::kClosed) == 1; }));
  TestClient newcomer;
  ASSERT_TRUE(newcomer.Connect(port_));
  EXPECT_TRUE(newcomer.Handshake(pump()));

  silent.clear();
  for (int fd : fillers) ::close(fd);
}

// A head must be whole within its time of the accept, however it trickles
// in; a kept-alive connection's next head within that time of the reply; a
// body within the head's time plus its length at the least rate. A new
// connection that sends nothing is closed at the head's time, unanswered.
TEST_F(HttpServerTest, SlowRequestsGet408AndClose) {
  auto poll = [&] {
    for (int i = 0; i < 3; ++i) HttpServerPoll(server_, 1);
  };
  auto advance_ms = [&](int ms) {
    clock_.Advance(base::TimeDelta::FromMilliseconds(ms));
    poll();
  };
  TestClient trickle, kept, body, silent;
  for (TestClient* client : {&trickle, &kept, &body, &silent})
    ASSERT_TRUE(client->Connect(port_));
  trickle.Send("GET /a HTTP/1.1\r\nHost: x\r\n");
  kept.Send("GET /b HTTP/1.1\r\n\r\n");
  const uint64_t body_length = 2 * kHttpMinRequestBodyRate;
  body.Send("POST /c HTTP/1.1\r\nContent-Length: " +
            std::to_string(body_length) + "\r\n\r\nsome");
  // Accepted in one round, read in the next.
  poll();
  ASSERT_EQ(recorder_.Count(HttpEvent::kRequest), 1u);

  for (int second = 1; second < kHttpRequestHeadTimeLimitMs / 1000; ++second) {
    advance_ms(1000);
    trickle.Send("X");
    body.Send("b");
  }
  advance_ms(999);
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 0u);
  advance_ms(1);
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 3u);
  EXPECT_TRUE(trickle.WaitClosed(pump()));
  EXPECT_EQ(trickle.received().rfind("HTTP/1.1 408 ", 0), 0u)
      << trickle.received();
  // Nothing of a (next) request came: closed without an answer.
  for (TestClient* client : {&kept, &silent}) {
    EXPECT_TRUE(client->WaitClosed(pump()));
    EXPECT_EQ(client->received(), "");
  }

  advance_ms(static_cast<int>(body_length * 1000 / kHttpMinRequestBodyRate) -
             1);
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 3u);
  advance_ms(1);
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 4u);
  EXPECT_TRUE(body.WaitClosed(pump()));
}

// With admission on, the embedding code decides at accept, before
// anything is read: a refused client is answered 503 and closed, its
// request never read, and is not counted as
// the server's refusal; an admitted one is served, and the embedding code
// may close it later. Without admission nobody hears kConnected.
TEST_F(HttpServerTest, AdmissionDecidesWhoStays) {
  auto held = WebSocketClient();
  EXPECT_EQ(recorder_.Count(HttpEvent::kConnected), 0u);

  HttpServerSetAdmission(server_, true);
  recorder_.connected_result = 0;
  TestClient refused;
  ASSERT_TRUE(refused.Connect(port_, "127.0.0.3"));
  refused.Send(websocket_test::UpgradeRequest());
  ASSERT_TRUE(refused.ReadHead(pump()));
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0),
            0u)
      << refused.received();
  EXPECT_TRUE(refused.WaitClosed(pump()));
  // Only the client held before admission was on.
  EXPECT_EQ(recorder_.Count(HttpEvent::kWebSocketOpened), 1u);
  EXPECT_EQ(recorder_.Count(HttpEvent::kConnected), 1u);
  EXPECT_EQ(HttpServerRefusedConnections(server_), 0u);

  recorder_.connected_result = 1;
  TestClient silent;
  ASSERT_TRUE(silent.Connect(port_, "127.0.0.4"));
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.connected != nullptr; }));
  EXPECT_STREQ(recorder_.connected->remote_ip, "127.0.0.4");
  HttpConnectionCloseNow(recorder_.connected);
  EXPECT_TRUE(silent.WaitClosed(pump()));
  EXPECT_EQ(recorder_.connected, nullptr);

  auto admitted = WebSocketClient();
  EXPECT_EQ(recorder_.Count(HttpEvent::kConnected), 3u);
}

// Every client waiting at the listener is taken in one round: a burst does
// not queue a real client behind it.
TEST_F(HttpServerTest, OneRoundAcceptsEveryWaitingClient) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(port_));
    clients.back()->Send(websocket_test::UpgradeRequest());
  }
  // One round accepts, the next reads every handshake already sent.
  HttpServerPoll(server_, 1000);
  HttpServerPoll(server_, 1000);
  EXPECT_EQ(recorder_.Count(HttpEvent::kWebSocketOpened), 20u);
}

// --- WebSocket handshake and frames

TEST_F(HttpServerTest, HandshakeAnswersWithTheAcceptOfTheKey) {
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send(websocket_test::UpgradeRequest());
  ASSERT_TRUE(client.ReadHead(pump()));
  EXPECT_EQ(client.received(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: "
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_EQ(recorder_.events.size(), 2u);
  EXPECT_EQ(recorder_.events[0].event, HttpEvent::kWebSocketHandshake);
  EXPECT_EQ(recorder_.events[1].event, HttpEvent::kWebSocketOpened);
}

TEST_F(HttpServerTest, HandshakeHashesOnlyTheFirst499Characters) {
  // Keys whose joined text is longer than the cut differ only past it.
  std::string long_key(600, 'k');
  std::string other_key = std::string(499, 'k') + std::string(101, 'z');
  std::string accepts[2];
  for (int i = 0; i < 2; ++i) {
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.Send(websocket_test::UpgradeRequest(i ? other_key : long_key));
    ASSERT_TRUE(client.ReadHead(pump()));
    accepts[i] = client.received();
  }
  EXPECT_EQ(accepts[0], accepts[1]);
  EXPECT_NE(accepts[0].find("101 Switching"), std::string::npos);
}

TEST_F(HttpServerTest, KeyWithoutVersionIsAnOrdinaryRequest) {
  std::string reply = Exchange(
      "GET /chat HTTP/1.0\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "\r\n");
  EXPECT_EQ(reply.find("101"), std::string::npos);
  EXPECT_EQ(recorder_.Count(HttpEvent::kWebSocketHandshake), 0u);
  EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 1u);
}

TEST_F(HttpServerTest, HandlerMaySendItsOwnHandshakeReply) {
  recorder_.handshake_result = 1;
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send(websocket_test::UpgradeRequest());
  ASSERT_TRUE(websocket_test::PumpUntil(pump(), [&] {
    return recorder_.Count(HttpEvent::kWebSocketOpened) == 1;
  }));
  for (int i = 0; i < 5; ++i) HttpServerPoll(server_, 1);
  client.ReadAvailable();
  EXPECT_TRUE(client.received().empty());
}

TEST_F(HttpServerTest, FramesAreCutUnmaskedAndDeliveredInOrder) {
  auto client = WebSocketClient();
  // The masked "Hello" of RFC 6455 section 5.7.
  client->Send(std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
  // Two frames in one piece, then a frame byte by byte; unmasked frames,
  // reserved bits and unknown opcodes pass as they are.
  client->Send(ClientFrame(0x82, "one") + ClientFrame(0x82, "two"));
  std::string split = ClientFrame(0x82, std::string(300, 's'));
  for (char byte : split) {
    client->Send(std::string(1, byte));
    HttpServerPoll(server_, 0);
  }
  client->Send(ClientFrame(0xF3, "odd", ""));
  std::string large(70000, 'L');
  client->Send(ClientFrame(0x82, large));

  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Requests().size() == 6; }));
  auto frames = recorder_.Requests();
  struct Expected {
    int first_byte;
    std::string content;
  } expected[] = {{0x81, "Hello"}, {0x82, "one"},
                  {0x82, "two"},   {0x82, std::string(300, 's')},
                  {0xF3, "odd"},   {0x82, large}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(frames[i].first_byte, expected[i].first_byte) << i;
    EXPECT_EQ(frames[i].content, expected[i].content) << i;
  }
}

// Control frames are the server's: a ping gets a pong with its payload, a
// close gets a close with the peer's status code and then the connection
// closes; neither reaches the handler as a message, which hears kClosed.
TEST_F(HttpServerTest, PingIsAnsweredAndCloseIsEchoed) {
  struct Case {
    const char* name;
    std::string close_payload;
    std::string reply;
  } cases[] = {
      {"status and reason",
       "\x03\xe8"
       "bye",
       std::string("\x8A\x04ping\x88\x02\x03\xe8", 10)},
      {"status only", "\x0f\xa0",
       std::string("\x8A\x04ping\x88\x02\x0f\xa0", 10)},
      {"empty", "", std::string("\x8A\x04ping\x88\x00", 8)},
      // One byte is no status code.
      {"one byte", "\x03", std::string("\x8A\x04ping\x88\x00", 8)},
  };
  for (const Case& c : cases) {
    auto client = WebSocketClient();
    client->Send(ClientFrame(0x89, "ping") + ClientFrame(0x8A, "pong") +
                 ClientFrame(0x88, c.close_payload) +
                 ClientFrame(0x82, "late"));
    EXPECT_TRUE(client->WaitClosed(pump())) << c.name;
    EXPECT_EQ(client->received(), c.reply) << c.name;
  }
  EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 0u);
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 4u);
}

// The limit in force is checked on each frame's header, and a fragmented
// message counts the sum of its fragments; control frames between the
// fragments count on their own.
TEST_F(HttpServerTest, MessageLimitActsOnHeadersAndFragmentSums) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t delivered;
    bool closed;
  } cases[] = {
      {"at the limit", ClientFrame(0x82, std::string(100, 'a')), 1, false},
      // Only the header: nothing waits for the payload.
      {"header above", ClientFrame(0x82, std::string(101, 'a')).substr(0, 6), 0,
       true},
      {"fragments at the limit",
       ClientFrame(0x02, std::string(60, 'a')) + ClientFrame(0x89, "p") +
           ClientFrame(0x80, std::string(40, 'b')) +
           ClientFrame(0x82, std::string(100, 'c')),
       2, false},
      {"fragments above",
       ClientFrame(0x02, std::string(60, 'a')) +
           ClientFrame(0x00, std::string(40, 'b')) +
           ClientFrame(0x80, std::string(1, 'c')).substr(0, 6),
       0, true},
  };
  for (const Case& c : cases) {
    recorder_.events.clear();
    auto client = WebSocketClient();
    ASSERT_TRUE(websocket_test::PumpUntil(
        pump(), [&] { return recorder_.websocket != nullptr; }));
    HttpWebSocketSetMaxMessageSize(recorder_.websocket, 100);
    client->Send(c.bytes);
    if (c.closed) {
      EXPECT_TRUE(client->WaitClosed(pump())) << c.name;
    } else {
      EXPECT_TRUE(websocket_test::PumpUntil(pump(), [&] {
        return recorder_.Requests().size() == c.delivered;
      })) << c.name;
      // A close would have come in the round that delivered the frames.
      EXPECT_NE(recorder_.websocket, nullptr) << c.name;
    }
    EXPECT_EQ(recorder_.Requests().size(), c.delivered) << c.name;
  }
}

// Fragments are joined into one message, with pings between them answered
// at once; the message keeps the first fragment's opcode.
TEST_F(HttpServerTest, FragmentsAreJoinedAroundControlFrames) {
  auto client = WebSocketClient();
  client->Send(ClientFrame(0x02, "one ") + ClientFrame(0x00, "two ") +
               ClientFrame(0x89, "p") + ClientFrame(0x8A, "unasked") +
               ClientFrame(0x80, "three") + ClientFrame(0x01, "te") +
               ClientFrame(0x80, "xt") + ClientFrame(0x82, "whole"));
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.Requests().size() == 3; }));
  auto messages = recorder_.Requests();
  EXPECT_EQ(messages[0].first_byte, 0x82);
  EXPECT_EQ(messages[0].content, "one two three");
  EXPECT_EQ(messages[1].first_byte, 0x81);
  EXPECT_EQ(messages[1].content, "text");
  EXPECT_EQ(messages[2].content, "whole");
  ASSERT_TRUE(client->ReadAtLeast(pump(), 3));
  EXPECT_EQ(client->received(), "\x8A\x01p");
}

// Frames out of the protocol's rules get a close with status 1002, and
// nothing of them reaches the handler; an oversized control frame is
// refused on its header.
TEST_F(HttpServerTest, ProtocolErrorsCloseWith1002) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"data frame before the last fragment",
       ClientFrame(0x02, "a") + ClientFrame(0x82, "b")},
      {"continuation without a message", ClientFrame(0x80, "x")},
      {"ping above 125 bytes",
       ClientFrame(0x89, std::string(126, 'p')).substr(0, 8)},
      {"close above 125 bytes",
       ClientFrame(0x88, std::string(60000, 'c')).substr(0, 8)},
      {"fragmented ping", ClientFrame(0x09, "p") + ClientFrame(0x80, "q")},
  };
  for (const Case& c : cases) {
    recorder_.events.clear();
    auto client = WebSocketClient();
    client->Send(c.bytes);
    EXPECT_TRUE(client->WaitClosed(pump())) << c.name;
    EXPECT_EQ(client->received(), std::string("\x88\x02\x03\xEA", 4)) << c.name;
    EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 0u) << c.name;
  }
}

// Output past a connection's send cap (the server's default for new
// connections, or one connection's own) drops the connection at once;
// under the cap everything goes out.
TEST_F(HttpServerTest, SendCapClosesAPeerThatDoesNotRead) {
  constexpr size_t kCap = 7 * 127;
  for (bool per_connection : {false, true}) {
    HttpServerSetMaxSendBuffer(server_,
                               per_connection ? kHttpMaxSendBuffer : kCap);
    auto client = WebSocketClient();
    ASSERT_TRUE(websocket_test::PumpUntil(
        pump(), [&] { return recorder_.websocket != nullptr; }));
    if (per_connection)
      HttpConnectionSetMaxSendBuffer(recorder_.websocket, kCap);
    // Frames of 127 bytes: seven fill the cap, and go once polled.
    const std::string payload(125, 'p');
    for (int i = 0; i < 7; ++i) {
      EXPECT_GT(HttpWebSocketWrite(recorder_.websocket, 2, payload.data(),
                                   payload.size()),
                0u);
    }
    ASSERT_TRUE(client->ReadAtLeast(pump(), kCap)) << per_connection;
    // Queued between two polls, the eighth finds the cap full.
    for (int i = 0; i < 7; ++i)
      HttpWebSocketWrite(recorder_.websocket, 2, payload.data(),
                         payload.size());
    EXPECT_EQ(HttpWebSocketWrite(recorder_.websocket, 2, payload.data(),
                                 payload.size()),
              0u);
    EXPECT_TRUE(client->WaitClosed(pump())) << per_connection;
    EXPECT_EQ(client->received().size(), kCap) << per_connection;
  }
}

// A connection that is to close once its output is sent goes at once when
// its peer has taken none of that output for 5 s. A peer that goes on
// taking it, however slowly, keeps it: bytes the system holds for the peer
// leave as it reads, though the send buffer stays as full as it was.
TEST_F(HttpServerTest, ClosingConnectionWhosePeerStopsReadingGoes) {
  // A small receive buffer: what it reads opens its window at once.
  auto client = WebSocketClient(16384);
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return recorder_.websocket != nullptr; }));
  HttpConnection* connection = recorder_.websocket;
  // More than the system's buffers hold for a peer that reads nothing.
  const std::string large(32 * 1024 * 1024, 'x');
  ASSERT_GT(HttpWebSocketWrite(connection, 2, large.data(), large.size()), 0u);
  for (int i = 0; i < 20; ++i) HttpServerPoll(server_, 1);
  HttpConnectionCloseAfterSending(connection);
  auto step = [&](int milliseconds) {
    clock_.Advance(base::TimeDelta::FromMilliseconds(milliseconds));
    for (int i = 0; i < 3; ++i) HttpServerPoll(server_, 1);
  };
  // Until the peer's window is full, which takes real time (acknowledgements
  // may be delayed by tens of milliseconds).
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) {
      const uint64_t taken = HttpConnectionSentByteCount(connection);
      for (int j = 0; j < 50; ++j) HttpServerPoll(server_, 2);
      if (HttpConnectionSentByteCount(connection) == taken) return;
    }
  };
  settle();
  step(0);
  for (int i = 0; i < 3; ++i) {
    step(4000);
    const uint64_t taken = HttpConnectionSentByteCount(connection);
    // What its small buffer holds: far less than the system holds for it.
    const size_t had = client->received().size();
    client->ReadAvailable();
    ASSERT_GT(client->received().size(), had);
    settle();
    ASSERT_GT(HttpConnectionSentByteCount(connection), taken) << i;
  }
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 0u);
  // Once it stops, it goes after the stall time, counted from the last
  // move the server saw (the system may still move a little of what the
  // last read let in, in the real time this test takes).
  int waited = 0;
  while (recorder_.Count(HttpEvent::kClosed) == 0 && waited < 60'000) {
    step(1000);
    waited += 1000;
  }
  EXPECT_GE(waited, 5000);
  EXPECT_LE(waited, 20'000);
}

TEST_F(HttpServerTest, HandlerRefusingAFrameClosesTheConnection) {
  recorder_.request_result = 0;
  auto client = WebSocketClient();
  client->Send(ClientFrame(0x82, "a") + ClientFrame(0x82, "b"));
  EXPECT_TRUE(client->WaitClosed(pump()));
  EXPECT_EQ(recorder_.Requests().size(), 1u);
}

TEST_F(HttpServerTest, OversizedFramesCloseAtOnce) {
  struct Case {
    const char* name;
    std::string header;
  } cases[] = {
      // A length whose upper half is set, whatever the lower half.
      {"64-bit", std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x05", 10)},
      {"2^31", std::string("\x82\xFF\x00\x00\x00\x00\x80\x00\x00\x00", 10)},
      {"above limit",
       std::string("\x82\xFF\x00\x00\x00\x00\x01\x00\x00\x01", 10)},
  };
  for (const Case& c : cases) {
    auto client = WebSocketClient();
    // Only the header and the mask: nothing waits for the payload.
    client->Send(c.header + "mask");
    EXPECT_TRUE(client->WaitClosed(pump())) << c.name;
  }
  EXPECT_EQ(recorder_.Count(HttpEvent::kRequest), 0u);
}

TEST(FrameHeaderTest, LengthLimitAndEncodings) {
  using http_internal::FrameHeader;
  using http_internal::ParseFrameHeader;
  auto header = [](uint64_t n) {
    uint8_t bytes[10] = {0x82, 127};
    for (int i = 0; i < 8; ++i) bytes[2 + i] = uint8_t(n >> (8 * (7 - i)));
    return ParseFrameHeader(bytes, sizeof(bytes));
  };
  EXPECT_EQ(header(net::kMaxMessagePayload).status,
            FrameHeader::Status::kIncomplete);
  EXPECT_EQ(header(net::kMaxMessagePayload).payload_length,
            net::kMaxMessagePayload);
  EXPECT_EQ(header(net::kMaxMessagePayload + 1).status,
            FrameHeader::Status::kTooLarge);
  EXPECT_EQ(header(~uint64_t{0}).status, FrameHeader::Status::kTooLarge);
}

TEST_F(HttpServerTest, WrittenFrameHeaders) {
  struct Case {
    size_t length;
    std::string header;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7D"},
      {126, std::string("\x82\x7E\x00\x7E", 4)},
      {200, std::string("\x82\x7E\x00\xC8", 4)},
      {65535, "\x82\x7E\xFF\xFF"},
      {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {70000, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  struct Writer {
    static int Handle(HttpConnection* connection, HttpEvent event) {
      if (event == HttpEvent::kWebSocketOpened) {
        *static_cast<HttpConnection**>(connection->server_data) = connection;
      }
      if (event == HttpEvent::kClosed)
        *static_cast<HttpConnection**>(connection->server_data) = nullptr;
      return event == HttpEvent::kRequest ? 1 : 0;
    }
  };
  HttpConnection* connection = nullptr;
  HttpServer* server = HttpServerCreate(&connection, &Writer::Handle);
  HttpServerSetOption(server, "listening_port", "127.0.0.1:0");
  auto pump = [&] { HttpServerPoll(server, 1); };
  TestClient client;
  ASSERT_TRUE(
      client.Connect(std::stoi(HttpServerGetOption(server, "listening_port"))));
  ASSERT_TRUE(client.Handshake(pump));
  ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] { return connection; }));
  for (const Case& c : cases) {
    std::string payload(c.length, 'x');
    EXPECT_EQ(HttpWebSocketWrite(connection, 2, payload.data(), c.length),
              c.header.size() + c.length);
    ASSERT_TRUE(client.ReadAtLeast(pump, c.header.size() + c.length));
    EXPECT_EQ(client.received().substr(0, c.header.size()), c.header)
        << c.length;
    EXPECT_EQ(client.received().size(), c.header.size() + c.length);
    client.received().clear();
  }
  // A close frame goes out, then the connection closes.
  HttpWebSocketWrite(connection, 8, nullptr, 0);
  EXPECT_TRUE(client.WaitClosed(pump));
  EXPECT_EQ(client.received(), std::string("\x88\x00", 2));
  EXPECT_EQ(connection, nullptr);
  HttpServerDestroy(&server);
}

TEST_F(HttpServerTest, SilentWebSocketPeerIsPingedAndKeptOpen) {
  auto client = WebSocketClient();
  auto step = [&](int seconds) {
    clock_.Advance(base::TimeDelta::FromSeconds(seconds));
    for (int i = 0; i < 3; ++i) HttpServerPoll(server_, 1);
    client->ReadAvailable();
  };
  step(5);
  EXPECT_TRUE(client->received().empty());
  step(1);
  EXPECT_EQ(client->received(), std::string("\x89\x00", 2));
  client->received().clear();

  // A silent peer over the idle limit: pinged about every 6 s, never closed.
  int pings = 0;
  for (int second = 0; second < 330; ++second) {
    step(1);
    pings += static_cast<int>(client->received().size() / 2);
    client->received().clear();
  }
  EXPECT_EQ(pings, 55);
  EXPECT_FALSE(client->closed());
  EXPECT_EQ(recorder_.Count(HttpEvent::kClosed), 0u);
}

}  // namespace
