/*
 * Pins down how CommandLine splits its elements into a program, switches and plain arguments. Most
 * cases go through Parse, which supplies the program element, and then query the result. The last
 * test uses the process-wide instance instead, so it needs a process where nothing has called Init
 * before.
 */
#include "base/process/command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

CommandLine Parse(std::vector<std::string> elements) {
  // Element 0 is taken as the program, so without this the first element under test would not be
  // parsed as a switch.
  elements.insert(elements.begin(), "/usr/bin/scada-server");
  return CommandLine(elements);
}

TEST(CommandLineTest, PrefixesAndCase) {
  for (const char* element :
       {"--install", "-install", "--Install", "-INSTALL", "  --install  "}) {
    const CommandLine line = Parse({element});
    EXPECT_TRUE(line.HasSwitch("install")) << element;
    // However it was typed, the switch answers only to its lower-case name.
    EXPECT_FALSE(line.HasSwitch("Install")) << element;
    EXPECT_TRUE(line.GetArgs().empty()) << element;
  }
}

TEST(CommandLineTest, SlashStartsAPathNotASwitch) {
  const CommandLine line = Parse({"/install", "/etc/scada/server.json"});
  EXPECT_FALSE(line.HasSwitch("install"));
  EXPECT_EQ((CommandLine::StringVector{"/install", "/etc/scada/server.json"}),
            line.GetArgs());
}

TEST(CommandLineTest, SwitchValues) {
  struct {
    std::vector<std::string> elements;
    const char* expected;
  } cases[] = {
      {{"--param=/etc/scada/server.json"}, "/etc/scada/server.json"},
      {{"--param=a=b"}, "a=b"},
      {{"--param="}, ""},
      {{"--param"}, ""},
      {{"--param=first", "--param=second"}, "second"},
      {{"--PARAM=Mixed Case"}, "Mixed Case"},
  };
  // Only the first equals sign splits, so --param=a=b yields a=b; a repeated switch keeps its last
  // value, and only the name loses its case.
  for (const auto& c : cases) {
    const CommandLine line = Parse(c.elements);
    EXPECT_TRUE(line.HasSwitch("param")) << c.elements[0];
    EXPECT_EQ(c.expected, line.GetSwitchValueASCII("param"));
    EXPECT_EQ(FilePath(c.expected), line.GetSwitchValuePath("param"));
  }
  const CommandLine line = Parse({"--param=/данные/конфиг.json"});
  EXPECT_EQ(u"/данные/конфиг.json", line.GetSwitchValueWide("param"));
  EXPECT_EQ(FilePath(), Parse({}).GetSwitchValuePath("param"));
  EXPECT_EQ(u"", Parse({}).GetSwitchValueWide("param"));
}

TEST(CommandLineTest, TerminatorAndPlainArguments) {
  CommandLine line = Parse({"--", "--install"});
  EXPECT_FALSE(line.HasSwitch("install"));
  EXPECT_EQ((CommandLine::StringVector{"--", "--install"}), line.GetArgs());

  line = Parse({"-", "--", "/"});
  EXPECT_TRUE(line.GetSwitches().empty());
  EXPECT_EQ((CommandLine::StringVector{"-", "--", "/"}), line.GetArgs());

  // At most two dashes are stripped, so ---x leaves the name -x, and -=v leaves no name before its
  // value v.
  line = Parse({"---x", "-=v", "plain"});
  EXPECT_TRUE(line.HasSwitch("-x"));
  EXPECT_TRUE(line.HasSwitch(""));
  EXPECT_EQ("v", line.GetSwitchValueASCII(""));
  EXPECT_EQ((CommandLine::StringVector{"plain"}), line.GetArgs());
}

TEST(CommandLineTest, ProgramAndEmptyLine) {
  const CommandLine line(std::vector<std::string>{" /opt/scada/server "});
  EXPECT_EQ(FilePath("/opt/scada/server"), line.GetProgram());

  // A zero count must be accepted together with a null array, which has no elements to read.
  const CommandLine empty(0, nullptr);
  EXPECT_TRUE(empty.GetProgram().empty());
  EXPECT_TRUE(empty.GetSwitches().empty());
  EXPECT_TRUE(empty.GetArgs().empty());
}

TEST(CommandLineTest, InitOnceForTheProcess) {
  EXPECT_EQ(nullptr, CommandLine::ForCurrentProcess());
  const char* first[] = {"server", "--service"};
  ASSERT_TRUE(CommandLine::Init(2, first));
  // The refused second call must leave the first line in place, as the checks on service and
  // install confirm.
  const char* second[] = {"server", "--install"};
  EXPECT_FALSE(CommandLine::Init(2, second));
  const CommandLine* line = CommandLine::ForCurrentProcess();
  ASSERT_NE(nullptr, line);
  EXPECT_TRUE(line->HasSwitch("service"));
  EXPECT_FALSE(line->HasSwitch("install"));
}

}  // namespace
}  // namespace base
