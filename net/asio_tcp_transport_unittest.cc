/*
 * Drives AsioTcpTransport over real loopback sockets on one io_context, which the tests run by
 * hand through RunUntil and RunFor. Handlers run only inside those calls, so a test starts an
 * operation, runs the loop until a condition holds and then checks what its delegate recorded. The
 * far end is mostly a plain Asio socket, so the transport is not merely checked against itself. To
 * show that something does not happen, a test runs the loop for a fixed time and checks that the
 * counts have not moved.
 */
#include "net/asio_tcp_transport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <string>
#include <vector>

#include "net/net_test_util.h"

namespace net {
namespace {

using boost::asio::ip::tcp;
using test::RecordingDelegate;
using test::RunFor;
using test::RunUntil;

// How long the loop runs when a test expects silence. A callback that comes later than this goes
// unnoticed.
constexpr auto kQuiet = std::chrono::milliseconds(100);

class AsioTcpTransportTest : public testing::Test {
 protected:
  // A plain acceptor on 127.0.0.1 with a port of the system's choice.
  tcp::acceptor MakePeerAcceptor() {
    // This constructor opens, binds and listens, so a client can connect before anyone calls
    // accept.
    tcp::acceptor acceptor(
        io_context_,
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor;
  }

  // Gives the port as decimal text, the form in which the transport's constructor takes it.
  std::string PortOf(const tcp::acceptor& acceptor) {
    return std::to_string(acceptor.local_endpoint().port());
  }

  // Our client connected to a plain peer socket.
  void ConnectClient(std::unique_ptr<AsioTcpTransport>& client,
                     RecordingDelegate& delegate, tcp::socket& peer) {
    // Local on purpose: the listening socket closes on return, while the connection accepted into
    // `peer` lives on. ASSERT macros need a void function, so the results go out through the
    // references.
    tcp::acceptor acceptor = MakePeerAcceptor();
    client = std::make_unique<AsioTcpTransport>(io_context_, "127.0.0.1",
                                                PortOf(acceptor), true);
    bool accepted = false;
    acceptor.async_accept(peer, [&](const boost::system::error_code& error) {
      ASSERT_FALSE(error);
      accepted = true;
    });
    // OK means only that the attempt has started; its outcome reaches the delegate while the loop
    // runs.
    ASSERT_EQ(OK, client->Open(delegate));
    // Either side may finish first, so both are awaited before the test uses the connection.
    ASSERT_TRUE(
        RunUntil(io_context_, [&] { return accepted && delegate.opened; }));
  }

  // A listener of ours on 127.0.0.1.
  std::unique_ptr<AsioTcpTransport> Listen(RecordingDelegate& delegate) {
    auto listener = std::make_unique<AsioTcpTransport>(io_context_, "127.0.0.1",
                                                       "0", false);
    EXPECT_EQ(OK, listener->Open(delegate));
    // Once opening is reported, callers can ask GetLocalEndpoint which port was picked for "0".
    EXPECT_TRUE(RunUntil(io_context_, [&] { return delegate.opened == 1; }));
    return listener;
  }

  // Reads `size` bytes from a plain socket while the loop runs.
  std::string ReadPeer(tcp::socket& peer, size_t size) {
    std::string result(size, '\0');
    bool done = false;
    // Completes when the buffer is full or the connection fails. On failure the unread tail stays
    // zero bytes, so the caller's comparison fails instead of the wait running out.
    boost::asio::async_read(
        peer, boost::asio::buffer(result),
        [&](const boost::system::error_code& error, size_t) { done = true; });
    EXPECT_TRUE(RunUntil(io_context_, [&] { return done; }));
    return result;
  }

  // Drains what is buffered now. Zero and a negative error both end the loop, so a failure looks
  // the same as no more data.
  std::string ReadAll(Transport& transport) {
    std::string result;
    char buffer[4096];
    int n;
    while ((n = transport.Read(buffer, sizeof(buffer))) > 0)
      result.append(buffer, n);
    return result;
  }

  // Must outlive the sockets, acceptors and transports that refer to it. Those are locals of the
  // test bodies, which end before the fixture is destroyed.
  boost::asio::io_context io_context_;
};

TEST_F(AsioTcpTransportTest, NamesAndStates) {
  // Neither transport is opened, so the host "h" is never resolved.
  AsioTcpTransport active(io_context_, "h", "1", true);
  AsioTcpTransport passive(io_context_, "", "1", false);
  EXPECT_EQ("TCP", active.GetName());
  EXPECT_TRUE(active.IsActive());
  EXPECT_FALSE(passive.IsActive());
  EXPECT_FALSE(active.IsMessageOriented());
  EXPECT_FALSE(active.IsConnected());
  // No core before Open.
  char byte = 0;
  EXPECT_EQ(ERR_FAILED, active.Read(&byte, 1));
  EXPECT_EQ(ERR_FAILED, active.Write("x", 1));
}

TEST_F(AsioTcpTransportTest, ExchangesDataAndReportsPeerClose) {
  // The way the peer closes decides the error: the end of the stream arrives as
  // ERR_FILE_NOT_FOUND, an aborted connection as ERR_CONNECTION_RESET.
  const struct {
    const char* name;
    bool reset;
    Error error;
  } kCases[] = {
      {"orderly close", false, ERR_FILE_NOT_FOUND},
      {"reset", true, ERR_CONNECTION_RESET},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AsioTcpTransport> client;
    RecordingDelegate delegate;
    tcp::socket peer(io_context_);
    ConnectClient(client, delegate, peer);
    EXPECT_TRUE(client->IsConnected());

    // Two writes back to back arrive whole and in order.
    EXPECT_EQ(5, client->Write("hello", 5));
    EXPECT_EQ(6, client->Write(" world", 6));
    EXPECT_EQ("hello world", ReadPeer(peer, 11));

    // A blocking write is fine here: four bytes fit in the socket buffer, so it returns without
    // the client's loop running.
    boost::asio::write(peer, boost::asio::buffer(std::string("ping")));
    ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.data_received; }));
    char buffer[16];
    EXPECT_EQ(4, client->Read(buffer, sizeof(buffer)));
    EXPECT_EQ("ping", std::string(buffer, 4));
    // An open connection with nothing buffered reads 0, not an error.
    EXPECT_EQ(0, client->Read(buffer, sizeof(buffer)));

