/*
 * Runs nested loggers against a root that stores each line, then compares the stored text and
 * severity. The root reports a failure if a formatting write reaches it, so the tests that use it
 * also check that formatting ended earlier in the chain. The last test uses a sink with `Write`
 * alone to exercise the base class's defaults.
 */
#include "common/logger.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Records finished lines; a formatting write reaching it is a fault, since
// formatting belongs to the first logger of a chain.
class RecordingLogger : public Logger {
 public:
  struct Line {
    LogSeverity severity;
    std::string text;
  };

  void Write(LogSeverity severity, const char* message) override {
    // The text is copied into a string because a nested logger passes a pointer into a temporary
    // that is gone after the call.
    lines.push_back({severity, message});
  }
  void WriteV(LogSeverity, const char*, va_list) override {
    ADD_FAILURE() << "WriteV reached the root";
  }
  void WriteF(LogSeverity, const char*, ...) override {
    ADD_FAILURE() << "WriteF reached the root";
  }

  std::vector<Line> lines;
};

// There is nothing to compare here: the test passes when both writes return without a crash.
TEST(NestedLoggerTest, WithoutParentDropsEverythingUnformatted) {
  NestedLogger logger;
  logger.SetName("dev");
  // Formatting this pointer would crash: nothing may be formatted.
  const char* bad = reinterpret_cast<const char*>(1);
  logger.Write(0, "text");
  logger.WriteF(0, "%s", bad);
}

TEST(NestedLoggerTest, ChainFormatsOnceAndPrefixesInnerNameFirst) {
  auto root = std::make_shared<RecordingLogger>();
  auto inner = std::make_shared<NestedLogger>(root, "A");
  NestedLogger outer(inner, "B");

  // `outer` formats and passes on "B: retry 5"; `inner` then puts "A: " in front of it.
  outer.WriteF(1, "retry %d", 5);

  ASSERT_EQ(root->lines.size(), 1u);
  EXPECT_EQ(root->lines[0].severity, 1);
  EXPECT_EQ(root->lines[0].text, "A: B: retry 5");
}

TEST(NestedLoggerTest, PercentSignsAreNeverFormattedAgain) {
  auto root = std::make_shared<RecordingLogger>();
  NestedLogger logger(root, "50%s");

  // With `Write`, "%d%%" is plain text and must arrive with both percent signs.
  logger.Write(0, "load %d%%");
  // Here the specifiers come in through an argument and the name, neither of which may be used as
  // a format later in the chain.
  logger.WriteF(0, "%s", "%n%s");

  ASSERT_EQ(root->lines.size(), 2u);
  EXPECT_EQ(root->lines[0].text, "50%s: load %d%%");
  EXPECT_EQ(root->lines[1].text, "50%s: %n%s");
}

TEST(NestedLoggerTest, EmptyNameRemovesPrefixAndSeparator) {
  auto root = std::make_shared<RecordingLogger>();
  NestedLogger logger(root, "link");
  logger.Write(0, "one");
  logger.SetName("");
  logger.Write(0, "two");
  // Checks the formatting path too, since `WriteF` joins prefix and text in different code from
  // `Write`.
  logger.WriteF(0, "%s", "three");

  ASSERT_EQ(root->lines.size(), 3u);
  EXPECT_EQ(root->lines[0].text, "link: one");
  EXPECT_EQ(root->lines[1].text, "two");
  EXPECT_EQ(root->lines[2].text, "three");
}

TEST(NestedLoggerTest, ParentAssignedAfterDefaultConstruction) {
  auto root = std::make_shared<RecordingLogger>();
  NestedLogger logger;
  // The parent is a plain field and the prefix does not depend on it, so the two can be set in
  // either order before the first write.
  logger.parent = root;
  logger.SetName("[3]");
  logger.WriteF(2, "lost %u", 7u);

  ASSERT_EQ(root->lines.size(), 1u);
  EXPECT_EQ(root->lines[0].text, "[3]: lost 7");
}

TEST(NestedLoggerTest, SeverityPassesUnchanged) {
  // -1 and 7 match no named severity, so clamping or checking in the nested logger would show.
  for (LogSeverity severity : {0, 1, 2, 3, -1, 7}) {
    auto root = std::make_shared<RecordingLogger>();
    NestedLogger logger(root, "x");
    logger.Write(severity, "a");
    logger.WriteF(severity, "%s", "b");
    ASSERT_EQ(root->lines.size(), 2u);
    EXPECT_EQ(root->lines[0].severity, severity);
    EXPECT_EQ(root->lines[1].severity, severity);
  }
}

// The base class's formatting writes funnel into Write for sinks that only
// implement Write.
TEST(LoggerTest, DefaultFormattingWritesFunnelIntoWrite) {
  // Overrides `Write` alone, so the call below runs the base `WriteF`, then the base `WriteV`, and
  // ends here with "4-x".
  class Sink : public Logger {
   public:
    void Write(LogSeverity severity, const char* message) override {
      text = message;
    }
    std::string text;
  } sink;

  sink.WriteF(0, "%d-%s", 4, "x");
  EXPECT_EQ(sink.text, "4-x");
}

}  // namespace
