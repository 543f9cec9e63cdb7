#include "base/files/file_path_watcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Runs tasks on an io_context that the test drives, like the server's io
// thread does.
class IoTaskRunner : public SequencedTaskRunner {
 public:
  explicit IoTaskRunner(boost::asio::io_context& io) : io_(io) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override {
    auto holder = std::make_shared<OnceClosure>(std::move(task));
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io_, std::chrono::microseconds(delay.InMicroseconds()));
    timer->async_wait([timer, holder](const boost::system::error_code&) {
      std::move(*holder).Run();
    });
    return true;
  }
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return io_.get_executor().running_in_this_thread();
  }

 private:
  ~IoTaskRunner() override = default;

  boost::asio::io_context& io_;
};

// The inotify descriptor of the one watcher alive, or -1.
int FindInotifyDescriptor() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify")
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

struct Call {
  FilePath path;
  bool error;
};

class FilePathWatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "watcher_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = FilePath(pattern);
    runner_ = MakeRefCounted<IoTaskRunner>(io_);
  }
  void TearDown() override {
    watcher_.reset();
    // Let posted signals of the destroyed watcher run (and do nothing).
    RunFor(std::chrono::milliseconds(20));
    fs::remove_all(dir_.value());
  }

  bool StartWatching(const FilePath& path, bool recursive) {
    watcher_ = std::make_unique<FilePathWatcher>();
    watcher_->SetTaskRunner(runner_);
    return watcher_->Watch(
        path, recursive,
        BindRepeating(&FilePathWatcherTest::OnChange, Unretained(this)));
  }

  void OnChange(const FilePath& path, bool error) {
    calls_.push_back({path, error});
  }

  void RunFor(std::chrono::milliseconds duration) {
    io_.restart();
    io_.run_for(duration);
  }

  // Runs the io_context until a call arrives after the ones seen so far, or
  // the deadline passes (far beyond the watcher's poll thread waking up on a
  // loaded machine). Then lets a burst of events settle.
  bool WaitForCall() {
    const size_t seen = calls_.size();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls_.size() == seen &&
           std::chrono::steady_clock::now() < deadline) {
      RunFor(std::chrono::milliseconds(10));
    }
    RunFor(std::chrono::milliseconds(50));
    return calls_.size() > seen;
  }

  // True when no call arrives within a while: long enough for the
  // watcher's poll thread to wake and post on a loaded machine, so that a
  // call that should not come would show.
  bool NoCall() {
    const size_t seen = calls_.size();
    RunFor(std::chrono::milliseconds(500));
    return calls_.size() == seen;
  }

  static void WriteText(const FilePath& path, const std::string& text) {
    FILE* file = fopen(path.value().c_str(), "ab");
    ASSERT_NE(nullptr, file);
    fputs(text.c_str(), file);
    fclose(file);
  }

  boost::asio::io_context io_;
  // Keeps run_for() running for its whole duration while no task is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_ = boost::asio::make_work_guard(io_);
  ScopedRefPtr<IoTaskRunner> runner_;
  FilePath dir_;
  std::unique_ptr<FilePathWatcher> watcher_;
  std::vector<Call> calls_;
};

TEST_F(FilePathWatcherTest, RecursiveWatchReportsChangesAnywhereBelow) {
  ASSERT_TRUE(StartWatching(dir_, true));
  // Not inherited by child processes.
  const int inotify = FindInotifyDescriptor();
  ASSERT_GE(inotify, 0);
  EXPECT_TRUE(fcntl(inotify, F_GETFD) & FD_CLOEXEC);

  WriteText(dir_.Append("created"), "a");
  ASSERT_TRUE(WaitForCall());
  EXPECT_EQ(dir_, calls_.back().path);
  EXPECT_FALSE(calls_.back().error);

  // A directory made after Watch is watched too, and so is one nested
  // inside it before the watcher saw either.
  ASSERT_TRUE(fs::create_directories(dir_.Append("sub/deeper").value()));
  ASSERT_TRUE(WaitForCall());
  WriteText(dir_.Append("sub/file"), "b");
  EXPECT_TRUE(WaitForCall());
  WriteText(dir_.Append("sub/deeper/file"), "c");
  EXPECT_TRUE(WaitForCall());
  fs::rename(dir_.Append("sub/deeper/file").value(),
             dir_.Append("sub/deeper/renamed").value());
  EXPECT_TRUE(WaitForCall());
  fs::remove(dir_.Append("sub/deeper/renamed").value());
  EXPECT_TRUE(WaitForCall());

  for (const Call& call : calls_) {
    EXPECT_EQ(dir_, call.path);
    EXPECT_FALSE(call.error);
  }
}