    // Linger switched on with a timeout of zero makes close() send a reset instead of an orderly
    // end of stream.
    if (c.reset) peer.set_option(boost::asio::socket_base::linger(true, 0));
    peer.close();
    ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.closed; }));
    EXPECT_EQ(c.error, delegate.close_error);
    EXPECT_FALSE(client->IsConnected());
    // After a failure writes are dropped but accepted in full.
    EXPECT_EQ(3, client->Write("abc", 3));
    // Gives a second close report, caused by the dropped write, the chance to show up.
    RunFor(io_context_, kQuiet);
    EXPECT_EQ(1, delegate.closed);
  }
}

TEST_F(AsioTcpTransportTest, ConnectFailures) {
  std::string port;
  {
    // The port is taken from a real acceptor that closes at the end of this scope, so nothing
    // listens there when the client connects.
    tcp::acceptor acceptor = MakePeerAcceptor();
    port = PortOf(acceptor);
  }
  AsioTcpTransport refused(io_context_, "127.0.0.1", port, true);
  RecordingDelegate delegate;
  // Even a refused connection starts with OK; the error comes through the delegate, with no opened
  // report before it.
  ASSERT_EQ(OK, refused.Open(delegate));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.closed; }));
  EXPECT_EQ(ERR_CONNECTION_REFUSED, delegate.close_error);
  EXPECT_EQ(0, delegate.opened);
}

