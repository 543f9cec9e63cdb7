#include "server/console_host.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process/command_line.h"
#include "gtest/gtest.h"
#include "server/process.h"

namespace {

// A process whose `Run` blocks until `Stop`.
class FakeProcess : public Process {
 public:
  explicit FakeProcess(bool start_result) : start_result_(start_result) {}

  bool Start(const base::CommandLine&) override { return start_result_; }
  void Run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ran_ = true;
    stopped_cv_.wait(lock, [this] { return stops_ > 0; });
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    stopped_cv_.notify_all();
  }

  int stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  bool ran() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }

 private:
  const bool start_result_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  int stops_ = 0;
  bool ran_ = false;
};

class ConsoleHostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As `main` does, before the hosts start their threads.
    ConsoleHost::BlockStopSignals();
  }

  void SetUp() override {
    char pattern[] = "/tmp/console_host_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    setenv("XDG_RUNTIME_DIR", pattern, 1);
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  boost::asio::io_context io_context_;
  base::CommandLine command_line_;
};

TEST_F(ConsoleHostTest, OneInstanceHoldsTheLock) {
  EXPECT_EQ(dir_ + "/KelvarnosteScadaServer.lock",
            ConsoleHost::GetLockFilePath(ConsoleHost::kInstanceName));
  auto first = std::make_unique<ConsoleHost>(io_context_);
  EXPECT_FALSE(first->CheckSingleInstance("Name"));
  {
    ConsoleHost second(io_context_);
    EXPECT_TRUE(second.CheckSingleInstance("Name"));
    ConsoleHost other_name(io_context_);
    EXPECT_FALSE(other_name.CheckSingleInstance("Other"));
  }
  first.reset();
  ConsoleHost third(io_context_);
  EXPECT_FALSE(third.CheckSingleInstance("Name"));
}

TEST_F(ConsoleHostTest, StopSignalStopsTheProcess) {
  FakeProcess process(/*start_result=*/true);
  ConsoleHost host(io_context_);
  host.set_process(&process);
  std::thread sender([] {
    // The signal stays pending until the host's thread takes it.
    kill(getpid(), SIGTERM);
  });
  host.Run(command_line_);
  sender.join();
  EXPECT_TRUE(process.ran());
  EXPECT_GE(process.stops(), 1);
}

TEST_F(ConsoleHostTest, StopAfterFailedStartDoesNotHang) {
  FakeProcess process(/*start_result=*/false);
  {
    ConsoleHost host(io_context_);
    host.set_process(&process);
    host.Run(command_line_);
    EXPECT_FALSE(process.ran());
    // The stop request comes after `Run` returned: the signal thread must
    // not wait for a stop that already happened.
    kill(getpid(), SIGHUP);
    // 30 s at most: the signal thread may wait for a core on a loaded
    // machine.
    for (int i = 0; i < 3000 && process.stops() == 0; ++i) usleep(10000);
    EXPECT_EQ(1, process.stops());
  }  // Joins the signal thread.
}

}  // namespace