TEST_F(FilePathWatcherTest, DirectoryMovedOutOfTheTreeIsNoLongerWatched) {
  const FilePath outside = dir_.Append("outside");
  const FilePath watched = dir_.Append("watched");
  ASSERT_TRUE(CreateDirectory(outside));
  ASSERT_TRUE(CreateDirectory(watched.Append("sub")));
  ASSERT_TRUE(StartWatching(watched, true));

  fs::rename(watched.Append("sub").value(), outside.Append("sub").value());
  ASSERT_TRUE(WaitForCall());
  WriteText(outside.Append("sub/file"), "x");
  EXPECT_TRUE(NoCall());
}

TEST_F(FilePathWatcherTest, MissingTargetIsWatchedThroughItsParent) {
  const FilePath target = dir_.Append("later");
  ASSERT_TRUE(StartWatching(target, false));

  // Unrelated changes in the parent do not report the missing target.
  WriteText(dir_.Append("other"), "x");
  EXPECT_TRUE(NoCall());

  ASSERT_TRUE(CreateDirectory(target));
  ASSERT_TRUE(WaitForCall());
  EXPECT_EQ(target, calls_.back().path);

  // The watch moved onto the target: a new entry changes its time.
  WriteText(target.Append("inside"), "x");
  EXPECT_TRUE(WaitForCall());

  // Deleted: reported, and the watch climbs back to the parent.
  fs::remove_all(target.value());
  EXPECT_TRUE(WaitForCall());
  ASSERT_TRUE(CreateDirectory(target));
  EXPECT_TRUE(WaitForCall());
  for (const Call& call : calls_) EXPECT_FALSE(call.error);
}

TEST_F(FilePathWatcherTest, RecursiveWatchOfMissingDirectoryCoversItsTree) {
  // The directory tree of the file-system nodes may be configured before its
  // root exists, and its root may be deleted and made again.
  const FilePath root = dir_.Append("tree");
  ASSERT_TRUE(StartWatching(root, true));

  ASSERT_TRUE(fs::create_directories(root.Append("sub").value()));
  ASSERT_TRUE(WaitForCall());
  WriteText(root.Append("sub/file"), "a");
  EXPECT_TRUE(WaitForCall());

  fs::remove_all(root.value());
  EXPECT_TRUE(WaitForCall());
  ASSERT_TRUE(fs::create_directories(root.Append("again/deeper").value()));
  ASSERT_TRUE(WaitForCall());
  WriteText(root.Append("again/deeper/file"), "b");
  EXPECT_TRUE(WaitForCall());
  for (const Call& call : calls_) {
    EXPECT_EQ(root, call.path);
    EXPECT_FALSE(call.error);
  }
}

TEST_F(FilePathWatcherTest, FileTargetReportsRewrites) {
  const FilePath file = dir_.Append("server.json");
  WriteText(file, "{}");
  ASSERT_TRUE(StartWatching(file, false));
  // Replaced by rename, as WriteFile does.
  ASSERT_EQ(2, WriteFile(file, "[]", 2));
  EXPECT_TRUE(WaitForCall());
  EXPECT_EQ(file, calls_.back().path);
}

TEST_F(FilePathWatcherTest, UnchangedTargetIsReportedForOneSecondOnly) {
  // Changes beside a file target reach the watch on its directory. While
  // the target's time stamp is new they are reported (its own changes may
  // share that stamp); one report after a second ends that.
  const FilePath file = dir_.Append("target");
  const FilePath sibling = dir_.Append("sibling");
  WriteText(file, "x");
  ASSERT_TRUE(StartWatching(file, false));

  WriteText(sibling, "1");
  EXPECT_TRUE(WaitForCall());
  RunFor(std::chrono::milliseconds(1100));
  WriteText(sibling, "2");
  EXPECT_TRUE(WaitForCall());
  WriteText(sibling, "3");
  EXPECT_TRUE(NoCall());

  // A new time stamp on the target is reported again.
  WriteText(file, "y");
  EXPECT_TRUE(WaitForCall());
  EXPECT_EQ(file, calls_.back().path);
}