TEST_F(AsioTcpTransportTest, ListenerOnPortInUseReportsAddressInUse) {
  // Stays alive for the whole test and so keeps the port taken.
  tcp::acceptor busy = MakePeerAcceptor();
  busy.listen();
  AsioTcpTransport listener(io_context_, "127.0.0.1", PortOf(busy), false);
  RecordingDelegate delegate;
  // A failed bind is also reported through the delegate, not by the return value.
  ASSERT_EQ(OK, listener.Open(delegate));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.closed; }));
  EXPECT_EQ(ERR_ADDRESS_IN_USE, delegate.close_error);
  EXPECT_EQ(0, delegate.opened);
  EXPECT_FALSE(listener.IsConnected());
}

// Without a host a listener serves this machine only; "0.0.0.0" is how a
// link listens on every IPv4 interface (the link's address text and the
// docs say the same).
TEST_F(AsioTcpTransportTest, ListenerHostPicksTheInterfaces) {
  AsioTcpTransport loopback(io_context_, "", "0", false);
  RecordingDelegate delegate;
  ASSERT_EQ(OK, loopback.Open(delegate));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.opened; }));
  EXPECT_TRUE(loopback.GetLocalEndpoint().address().is_loopback());

  AsioTcpTransport every(io_context_, "0.0.0.0", "0", false);
  // A delegate of its own: the first one has already counted an opening, so waiting on it would
  // end at once.
  RecordingDelegate every_delegate;
  ASSERT_EQ(OK, every.Open(every_delegate));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return every_delegate.opened; }));
  EXPECT_TRUE(every.GetLocalEndpoint().address().is_unspecified());
  EXPECT_TRUE(every.GetLocalEndpoint().address().is_v4());
}

TEST_F(AsioTcpTransportTest, WriteBeforeConnectedIsSentOnceConnected) {
  tcp::acceptor acceptor = MakePeerAcceptor();
  tcp::socket peer(io_context_);
  // The handler is empty because the test watches peer.is_open() instead, which turns true once
  // the accept has succeeded.
  acceptor.async_accept(peer, [](const boost::system::error_code&) {});
  AsioTcpTransport client(io_context_, "127.0.0.1", PortOf(acceptor), true);
  RecordingDelegate delegate;
  ASSERT_EQ(OK, client.Open(delegate));
  // The loop has not run yet, so the transport must hold these bytes until the connection is up.
  EXPECT_EQ(5, client.Write("early", 5));
  ASSERT_TRUE(
      RunUntil(io_context_, [&] { return delegate.opened && peer.is_open(); }));
  EXPECT_EQ("early", ReadPeer(peer, 5));
  EXPECT_EQ(0, delegate.closed);
}

TEST_F(AsioTcpTransportTest, ListenerAcceptsManyConnections) {
  RecordingDelegate listener_delegate;
  auto listener = Listen(listener_delegate);
  // For a listener, connected means listening. It carries no data of its own, so Read and Write
  // are denied.
  EXPECT_TRUE(listener->IsConnected());
  char byte;
  EXPECT_EQ(ERR_ACCESS_DENIED, listener->Read(&byte, 1));
  EXPECT_EQ(ERR_ACCESS_DENIED, listener->Write("x", 1));
  std::string port = std::to_string(listener->GetLocalEndpoint().port());

  constexpr int kClients = 5;
  std::vector<std::unique_ptr<AsioTcpTransport>> clients;
  // Sized up front, because each Open takes a reference to an element and growing the vector would
  // move the elements.
  std::vector<RecordingDelegate> client_delegates(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<AsioTcpTransport>(
        io_context_, "127.0.0.1", port, true));
    ASSERT_EQ(OK, clients.back()->Open(client_delegates[i]));
  }
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    return listener_delegate.accepted.size() == kClients;
  }));
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(
        RunUntil(io_context_, [&] { return client_delegates[i].opened == 1; }));
    std::string text = "client " + std::to_string(i);
    clients[i]->Write(text.data(), text.size());
  }

  // Accepted connections deliver nothing until their owner opens them.
  RunFor(io_context_, kQuiet);
  std::vector<RecordingDelegate> server_delegates(kClients);
  std::vector<std::string> texts;
  for (int i = 0; i < kClients; ++i) {
    Transport& accepted = *listener_delegate.accepted[i];
    EXPECT_FALSE(accepted.IsActive());
    EXPECT_TRUE(accepted.IsConnected());
    EXPECT_EQ("TCP", accepted.GetName());
    ASSERT_EQ(OK, accepted.Open(server_delegates[i]));
    // The connection was up before Open, so no opened report follows; the first news is the data.
    EXPECT_EQ(0, server_delegates[i].opened);
    ASSERT_TRUE(RunUntil(io_context_,
                         [&] { return server_delegates[i].data_received; }));
    texts.push_back(ReadAll(accepted));
  }
  // Connections may be accepted in another order than the clients were made, so the texts are
  // sorted before comparing. Text order equals number order here because the indexes 0 to 4 have
  // one digit.
  std::sort(texts.begin(), texts.end());
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ("client " + std::to_string(i), texts[i]);
}

