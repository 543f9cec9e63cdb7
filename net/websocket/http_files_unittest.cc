// The built-in handling below a temporary document root, through real
// requests on a loopback socket.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "net/websocket/http_server.h"
#include "net/websocket/http_server_internal.h"
#include "net/websocket/websocket_test_util.h"

namespace {

using websocket_test::TestClient;

// Runs an HTTP server against a fresh temporary directory for each fixture test and checks the raw
// bytes that clients get back, along with what happened on disk. SetUp builds a document root and
// a sibling directory outside it, then binds a loopback port; tests write files, set options and
// send requests through Get or Exchange. The client and server share the test's thread, so nothing
// is served unless a wait loop keeps calling HttpServerPoll. The proxy test adds Upstream, a
// hand-driven socket pumped by the same loop. The pattern test at the end needs no server and
// calls the matcher directly.
class HttpFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, because mkdtemp replaces the six X characters in place with
    // the unique suffix.
    char base[] = "/tmp/http_files_XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(outside_.c_str(), 0755);
    // The escape and link tests look for this file: its content must not reach a client, and it
    // must survive deletes made inside the root.
    Write(outside_ + "/secret.txt", "secret");

    server_ = HttpServerCreate(nullptr, nullptr);
    ASSERT_NE(server_, nullptr);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. A null return
    // means the option was accepted.
    ASSERT_EQ(HttpServerSetOption(server_, "listening_port", "127.0.0.1:0"),
              nullptr);
    // Reading the option back yields the port really bound, not the 0 that was set. The value has
    // to start with the port's digits for stoi to work.
    port_ = static_cast<uint16_t>(
        std::stoi(HttpServerGetOption(server_, "listening_port")));
    HttpServerSetOption(server_, "document_root", root_.c_str());
  }
  void TearDown() override {
    // The server goes first, so that it no longer uses the tree when rm deletes it. rm removes
    // symbolic links themselves and does not descend through them.
    HttpServerDestroy(&server_);
    std::string command = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  static void Write(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a request can read it. Existing content is truncated; parent directories must
    // already exist.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  static bool Exists(const std::string& path) {
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // gone.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
  }

  // The whole reply, up to the server's close.
  std::string Exchange(const std::string& request) {
    TestClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.Send(request);
    EXPECT_TRUE(client.WaitClosed([this] { HttpServerPoll(server_, 1); }));
    return client.received();
  }
  // Each line in `headers` must bring its own CRLF, since the last "\r\n" here is the blank line
  // that ends the head.
  std::string Get(const std::string& uri, const std::string& headers = "") {
    return Exchange("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  static int Status(const std::string& reply) {
    // In "HTTP/1.1 404 Not Found" the version takes offsets 0 to 7 and the space offset 8, so the
    // code is the three characters from 9. A connection closed without a reply gives 0, which the
    // access control test relies on for refused clients.
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
  }
  // Returns the raw bytes after the first blank line, so a chunked reply keeps its chunk sizes.
  // Without a blank line the result is empty.
  static std::string Body(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  std::string base_, root_, outside_;
  HttpServer* server_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(HttpFilesTest, ServesFilesDirectoriesAndIndexFiles) {
  ::mkdir((root_ + "/docs").c_str(), 0755);
  Write(root_ + "/docs/index.html", "<p>index</p>");
  Write(root_ + "/data.json", "{}");

  // A directory named without its trailing slash is redirected, so that relative links in its page
  // resolve below it.
  std::string redirect = Get("/docs");
  EXPECT_EQ(redirect,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\n\r\n");

  std::string index = Get("/docs/");
  EXPECT_EQ(Status(index), 200);
  EXPECT_EQ(Body(index), "<p>index</p>");
  EXPECT_NE(index.find("Content-Type: text/html\r\n"), std::string::npos);
  // "<p>index</p>" is 3 + 5 + 4 = 12 bytes.
  EXPECT_NE(index.find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_NE(index.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(index.find("Accept-Ranges: bytes\r\n"), std::string::npos);

  std::string json = Get("/data.json");
  EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos);
  // Only GET keeps a file connection alive.
  std::string head = Exchange("HEAD /data.json HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Status(head), 200);
  EXPECT_EQ(Body(head), "");
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);

  // The entity tag from the first reply answers 304 next time.
  std::smatch tag;
  // The part of the tag after the dot is 2, and "{}" is two bytes long. The capture includes the
  // quotes, so it can be sent back unchanged. `tag` points into `json`, which must stay unmodified
  // while it is used.
  ASSERT_TRUE(
      std::regex_search(json, tag, std::regex("Etag: (\"[0-9a-f]+\\.2\")")));
  EXPECT_EQ(
      Status(Get("/data.json", "If-None-Match: " + tag[1].str() + "\r\n")),
      304);
  // The file was written just now, so a date in 2100 is later than its modification time and gives
  // 304, while one in 1998 is earlier and gives the full reply.
  EXPECT_EQ(Status(Get("/data.json",
                       "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n")),
            304);
  EXPECT_EQ(Status(Get("/data.json",
                       "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n")),
            200);

  Write(root_ + "/page.PHP", "<?php ?>");
  Write(root_ + "/.htpasswd", "user:pw");
  Write(root_ + "/notes.bak", "old");
  // The pattern covers only names ending in .bak; .htpasswd is answered with 404 without being
  // listed here. Hidden files get the same status as missing ones.
  HttpServerSetOption(server_, "hide_files_patterns", "**.bak$");
  // The upper-case extension still leads to 501 instead of the file's text being sent.
  EXPECT_EQ(Status(Get("/page.PHP")), 501);
  EXPECT_EQ(Status(Get("/.htpasswd")), 404);
  EXPECT_EQ(Status(Get("/notes.bak")), 404);
  EXPECT_EQ(Status(Get("/missing")), 404);
}

TEST_F(HttpFilesTest, KeptConnectionServesTheNextRequest) {
  Write(root_ + "/a.txt", "aaa");
  Write(root_ + "/b.txt", "bbbb");
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  // Both requests go out in one write, so the second is already buffered while the first is being
  // answered. Its "Connection: close" is what lets WaitClosed finish.
  client.Send(
      "GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n"
      "Connection: close\r\n\r\n");
  ASSERT_TRUE(client.WaitClosed([this] { HttpServerPoll(server_, 1); }));
  const std::string& replies = client.received();
  EXPECT_NE(replies.find("Connection: keep-alive\r\n"), std::string::npos);
  // The second status line must follow "aaa" directly: replies come in request order with no stray
  // bytes between them.
  EXPECT_NE(replies.find("\r\n\r\naaaHTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(replies.substr(replies.size() - 4), "bbbb");
}

TEST_F(HttpFilesTest, Ranges) {
  std::string content;
  // The letters repeat every 26 bytes, so a range shifted by one byte gives a different body.
  // Bytes 10 to 19, for instance, are "klmnopqrst".
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  Write(root_ + "/hundred.bin", content);
  // Range ends are inclusive, so 10-19 is ten bytes. An end past the file is cut back, making
  // 95-200 the five bytes 95 to 99. A start of 100 is already beyond the last byte, 99, and gives
  // 416, as do a reversed range and a negative start. The empty strings in the 416 rows are not
  // compared.
  struct Case {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=10-19", 206, "bytes 10-19/100", content.substr(10, 10)},
      {"bytes=90-", 206, "bytes 90-99/100", content.substr(90)},
      {"bytes=95-200", 206, "bytes 95-99/100", content.substr(95)},
      {"bytes=100-120", 416, "", ""},
      {"bytes=50-40", 416, "", ""},
      {"bytes=-5-10", 416, "", ""},
  };
  for (const Case& c : cases) {
    std::string reply =
        Get("/hundred.bin", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(Status(reply), c.status) << c.range;
    if (c.status == 206) {
      EXPECT_NE(reply.find("Content-Range: " + c.content_range + "\r\n"),
                std::string::npos)
          << c.range;
      EXPECT_EQ(Body(reply), c.body) << c.range;
    }
  }
}

TEST_F(HttpFilesTest, DirectoryListing) {
  ::mkdir((root_ + "/sub").c_str(), 0755);
  Write(root_ + "/small.txt", "1");
  Write(root_ + "/large.txt", std::string(5000, 'x'));
  Write(root_ + "/<b>.txt", "12");
  // The query asks for sorting by size, descending. The files are 5000, 2 and 1 bytes, an order
  // that sorting by name would not produce in either direction, and the directory is expected
  // ahead of them.
  std::string reply = Get("/?sd");
  EXPECT_EQ(Status(reply), 200);
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);
  std::string body = Body(reply);
  size_t sub = body.find(">sub/<");
  size_t large = body.find(">large.txt<");
  // The name needs two encodings: HTML entities where it is shown as text, and percent escapes in
  // the href checked below. Unescaped, it would become markup in the page.
  size_t tag = body.find(">&lt;b&gt;.txt<");
  size_t small = body.find(">small.txt<");
  ASSERT_NE(sub, std::string::npos);
  ASSERT_NE(tag, std::string::npos);
  EXPECT_LT(sub, large);
  EXPECT_LT(large, tag);
  EXPECT_LT(tag, small);
  EXPECT_NE(body.find("<a href=\"%3cb%3e.txt\">"), std::string::npos);
  // 5000 / 1024 is about 4.88, shown as 4.9k.
  EXPECT_NE(body.find("&nbsp;&nbsp;4.9k</td>"), std::string::npos);
  EXPECT_NE(body.find("&nbsp;&nbsp;[DIRECTORY]</td>"), std::string::npos);
  // Descending order: the column links offer ascending.
  EXPECT_NE(body.find("<a href=\"?na\">Name</a>"), std::string::npos);
  // The zero-length chunk marks the end of a chunked body; Body leaves the framing in place, so it
  // can be seen here.
  EXPECT_EQ(body.substr(body.size() - 5), "0\r\n\r\n");

  // The root holds no index file, so with listings off there is nothing to send and the answer is
  // 403.
  HttpServerSetOption(server_, "enable_directory_listing", "no");
  EXPECT_EQ(Status(Get("/")), 403);
}

TEST_F(HttpFilesTest, EscapeRoutesStayInsideTheRoot) {
  ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(),
                      (root_ + "/secret-link.txt").c_str()),
            0);
  ::mkdir((base_ + "/alias").c_str(), 0755);
  ASSERT_EQ(::symlink(outside_.c_str(), (base_ + "/alias/out").c_str()), 0);
  // Two kinds of rewrite, one chosen by the Host header and one by the path. Both map to the alias
  // directory, which lies outside the root and holds a link leading on to the outside directory.
  std::string rewrites =
      "@evil.example=" + base_ + "/alias,/pat/**=" + base_ + "/alias/";
  HttpServerSetOption(server_, "url_rewrites", rewrites.c_str());

  // The requests try links to a directory and to a file, then parent steps written plainly and
  // percent-encoded (%2e is a dot, %2f a slash), then the two rewrites.
  const char* requests[] = {
      "/link/secret.txt",         "/secret-link.txt",
      "/../outside/secret.txt",   "/%2e%2e/outside/secret.txt",
      "/..%2foutside/secret.txt",
      "/out/secret.txt",  // with the Host of the "@" entry
      "/pat/out/secret.txt",
  };
  for (const char* uri : requests) {
    std::string host = std::string(uri) == "/out/secret.txt"
                           ? "Host: evil.example:80\r\n"
                           : "";
    std::string reply = Get(uri, host);
    EXPECT_NE(Status(reply), 200) << uri;
    EXPECT_EQ(reply.find("secret\n"), std::string::npos) << uri;
    // Only the body is searched here, so a header that repeats the requested path, which contains
    // the word too, does not count as a leak.
    EXPECT_EQ(Body(reply).find("secret"), std::string::npos) << uri;
  }
  // Not a UTF-8 name: not found.
  EXPECT_EQ(Status(Get("/%ff%fe")), 404);
}

TEST_F(HttpFilesTest, WriteMethodsAreOffUntilEnabled) {
  Write(root_ + "/keep.txt", "keep");
  EXPECT_EQ(Status(Exchange("PUT /new.txt HTTP/1.0\r\nContent-Length: 2\r\n"
                            "\r\nhi")),
            405);
  EXPECT_EQ(Status(Exchange("DELETE /keep.txt HTTP/1.0\r\n\r\n")), 405);
  EXPECT_EQ(Status(Exchange("MKCOL /dir HTTP/1.0\r\n\r\n")), 405);
  // The status alone would not show that a refused method had no effect, so the disk is checked as
  // well.
  EXPECT_FALSE(Exists(root_ + "/new.txt"));
  EXPECT_TRUE(Exists(root_ + "/keep.txt"));
  EXPECT_FALSE(Exists(root_ + "/dir"));
}

TEST_F(HttpFilesTest, WebDavVerbsWhenEnabled) {
  HttpServerSetWriteMethodsEnabled(server_, true);
  // Neither /a nor /a/b exists yet: PUT creates missing parent directories. The whole reply is
  // compared, including its reason phrase.
  EXPECT_EQ(Exchange("PUT /a/b/new.txt HTTP/1.0\r\nContent-Length: 5\r\n\r\n"
                     "hello"),
            "HTTP/1.1 201 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Read(root_ + "/a/b/new.txt"), "hello");
  // Replacing a file gives 200 instead of 201. The new content is shorter than "hello", so a file
  // that was not truncated would read "byelo".
  EXPECT_EQ(Status(Exchange("PUT /a/b/new.txt HTTP/1.0\r\nContent-Length: 3"
                            "\r\n\r\nbye")),
            200);
  EXPECT_EQ(Read(root_ + "/a/b/new.txt"), "bye");
  // Without a Content-Length the size of the body is unknown, hence 411.
  EXPECT_EQ(Status(Exchange("PUT /x.txt HTTP/1.0\r\n\r\n")), 411);

  // The rows depend on their order: the second MKCOL gets 405 because the first has made the
  // directory. Unlike PUT, MKCOL does not create missing parents and answers 409.
  struct Case {
    const char* request;
    int status;
  } mkcol[] = {
      {"MKCOL /made HTTP/1.0\r\n\r\n", 201},
      {"MKCOL /made HTTP/1.0\r\n\r\n", 405},
      {"MKCOL /no/such/parent HTTP/1.0\r\n\r\n", 409},
      {"MKCOL /body HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", 415},
  };
  for (const Case& c : mkcol)
    EXPECT_EQ(Status(Exchange(c.request)), c.status) << c.request;

  std::string propfind = Exchange("PROPFIND /a/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Status(propfind), 207);
  EXPECT_NE(propfind.find("<d:href>/a/</d:href><d:propstat><d:prop>"
                          "<d:resourcetype><d:collection/></d:resourcetype>"),
            std::string::npos);
  EXPECT_NE(propfind.find("<d:href>/a/b</d:href>"), std::string::npos);
  // With Depth 0 only the resource itself is described; the request above, without the header,
  // also lists its child b.
  std::string shallow = Exchange("PROPFIND /a/ HTTP/1.0\r\nDepth: 0\r\n\r\n");
  EXPECT_EQ(shallow.find("<d:href>/a/b</d:href>"), std::string::npos);
  EXPECT_EQ(Exchange("PROPFIND /none HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\n\r\n");

  // DELETE removes a tree without following a link out of it, and never
  // the root.
  ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/a/out").c_str()), 0);
  EXPECT_EQ(Status(Exchange("DELETE /a HTTP/1.0\r\n\r\n")), 204);
  EXPECT_FALSE(Exists(root_ + "/a"));
  EXPECT_EQ(Read(outside_ + "/secret.txt"), "secret");
  EXPECT_EQ(Status(Exchange("DELETE / HTTP/1.0\r\n\r\n")), 403);
  EXPECT_EQ(Status(Exchange("DELETE /gone HTTP/1.0\r\n\r\n")), 404);
  EXPECT_TRUE(Exists(root_));

  // Writes through a link out of the root are refused.
  ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
  EXPECT_EQ(Status(Exchange("PUT /out/new.txt HTTP/1.0\r\nContent-Length: 1"
                            "\r\n\r\nx")),
            403);
  EXPECT_EQ(Status(Exchange("DELETE /out/secret.txt HTTP/1.0\r\n\r\n")), 403);
  EXPECT_EQ(Status(Exchange("MKCOL /out/dir HTTP/1.0\r\n\r\n")), 403);
  EXPECT_FALSE(Exists(outside_ + "/new.txt"));
  EXPECT_FALSE(Exists(outside_ + "/dir"));
  EXPECT_TRUE(Exists(outside_ + "/secret.txt"));
}

TEST_F(HttpFilesTest, AccessLogLine) {
  Write(root_ + "/f.txt", "f");
  std::string log = base_ + "/access.log";
  HttpServerSetOption(server_, "access_log_file", log.c_str());
  Get("/f.txt?x=1", "Referer: http://r/\r\n");
  Get("/missing");
  // Reading right after the second Get requires each line to be on disk by the time its client
  // sees the connection close.
  std::string lines = Read(log);
  EXPECT_TRUE(std::regex_search(
      lines,
      std::regex("^127\\.0\\.0\\.1 - - \\[\\d\\d/\\w{3}/\\d{4}:"
                 "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\] \"GET "
                 "/f\\.txt\\?x=1 HTTP/1\\.0\" 200 0 \"http://r/\" -\n"
                 "127\\.0\\.0\\.1 .*\"GET /missing HTTP/1\\.0\" 404 0 - -\n$")))
      << lines;
}

TEST_F(HttpFilesTest, AccessControlListAtAccept) {
  Write(root_ + "/f.txt", "f");
  struct Case {
    const char* list;
    bool admitted;
  } cases[] = {
      {"+127.0.0.1", true},
      {"-0.0.0.0/0,+127.0.0.0/8", true},
      {"+127.0.0.0/8,-127.0.0.1", false},
      {"+10.0.0.0/8", false},
      {"+127.0.0.1,bogus", false},  // a malformed list refuses everyone
      {"+127.0.0.1/33", false},
      {"+300.0.0.1,+127.0.0.1", false},
  };
  for (const Case& c : cases) {
    HttpServerSetOption(server_, "access_control_list", c.list);
    EXPECT_EQ(Status(Get("/f.txt")) == 200, c.admitted) << c.list;
  }
}

// A plain listening socket standing in for the proxy's upstream server.
class Upstream {
 public:
  // The zeroed address asks for port 0, and getsockname reads back the one chosen. The listener is
  // non-blocking because accept runs on the thread that also pumps the server; a blocking accept
  // would stop the proxy from ever connecting.
  Upstream() {
    listener_ =
        ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Upstream() {
    if (fd_ != -1) ::close(fd_);
    ::close(listener_);
  }
  // Accepts and reads until `done(received)`, pumping the server.
  bool Receive(const websocket_test::Pump& pump,
               const std::function<bool(const std::string&)>& done) {
    return websocket_test::PumpUntil(pump, [&] {
      // Until the proxy connects, accept4 fails, fd_ stays -1 and the next round tries again. The
      // accepted socket is itself blocking, hence MSG_DONTWAIT on each read. Bytes gather in
      // received_ across calls, so `done` sees everything so far.
      if (fd_ == -1) fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[4096];
      ssize_t n;
      while (fd_ != -1 &&
             (n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        received_.append(buffer, n);
      return done(received_);
    });
  }
  // Needs a connection already accepted by Receive. MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of a SIGPIPE that would end the test program.
  void Send(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Close() {
    ::close(fd_);
    // Keeps the destructor from closing the same descriptor number twice.
    fd_ = -1;
  }
  // The proxy has closed its side.
  bool PeerClosed() {
    char byte;
    // recv returns 0 only at the end of the stream; while the connection is open and idle it
    // returns -1. A byte still waiting would be consumed and lost.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }
  uint16_t port() const { return port_; }
  std::string& received() { return received_; }

 private:
  int listener_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string received_;
};

TEST_F(HttpFilesTest, ProxyForwardsAndRelays) {
  auto pump = [this] { HttpServerPoll(server_, 1); };
  HttpServerSetOption(server_, "enable_proxy", "YES");
  // The value is case-sensitive: "YES" leaves the proxy off, so the absolute URI gets 405.
  EXPECT_EQ(Status(Get("http://127.0.0.1:1/")), 405);
  HttpServerSetOption(server_, "enable_proxy", "yes");

  {
    Upstream upstream;
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    std::string port = std::to_string(upstream.port());
    client.Send("GET http://127.0.0.1:" + port +
                "/path?q=1 HTTP/1.1\r\nHost: origin\r\nConnection: keep-alive"
                "\r\n\r\n");
    ASSERT_TRUE(upstream.Receive(pump, [](const std::string& r) {
      return r.find("\r\n\r\n") != std::string::npos;
    }));
    // The absolute URI is cut down to path and query, the Host header passes through, and
    // keep-alive becomes close. The proxied reply can then end with the upstream's close.
    EXPECT_EQ(upstream.received(),
              "GET /path?q=1 HTTP/1.1\r\nHost: origin\r\nConnection: close"
              "\r\n\r\n");
    // The reply has no Content-Length, so its end is marked only by the Close that follows, which
    // the proxy has to pass on to the client.
    upstream.Send("HTTP/1.1 200 OK\r\n\r\nfrom upstream");
    upstream.Close();
    ASSERT_TRUE(client.WaitClosed(pump));
    EXPECT_EQ(client.received(), "HTTP/1.1 200 OK\r\n\r\nfrom upstream");
  }
  {
    Upstream upstream;
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    // "early" is sent along with the CONNECT head, before the tunnel exists. It must be held and
    // delivered ahead of "-late".
    client.Send("CONNECT 127.0.0.1:" + std::to_string(upstream.port()) +
                " HTTP/1.1\r\n\r\nearly");
    ASSERT_TRUE(client.ReadHead(pump));
    EXPECT_EQ(client.received(), "HTTP/1.1 200 OK\r\n\r\n");
    client.Send("-late");
    ASSERT_TRUE(upstream.Receive(
        pump, [](const std::string& r) { return r == "early-late"; }));
    upstream.Send("back");
    // "HTTP/1.1 200 OK" is 15 bytes and the two line ends add 4, so tunnel data starts at offset
    // 19 and the four bytes of "back" bring the total to 23.
    ASSERT_TRUE(client.ReadUntil(
        pump, [](const std::string& r) { return r.size() >= 23; }));
    EXPECT_EQ(client.received().substr(19), "back");
    // The client leaves: the upstream side is closed too.
    client.Close();
    EXPECT_TRUE(
        websocket_test::PumpUntil(pump, [&] { return upstream.PeerClosed(); }));
  }
  // An unreachable host closes the client.
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));
  // The .invalid domain is reserved and never resolves, so the outcome does not depend on the
  // network.
  client.Send("GET http://no.such.host.invalid/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.WaitClosed(pump));
}

TEST_F(HttpFilesTest, TrafficDump) {
  std::string dump = base_ + "/dump.txt";
  HttpServerSetOption(server_, "hexdump_file", dump.c_str());
  Get("/none");
  std::string text = Read(dump);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\\d+ 0x[0-9a-f]+ 127\\.0\\.0\\.1:\\d+ <A "
                       "127\\.0\\.0\\.1:\\d+ 0\n")))
      << text;
  EXPECT_NE(text.find(" <- "), std::string::npos);
  EXPECT_NE(text.find(" -> "), std::string::npos);
  EXPECT_NE(text.find(" XX "), std::string::npos);
  // "GET /none HTTP/1.0\r\n\r\n": one full line and a padded one.
  EXPECT_NE(text.find("0000  47 45 54 20 2f 6e 6f 6e 65 20 48 54 54 50 2f 31"
                      "  GET /none HTTP/1\n0010  2e 30 0d 0a 0d 0a" +
                      std::string(30, ' ') + "  .0....\n\n"),
            std::string::npos)
      << text;
}

TEST(HttpPatternTest, Matches) {
  // The result is the number of characters matched, or -1. A pattern need only match a prefix
  // ("/?" takes 2 of "/ab") unless it ends in $. Letter case is ignored, a single * stops at a
  // slash while ** crosses it, and | separates alternatives.
  struct Case {
    const char* pattern;
    const char* text;
    int matched;
  } cases[] = {
      {"**.php$", "/a/b/x.php", 10},
      {"**.php$", "/a/b/x.php5", -1},
      {"**.cgi$|**.pl$|**.php$", "/X.PL", 5},
      {"*.txt", "/a.txt", -1},
      {"/*.txt", "/a.txt", 6},
      {"/*.txt", "/d/a.txt", -1},
      {"/?", "/ab", 2},
      {"/pat/**", "/pat/a/b", 8},
      {"abc", "ABCdef", 3},
      {"x|y", "z", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_internal::MatchPattern(c.pattern, c.text), c.matched)
        << c.pattern << " " << c.text;
  }
}

}  // namespace
