/*
 * Exercises the logging and check macros through what they leave behind: text in the log file,
 * text on standard error and the way a process ends. Tests on the LoggingTest fixture log into a
 * fresh file and read it back, with StderrCapture showing what reached standard error. The death
 * tests run a failing check in a child process, whose signal and standard error the parent then
 * matches. The log path, descriptor 2 and the working directory belong to the whole process, so a
 * change to one lasts until it is undone.
 */
#include "base/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string ExecutableDirectory() {
  char buffer[4096];
  // readlink adds no terminating null, so the string is built from the returned length; a failure
  // (-1) gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1);
}

// Sends standard error to a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirects descriptor 2 itself, so direct write() calls are captured as well as stdio output.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { Stop(); }
  // Puts standard error back on the first call only: saved_ drops to -1, so the destructor's later
  // call just reads the file again.
  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Death-test children must not leave core files behind.
void NoCoreDump() {
  // The hard limit drops too, and an unprivileged process cannot raise it again, so call this in
  // the child and not in the test process.
  struct rlimit limit = {0, 0};
  setrlimit(RLIMIT_CORE, &limit);
}

// Points the log at a fresh file in a temporary directory.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/logging_unittest_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    log_path_ = dir_ + "/debug.log";
    ResetLogFileForTesting(log_path_);
  }
  void TearDown() override {
    ResetLogFileForTesting(std::string());
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string dir_;
  std::string log_path_;
};

// The INFO line serves as the baseline: after the second message the file must still begin with
// it, and what follows must equal the captured standard error byte for byte.
TEST_F(LoggingTest, InfoGoesToTheFileOnlyAndErrorAlsoToStderr) {
  StderrCapture capture(dir_ + "/stderr");
  LOG(INFO) << "quiet " << 42;
  std::string err = capture.Stop();
  EXPECT_EQ(err, "");
  const std::string info = ReadFile(log_path_);
  EXPECT_TRUE(std::regex_match(
      info, std::regex(R"(\[[0-9]{4}/[0-9]{6}\.[0-9]{3}:INFO:)"
                       R"(logging_unittest\.cc\([0-9]+\)\] quiet 42\n)")))
      << info;

  StderrCapture capture2(dir_ + "/stderr2");
  LOG(ERROR) << "loud";
  err = capture2.Stop();
  const std::string both = ReadFile(log_path_);
  ASSERT_EQ(both.rfind(info, 0), 0u);
  const std::string error_line = both.substr(info.size());
  EXPECT_EQ(err, error_line);
  EXPECT_NE(error_line.find(":ERROR:logging_unittest.cc("), std::string::npos);
  EXPECT_EQ(error_line.substr(error_line.size() - 7), "] loud\n");
}

TEST_F(LoggingTest, PrefixNamesTheSeverityAndTheFilesBaseName) {
  struct Case {
    const char* file;
    LogSeverity severity;
    const char* expected;
  };
  // The last separator of either kind ends the directory part: "a/b\\c" gives "c", and a trailing
  // slash leaves an empty name.
  const Case cases[] = {
      {"a/b\\c", LOGGING_INFO, ":INFO:c(7)] x\n"},
      {"dir\\sub/name.cc", LOGGING_WARNING, ":WARNING:name.cc(7)] x\n"},
      {"plain.cc", LOGGING_INFO, ":INFO:plain.cc(7)] x\n"},
      {"/abs/path/", LOGGING_INFO, ":INFO:(7)] x\n"},
  };
  for (const Case& c : cases) {
    ResetLogFileForTesting(log_path_);
    unlink(log_path_.c_str());
    // The temporary dies at the end of this statement, so the line has to be in the file by the
    // time ReadFile runs.
    LogMessage(c.file, 7, c.severity).stream() << "x";
    const std::string line = ReadFile(log_path_);
    // Compares from the first colon on, which skips the time stamp: it varies and holds no colon.
    EXPECT_EQ(line.substr(line.find(':', 1)), c.expected) << c.file;
  }
  EXPECT_STREQ(LogSeverityName(LOGGING_FATAL), "FATAL");
  EXPECT_STREQ(LogSeverityName(7), "UNKNOWN");
  for (LogSeverity s = LOGGING_INFO; s <= LOGGING_FATAL; ++s)
    EXPECT_TRUE(ShouldCreateLogMessage(s));
}

