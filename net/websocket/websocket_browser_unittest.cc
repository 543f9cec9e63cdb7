// Headless Chromium as the real peer: a page opens the listener, sends
// binary messages of each length encoding and a text message, checks the
// binary echoes it gets back, then closes and checks that the close was
// clean with code 1000 (the server answered its close frame).

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/headless_browser.h"
#include "common/testing/peer_test.h"
#include "gtest/gtest.h"
#include "net/websocket/websocket_test_util.h"
#include "net/websocket/websocket_transport.h"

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

TEST(WebSocketBrowserTest, ChromiumExchangesBinaryMessages) {
  SCADA_REQUIRE_PROGRAM("chromium");
  boost::asio::io_context io_context;
  EchoDelegate delegate;
  WebSocketListener listener(io_context, "127.0.0.1:0");
  ASSERT_EQ(listener.Open(delegate), net::OK);
  ASSERT_TRUE(listener.open_error().empty());

  testing_support::HeadlessBrowser browser;
  std::string url = std::string("file://") + NET_WEBSOCKET_TESTDATA +
                    "/binary_echo.html?port=" + listener.GetListeningPort();
  ASSERT_TRUE(browser.Start(testing_support::FindProgram("chromium"), url));

  bool finished = websocket_test::PumpUntil(
      [&] { io_context.run_for(std::chrono::milliseconds(5)); },
      [&] { return !delegate.verdict.empty(); }, std::chrono::seconds(60));
  ASSERT_TRUE(finished) << "no verdict from the page";
  EXPECT_EQ(delegate.verdict, "ok");
  // The echoing one and the one that reported.
  EXPECT_EQ(delegate.connections.size(), 2u);
}

}  // namespace
