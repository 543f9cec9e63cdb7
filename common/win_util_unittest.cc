/*
 * Checks the helpers from outside: exact strings for times and error codes, and the text of the
 * report file for the crash writer. Times are built from raw microseconds or calendar fields,
 * mostly printed in UTC so that the machine's zone cannot change the result. The report tests
 * share a fixture with a temporary directory per test; the last one crashes a forked child and the
 * parent reads the file it left.
 */
#include "common/win_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace {

// Raw values count microseconds from 1601-01-01 UTC, so a Unix time needs the offset added first.
base::Time FromRaw(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

// 1970-01-01 00:00:00.005 UTC.
const base::Time kUnixPlus5Ms =
    FromRaw(base::Time::kTimeTToMicrosecondsOffset + 5000);

TEST(FormatTimeTest, SpecialTimesIgnoreFlags) {
  // 0 and 0x400 select no text of their own, yet "min" and "max" must still appear.
  for (int flags : {0, 0x700, 0xF00, 0x400}) {
    EXPECT_EQ(FormatTime(base::Time(), flags), "");
    EXPECT_EQ(FormatTime(base::Time::Min(), flags), "min");
    EXPECT_EQ(FormatTime(base::Time::Max(), flags), "max");
  }
}

TEST(FormatTimeTest, FlagsSelectTheParts) {
  // 0x800 is set in every case, which keeps the machine's zone out; 0xE00 is 0x800 + 0x400 +
  // 0x200, the time with milliseconds.
  struct {
    int flags;
    const char* text;
  } cases[] = {
      {0xF00, "01.01.1970 00:00:00.005"},
      {0xB00, "01.01.1970 00:00:00"},
      {0xA00, "00:00:00"},
      {0xE00, "00:00:00.005"},
      {0x900, "01.01.1970"},
      {0xD00, "01.01.1970"},  // Milliseconds need the time of day.
      {0xC00, ""},
      {0x800, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatTime(kUnixPlus5Ms, c.flags), c.text) << std::hex << c.flags;
}

TEST(FormatTimeTest, LocalTimeFollowsTheZone) {
  const char* old_tz = getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned; `old_tz` then only tells
  // whether TZ was set.
  std::string saved = old_tz ? old_tz : "";
  // POSIX offsets count westward, so -3 means three hours ahead of UTC.
  setenv("TZ", "MSK-3", 1);
  tzset();
  // 2020-03-05 11:07:09.042 UTC is 14:07:09.042 at UTC+3.
  base::Time::Exploded exploded{2020, 3, 4, 5, 11, 7, 9, 42};
  base::Time time;
  ASSERT_TRUE(base::Time::FromUTCExploded(exploded, &time));
  EXPECT_EQ(FormatTime(time, 0x700), "05.03.2020 14:07:09.042");
  EXPECT_EQ(FormatTime(time, 0xF00), "05.03.2020 11:07:09.042");
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(FormatTimeTest, UnconvertibleTimePrintsZeros) {
  // One millisecond before the 1601 epoch: not null, min or max, so it reaches the conversion and
  // fails there.
  EXPECT_EQ(FormatTime(FromRaw(-1000), 0xF00), "00.00.0000 00:00:00.000");
}

TEST(FormatWindowsErrorTest, SystemTextOrFallback) {
  EXPECT_EQ(FormatWindowsError(ENOENT), "No such file or directory");
  EXPECT_EQ(FormatWindowsError(EACCES), "Permission denied");
  // 12345 and -1 have no errno name, so the fallback prints the number.
  EXPECT_EQ(FormatWindowsError(12345), "Windows error 12345");
  EXPECT_EQ(FormatWindowsError(-1), "Windows error -1");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MiniDumpTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/common_minidump_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the report goes first.
    unlink((dir_ + "/crash.dmp").c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
};

TEST_F(MiniDumpTest, MissingDirectoryFailsAndCreatesNothing) {
  const std::string path = dir_ + "/missing/crash.dmp";
  EXPECT_FALSE(WriteMiniDump(path.c_str(), SIGSEGV, nullptr, nullptr));
  struct stat info;
  EXPECT_NE(stat((dir_ + "/missing").c_str(), &info), 0);
}

TEST_F(MiniDumpTest, ReplacesAnExistingFile) {
  const std::string path = dir_ + "/crash.dmp";
  {
    std::ofstream old(path);
    // Without truncation, a report shorter than 10000 bytes would leave a run of x behind it.
    old << std::string(10000, 'x');
  }
  EXPECT_TRUE(WriteMiniDump(path.c_str(), SIGABRT, nullptr, nullptr));
  const std::string report = ReadFile(path);
  EXPECT_EQ(report.rfind("Crash report\n", 0), 0u);
  EXPECT_EQ(report.find("xxxxxxxx"), std::string::npos);
  EXPECT_NE(report.find("Signal: 6 (SIGABRT)\n"), std::string::npos);
  EXPECT_NE(report.find("Stack:\n"), std::string::npos);
}

// The writer's real setting: a fatal-signal handler on an alternate stack
// that writes the report and re-raises, so the exit status shows the signal.
std::string g_report_path;

void CrashHandler(int signal_number, siginfo_t* info, void* ucontext) {
  WriteMiniDump(g_report_path.c_str(), signal_number, info, ucontext);
  // SA_RESETHAND has restored the default action and the signal is blocked while its handler runs,
  // so this one kills the process on return.
  raise(signal_number);
}

[[gnu::noinline]] void CrashWithinHandler() {
  static char stack[64 * 1024];
  stack_t alternate = {};
  alternate.ss_sp = stack;
  alternate.ss_size = sizeof(stack);
  sigaltstack(&alternate, nullptr);
  struct sigaction action = {};
  action.sa_sigaction = CrashHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigaction(SIGSEGV, &action, nullptr);
  // Through a volatile pointer so that the compiler keeps the bad store.
  static volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST_F(MiniDumpTest, WrittenFromFatalSignalHandler) {
  // Forked without re-running the test, so the child writes where the
  // parent looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Set before the fork so that the child inherits it.
  g_report_path = dir_ + "/crash.dmp";
  EXPECT_EXIT(CrashWithinHandler(), testing::KilledBySignal(SIGSEGV), "");

  const std::string report = ReadFile(g_report_path);
  EXPECT_NE(report.find("Signal: 11 (SIGSEGV)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Fault address: 0x10\n"), std::string::npos);
  EXPECT_NE(report.find("Instruction pointer: 0x"), std::string::npos);
  EXPECT_NE(report.find("Thread: "), std::string::npos);
  // At least the handler's own frame and the faulting one below it.
  const size_t stack = report.find("Stack:\n");
  ASSERT_NE(stack, std::string::npos);
  // The count includes the heading's own line break: 1 + 2 frames = 3.
  EXPECT_GE(std::count(report.begin() + stack, report.end(), '\n'), 3);
}

}  // namespace