TEST_F(FilePathWatcherTest, DestroyedWatcherDeliversNothing) {
  ASSERT_TRUE(StartWatching(dir_, true));
  WriteText(dir_.Append("a"), "x");
  // The change is pending on the inotify descriptor, maybe already posted.
  watcher_.reset();
  WriteText(dir_.Append("b"), "x");
  EXPECT_TRUE(NoCall());
}

TEST_F(FilePathWatcherTest, CallbackMayDestroyItsWatcher) {
  watcher_ = std::make_unique<FilePathWatcher>();
  watcher_->SetTaskRunner(runner_);
  int calls = 0;
  ASSERT_TRUE(
      watcher_->Watch(dir_, true,
                      BindRepeating(
                          [](std::unique_ptr<FilePathWatcher>* watcher,
                             int* calls, const FilePath& path, bool error) {
                            ++*calls;
                            watcher->reset();
                            // The path handed over stays valid after the
                            // destruction.
                            EXPECT_FALSE(path.empty());
                          },
                          Unretained(&watcher_), Unretained(&calls))));
  WriteText(dir_.Append("a"), "x");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls == 0 && std::chrono::steady_clock::now() < deadline)
    RunFor(std::chrono::milliseconds(10));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(nullptr, watcher_);
  WriteText(dir_.Append("b"), "x");
  RunFor(std::chrono::milliseconds(500));
  EXPECT_EQ(1, calls);
}

TEST_F(FilePathWatcherTest, WatchThatCannotStartReportsFalse) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks open descriptors of their own to probe
  // memory, and fail spuriously without one.
  GTEST_SKIP() << "needs spare descriptors under the sanitizers";
#endif
  // Leave this process no descriptor to spare: the watch cannot be set up,
  // and Watch must say so rather than pretend to watch.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  const bool started = StartWatching(dir_, true);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_FALSE(started);
  WriteText(dir_.Append("a"), "x");
  EXPECT_TRUE(NoCall());
}

// Records the call; after the first one takes the watcher's descriptor
// away, so that its wait cannot be started again.
void TakeDescriptorAfterFirstCall(std::vector<Call>* calls, int* taken,
                                  const FilePath& path, bool error) {
  calls->push_back({path, error});
  if (!error) {
    *taken = FindInotifyDescriptor();
    ASSERT_GE(*taken, 0);
    close(*taken);
    return;
  }
  // Put an open descriptor back under the number the watcher still owns, so
  // that its destruction closes a real one.
  const int stand_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stand_in, 0);
  if (stand_in != *taken) {
    ASSERT_EQ(*taken, dup2(stand_in, *taken));
    close(stand_in);
  }
}

TEST_F(FilePathWatcherTest, FailedRearmIsReportedAsAnError) {
  // The watch is dead once its wait cannot be re-armed, and must say so,
  // once.
  int taken = -1;
  watcher_ = std::make_unique<FilePathWatcher>();
  watcher_->SetTaskRunner(runner_);
  ASSERT_TRUE(
      watcher_->Watch(dir_, true,
                      BindRepeating(&TakeDescriptorAfterFirstCall,
                                    Unretained(&calls_), Unretained(&taken))));

  WriteText(dir_.Append("a"), "x");
  ASSERT_TRUE(WaitForCall());
  // The error comes after the first call, once the re-arm failed; on a
  // loaded machine maybe later than the settling time.
  if (calls_.size() < 2) ASSERT_TRUE(WaitForCall());
  ASSERT_EQ(2u, calls_.size());
  EXPECT_FALSE(calls_[0].error);
  EXPECT_TRUE(calls_[1].error);
  EXPECT_EQ(dir_, calls_[1].path);

  WriteText(dir_.Append("b"), "x");
  EXPECT_TRUE(NoCall());
}

TEST_F(FilePathWatcherTest, UnusedWatcherIsDestroyedQuietly) {
  FilePathWatcher watcher;
  watcher.SetTaskRunner(runner_);
}

}  // namespace
}  // namespace base