TEST_F(LoggingTest, LongMessageIsWrittenWhole) {
  const std::string text(5000, 'y');
  LOG(INFO) << text;
  const std::string written = ReadFile(log_path_);
  EXPECT_NE(written.find(text + "\n"), std::string::npos);
}

TEST_F(LoggingTest, KeepsTheCallersErrno) {
  // Opening or writing a file does not normally set this value, so an errno left over from the
  // logger's own calls would show.
  errno = EILSEQ;
  LOG(WARNING) << "no side effects";
  EXPECT_EQ(errno, EILSEQ);
}

TEST_F(LoggingTest, FallsBackToTheCurrentDirectory) {
  // The directory "missing" does not exist, so the file's base name is tried in the working
  // directory: dir_ + "/debug.log", which equals log_path_.
  ResetLogFileForTesting(dir_ + "/missing/debug.log");
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  LOG(INFO) << "here";
  ASSERT_EQ(chdir(saved), 0);
  free(saved);
  // Once opened, the file stays where it was found.
  LOG(INFO) << "still here";

  EXPECT_EQ(GetLogFilePathForTesting(), log_path_);
  const std::string written = ReadFile(log_path_);
  EXPECT_NE(written.find("] here\n"), std::string::npos);
  EXPECT_NE(written.find("] still here\n"), std::string::npos);
}

