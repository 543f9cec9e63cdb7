/*
 * Tests the crash reporter in two ways: the file name by direct calls, and the signal handler by
 * real crashes. Each crash happens in a child process that installs the reporter and dies; the
 * parent then looks into a temporary directory that both know, checks the report's name against
 * the clock and reads its text. The directory and the time zone are set before the child starts,
 * so it inherits both.
 */
#include "server/crash_report.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace {

TEST(CrashReportNameTest, LocalTimeFromOffset) {
  struct Case {
    int64_t unix_seconds;
    int64_t offset;
    const char* expected;
  };
  const Case cases[] = {
      // 2020-03-06 07:05:09 local, three hours ahead of UTC.
      {1583478309 - 3 * 3600, 3 * 3600, "server_20200306_070509.dmp"},
      // West of UTC the local date is still the day before.
      {1583452800, -3600, "server_20200305_230000.dmp"},
      {0, 0, "server_19700101_000000.dmp"},
      // Leap day.
      {951782400, 0, "server_20000229_000000.dmp"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    size_t length =
        FormatCrashReportName(c.unix_seconds, c.offset, buffer, sizeof(buffer));
    // Building the string from the returned length checks that length along with the text.
    EXPECT_EQ(std::string(buffer, length), c.expected) << c.unix_seconds;
  }
}

TEST(CrashReportNameTest, RefusesShortBufferAndFarTimes) {
  // One byte short: the name takes 7 + 8 + 1 + 6 + 4 = 26 characters, and the terminator needs a
  // 27th.
  char buffer[26];
  EXPECT_EQ(FormatCrashReportName(0, 0, buffer, sizeof(buffer)), 0u);
  char large[64];
  // Beyond the accepted range of 2^40 seconds either side of 1970.
  EXPECT_EQ(FormatCrashReportName(int64_t{1} << 50, 0, large, sizeof(large)),
            0u);
  // Offsets of more than one day (86400 s) are refused.
  EXPECT_EQ(FormatCrashReportName(0, 2 * 86400, large, sizeof(large)), 0u);
}

std::vector<std::string> CrashListDir(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

// A real fault, not one that a sanitizer reports first.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void
CrashNullDereference() {
  volatile int* null = nullptr;
  *null = 1;
}

[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) int
CrashRecurse(int depth) {
  // Uses up at least 1 KiB of stack per level; volatile keeps the compiler from removing the
  // array.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // The addition after the call keeps it from being a tail call, which could become a loop that
  // never fills the stack.
  return CrashRecurse(depth + 1) + frame[0];
}

void CrashStackOverflowOnThread() {
  std::thread thread([] {
    // Naming the thread also gives it the alternate signal stack; without one the handler would
    // have no room to run after the overflow.
    base::PlatformThread::SetName("Overflow");
    CrashRecurse(0);
  });
  thread.join();
}

void CrashUncaughtException() {
  std::thread thread([] {
    base::PlatformThread::SetName("Thrower");
    // An exception that leaves a thread's function calls `std::terminate`, which aborts: SIGABRT.
    throw std::runtime_error("nobody catches this");
  });
  thread.join();
}

void CrashFailedCheck() { CHECK(getpid() == 0) << "must fail"; }

class CrashReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crash_report_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // POSIX counts offsets westward, so "-3" means three hours ahead of UTC, the 3 * 3600 that
    // `Crash` expects.
    setenv("TZ", "MSK-3", 1);
    tzset();
  }
  void TearDown() override {
    // `rmdir` removes only an empty directory, so reports left by a failed test go first.
    for (const std::string& name : CrashListDir(dir_))
      unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  // Runs `crash` in a child with the reporter installed on `logs_dir`
  // (from within `dir_`), expects death by `signal_number` and returns the
  // one report's text, checking its name against the clock.
  std::string Crash(void (*crash)(), int signal_number,
                    const std::string& logs_dir) {
    const time_t before = time(nullptr);
    EXPECT_EXIT(CrashInChild(crash, logs_dir),
        testing::KilledBySignal(signal_number), "");
    const time_t after = time(nullptr);

    const std::vector<std::string> names = CrashListDir(dir_);
    EXPECT_EQ(names.size(), 1u);
    // `EXPECT_EQ` does not stop the function, and `names[0]` below needs an entry.
    if (names.size() != 1) return std::string();
    bool named_by_clock = false;
    // The child read its clock somewhere between `before` and `after`, so the name of any second
    // in that span is accepted.
    for (time_t t = before; t <= after; ++t) {
      char expected[64];
      size_t length = FormatCrashReportName(t, 3 * 3600, expected,
                                            sizeof(expected));
      named_by_clock |= names[0] == std::string(expected, length);
    }
    EXPECT_TRUE(named_by_clock) << names[0];
    std::ifstream in(dir_ + "/" + names[0]);
    std::ostringstream text;
    text << in.rdbuf();
    // Leaves the directory empty for the next case, which again expects exactly one file.
    unlink((dir_ + "/" + names[0]).c_str());
    return text.str();
  }

  [[noreturn]] void CrashInChild(void (*crash)(),
                                 const std::string& logs_dir) {
    // A core file could land in the current directory, which is `dir_`, and be counted as a second
    // report.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Exiting normally, here or after `crash` returns, is not death by a signal, so the parent's
    // expectation fails.
    if (chdir(dir_.c_str()) != 0) _exit(3);
    CrashReporter reporter{base::FilePath(logs_dir)};
    base::PlatformThread::SetName("Main");
    crash();
    _exit(0);
  }

  std::string dir_;
};

TEST_F(CrashReporterTest, EachFatalPathLeavesOneReportAndDiesBySignal) {
  struct Case {
    const char* what;
    void (*crash)();
    int signal_number;
    const char* thread_name;
  };
  const Case cases[] = {
      {"null dereference", &CrashNullDereference, SIGSEGV, "Main"},
      {"stack overflow", &CrashStackOverflowOnThread, SIGSEGV, "Overflow"},
      {"uncaught exception", &CrashUncaughtException, SIGABRT, "Thrower"},
      {"failed check", &CrashFailedCheck, SIGTRAP, "Main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string report = Crash(c.crash, c.signal_number, dir_);
    // `rfind` from position 0 can match only at the start, so this means "begins with".
    EXPECT_EQ(report.rfind("Crash report\n", 0), 0u) << report;
    EXPECT_NE(report.find("Signal: " + std::to_string(c.signal_number)),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(std::string("Thread name: ") + c.thread_name),
              std::string::npos)
        << report;
  }
}

TEST_F(CrashReporterTest, UnknownLogsDirectoryWritesIntoCurrentDirectory) {
  // An empty directory leaves the handler a bare file name, which resolves against the `dir_` that
  // the child changed into; `Crash` therefore finds the report in its usual place.
  std::string report = Crash(&CrashNullDereference, SIGSEGV, std::string());
  EXPECT_NE(report.find("Signal: 11"), std::string::npos) << report;
}

}  // namespace
