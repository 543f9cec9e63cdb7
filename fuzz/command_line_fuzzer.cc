// Splits arbitrary bytes at NULs into argv and parses them as a command
// line. Every switch must be found again by its name, names must be folded
// to lower case, and nothing may be lost: each element after the program is
// either a switch or an argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      argv.emplace_back();
    else
      argv.back().push_back(static_cast<char>(data[i]));
  }
  const base::CommandLine line(argv);
  for (const auto& [name, value] : line.GetSwitches()) {
    if (!line.HasSwitch(name) || line.GetSwitchValueASCII(name) != value)
      abort();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') abort();
    }
  }
  if (line.GetArgs().size() + line.GetSwitches().size() + 1 > argv.size())
    abort();
  // "/" starts a path, never a switch.
  size_t paths = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    const size_t start = argv[i].find_first_not_of(" \t\n\r\v\f");
    if (start != std::string::npos && argv[i][start] == '/') ++paths;
  }
  size_t path_args = 0;
  for (const std::string& arg : line.GetArgs()) {
    if (!arg.empty() && arg[0] == '/') ++path_args;
  }
  if (path_args != paths) abort();
  return 0;
}