TEST_F(AsioTcpTransportTest, DefaultDelegateRefusesAcceptedConnections) {
  // Overrides only the opened report, so accepted connections go to the default handler of
  // Transport::Delegate.
  struct : Transport::Delegate {
    int opened = 0;
    void OnTransportOpened() override { ++opened; }
  } delegate;
  AsioTcpTransport listener(io_context_, "127.0.0.1", "0", false);
  ASSERT_EQ(OK, listener.Open(delegate));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.opened == 1; }));
  tcp::endpoint endpoint = listener.GetLocalEndpoint();
  // The second round shows that refusing one connection does not stop the listener from taking the
  // next.
  for (int i = 0; i < 2; ++i) {
    tcp::socket peer(io_context_);
    // This blocking connect needs no loop: the system completes it from the listening socket's
    // backlog.
    peer.connect(endpoint);
    // The refused connection is destroyed at once: the peer sees it close.
    char byte;
    boost::system::error_code error;
    bool done = false;
    peer.async_read_some(boost::asio::buffer(&byte, 1),
                         [&](const boost::system::error_code& e, size_t) {
                           error = e;
                           done = true;
                         });
    ASSERT_TRUE(RunUntil(io_context_, [&] { return done; }));
    // Any error will do, since the close may show up as an end of file or as a reset.
    EXPECT_TRUE(error);
  }
  EXPECT_TRUE(listener.IsConnected());
}

TEST_F(AsioTcpTransportTest, FullRingPausesReadingUntilRead) {
  std::unique_ptr<AsioTcpTransport> client;
  RecordingDelegate delegate;
  tcp::socket peer(io_context_);
  ConnectClient(client, delegate, peer);

  // Half a ring more than fits, so data is left over when the ring is full, and that rest fits
  // once it is emptied.
  const size_t kTotal = AsioTransport::kReceiveRingCapacity * 3 / 2;
  std::string sent(kTotal, '\0');
  // The second term keeps the pattern from repeating every 256 bytes, so a shifted or swapped
  // block shows. Index 0 gives 0, while index 256 gives 1792 + 1 = 1793, which is 1 as a byte.
  for (size_t i = 0; i < kTotal; ++i)
    sent[i] = static_cast<char>(i * 7 + i / 251);
  bool written = false;
  boost::asio::async_write(peer, boost::asio::buffer(sent),
                           [&](const boost::system::error_code& error, size_t) {
                             written = !error;
                           });
  // The ring fills up while nobody reads (however slowly the loop runs).
  ASSERT_TRUE(RunUntil(
      io_context_,
      [&] {
        return client->BytesToRead() == AsioTransport::kReceiveRingCapacity;
      },
      std::chrono::seconds(30)));
  // Nothing more is taken in while it stays full.
  RunFor(io_context_, std::chrono::milliseconds(50));
  std::string received(kTotal, '\0');
  // Asks for more than the ring holds and gets exactly its capacity.
  int first = client->Read(received.data(), received.size());
  EXPECT_EQ(static_cast<int>(AsioTransport::kReceiveRingCapacity), first);
  // That read resumed reading: the rest arrives.
  size_t got = first;
  // The condition itself reads, freeing room for more on each pass. Zero and errors add nothing to
  // `got`, so a broken connection ends in a timeout.
  ASSERT_TRUE(RunUntil(io_context_, [&] {
    int n = client->Read(received.data() + got, received.size() - got);
    got += n > 0 ? n : 0;
    return got == kTotal;
  }));
  EXPECT_TRUE(written);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings.
  EXPECT_TRUE(received == sent);
}

