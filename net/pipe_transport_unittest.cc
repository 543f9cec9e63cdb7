/*
 * Drives PipeTransport end to end over real Unix sockets in a temporary folder, with server and
 * client ends on one io_context and one thread. Connecting needs no loop turn, because the kernel
 * queues the client on the listening socket; the server end accepts it at its first Read or Write.
 * The loop is run for the 10 ms poll timers, which notify the delegate and send what earlier
 * writes left over. Checks that something does not happen therefore run the loop for several poll
 * periods first.
 */
#include "net/pipe_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/net_test_util.h"

namespace net {
namespace {

using test::LogCapture;
using test::RecordingDelegate;
using test::RunFor;
using test::RunUntil;

// Gives each test its own socket folder through XDG_RUNTIME_DIR, so pipe names cannot clash with
// those of other programs. The io_context is a member and the pipes are locals of the tests, so
// the pipes and their timers go first.
class PipeTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/net_pipe_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv. had_old_ keeps an unset
    // variable apart from an empty one, so that TearDown restores either as it was.
    if (old) old_runtime_dir_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_old_)
      setenv("XDG_RUNTIME_DIR", old_runtime_dir_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<PipeTransport> Make(const std::u16string& name, bool server) {
    auto pipe = std::make_unique<PipeTransport>(io_context_);
    pipe->Init(u"\\\\.\\pipe\\" + name, server);
    return pipe;
  }

  // Reads until `size` bytes arrived (or the time runs out).
  std::string ReadSome(PipeTransport& pipe, size_t size) {
    std::string result;
    // The condition does the reading and is tried before each turn of the loop; the turns between
    // let the other end's poll flush its unsent bytes. Results of zero or below count as "nothing
    // yet", so a dead connection shows as a short result after the timeout.
    RunUntil(io_context_, [&] {
      char buffer[65536];
      int n = pipe.Read(buffer, sizeof(buffer));
      if (n > 0) result.append(buffer, n);
      return result.size() >= size;
    });
    return result;
  }

  boost::asio::io_context io_context_;
  std::string dir_;
  std::string old_runtime_dir_;
  bool had_old_ = false;
};

TEST_F(PipeTransportTest, ClientWithoutServerFails) {
  auto client = Make(u"nobody", false);
  RecordingDelegate delegate;
  EXPECT_EQ(ERR_FAILED, client->Open(delegate));
  // Open fails before it stores the delegate or starts the timer, so three poll periods must pass
  // in silence.
  RunFor(io_context_, std::chrono::milliseconds(30));
  EXPECT_EQ(0, delegate.opened);
  EXPECT_EQ(0, delegate.data_received);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(PipeTransportTest, BadNamesNeverLeaveTheSocketFolder) {
  // Slashes and the two dot names are refused by name; the empty one leaves a path that is just
  // the prefix. In each case GetSocketPath returns an empty string and Open stops before it
  // creates a socket.
  for (const char16_t* name : {u"a/b", u"..", u".", u"../x", u""}) {
    auto server = Make(name, true);
    RecordingDelegate delegate;
    EXPECT_EQ(ERR_FAILED, server->Open(delegate));
    EXPECT_EQ(0, delegate.opened);
  }
  // Together with the folder this exceeds sockaddr_un::sun_path, which must also hold a
  // terminating zero.
  std::u16string too_long(200, u'x');
  auto server = Make(too_long, true);
  RecordingDelegate delegate;
  EXPECT_EQ(ERR_FAILED, server->Open(delegate));
}

TEST_F(PipeTransportTest, ServerWithoutClientPollsAndFailsReads) {
  auto server = Make(u"link1", true);
  EXPECT_EQ("PIPE \\\\.\\pipe\\link1", server->GetName());
  EXPECT_TRUE(server->IsActive());
  EXPECT_FALSE(server->IsMessageOriented());
  RecordingDelegate delegate;
  int reads = 0;
  delegate.on_data = [&] {
    char buffer[8];
    EXPECT_EQ(ERR_FAILED, server->Read(buffer, sizeof(buffer)));
    ++reads;
  };
  EXPECT_EQ(OK, server->Open(delegate));
  // A server end reports its opening from inside Open, before any client exists.
  EXPECT_EQ(1, delegate.opened);
  EXPECT_TRUE(server->IsConnected());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/link1"));
  EXPECT_EQ(ERR_FAILED, server->Write("x", 1));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil(io_context_, [&] { return reads >= 5; }));
  // Five polls 10 ms apart take about 50 ms. The timer started inside Open, slightly before
  // `start` was taken, hence the lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(45));
  server->Close();
  // The end that bound the socket file unlinks it on Close.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/link1"));
}

TEST_F(PipeTransportTest, ExchangesDataAndNeverReportsAClose) {
  auto server = Make(u"link", true);
  RecordingDelegate server_delegate;
  ASSERT_EQ(OK, server->Open(server_delegate));
  auto client = Make(u"link", false);
  RecordingDelegate client_delegate;
  // Succeeds although the server has not accepted yet: the connection waits in the listen queue.
  ASSERT_EQ(OK, client->Open(client_delegate));
  EXPECT_EQ(1, client_delegate.opened);
  char buffer[16];
  // Nothing waiting: the client end answers 0 without blocking.
  EXPECT_EQ(0, client->Read(buffer, sizeof(buffer)));

  EXPECT_EQ(5, client->Write("hello", 5));
  // The first Read here accepts the client and closes the listening socket. The refusal of a
  // second client below depends on that having happened.
  EXPECT_EQ("hello", ReadSome(*server, 5));
  EXPECT_EQ(3, server->Write("abc", 3));
  EXPECT_EQ("abc", ReadSome(*client, 3));

  // One client per pipe: another is refused.
  auto second = Make(u"link", false);
  RecordingDelegate second_delegate;
  EXPECT_EQ(ERR_FAILED, second->Open(second_delegate));

  client.reset();
  RunFor(io_context_, std::chrono::milliseconds(30));
  // recv gives 0 for a peer that is gone, and the pipe turns this into the same ERR_FAILED as
  // "nothing waiting" on a server end. The failing write raises no SIGPIPE because it is sent with
  // MSG_NOSIGNAL.
  EXPECT_EQ(ERR_FAILED, server->Read(buffer, sizeof(buffer)));
  EXPECT_EQ(ERR_FAILED, server->Write("x", 1));
  EXPECT_EQ(0, server_delegate.closed);
  // IsConnected tells that Open once succeeded, not that a peer is there.
  EXPECT_TRUE(server->IsConnected());
}

TEST_F(PipeTransportTest, AfterCloseNothingMoreIsHeard) {
  auto server = Make(u"closing", true);
  RecordingDelegate delegate;
  ASSERT_EQ(OK, server->Open(delegate));
  server->Close();
  // Compared with a later count, not with zero, so that polls before Close would not matter.
  int ticks = delegate.data_received;
  RunFor(io_context_, std::chrono::milliseconds(40));
  EXPECT_EQ(ticks, delegate.data_received);
  EXPECT_TRUE(server->IsConnected());
  char byte;
  EXPECT_EQ(ERR_FAILED, server->Read(&byte, 1));
  EXPECT_EQ(ERR_FAILED, server->Write("x", 1));
  EXPECT_EQ(0, delegate.closed);
}

TEST_F(PipeTransportTest, ShortWritesKeepTheRestInOrder) {
  auto server = Make(u"bulk", true);
  RecordingDelegate server_delegate;
  ASSERT_EQ(OK, server->Open(server_delegate));
  auto client = Make(u"bulk", false);
  RecordingDelegate client_delegate;
  ASSERT_EQ(OK, client->Open(client_delegate));

  // The peer does not read while far more than the socket buffer is
  // written: every accepted frame arrives whole and in order, and a write
  // that does not fit the bound is refused as a whole.
  const size_t kFrame = 64 * 1024;
  std::string expected;
  int refused = 0;
  // 40 frames of 64 KiB are 2.5 MiB, against 1 MiB of kept bytes plus the socket buffer, so some
  // writes must be refused. Neighbouring frames use different letters, so that a lost or misplaced
  // piece changes the result.
  for (int i = 0; i < 40; ++i) {
    std::string frame(kFrame, static_cast<char>('A' + i % 26));
    int result = server->Write(frame.data(), frame.size());
    if (result == static_cast<int>(kFrame)) {
      expected += frame;
    } else {
      EXPECT_EQ(ERR_FAILED, result);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  // A frame is refused when the unsent bytes exceed 1 MiB - 64 KiB, and all of those came from
  // accepted frames.
  EXPECT_GE(expected.size(), PipeTransport::kMaxUnsentSize - kFrame);
  // Reading makes room in the socket, and the server's polls, run by the same loop, refill it from
  // the unsent bytes.
  EXPECT_EQ(expected, ReadSome(*client, expected.size()));
}

TEST_F(PipeTransportTest, StaleSocketFileIsReplaced) {
  std::string path = dir_ + "/stale";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(0,
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ::close(fd);
  // Closing a bound socket leaves its file behind, as a crashed server would.
  ASSERT_TRUE(std::filesystem::exists(path));

  // The file is a socket of this user that the kernel's table does not show as listening, so Open
  // unlinks it and binds anew.
  auto server = Make(u"stale", true);
  RecordingDelegate delegate;
  EXPECT_EQ(OK, server->Open(delegate));

  // A socket that a server still listens on is not taken over.
  auto second = Make(u"stale", true);
  // The bind fails on the existing file. As this end never bound it, its cleanup does not unlink
  // it either.
  EXPECT_EQ(ERR_FAILED, second->Open(delegate));
  auto client = Make(u"stale", false);
  RecordingDelegate client_delegate;
  // The failed takeover did not use up the server's single client: the check reads the kernel's
  // table and does not connect.
  EXPECT_EQ(OK, client->Open(client_delegate));

  // A file that is not a socket is left alone.
  std::string plain = dir_ + "/plain";
  FILE* f = fopen(plain.c_str(), "w");
  fclose(f);
  auto other = Make(u"plain", true);
  EXPECT_EQ(ERR_FAILED, other->Open(delegate));
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

// Without the kernel's socket table nobody can tell whether a server still
// listens on a socket file of ours: it is never taken over then.
TEST_F(PipeTransportTest, UnreadableSocketTableLeavesTheSocketFileAlone) {
  const std::string path = dir_ + "/unknown";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(0,
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // Makes this a live server, whose file would be wrongly taken over if an unreadable table
  // counted as "unused".
  ASSERT_EQ(0, ::listen(fd, 1));
  struct stat before;
  ASSERT_EQ(0, ::lstat(path.c_str(), &before));

  // Two ways to fail: this path cannot be opened at all, while the folder fails at the first read.
  const std::string missing = dir_ + "/no_table";
  // A folder opens but cannot be read.
  for (const std::string& table : {missing, dir_}) {
    LogCapture log;
    PipeTransport::SetSocketTablePathForTesting(table.c_str());
    auto server = Make(u"unknown", true);
    RecordingDelegate delegate;
    EXPECT_EQ(ERR_FAILED, server->Open(delegate)) << table;
    // The table path is shared by the whole process, so it is set back at once, before a failed
    // check could leave it changed for later tests.
    PipeTransport::SetSocketTablePathForTesting(nullptr);
    EXPECT_EQ(0, delegate.opened) << table;
    EXPECT_EQ(1, log.Count("the socket table " + table + " cannot be read"))
        << log.Text();
    struct stat after;
    ASSERT_EQ(0, ::lstat(path.c_str(), &after)) << table;
    // The same inode shows that the file was not removed and made again under its old name.
    EXPECT_EQ(before.st_ino, after.st_ino) << table;
  }

  // The listening server keeps its clients.
  auto client = Make(u"unknown", false);
  RecordingDelegate client_delegate;
  EXPECT_EQ(OK, client->Open(client_delegate));
  ::close(fd);
}

TEST_F(PipeTransportTest, DelegateMayDestroyTransportInCallbacks) {
  for (bool in_open : {true, false}) {
    std::unique_ptr<PipeTransport> server = Make(u"gone", true);
    RecordingDelegate delegate;
    (in_open ? delegate.on_opened : delegate.on_data) = [&] { server.reset(); };
    // In the first round the server is deleted inside this call, so Open must touch no member
    // after the callback; in the second, the same holds for the poll handler.
    EXPECT_EQ(OK, server->Open(delegate));
    ASSERT_TRUE(RunUntil(io_context_, [&] { return !server; }));
    // A timer that survived the deletion would raise data_received in these 30 ms.
    RunFor(io_context_, std::chrono::milliseconds(30));
    EXPECT_EQ(in_open ? 0 : 1, delegate.data_received);
  }
}

TEST_F(PipeTransportTest, OpenAgainStartsAfresh) {
  auto server = Make(u"again", true);
  RecordingDelegate delegate;
  ASSERT_EQ(OK, server->Open(delegate));
  // The first listening socket must be closed and its file unlinked before the new bind, or the
  // pipe would find its own name taken.
  ASSERT_EQ(OK, server->Open(delegate));
  auto client = Make(u"again", false);
  RecordingDelegate client_delegate;
  ASSERT_EQ(OK, client->Open(client_delegate));
  // Sent before the server accepts; the byte waits in the socket until the server's first Read.
  client->Write("z", 1);
  EXPECT_EQ("z", ReadSome(*server, 1));
}

}  // namespace
}  // namespace net
