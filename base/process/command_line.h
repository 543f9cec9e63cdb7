// The process command line, parsed once at start-up from argc/argv into a
// program, switches and plain arguments. Switches start with "--" or "-"
// (the first that matches wins); "/" starts a path, so it is an argument. A
// switch may carry a value after the first "="; the element "--" ends the
// switches. Names are lower-cased ASCII without their prefix; the last
// occurrence of a switch wins.
//
// One process-wide instance, created by Init on the main thread before other
// threads exist and read-only afterwards; it is never destroyed.

#ifndef BASE_PROCESS_COMMAND_LINE_H_
#define BASE_PROCESS_COMMAND_LINE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class CommandLine {
 public:
  // Values are the UTF-8 text of the argument.
  using StringType = std::string;
  using StringVector = std::vector<StringType>;
  using SwitchMap = std::map<std::string, StringType, std::less<>>;

  // An empty command line: no program, no switches, no arguments.
  CommandLine();
  // Parses `argv[0..argc)`, argv[0] being the program.
  CommandLine(int argc, const char* const* argv);
  explicit CommandLine(const StringVector& argv);

  CommandLine(const CommandLine&);
  CommandLine& operator=(const CommandLine&);
  ~CommandLine();

  // Creates the process-wide instance from argc/argv. False, changing
  // nothing, when it exists already.
  static bool Init(int argc, const char* const* argv);
  // The process-wide instance; null before Init.
  static CommandLine* ForCurrentProcess();

  // Replaces everything with `argv`: the first element is the program, each
  // later one (whitespace trimmed) a switch or an argument.
  void SetFromArgumentList(const StringVector& argv);

  // Exact lookup: callers pass lower-case names without a prefix.
  bool HasSwitch(std::string_view name) const;
  // The value as given (UTF-8); empty when the switch is absent.
  std::string GetSwitchValueASCII(std::string_view name) const;
  std::u16string GetSwitchValueWide(std::string_view name) const;
  // The value as a path; empty when the switch is absent or has no value.
  FilePath GetSwitchValuePath(std::string_view name) const;

  const FilePath& GetProgram() const { return program_; }
  const SwitchMap& GetSwitches() const { return switches_; }
  // Plain arguments in order; "--" itself is one.
  const StringVector& GetArgs() const { return args_; }

  // Length of the switch prefix that `text` starts with ("--" before "-"),
  // 0 for none.
  static size_t PrefixLength(std::string_view text);

 private:
  void AddSwitch(std::string_view switch_text, std::string_view value);

  FilePath program_;
  SwitchMap switches_;
  StringVector args_;
};

}  // namespace base

#endif  // BASE_PROCESS_COMMAND_LINE_H_
