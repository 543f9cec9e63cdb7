/*
 * Drives SessionImpl over loopback against a scripted MMS server and judges it by its log lines,
 * its connection states, its answers and the requests the server received. The session's lines
 * pass through a SyncLogger to a recording logger on a test io thread, and the connection states
 * are posted to the same thread, so a single list shows the order of both. A test waits for a line
 * or an answer before its next step, since the session works on a thread of its own. Where it
 * checks exact counts or absences, it first flushes the io thread, in many cases after destroying
 * the session. The last test checks SyncLogger alone.
 */
#include "server/device/iec61850/session_impl.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "core/scada_node_ids.h"
#include "core/variant.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/execute_command.h"
#include "server/device/iec61850/iec61850_test_util.h"
#include "server/device/iec61850/rcb_data_for_testing.h"
#include "server/device/iec61850/sync_logger.h"

namespace iec61850 {
namespace {

using mms_testing::Association;
using mms_testing::ScriptedMmsServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A ceiling and not a sleep: each wait returns as soon as its condition holds, so only a failing
// test takes this long.
constexpr milliseconds kWait{30000};

// A severity of -1 marks the connection states that the tests write themselves; the session's own
// lines carry the severity it logged them with.
struct Line {
  LogSeverity severity;
  std::string text;
  Clock::time_point time;
};

// Records the lines it is given with the time they arrived.
class RecordingLogger final : public Logger {
 public:
  // Runs on the io thread while the test thread reads. The time is taken under the lock, so times
  // never decrease along the list.
  void Write(LogSeverity severity, const char* message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({severity, message, Clock::now()});
    cv_.notify_all();
  }

  // Returns a copy, so a caller can loop over it without holding the mutex while further lines
  // arrive.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const Line& line : lines()) result.push_back(line.text);
    return result;
  }

  // Compares whole lines and does not wait. An exact or zero count means something only after a
  // Flush, as lines may still be queued on the io thread.
  int Count(const std::string& text) const {
    int count = 0;
    for (const Line& line : lines()) count += line.text == text;
    return count;
  }

  // Waits until `text` has arrived `count` times.
  bool WaitFor(const std::string& text, int count = 1) {
    // The count runs from the start of the log and not from this call, so a line that came earlier
    // is not missed. A second connection is therefore awaited with a count of 2, not 1.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      int seen = 0;
      for (const Line& line : lines_) seen += line.text == text;
      return seen >= count;
    });
  }

  // For lines whose end varies or does not matter, such as "Connect to" with its port. Like
  // WaitFor, it also accepts a line that is already there.
  bool WaitForPrefix(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const Line& line : lines_)
        if (line.text.compare(0, prefix.size(), prefix) == 0) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// The io thread of the tests: runs the io_context that the SyncLogger and the
// state handler deliver to.
class TestIoThread {
 public:
  // The guard keeps run() from returning while nothing is queued. The thread starts in the body,
  // after the context and the guard have been constructed.
  TestIoThread() : guard_(io_context_.get_executor()) {
    thread_ = std::thread([this] { io_context_.run(); });
  }
  // stop() abandons handlers that are still queued, so a test that needs their lines must Flush
  // first. The join has to come before the context is destroyed.
  ~TestIoThread() {
    guard_.reset();
    io_context_.stop();
    thread_.join();
  }

  boost::asio::io_context& io_context() { return io_context_; }

