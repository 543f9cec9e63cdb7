/*
 * Drives the wrapper between a fake inner transport and a delegate that records what it hears. The
 * counters live in a `Stats` outside the fake, because the wrapper owns the fake and may destroy
 * it before the checks run. Notifications are raised by hand through `inner->delegate_`, which the
 * wrapper fills in when it opens the fake, so that pointer is usable only after an Open.
 */
#include "server/device/deferred_transport.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// An inner transport under the test's control.
class FakeTransport : public net::Transport {
 public:
  struct Stats {
    int opens = 0;
    int closes = 0;
    bool destroyed = false;
  };
  explicit FakeTransport(Stats& stats, bool connected = false)
      : stats_(stats), connected_(connected) {}
  ~FakeTransport() override { stats_.destroyed = true; }

  net::Error Open(Delegate& delegate) override {
    // Neither reports success to the delegate nor changes `connected_`: a test raises the opened
    // notification itself.
    ++stats_.opens;
    delegate_ = &delegate;
    return net::OK;
  }
  void Close() override { ++stats_.closes; }
  int Read(char*, size_t) override { return 0; }
  // Takes all bytes, so a forwarded write of 2 returns 2 and cannot be confused with a refusal by
  // the wrapper.
  int Write(const char*, size_t size) override { return static_cast<int>(size); }
  std::string GetName() const override { return "fake"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return connected_; }
  bool IsActive() const override { return true; }

  Delegate* delegate_ = nullptr;

 private:
  Stats& stats_;
  bool connected_;
};

// Keeps the calls as text in order of arrival, so that one comparison checks both content and
// sequence.
class RecordingDelegate : public net::Transport::Delegate {
 public:
  void OnTransportOpened() override { calls.push_back("opened"); }
  void OnTransportClosed(net::Error error) override {
    calls.push_back("closed " + std::to_string(error));
  }
  void OnTransportMessageReceived(const char* data, size_t size) override {
    calls.push_back("message " + std::string(data, size));
  }
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    calls.push_back("accepted");
    // Taking ownership keeps the accepted transport alive after the call, which the forwarding
    // test checks.
    accepted = std::move(transport);
    return net::OK;
  }

  std::vector<std::string> calls;
  std::unique_ptr<net::Transport> accepted;
};

TEST(DeferredTransportTest, HandOverSwitchesTheDelegateWithoutReopening) {
  FakeTransport::Stats stats;
  auto owned = std::make_unique<FakeTransport>(stats);
  FakeTransport* inner = owned.get();
  DeferredTransport transport(std::move(owned));
  RecordingDelegate link, connection;

  EXPECT_EQ(transport.Open(link), net::OK);
  EXPECT_EQ(stats.opens, 1);
  EXPECT_EQ(inner->delegate_, &transport);
  inner->delegate_->OnTransportOpened();
  EXPECT_EQ(link.calls, std::vector<std::string>{"opened"});

  // Held back between the owners.
  transport.set_opened(false);
  // Goes nowhere: `target()` is null while the flag is down, although `delegate_` still points to
  // the link.
  inner->delegate_->OnTransportMessageReceived("x", 1);
  EXPECT_EQ(transport.Write("x", 1), net::ERR_ACCESS_DENIED);
  char buffer[4];
  EXPECT_EQ(transport.Read(buffer, sizeof buffer), net::ERR_ACCESS_DENIED);

  // The inner transport is not connected in this fake, so make it so.
  FakeTransport::Stats connected_stats;
  DeferredTransport connected(
      std::make_unique<FakeTransport>(connected_stats, true));
  EXPECT_EQ(connected.Open(connection), net::OK);
  // No open is counted, because an inner transport that is already connected is taken over as it
  // is.
  EXPECT_EQ(connected_stats.opens, 0);
  EXPECT_TRUE(connected.IsConnected());
  EXPECT_EQ(connected.Write("ab", 2), 2);
}

TEST(DeferredTransportTest, ForwardsOnlyWhileOpened) {
  FakeTransport::Stats stats;
  auto owned = std::make_unique<FakeTransport>(stats);
  FakeTransport* inner = owned.get();
  DeferredTransport transport(std::move(owned));
  RecordingDelegate delegate;

  // Before the first open nothing passes and accepted transports die.
  FakeTransport::Stats accepted_stats;
  // Called on the wrapper directly, since the fake has no delegate before the first Open.
  net::Transport::Delegate& as_delegate = transport;
  EXPECT_EQ(as_delegate.OnTransportAccepted(
                std::make_unique<FakeTransport>(accepted_stats)),
            net::OK);
  EXPECT_TRUE(accepted_stats.destroyed);
  EXPECT_EQ(transport.Write("x", 1), net::ERR_ACCESS_DENIED);

  transport.Open(delegate);
  inner->delegate_->OnTransportMessageReceived("hi", 2);
  FakeTransport::Stats kept_stats;
  inner->delegate_->OnTransportAccepted(
      std::make_unique<FakeTransport>(kept_stats));
  EXPECT_FALSE(kept_stats.destroyed);
  inner->delegate_->OnTransportClosed(net::ERR_CONNECTION_RESET);
  // The error is recorded as its number, here -101 for ERR_CONNECTION_RESET.
  EXPECT_EQ(delegate.calls,
            (std::vector<std::string>{"message hi", "accepted", "closed -101"}));
}

TEST(DeferredTransportTest, ClosedWrapperHasNoTransportLeft) {
  FakeTransport::Stats stats;
  DeferredTransport transport(std::make_unique<FakeTransport>(stats));
  RecordingDelegate delegate;
  transport.Open(delegate);
  EXPECT_EQ(transport.GetName(), "fake");
  EXPECT_TRUE(transport.IsActive());

  transport.Close();
  EXPECT_EQ(stats.closes, 1);
  // Close also destroys the inner transport, so from here on the test may look only at `stats`,
  // not at the fake.
  EXPECT_TRUE(stats.destroyed);
  EXPECT_FALSE(transport.IsConnected());
  EXPECT_EQ(transport.GetName(), "");
  EXPECT_FALSE(transport.IsActive());
  EXPECT_FALSE(transport.IsMessageOriented());
  EXPECT_EQ(transport.Write("x", 1), net::ERR_ACCESS_DENIED);
  EXPECT_EQ(transport.Open(delegate), net::ERR_FAILED);
  // The refused Open returns before it sets the flag, so the wrapper does not appear connected.
  EXPECT_FALSE(transport.IsConnected());
}

TEST(DeferredTransportTest, ReceiverMayDestroyTheWrapperInItsCallback) {
  FakeTransport::Stats stats;
  auto owned = std::make_unique<FakeTransport>(stats);
  FakeTransport* inner = owned.get();
  auto transport = std::make_unique<DeferredTransport>(std::move(owned));

  // Owns the wrapper that calls it: the reset runs the wrapper's destructor while its own
  // OnTransportClosed is still on the stack. This holds only if the wrapper touches no member
  // after forwarding.
  struct Destroyer : net::Transport::Delegate {
    void OnTransportClosed(net::Error) override { transport.reset(); }
    std::unique_ptr<DeferredTransport> transport;
  } delegate;
  // Taken before the move, which leaves the local pointer null.
  DeferredTransport* raw = transport.get();
  delegate.transport = std::move(transport);
  raw->Open(delegate);
  // The wrapper and its inner transport are gone when this returns.
  inner->delegate_->OnTransportClosed(net::ERR_CONNECTION_RESET);
  EXPECT_TRUE(stats.destroyed);
  EXPECT_FALSE(delegate.transport);
}

}  // namespace
