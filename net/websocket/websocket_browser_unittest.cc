// Headless Chromium as the real peer: a page opens the listener, sends
// binary messages of each length encoding and a text message, and checks
// the binary echoes it gets back.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/peer_test.h"
#include "gtest/gtest.h"
#include "net/websocket/websocket_test_util.h"
#include "net/websocket/websocket_transport.h"

extern char** environ;

namespace {

// Echoes every message back as a binary frame, except the page's verdict.
class EchoDelegate : public net::Transport::Delegate {
 public:
  struct Connection : net::Transport::Delegate {
    EchoDelegate* owner = nullptr;
    std::unique_ptr<net::Transport> transport;
    void OnTransportMessageReceived(const char* data, size_t size) override {
      std::string message(data, size);
      if (message.rfind("done:", 0) == 0) {
        owner->verdict = message.substr(5);
        return;
      }
      transport->Write(data, size);
    }
    void OnTransportClosed(net::Error error) override { transport.reset(); }
  };

  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    transport->Open(*connection);
    connection->transport = std::move(transport);
    connections.push_back(std::move(connection));
    return net::OK;
  }

  std::vector<std::unique_ptr<Connection>> connections;
  std::string verdict;
};

// A browser process group that is always killed and reaped.
class Browser {
 public:
  ~Browser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (!profile_.empty()) {
      std::string command = "rm -rf '" + profile_ + "'";
      int ignored = std::system(command.c_str());
      (void)ignored;
    }
  }

  bool Start(const std::string& program, const std::string& url) {
    char profile[] = "/tmp/chromium_profile_XXXXXX";
    if (!::mkdtemp(profile)) return false;
    profile_ = profile;
    std::vector<std::string> args = {
        program,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile_,
        url,
    };
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that the renderers go with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                             argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) pid_ = -1;
    return result == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string profile_;
};

TEST(WebSocketBrowserTest, ChromiumExchangesBinaryMessages) {
  SCADA_REQUIRE_PROGRAM("chromium");
  boost::asio::io_context io_context;
  EchoDelegate delegate;
  WebSocketListener listener(io_context, "127.0.0.1:0");
  ASSERT_EQ(listener.Open(delegate), net::OK);
  ASSERT_TRUE(listener.open_error().empty());

  Browser browser;
  std::string url = std::string("file://") + NET_WEBSOCKET_TESTDATA +
                    "/binary_echo.html?port=" + listener.GetListeningPort();
  ASSERT_TRUE(browser.Start(testing_support::FindProgram("chromium"), url));

  bool finished = websocket_test::PumpUntil(
      [&] { io_context.run_for(std::chrono::milliseconds(5)); },
      [&] { return !delegate.verdict.empty(); }, std::chrono::seconds(60));
  ASSERT_TRUE(finished) << "no verdict from the page";
  EXPECT_EQ(delegate.verdict, "ok");
  EXPECT_EQ(delegate.connections.size(), 1u);
}

}  // namespace