  // Returns once everything posted before has run.
  void Flush() {
    // One thread runs the handlers in the order they were posted, so when this one runs the
    // earlier ones are done. Calling it on the io thread itself would wait forever.
    std::promise<void> done;
    boost::asio::post(io_context_, [&] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_;
  std::thread thread_;
};

class SessionImplTest : public testing::Test {
 protected:
  // The connection state arrives on the test io thread and is recorded as a
  // line, so that its order against the session's lines shows.
  SessionContext MakeContext(int port) {
    SessionContext context;
    context.host = "127.0.0.1";
    context.port = port;
    context.logger = std::make_shared<SyncLogger>(log_, io_.io_context());
    context.connection_state_handler = [this](bool connected) {
      {
        // The state is recorded twice: here at once, with the time on the session thread, and
        // below as a line on the io thread. The inner block releases the mutex before posting.
        std::lock_guard<std::mutex> lock(states_mutex_);
        states_.push_back({connected, Clock::now()});
      }
      boost::asio::post(io_.io_context(), [this, connected] {
        log_->Write(-1, connected ? "state true" : "state false");
      });
    };
    return context;
  }

  std::unique_ptr<SessionImpl> MakeSession(int port,
                                           milliseconds reconnect_delay) {
    // The reconnection delay is the one setting the tests vary: short where a reconnection is
    // wanted, 60 s where none may happen during the test.
    SessionOptions options;
    options.reconnect_delay =
        base::TimeDelta::FromMilliseconds(reconnect_delay.count());
    options.connection.connect_timeout = kWait;
    options.connection.request_timeout = milliseconds(3000);
    options.connection.close_timeout = milliseconds(500);
    return std::make_unique<SessionImpl>(MakeContext(port), options);
  }

  std::string ConnectLine(int port) {
    return "Connect to 127.0.0.1:" + std::to_string(port);
  }

  struct State {
    bool connected;
    Clock::time_point time;  // taken on the session thread
  };
  // Copied under the mutex, because the session thread may be appending.
  std::vector<State> states() {
    std::lock_guard<std::mutex> lock(states_mutex_);
    return states_;
  }

  // Declared before io_ and so destroyed after it: the io thread is joined while the logger still
  // exists.
  const std::shared_ptr<RecordingLogger> log_ =
      std::make_shared<RecordingLogger>();
  TestIoThread io_;
  // Destroyed before io_, but used only by the handler on the session thread. A session must
  // therefore be gone before the fixture is, which holds because the tests keep their sessions in
  // local variables.
  std::mutex states_mutex_;
  std::vector<State> states_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // The address asks for port 0, so the kernel picks a free port and getsockname() tells which.
  // The socket is closed without ever listening, so a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A listener that never accepts, its queue filled by connections of its own:
// a further connect stays in SYN_SENT.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listen_fd_, 0);
    socklen_t length = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Non-blocking, because a filler that finds the queue full would otherwise hang here. With a
    // backlog of 0, four connects are more than the queue takes.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(fd);
    }
  }
  ~FullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The cases fail at successive stages: TCP, the port number, then COTP, session, ACSE and the MMS
// initiate. Whatever the stage, the session must log the same four lines in the same order, and
// only the error number differs.
TEST_F(SessionImplTest, RefusedConnectIsLoggedReportedAndRetried) {
  const int closed_port = ClosedPort();
  // A port of 0 stands for the scripted server's own. 70000 lies above 65535, the highest TCP
  // port, and gives error 10 where the refused connect gives error 1. A refusal by the server
  // after the TCP connect gives 99.
  const struct {
    const char* name;
    Association association;  // used when `port` is 0
    int port;
    const char* error;
  } kCases[] = {
      {"tcp refused", Association::kAccept, closed_port,
       "IEC-61850 IED client error 1"},
      {"port out of range", Association::kAccept, 70000,
       "IEC-61850 IED client error 10"},
      {"cotp", Association::kCotpDisconnect, 0,
       "IEC-61850 IED client error 99"},
      {"session", Association::kSessionRefuse, 0,
       "IEC-61850 IED client error 99"},
      {"acse", Association::kAcseRejected, 0, "IEC-61850 IED client error 99"},
      {"initiate", Association::kInitiateError, 0,
       "IEC-61850 IED client error 99"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedMmsServer server;
    server.set_association(c.association);
    const int port = c.port ? c.port : server.port();
    // Each case has its own log, so the lines of one case cannot count in the next.
    auto log = std::make_shared<RecordingLogger>();
    std::vector<Line> lines;
    {
      SessionContext context = MakeContext(port);
      context.logger = std::make_shared<SyncLogger>(log, io_.io_context());
      context.connection_state_handler = [&](bool connected) {
        // The logger is captured by value, so a state still queued on the io thread keeps it
        // alive.
        boost::asio::post(io_.io_context(), [log, connected] {
          log->Write(-1, connected ? "state true" : "state false");
        });
      };
      // The default delay: the second attempt is not awaited here.
      SessionImpl session(std::move(context));
      // The state is the last of the four lines, so the other three are in by now. Leaving the
      // block then destroys the session within its 5 s wait, before a second attempt.
      ASSERT_TRUE(log->WaitFor("state false"));
    }
    io_.Flush();
    lines = log->lines();
    // Taken after the destruction and the flush, so exactly four lines also means that destroying
    // a session that never connected logs nothing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "Connect to 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(lines[0].severity, kLogSeverityNormal);
    EXPECT_EQ(lines[1].text, c.error);
    EXPECT_EQ(lines[1].severity, kLogSeverityError);
    EXPECT_EQ(lines[2].text, "Reconnecting in 5 seconds");
    EXPECT_EQ(lines[2].severity, kLogSeverityNormal);
    EXPECT_EQ(lines[3].text, "state false");
  }
}

TEST_F(SessionImplTest, ReconnectsAfterFailureAndAfterLoss) {
  ScriptedMmsServer server;
  server.set_association(Association::kCotpDisconnect);
  auto session = MakeSession(server.port(), milliseconds(50));
  const std::string connect = ConnectLine(server.port());

  // Two connect lines prove that the first attempt was refused and retried before the server
  // begins to accept.
  ASSERT_TRUE(log_->WaitFor(connect, 2));
  server.set_association(Association::kAccept);
  ASSERT_TRUE(log_->WaitFor("state true"));

  // The server goes on accepting, so the loss is followed by a new connection.
  server.Close();
  ASSERT_TRUE(log_->WaitFor("state true", 2));
  session.reset();
  io_.Flush();

  // Every attempt up to the first connection failed and was followed by one
  // reconnection; the loss led to one more attempt.
  std::vector<std::string> states;
  int attempts = 0;
  int reconnects = 0;
  for (const Line& line : log_->lines()) {
    if (line.text == connect) ++attempts;
    // The line counts whole seconds, so the 50 ms delay shows as 0.
    if (line.text == "Reconnecting in 0 seconds") ++reconnects;
    if (line.text.rfind("state ", 0) == 0) states.push_back(line.text);
  }
  // Only the first attempt has no wait before it. With two refusals, for example, the attempts are
  // refused, refused, accepted and, after the loss, accepted: 4 attempts and 3 waits.
  EXPECT_EQ(reconnects, attempts - 1);
  EXPECT_EQ(log_->Count("Connection lost"), 1);
  // At least one refusal reports false; then come the connection, the loss and the second
  // connection. Further refusals only add to the front, so the last three are fixed.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[states.size() - 3], "state true");
  EXPECT_EQ(states[states.size() - 2], "state false");
  EXPECT_EQ(states.back(), "state true");
  // The close at destruction is our own: no state and no reconnection.
  const std::vector<std::string> texts = log_->texts();
  // Searching from the back finds the "Disconnect" nearest the end, and the loop below then visits
  // only the lines logged after it.
  auto last = std::find(texts.rbegin(), texts.rend(), "Disconnect");
  ASSERT_NE(last, texts.rend());
  for (auto i = texts.rbegin(); i != last; ++i) {
    EXPECT_NE(i->rfind("state", 0), 0u) << *i;
    EXPECT_NE(i->rfind("Reconnecting", 0), 0u) << *i;
  }
}

// Three times over, the session loses its connection and meets refusals before it connects again.
// A loss or a failure that started a second chain of reconnections would show as two attempts or
// two waits in a row.
TEST_F(SessionImplTest, OneAttemptPerDelayThroughFailuresAndLosses) {
  constexpr milliseconds kDelay{100};
  ScriptedMmsServer server;
  auto session = MakeSession(server.port(), kDelay);
  const std::string connect = ConnectLine(server.port());

  int connected = 0;
  for (int round = 0; round < 3; ++round) {
    server.set_association(Association::kAccept);
    ASSERT_TRUE(log_->WaitFor("state true", ++connected));
    // Set before the close, so that the attempt following the loss is refused rather than
    // accepted.
    server.set_association(Association::kCotpDisconnect);
    server.Close();
    ASSERT_TRUE(log_->WaitFor("IEC-61850 IED client error 99", round + 1));
  }
  server.set_association(Association::kAccept);
  ASSERT_TRUE(log_->WaitFor("state true", ++connected));
  session.reset();
  io_.Flush();

  // Attempts and reconnection waits alternate: a single chain of
  // reconnections.
  int attempts = 0;
  // Starts as true because the first attempt needs no wait before it.
  bool waiting = true;
  for (const Line& line : log_->lines()) {
    if (line.text == connect) {
      EXPECT_TRUE(waiting) << "an attempt without a preceding wait";
      waiting = false;
      ++attempts;
    } else if (line.text.rfind("Reconnecting in", 0) == 0) {
      EXPECT_FALSE(waiting) << "two waits without an attempt between them";
      waiting = true;
    }
  }
  EXPECT_EQ(log_->Count("Connection lost"), 3);
  // Four attempts were accepted, one for each "state true" awaited, and at least three were
  // refused, one for each error line awaited. More refusals may slip in before the server accepts
  // again.
  EXPECT_GE(attempts, 7);
  // After each false report the next attempt waits for the whole delay, so
  // the report that attempt gives comes no sooner.
  const std::vector<State> reported = states();
  // Each attempt gives one report, and each of the three losses one more: 7 attempts make 10
  // reports. The close at destruction adds none.
  ASSERT_EQ(static_cast<int>(reported.size()), attempts + 3);
  // Pairs that begin with a true report are skipped, since a loss may follow at any time. The
  // bound is 90 ms for the delay of 100 ms; it is only a lower bound, so a slow machine does not
  // break it.
  for (size_t i = 1; i < reported.size(); ++i) {
    if (!reported[i - 1].connected) {
      EXPECT_GE(reported[i].time - reported[i - 1].time, kDelay * 9 / 10)
          << i;
    }
  }
}

struct BrowseAnswer {
  IedClientError error = IED_ERROR_UNKNOWN;
  std::vector<Session::BrowseResult> results;
};

// Turns the callback into a return value. The callback refers to the local promise, so this must
// not return before it has run: get() still blocks for it when the wait above has already failed.
BrowseAnswer BrowseAndWait(Session& session,
                           const std::vector<mms::reference>& paths) {
  std::promise<BrowseAnswer> promise;
  session.Browse(paths, [&](IedClientError error,
                            std::vector<Session::BrowseResult> results) {
    promise.set_value({error, std::move(results)});
  });
  auto future = promise.get_future();
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

TEST_F(SessionImplTest, BrowsesSeveralPathsAndLogsRawMessages) {
  ScriptedMmsServer server;
  server.set_request_handler(test_util::DirectoryServer());
  auto session = MakeSession(server.port(), milliseconds(50));
  ASSERT_TRUE(log_->WaitFor("state true"));

  BrowseAnswer answer =
      BrowseAndWait(*session, {"", "LD2", "LD1/GGIO1$ST", "LD1/GGIO1"});
  // A path that cannot be browsed does not fail the call. The answer is still OK with one result
  // per path, in the order of the paths; the failed one has an empty list and a status of 0, and
  // only the log tells of the error.
  EXPECT_EQ(answer.error, IED_ERROR_OK);
  ASSERT_EQ(answer.results.size(), 4u);
  using Names = std::vector<std::string>;
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(answer.results[0].references, (Names{"LD1", "LD2"}));
  EXPECT_EQ(answer.results[1].references, Names{});
  EXPECT_EQ(answer.results[2].references, Names{"LD1/GGIO1$ST$Ind1"});
  EXPECT_EQ(answer.results[3].references,
            (Names{"LD1/GGIO1$ST", "LD1/GGIO1$MX"}));
  for (const auto& result : answer.results) EXPECT_EQ(result.status, 0u);

  // Lines of the browse may still be queued on the io thread when its answer is here.
  io_.Flush();
  bool browse_error = false;
  for (const Line& line : log_->lines()) {
    if (line.text == "Browse error - IEC-61850 IED client error 99") {
      EXPECT_EQ(line.severity, kLogSeverityWarning);
      browse_error = true;
    }
  }
  EXPECT_TRUE(browse_error);
  EXPECT_EQ(log_->Count("Browse error - IEC-61850 IED client error 99"), 1);

  // Requests go out as confirmed requests (A0), answers come back as
  // confirmed responses (A1) and errors (A2), in uppercase hex.
  const auto& requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // ToHex() separates the bytes with blanks and the log does not, so they are removed before
  // comparing.
  std::string first_request = mms_testing::ToHex(requests[0].pdu);
  first_request.erase(
      std::remove(first_request.begin(), first_request.end(), ' '),
      first_request.end());
  EXPECT_EQ(log_->Count("TX: " + first_request), 1) << first_request;
  int tx = 0, rx = 0;
  // Only these tags are counted, so other messages in the log do not disturb the totals: one
  // request and one answer for each of the four paths.
  for (const Line& line : log_->lines()) {
    if (line.text.rfind("TX: A0", 0) == 0) ++tx;
    if (line.text.rfind("RX: A1", 0) == 0 || line.text.rfind("RX: A2", 0) == 0)
      ++rx;
    if (line.text.rfind("TX: ", 0) == 0 || line.text.rfind("RX: ", 0) == 0) {
      EXPECT_EQ(line.severity, kLogSeverityNormal);
      // The search starts at index 4, behind the "TX: " or "RX: " that itself contains a blank.
      EXPECT_EQ(line.text.find_first_of(" abcdef", 4), std::string::npos)
          << line.text;
    }
  }
  EXPECT_EQ(tx, 4);
  EXPECT_EQ(rx, 4);
}

// The delay of 60 s keeps the session waiting after its first refusal, so the browse cannot meet a
// second attempt. Each of the two paths logs its own error, yet the call answers OK.
TEST_F(SessionImplTest, BrowseWhileDisconnectedGivesEmptyLists) {
  auto session = MakeSession(ClosedPort(), milliseconds(60000));
  ASSERT_TRUE(log_->WaitFor("state false"));
  BrowseAnswer answer = BrowseAndWait(*session, {"", "LD1"});
  EXPECT_EQ(answer.error, IED_ERROR_OK);
  ASSERT_EQ(answer.results.size(), 2u);
  EXPECT_TRUE(answer.results[0].references.empty());
  EXPECT_TRUE(answer.results[1].references.empty());
  io_.Flush();
  EXPECT_EQ(log_->Count("Browse error - IEC-61850 IED client error 1"), 2);
}

// The first round hangs in the TCP connect itself; the second has its TCP connection but gets no
// answer to the association. The destructor has to break off both.
TEST_F(SessionImplTest, DestructionEndsAStalledConnectPromptly) {
  for (int stall = 0; stall < 2; ++stall) {
    SCOPED_TRACE(stall == 0 ? "full backlog" : "association never answered");
    auto log = std::make_shared<RecordingLogger>();
    FullBacklogListener listener;
    ScriptedMmsServer server;
    server.set_association(Association::kStallCotp);
    const int port = stall == 0 ? listener.port() : server.port();
    // Counted directly on the session's thread and read on the test's, hence atomic. The handler
    // refers to this local, so the session must be destroyed before the round ends.
    std::atomic<int> states{0};
    SessionContext context = MakeContext(port);
    context.logger = std::make_shared<SyncLogger>(log, io_.io_context());
    context.connection_state_handler = [&](bool) { ++states; };
    SessionOptions options;  // a 5 s reconnection delay
    // Far beyond the bound below: a destruction that waited for the
    // connect to time out would sit it out.
    options.connection.connect_timeout = milliseconds(60000);
    auto session = std::make_unique<SessionImpl>(std::move(context), options);
    // Destroying the session before the attempt had begun would test nothing. The second round
    // also waits until the server has the connection.
    ASSERT_TRUE(log->WaitForPrefix("Connect to"));
    if (stall == 1) {
      ASSERT_TRUE(server.WaitConnected(kWait));
    }

    // Queued behind the connect: it still runs and answers.
    std::atomic<int> browsed{0};
    session->Browse({"LD1"}, [&](IedClientError error,
                                 std::vector<Session::BrowseResult> results) {
      if (error == IED_ERROR_OK && results.size() == 1 &&
          results[0].references.empty())
        ++browsed;
    });

    const auto start = Clock::now();
    session.reset();
    EXPECT_LT(Clock::now() - start, kWait);
    // Checked right after the destructor returns: queued operations are answered before it ends
    // and not dropped, so a callback may refer to locals that outlive the session.
    EXPECT_EQ(browsed, 1);
    io_.Flush();
    // A connect broken off by the destruction counts neither as a success nor as a failure: no
    // state is reported and no reconnection is announced.
    EXPECT_EQ(states, 0);
    for (const Line& line : log->lines())
      EXPECT_EQ(line.text.find("Reconnecting"), std::string::npos);
  }
}

// Without a connection each operation must still answer, and in the order of the calls.
TEST_F(SessionImplTest, OperationsWithoutAConnection) {
  auto session = MakeSession(ClosedPort(), milliseconds(60000));
  ASSERT_TRUE(log_->WaitFor("state false"));
  session->SubscribeRcb("LD1/LLN0$BR$brcb01");
  session->SubscribeRcb("LD1/LLN0$BR$brcb01");

  std::promise<std::vector<IedClientError>> answers;
  std::vector<IedClientError> errors;
  MmsValue* value = MmsValue_newBoolean(true);
  // The callbacks fill the vector without a lock, because the session runs them one after another.
  // The test reads only the copy passed through the promise by the last one.
  auto record = [&](IedClientError e) { errors.push_back(e); };
  session->Select("LD1/GGIO1$CO$Pos", value, record);
  session->Operate("LD1/GGIO1$CO$Pos", value, record);
  MmsValue_delete(value);  // the session holds its own copies
  session->Interrogate("LD1/GGIO1$ST$Ind1", record);
  session->InterrogateAll([&](IedClientError e) {
    errors.push_back(e);
    answers.set_value(errors);
  });
  session->UnsubscribeRcb("LD1/LLN0$BR$brcb01");
  auto future = answers.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  // Operate fails for want of a successful select, not for want of a connection, so its error
  // differs from its neighbours'. InterrogateAll answers OK even though the block could not be
  // reached.
  EXPECT_EQ(future.get(),
            (std::vector<IedClientError>{
                IED_ERROR_NOT_CONNECTED, IED_ERROR_WRONG_CALL_ARGUMENTS,
                IED_ERROR_NOT_CONNECTED, IED_ERROR_OK}));

  // The unsubscribe has no callback to wait for. Destroying the session runs what is queued, and
  // the flush brings in its line.
  session.reset();
  io_.Flush();
  EXPECT_EQ(log_->Count("Subscribe to RCB LD1/LLN0$BR$brcb01"), 2);
  EXPECT_EQ(log_->Count("Unsubscribe from RCB LD1/LLN0$BR$brcb01"), 1);
  // Subscribed once, while disconnected: not requested.
  EXPECT_EQ(log_->Count("LD1/LLN0$BR$brcb01: Request RCB"), 0);
  EXPECT_EQ(log_->Count("Interrogate"), 1);
  // One trigger for two subscriptions: the second call logged its line but did not add the block
  // again.
  EXPECT_EQ(log_->Count("LD1/LLN0$BR$brcb01: Trigger global interrogation"),
            1);
}

// The hex of every Write the server received.
std::vector<std::string> SessionWrites(const ScriptedMmsServer& server) {
  // The writes keep the order of arrival. Their hex includes the invoke id, so an expected write
  // has to be built with the id of the recorded request.
  std::vector<std::string> writes;
  for (const auto& r : server.requests())
    if (r.service == 0xA5) writes.push_back(mms_testing::ToHex(r.pdu));
  return writes;
}

// The order matters, because the inclusion bits of a report count through it from the highest bit:
// 0x80 is the first member, 0x20 the third, and 0x60 the second and third.
const std::vector<std::pair<std::string, std::string>> kSessionMembers = {
    {"LD1", "GGIO1$ST$Ind1"}, {"LD1", "GGIO1$MX$AnIn1"},
    {"LD1", "GGIO1$ST$Ind2"}};

TEST_F(SessionImplTest, SubscribedBlockIsEnabledReportsAndIsRequestedAgain) {
  using mms_testing::Hex;
  ScriptedMmsServer server;
  server.set_request_handler(
      mms_testing::RcbServer("rid", "LD1/LLN0$ds", kSessionMembers));
  test_util::DataCalls data;
  SessionOptions options;
  options.reconnect_delay = base::TimeDelta::FromMilliseconds(50);
  // Set by hand rather than through MakeSession(), because this test needs a data handler in the
  // context.
  options.connection.request_timeout = milliseconds(3000);
  options.connection.close_timeout = milliseconds(500);
  SessionContext context = MakeContext(server.port());
  context.data_handler = data.Handler();
  auto session = std::make_unique<SessionImpl>(std::move(context), options);
  ASSERT_TRUE(log_->WaitFor("state true"));

  const std::string p = "LD1/LLN0$BR$brcb01: ";
  session->SubscribeRcb("LD1/LLN0$BR$brcb01");
  // Read of the block, the data set's members, the enabling Write.
  ASSERT_TRUE(server.WaitForRequests(3, kWait));
  auto requests = server.requests();
  EXPECT_EQ(SessionWrites(server),
            std::vector<std::string>{mms_testing::ToHex(test_util::WriteRequest(
                requests[2].invoke_id,
                {"LLN0$BR$brcb01$RptEna", "LLN0$BR$brcb01$GI"},
                Hex("83 01 FF 83 01 FF")))});

  // Of three members the second (a float) and the third (a bool); no time.
  using mms_testing::Bits;
  using mms_testing::Cat;
  using mms_testing::Tlv;
  ASSERT_TRUE(server.SendMms(mms_testing::RptReport(
      {mms_testing::VStr("rid"), Bits(10, 0), Bits(3, 0x60),
       Hex("87 05 08 40 20 00 00"), mms_testing::Int8(7)})));
  // The members arrive together in one call, and the one the report left out is shown as "-".
  ASSERT_TRUE(data.WaitFor(1));
  EXPECT_EQ(data.Calls(),
            std::vector<std::string>{"LD1/GGIO1$ST$Ind1=- "
                                     "LD1/GGIO1$MX$AnIn1=2.5 "
                                     "LD1/GGIO1$ST$Ind2=7"});
  ASSERT_TRUE(log_->WaitFor(p + "Report received [time: (none)]"));

  // A report the client drops is logged, and the connection goes on.
  ASSERT_TRUE(server.SendMms(mms_testing::RptReport(
      {mms_testing::VStr("rid"), Bits(10, 0), Bits(3, 0x60),
       Hex("87 05 08 40 20 00 00")})));
  // Two inclusion bits are set but only one value follows, so the report cannot be matched to its
  // members.
  ASSERT_TRUE(log_->WaitForPrefix("Report dropped - report whose values "
                                   "disagree with its inclusion bit string"));

  // After a loss the block is requested and enabled again.
  server.Close();
  ASSERT_TRUE(log_->WaitFor("state true", 2));
  // The disabling at the loss sends nothing: the connection is gone.
  ASSERT_TRUE(server.WaitForRequests(6, kWait));
  requests = server.requests();
  // Requests 3 to 5 repeat 0 to 2 on the new connection. Exactly six means that no disabling write
  // was sent in between.
  ASSERT_EQ(requests.size(), 6u);
  const std::vector<std::string> enable = {"LLN0$BR$brcb01$RptEna",
                                           "LLN0$BR$brcb01$GI"};
  EXPECT_EQ(SessionWrites(server),
            (std::vector<std::string>{
                mms_testing::ToHex(test_util::WriteRequest(
                    requests[2].invoke_id, enable, Hex("83 01 FF 83 01 FF"))),
                mms_testing::ToHex(test_util::WriteRequest(
                    requests[5].invoke_id, enable,
                    Hex("83 01 FF 83 01 FF")))}));
  EXPECT_EQ(log_->Count(p + "Request RCB"), 2);

  // Unsubscribing turns reporting off.
  session->UnsubscribeRcb("LD1/LLN0$BR$brcb01");
  ASSERT_TRUE(server.WaitForRequests(7, kWait));
  requests = server.requests();
  EXPECT_EQ(SessionWrites(server).back(),
            mms_testing::ToHex(test_util::WriteRequest(requests[6].invoke_id,
                                        {"LLN0$BR$brcb01$RptEna"},
                                        Hex("83 01 00"))));
  // Gone: no report reaches the handler any more. The browses order the
  // report after the unsubscribe, and its handling before the count.
  BrowseAndWait(*session, {"LD1"});
  ASSERT_TRUE(server.SendMms(mms_testing::RptReport(
      {mms_testing::VStr("rid"), Bits(10, 0), Bits(3, 0x20),
       mms_testing::Int8(1)})));
  BrowseAndWait(*session, {"LD1"});
  // A third would mean that one of the reports had cost the connection.
  EXPECT_EQ(log_->Count("state true"), 2);
  session.reset();
  io_.Flush();
  // Only the first report counts: the malformed one was dropped, and the last one came after the
  // unsubscribe.
  EXPECT_EQ(data.Calls().size(), 1u);
}

TEST_F(SessionImplTest, InterrogateAllTriggersEveryBlock) {
  using mms_testing::Hex;
  ScriptedMmsServer server;
  server.set_request_handler(
      mms_testing::RcbServer("", "LD1/LLN0$ds", kSessionMembers));
  auto session = MakeSession(server.port(), milliseconds(60000));
  ASSERT_TRUE(log_->WaitFor("state true"));
  session->SubscribeRcb("LD1/LLN0$RP$urcb01");
  std::promise<IedClientError> answer;
  session->InterrogateAll([&](IedClientError e) { answer.set_value(e); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), IED_ERROR_OK);
  const auto requests = server.requests();
  // Three requests come from the subscription and the fourth is the interrogation. The
  // subscription was queued first, so it is complete when the answer arrives.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(SessionWrites(server).back(),
            mms_testing::ToHex(test_util::WriteRequest(requests[3].invoke_id,
                                        {"LLN0$RP$urcb01$GI"},
                                        Hex("83 01 FF"))));
  session.reset();
  io_.Flush();
  const std::vector<std::string> texts = log_->texts();
  auto interrogate = std::find(texts.begin(), texts.end(), "Interrogate");
  ASSERT_NE(interrogate, texts.end());
  // Guards the dereference below in case "Interrogate" is the last line.
  ASSERT_NE(interrogate + 1, texts.end());
  EXPECT_EQ(*(interrogate + 1),
            "LD1/LLN0$RP$urcb01: Trigger global interrogation");
}

TEST_F(SessionImplTest, RefusedEnableThenDestroyed) {
  // Reserved by another client: the handler installed before the write
  // must not outlive the connection.
  ScriptedMmsServer server;
  server.set_request_handler(mms_testing::RcbServer(
      "rid", "LD1/LLN0$ds", kSessionMembers, mms_testing::Hex("80 01 02")));
  test_util::DataCalls data;
  SessionContext context = MakeContext(server.port());
  context.data_handler = data.Handler();
  SessionOptions options;
  options.reconnect_delay = base::TimeDelta::FromMilliseconds(50);
  auto session = std::make_unique<SessionImpl>(std::move(context), options);
  // Subscribed without waiting for the connection; the error awaited next shows that the block was
  // requested once it stood.
  session->SubscribeRcb("LD1/LLN0$RP$urcb01");
  ASSERT_TRUE(log_->WaitFor(
      "LD1/LLN0$RP$urcb01: IEC-61850 IED client error 26"));
  // A loss, a reconnection whose request fails again, then an unsubscribe.
  server.Close();
  ASSERT_TRUE(log_->WaitFor(
      "LD1/LLN0$RP$urcb01: IEC-61850 IED client error 26", 2));
  session->UnsubscribeRcb("LD1/LLN0$RP$urcb01");
  // Subscribed again right before the destruction, so that the session ends with this work freshly
  // queued.
  session->SubscribeRcb("LD1/LLN0$RP$urcb01");
  session.reset();
  io_.Flush();
  EXPECT_TRUE(data.Calls().empty());
}

TEST_F(SessionImplTest, DestroyedDuringAReportBurst) {
  ScriptedMmsServer server;
  server.set_request_handler(
      mms_testing::RcbServer("rid", "LD1/LLN0$ds", kSessionMembers));
  // Shared with the handler, so the counter lives as long as whichever of the two is gone last.
  auto reports = std::make_shared<std::atomic<int>>(0);
  SessionContext context = MakeContext(server.port());
  context.data_handler = [reports](auto, auto) { ++*reports; };
  auto session = std::make_unique<SessionImpl>(std::move(context));
  session->SubscribeRcb("LD1/LLN0$RP$urcb01");
  // The third request is the enabling write. The report handler is installed before it, so reports
  // sent from now on find it.
  ASSERT_TRUE(server.WaitForRequests(3, kWait));

  std::atomic<bool> sending{true};
  // Goes on sending while the session is being destroyed, and ends when the flag drops or a send
  // fails.
  std::thread burst([&] {
    const auto report = mms_testing::RptReport(
        {mms_testing::VStr("rid"), mms_testing::Bits(10, 0),
         mms_testing::Bits(3, 0x80), mms_testing::Int8(1)});
    while (sending && server.SendMms(report)) {
    }
  });
  // The deadline turns missing reports into a failed expectation instead of an endless loop.
  const auto deadline = Clock::now() + kWait;
  while (*reports < 10 && Clock::now() < deadline) std::this_thread::yield();
  session.reset();
  // Read after the destruction but before the burst is stopped, so a report delivered late would
  // raise the counter above this value.
  const int delivered = *reports;
  sending = false;
  burst.join();
  EXPECT_GE(delivered, 10);
  // None after the session is gone.
  EXPECT_EQ(*reports, delivered);
}

TEST_F(SessionImplTest, SelectAndOperateThroughExecuteCommand) {
  ScriptedMmsServer server;
  server.set_request_handler(
      mms_testing::ControlServer(mms_testing::Int8(4), false, ""));
  auto session = MakeSession(server.port(), milliseconds(60000));
  ASSERT_TRUE(log_->WaitFor("state true"));

  // Waits for each command's status, so the commands run strictly one after another.
  auto execute = [&](const scada::NodeId& method) {
    std::promise<scada::StatusCode> status;
    ExecuteCommand(*session, io_.io_context(), "LD1/CSWI1$CO$Pos", method,
                   {true},
                   [&](scada::Status&& s) { status.set_value(s.code()); });
    auto future = status.get_future();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  };
  // The second select replaces the first, which is cancelled. The first operate uses the select
  // up, so the second finds none and is refused.
  EXPECT_EQ(execute(scada::id::Select), scada::StatusCode::Good);
  EXPECT_EQ(execute(scada::id::Select), scada::StatusCode::Good);
  EXPECT_EQ(execute(scada::id::Operate), scada::StatusCode::Good);
  EXPECT_EQ(execute(scada::id::Operate),
            scada::StatusCode::Bad_WrongCallArguments);
  // The termination of the operated control is still logged.
  ASSERT_TRUE(server.SendMms(
      mms_testing::Termination(true, "LD1", "CSWI1$CO$Pos$Oper")));
  ASSERT_TRUE(log_->WaitFor("Select LD1/CSWI1$CO$Pos: command terminated"));

  // A pending select is dropped with the connection: operate answers 10.
  EXPECT_EQ(execute(scada::id::Select), scada::StatusCode::Good);
  session.reset();
  io_.Flush();

  std::vector<std::string> controls;
  // Keeps only the command lines, each with its severity number in front, so that text, order and
  // severity are compared at once.
  for (const Line& line : log_->lines()) {
    if (line.text.rfind("Select ", 0) == 0 ||
        line.text.rfind("Control ", 0) == 0)
      controls.push_back(std::to_string(line.severity) + " " + line.text);
  }
  const std::string s = "Select LD1/CSWI1$CO$Pos: ";
  const std::string c = "Control LD1/CSWI1$CO$Pos: ";
  EXPECT_EQ(controls, (std::vector<std::string>{
                          "0 " + s + "set value true", "0 " + s + "successful",
                          "0 " + s + "set value true",
                          "1 " + s + "Cancel last select",
                          "0 " + s + "successful", "0 " + c + "set value true",
                          "0 " + c + "successful", "0 " + c + "set value true",
                          "1 " + c + "failed - select wasn't performed",
                          "1 " + s + "command terminated",
                          "0 " + s + "set value true",
                          "0 " + s + "successful"}));
  // SBOw, Cancel, SBOw, Oper, SBOw; the last select is not cancelled.
  int writes = 0;
  // The refused operate sends nothing, which is why two operates account for a single write.
  for (const auto& r : server.requests()) writes += r.service == 0xA5;
  EXPECT_EQ(writes, 5);
}

TEST(SyncLoggerTest, FormatsOnTheCallerAndWritesOnTheIoThread) {
  TestIoThread io;
  auto log = std::make_shared<RecordingLogger>();
  SyncLogger logger(log, io.io_context());

  // From another thread: formatted at once, written later on the io thread.
  char text[] = "first";
  logger.WriteF(kLogSeverityWarning, "%s %d", text, 1);
  // Changed once WriteF() has returned. The line still reads "first 1", so the text was formatted
  // during the call and not when it was written.
  text[0] = 'X';
  ASSERT_TRUE(log->WaitFor("first 1"));

  // On the io thread: written before the call returns.
  std::promise<bool> inline_write;
  // The line is counted inside the same handler. Had the write been posted, it would wait behind
  // this handler and the count would be 0.
  boost::asio::post(io.io_context(), [&] {
    logger.Write(kLogSeverityError, "second");
    inline_write.set_value(log->Count("second") == 1);
  });
  EXPECT_TRUE(inline_write.get_future().get());
  const std::vector<Line> lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, kLogSeverityWarning);
  EXPECT_EQ(lines[1].severity, kLogSeverityError);
}

}  // namespace
}  // namespace iec61850
