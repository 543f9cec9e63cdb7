#include "base/process/command_line.h"

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Tried in order: an element that begins with two dashes has the
// two-character prefix. "/" is not a prefix here: it starts a path.
constexpr std::string_view kSwitchPrefixes[] = {"--", "-"};
constexpr std::string_view kSwitchTerminator = "--";
constexpr char kSwitchValueSeparator = '=';

CommandLine* g_current_process_commandline = nullptr;

std::string TrimmedCopy(std::string_view text) {
  return std::string(TrimWhitespaceASCII(StringPiece(text), TRIM_ALL));
}

// Splits a switch element into its text (prefix included, up to the first
// '=') and its value (everything after it). False for a plain argument.
bool SplitSwitch(std::string_view element, std::string_view* switch_text,
                 std::string_view* value) {
  const size_t prefix_length = CommandLine::PrefixLength(element);
  if (prefix_length == 0 || prefix_length == element.size()) return false;
  const size_t separator = element.find(kSwitchValueSeparator);
  if (separator == std::string_view::npos) {
    *switch_text = element;
    *value = std::string_view();
  } else {
    *switch_text = element.substr(0, separator);
    *value = element.substr(separator + 1);
  }
  return true;
}

}  // namespace

CommandLine::CommandLine() = default;

CommandLine::CommandLine(int argc, const char* const* argv) {
  StringVector elements;
  for (int i = 0; i < argc; ++i) elements.emplace_back(argv[i] ? argv[i] : "");
  SetFromArgumentList(elements);
}

CommandLine::CommandLine(const StringVector& argv) {
  SetFromArgumentList(argv);
}

CommandLine::CommandLine(const CommandLine&) = default;
CommandLine& CommandLine::operator=(const CommandLine&) = default;
CommandLine::~CommandLine() = default;

// static
bool CommandLine::Init(int argc, const char* const* argv) {
  if (g_current_process_commandline) return false;
  // Lives until the process ends, like the process it describes.
  g_current_process_commandline = new CommandLine(argc, argv);
  return true;
}

// static
CommandLine* CommandLine::ForCurrentProcess() {
  return g_current_process_commandline;
}

void CommandLine::SetFromArgumentList(const StringVector& argv) {
  program_ = FilePath();
  switches_.clear();
  args_.clear();
  if (argv.empty()) return;

  program_ = FilePath(TrimmedCopy(argv[0]));
  bool parse_switches = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string element = TrimmedCopy(argv[i]);
    if (element == kSwitchTerminator) parse_switches = false;
    std::string_view switch_text;
    std::string_view value;
    if (parse_switches && SplitSwitch(element, &switch_text, &value))
      AddSwitch(switch_text, value);
    else
      args_.push_back(element);
  }
}

bool CommandLine::HasSwitch(std::string_view name) const {
  return switches_.find(name) != switches_.end();
}

std::string CommandLine::GetSwitchValueASCII(std::string_view name) const {
  const auto it = switches_.find(name);
  return it == switches_.end() ? std::string() : it->second;
}

std::u16string CommandLine::GetSwitchValueWide(std::string_view name) const {
  return UTF8ToUTF16(GetSwitchValueASCII(name));
}

FilePath CommandLine::GetSwitchValuePath(std::string_view name) const {
  return FilePath(GetSwitchValueASCII(name));
}

// static
size_t CommandLine::PrefixLength(std::string_view text) {
  for (std::string_view prefix : kSwitchPrefixes) {
    if (text.substr(0, prefix.size()) == prefix) return prefix.size();
  }
  return 0;
}

void CommandLine::AddSwitch(std::string_view switch_text,
                            std::string_view value) {
  // Names fold ASCII letters only; other bytes of a UTF-8 name are kept.
  std::string key = ToLowerASCII(StringPiece(switch_text));
  key.erase(0, PrefixLength(key));
  // The last occurrence wins.
  switches_.insert_or_assign(std::move(key), std::string(value));
}

}  // namespace base