TEST_F(AsioTcpTransportTest, PeerThatNeverReadsIsCutOffOnce) {
  std::unique_ptr<AsioTcpTransport> client;
  RecordingDelegate delegate;
  tcp::socket peer(io_context_);
  ConnectClient(client, delegate, peer);

  // Written over and over in pieces of 1 MiB, so the queue grows step by step up to its cap.
  const std::string chunk(1024 * 1024, 'x');
  int result = 0;
  size_t accepted = 0;
  // What the transport says it holds: up to its cap.
  size_t most_held = 0;
  while ((result = client->Write(chunk.data(), chunk.size())) > 0) {
    accepted += result;
    most_held = std::max(most_held, client->GetWriteQueueSize());
    ASSERT_LE(client->GetWriteQueueSize(), AsioTransport::kMaxWriteQueueSize);
    // Bytes taken by the system's socket buffers leave the queue, so the accepted total may pass
    // the cap. The allowance is 8 << 20 = 8388608 bytes, or 8 MiB.
    ASSERT_LE(accepted, AsioTransport::kMaxWriteQueueSize + (8u << 20));
    // Nothing is reported from inside Write.
    ASSERT_EQ(0, delegate.closed);
    // Lets the transport move queued bytes into the socket between writes.
    RunFor(io_context_, std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, result);
  // The refusal must not come early: the queue has to get within two chunks, 2 MiB, of the cap.
  EXPECT_GE(most_held, AsioTransport::kMaxWriteQueueSize - 2 * chunk.size());
  // The writer learns of the overflow from the return value at once; the delegate hears of it only
  // when the loop runs again.
  EXPECT_EQ(0, delegate.closed);
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.closed; }));
  EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, delegate.close_error);
  EXPECT_FALSE(client->IsConnected());
  // Later writes are dropped, never queued, and nothing more is reported.
  EXPECT_EQ(static_cast<int>(chunk.size()),
            client->Write(chunk.data(), chunk.size()));
  RunFor(io_context_, kQuiet);
  EXPECT_EQ(1, delegate.closed);
}

TEST_F(AsioTcpTransportTest, CloseBeforeReportedOverflowSilencesIt) {
  std::unique_ptr<AsioTcpTransport> client;
  RecordingDelegate delegate;
  tcp::socket peer(io_context_);
  ConnectClient(client, delegate, peer);
  // One byte over the cap, so a single write overflows even an empty queue.
  std::string big(AsioTransport::kMaxWriteQueueSize + 1, 'x');
  EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, client->Write(big.data(), big.size()));
  // Comes before the loop runs again, while the close report is still pending, and must cancel it.
  client->Close();
  RunFor(io_context_, kQuiet);
  EXPECT_EQ(0, delegate.closed);
}

TEST_F(AsioTcpTransportTest, LimitSetOnALiveConnectionIsCappedToo) {
  std::unique_ptr<AsioTcpTransport> client;
  RecordingDelegate delegate;
  tcp::socket peer(io_context_);
  ConnectClient(client, delegate, peer);
  // SetMaxWriteQueueSize cuts this down to kMaxWriteQueueSize and hands it to the live core, so
  // one byte more than that is still refused.
  client->SetMaxWriteQueueSize(std::numeric_limits<size_t>::max());
  std::string big(AsioTransport::kMaxWriteQueueSize + 1, 'x');
  EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, client->Write(big.data(), big.size()));
  client->Close();
}

