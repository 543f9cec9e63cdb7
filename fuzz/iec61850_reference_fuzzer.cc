// Runs the IEC 61850 reference conversions and the browse filtering over
// arbitrary text: the first line is a reference, the other lines are the
// variable names a server lists for a logical node. Nothing may crash or
// throw, except FromObjectReference with "Invalid functional constraint".
// A well-formed reference with a constraint other than RP and BR must come
// back from FromObjectReference(ToObjectReference(reference)).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/device/iec61850/connection.h"
#include "server/device/iec61850/mms_reference.h"

namespace {

class FuzzConnection final : public iec61850::Connection {
 public:
  explicit FuzzConnection(std::vector<std::string> names)
      : names_(std::move(names)) {}
  std::vector<std::string> GetServerDirectory() override { return names_; }
  std::vector<std::string> GetLogicalDeviceDirectory(
      const std::string&) override {
    return names_;
  }
  std::vector<std::string> GetLogicalNodeVariables(
      const std::string&) override {
    return names_;
  }

 private:
  std::vector<std::string> names_;
};

bool IsIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// "LD/LN$FC$path": identifier characters, one "/" before the first "$", and
// a path component after the constraint.
bool IsWellFormed(std::string_view reference) {
  const size_t slash = reference.find('/');
  const size_t dollar = reference.find('$');
  if (slash == std::string_view::npos || dollar == std::string_view::npos ||
      dollar < slash || reference.find('/', slash + 1) != std::string_view::npos)
    return false;
  if (reference.find('$', dollar + 1) == std::string_view::npos) return false;
  for (char c : reference) {
    if (c != '/' && c != '$' && !IsIdentifierChar(c)) return false;
  }
  return true;
}

std::string FromObjectReferenceOrEmpty(std::string_view text) {
  try {
    return iec61850::mms::FromObjectReference(text);
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), "Invalid functional constraint") != 0)
      std::abort();
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end_of_line = input.find('\n');
  const std::string_view reference = input.substr(0, end_of_line);
  std::vector<std::string> names;
  if (end_of_line != std::string_view::npos) {
    std::string_view rest = input.substr(end_of_line + 1);
    while (!rest.empty()) {
      const size_t next = rest.find('\n');
      names.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }

  const FunctionalConstraint fc =
      iec61850::mms::GetFunctionalConstraint(reference);
  const std::string object_reference =
      iec61850::mms::ToObjectReference(reference);
  FromObjectReferenceOrEmpty(reference);
  const std::string back = FromObjectReferenceOrEmpty(object_reference);
  if (fc != IEC61850_FC_NONE && fc != IEC61850_FC_RP &&
      fc != IEC61850_FC_BR && IsWellFormed(reference) && back != reference)
    std::abort();

  FuzzConnection connection(std::move(names));
  iec61850::BrowseReference(connection, reference);
  return 0;
}