// Threads whose first messages race still open the file once, and no message
// is lost or torn.
TEST_F(LoggingTest, ConcurrentMessagesStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Length and letter both depend on the thread: thread 0 writes 100 times "a", thread 7
      // writes 359 times "h". A line mixed from two threads therefore fails the comparison below.
      const std::string payload(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i)
        LOG(INFO) << "t" << t << " " << payload;
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::istringstream lines(ReadFile(log_path_));
  const std::regex shape(R"(\[[0-9/.]+:INFO:logging_unittest\.cc\([0-9]+\)\] )"
                         R"(t([0-9]) ([a-z]+))");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int t = std::stoi(match[1]);
    EXPECT_EQ(match[2].str(),
              std::string(100 + t * 37, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kMessages);
}

TEST(CheckTest, PassingChecksEvaluateOnceAndStreamNothing) {
  int evaluations = 0;
  int streamed = 0;
  auto count = [&](int value) {
    ++evaluations;
    return value;
  };
  auto stream_side_effect = [&] { return ++streamed; };
  CHECK(count(1) == 1) << stream_side_effect();
  CHECK_EQ(count(2), 2) << stream_side_effect();
  CHECK_LT(count(1), count(2));
  CHECK_NE(count(1), 2);
  CHECK_GE(2u, size_t{2});
  // The first four checks call count() once, once, twice and once, which makes 5.
  EXPECT_EQ(evaluations, 5);
  EXPECT_EQ(streamed, 0);

  // A check is one statement: an "else" binds to the caller's "if".
  bool took_else = false;
  // evaluations is 5 here, so the else branch must run. If CHECK_EQ expanded to a bare "if", the
  // else would attach to that one and took_else would stay false.
  if (evaluations == 0)
    CHECK_EQ(1, 1);
  else
    took_else = true;
  EXPECT_TRUE(took_else);
}

TEST(CheckDeathTest, FailedCheckEndsTheProcessWithSigtrap) {
  // Tells this run's entry from older ones in a debug.log that outlives the test; it is built
  // before the child starts, so that the parent can search for it.
  const std::string marker = "marker-" + std::to_string(getpid());
  const std::string log_path = ExecutableDirectory() + "debug.log";
  ResetLogFileForTesting(std::string());

  // The FATAL line with the condition, the caller's text and a symbolised
  // stack trace that names this test's function and file.
  const char* const kExpected =
      R"(\[[0-9]{4}/[0-9]{6}\.[0-9]{3}:FATAL:logging_unittest\.cc\([0-9]+\)\] )"
      "Check failed: x > 0\\. marker-[0-9]+\n"
#if defined(SCADA_NO_LINE_TABLES)
      // Built without line tables: the frame names its function only.
      "Backtrace:\n\t.*FailedCheckEndsTheProcessWithSigtrap[^\n]*\n.*\n\n$";
#else
      "Backtrace:\n\t.*FailedCheckEndsTheProcessWithSigtrap.*"
      "logging_unittest\\.cc:[0-9]+\\)\n.*\n\n$";
#endif
  EXPECT_EXIT(
      {
        NoCoreDump();
        int x = 0;
        CHECK(x > 0) << marker;
      },
      testing::KilledBySignal(SIGTRAP), kExpected);

  // The child wrote the same line to debug.log beside the executable.
  const std::string written = ReadFile(log_path);
  const size_t at = written.rfind("Check failed: x > 0. " + marker + "\n");
  ASSERT_NE(at, std::string::npos) << log_path;
  EXPECT_NE(written.find("Backtrace:\n\t", at), std::string::npos);
}

TEST(CheckDeathTest, FailedComparisonShowsBothValues) {
  // The message gives the operands' source text, then their values. CHECK puts ". " before the
  // streamed text, but a comparison adds nothing, so the space before "extra" comes from the
  // caller.
  EXPECT_EXIT(
      {
        NoCoreDump();
        int a = 1;
        int b = 2;
        CHECK_EQ(a, b) << " extra";
      },
      testing::KilledBySignal(SIGTRAP),
      "\\] Check failed: a == b \\(1 vs\\. 2\\) extra\nBacktrace:");
  // A scoped enum has no stream operator of its own, so its number, 3, is expected. CHECK_NE ends
  // the process, so the string comparison after it only has to compile.
  EXPECT_EXIT(
      {
        NoCoreDump();
        enum class Mode { kOn = 3 };
        std::string text = "abc";
        CHECK_NE(Mode::kOn, Mode::kOn);
        CHECK_EQ(text, "abd");
      },
      testing::KilledBySignal(SIGTRAP),
      "Check failed: Mode::kOn != Mode::kOn \\(3 vs\\. 3\\)");
}

TEST(CheckDeathTest, LogFatalEndsTheProcess) {
  EXPECT_EXIT(
      {
        NoCoreDump();
        LOG(FATAL) << "cannot go on";
      },
      testing::KilledBySignal(SIGTRAP), ":FATAL:.*\\] cannot go on\n");
}

// A failed check must not return to its caller even when SIGTRAP is ignored
// or blocked in the process.
TEST(CheckDeathTest, IgnoredOrBlockedSigtrapStillEndsTheProcess) {
  // A raised signal that is ignored is discarded. If the check returned, _exit(0) would end the
  // child normally and KilledBySignal would reject that.
  EXPECT_EXIT(
      {
        NoCoreDump();
        signal(SIGTRAP, SIG_IGN);
        CHECK(false) << "ignored";
        fprintf(stderr, "returned\n");
        _exit(0);
      },
      testing::KilledBySignal(SIGTRAP), "Check failed: false\\. ignored\n");
  // A raised signal that is blocked stays pending and the raising call returns, so this needs a
  // case apart from the ignored one.
  EXPECT_EXIT(
      {
        NoCoreDump();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTRAP);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        CHECK(false) << "blocked";
        fprintf(stderr, "returned\n");
        _exit(0);
      },
      testing::KilledBySignal(SIGTRAP), "Check failed: false\\. blocked\n");
}

TEST(CheckDeathTest, DcheckIsACheckInDebugBuildsOnly) {
  int evaluations = 0;
  auto fail = [&] {
    ++evaluations;
    return false;
  };
  if (DCHECK_IS_ON()) {
    EXPECT_EXIT(
        {
          NoCoreDump();
          DCHECK(fail());
        },
        testing::KilledBySignal(SIGTRAP), "Check failed: fail\\(\\)");
  } else {
    // With DCHECK off, the conditions must not be evaluated, or fail() would raise the counter,
    // and NOTREACHED() must let execution go on to the expectation.
    DCHECK(fail());
    DCHECK_EQ(fail(), true);
    NOTREACHED();
    EXPECT_EQ(evaluations, 0);
  }
}

}  // namespace
}  // namespace base