TEST_F(AsioTcpTransportTest, CloseWithPendingReadAndWriteTellsNothing) {
  std::unique_ptr<AsioTcpTransport> client;
  RecordingDelegate delegate;
  tcp::socket peer(io_context_);
  ConnectClient(client, delegate, peer);
  // A write large enough to stay in flight, and a read waiting for data.
  std::string big(8 * 1024 * 1024, 'x');
  client->Write(big.data(), big.size());
  // Lets the write get under way, so Close meets operations in progress.
  RunFor(io_context_, std::chrono::milliseconds(20));
  client->Close();
  EXPECT_FALSE(client->IsConnected());
  // Close dropped the core, hence ERR_FAILED. After a connection failure the core stays, and
  // writes count as accepted instead.
  EXPECT_EQ(ERR_FAILED, client->Write("x", 1));
  boost::asio::write(peer, boost::asio::buffer(std::string("late")));
  RunFor(io_context_, kQuiet);
  EXPECT_EQ(0, delegate.closed);
  EXPECT_EQ(0, delegate.data_received);
}

TEST_F(AsioTcpTransportTest, DelegateMayDestroyTransportInCallbacks) {
  enum Where { kOpened, kData, kClosed };
  for (Where where : {kOpened, kData, kClosed}) {
    SCOPED_TRACE(where);
    tcp::acceptor acceptor = MakePeerAcceptor();
    tcp::socket peer(io_context_);
    acceptor.async_accept(peer, [](const boost::system::error_code&) {});
    auto client = std::make_unique<AsioTcpTransport>(io_context_, "127.0.0.1",
                                                     PortOf(acceptor), true);
    RecordingDelegate delegate;
    // Frees the transport while it is calling its delegate, so nothing that runs after the
    // callback may touch the transport.
    auto destroy = [&] { client.reset(); };
    (where == kOpened ? delegate.on_opened
     : where == kData ? delegate.on_data
                      : delegate.on_closed) = destroy;
    ASSERT_EQ(OK, client->Open(delegate));
    ASSERT_TRUE(RunUntil(io_context_,
                         [&] { return peer.is_open() && delegate.opened; }));
    // In the kOpened case the client is already gone here and must not be used.
    if (where != kOpened) {
      // A pending write is abandoned with the transport.
      client->Write("abc", 3);
      boost::asio::write(peer, boost::asio::buffer(std::string("data")));
      // The data arrives first, but with no on_data handler set the client lives on until the
      // close is reported.
      if (where == kClosed) peer.close();
    }
    ASSERT_TRUE(RunUntil(io_context_, [&] { return !client; }));
    // Handlers left over from the destroyed transport get their turn here and must not reach it.
    RunFor(io_context_, std::chrono::milliseconds(50));
    EXPECT_LE(delegate.closed, 1);
  }
}

TEST_F(AsioTcpTransportTest, ListenerDelegateMayDestroyListenerOnAccept) {
  std::unique_ptr<AsioTcpTransport> listener;
  struct Destroyer : RecordingDelegate {
    std::unique_ptr<AsioTcpTransport>* listener = nullptr;
    // Resets the listener from inside its own accept report. The new connection, `t`, is owned by
    // this call and goes with it.
    Error OnTransportAccepted(std::unique_ptr<Transport> t) override {
      listener->reset();
      return OK;
    }
  } delegate;
  // Points at the unique_ptr, not at the listener, which is made only afterwards.
  delegate.listener = &listener;
  listener =
      std::make_unique<AsioTcpTransport>(io_context_, "127.0.0.1", "0", false);
  ASSERT_EQ(OK, listener->Open(delegate));
  ASSERT_TRUE(RunUntil(io_context_, [&] { return delegate.opened; }));
  tcp::socket peer(io_context_);
  peer.connect(listener->GetLocalEndpoint());
  ASSERT_TRUE(RunUntil(io_context_, [&] { return !listener; }));
  RunFor(io_context_, std::chrono::milliseconds(50));
  EXPECT_EQ(0, delegate.closed);
}

TEST_F(AsioTcpTransportTest, OpenAfterFailureConnectsAgain) {
  tcp::acceptor acceptor = MakePeerAcceptor();
  AsioTcpTransport client(io_context_, "127.0.0.1", PortOf(acceptor), true);
  RecordingDelegate delegate;
  // One delegate serves both rounds and its counts add up, so they are compared with the round
  // number.
  for (int round = 1; round <= 2; ++round) {
    tcp::socket peer(io_context_);
    bool accepted = false;
    acceptor.async_accept(peer, [&](const boost::system::error_code& error) {
      accepted = !error;
    });
    ASSERT_EQ(OK, client.Open(delegate));
    ASSERT_TRUE(RunUntil(io_context_,
                         [&] { return accepted && delegate.opened == round; }));
    EXPECT_TRUE(client.IsConnected());
    peer.close();
    ASSERT_TRUE(
        RunUntil(io_context_, [&] { return delegate.closed == round; }));
    EXPECT_EQ(ERR_FILE_NOT_FOUND, delegate.close_error);
  }
}

TEST_F(AsioTcpTransportTest, AcceptedConnectionCannotBeReopened) {
  RecordingDelegate listener_delegate;
  auto listener = Listen(listener_delegate);
  tcp::socket peer(io_context_);
  peer.connect(listener->GetLocalEndpoint());
  ASSERT_TRUE(RunUntil(io_context_,
                       [&] { return listener_delegate.accepted.size() == 1; }));
  Transport& accepted = *listener_delegate.accepted[0];
  RecordingDelegate delegate;
  // The first Open works because the accepted socket is still there; Close gives it up for good.
  ASSERT_EQ(OK, accepted.Open(delegate));
  accepted.Close();
  EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, accepted.Open(delegate));
}

// Running out of descriptors must not kill the listener: it accepts again
// once descriptors are free.
TEST_F(AsioTcpTransportTest, ListenerSurvivesDescriptorExhaustion) {
  RecordingDelegate listener_delegate;
  auto listener = Listen(listener_delegate);
  tcp::endpoint endpoint = listener->GetLocalEndpoint();

  // The client socket exists before the limit drops; connecting needs no
  // new descriptor, accepting does.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(-1, client);
  // The log file is open before descriptors run out, as in a running
  // server (and sanitizer builds meet the log's types while they still can).
  test::LogCapture log;
  LOG(INFO) << "Exhausting descriptors";
  rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_limit));
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privileges.
  rlimit low = old_limit;
  // The limit is one past the highest number a new descriptor may get, and the system hands out
  // the lowest free one. If `client` is 12, the limit is 13 and 0 to 12 are in use, so accept
  // finds none. Descriptors already open stay valid.
  low.rlim_cur = client + 1;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  // The result is checked only after the limit is restored, since an ASSERT that returned here
  // would leave later tests short of descriptors.
  int connected = ::connect(client, endpoint.data(), endpoint.size());
  // Three retry delays, 300 ms, leave time for the first failure and for retries that fail as
  // well.
  RunFor(io_context_,
         std::chrono::milliseconds(AsioTcpTransport::kAcceptRetryDelayMs * 3));
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old_limit));
  ASSERT_EQ(0, connected);
  // The connection is still waiting in the backlog, and the failed accepts were not reported as a
  // close.
  EXPECT_EQ(0u, listener_delegate.accepted.size());
  EXPECT_EQ(0, listener_delegate.closed);

  // No new connect is needed: a later retry picks up the waiting connection.
  ASSERT_TRUE(RunUntil(io_context_,
                       [&] { return listener_delegate.accepted.size() == 1; }));
  EXPECT_TRUE(listener->IsConnected());
  EXPECT_GE(log.Count("Accept failed (Too many open files)"), 1);
  ::close(client);
}

}  // namespace
}  // namespace net
