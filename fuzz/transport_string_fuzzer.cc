// Parses arbitrary text as a transport string. Where the text names a kind,
// the canonical form must parse back to the same keys (ignoring case, as
// keys are compared) with the same values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "net/transport_factory_impl.h"
#include "net/transport_string.h"

namespace {

bool SameKeysAndValues(const net::TransportString& a,
                       const net::TransportString& b) {
  if (a.values().size() != b.values().size()) return false;
  for (const auto& [key, value] : a.values()) {
    auto other = b.values().find(key);
    if (other == b.values().end() || other->second != value) return false;
  }
  return true;
}

// The keys a link understands, spelt as the documentation does; any case
// matches.
bool IsKnownKey(const std::string& key) {
  static constexpr const char* kKnown[] = {
      "TCP",      "UDP",    "SERIAL",   "PIPE",       "Active",
      "Passive",  "Host",   "Port",     "Name",       "BaudRate",
      "ByteSize", "Parity", "StopBits", "FlowControl"};
  for (const char* known : kKnown) {
    if (base::EqualsCaseInsensitiveASCII(key, known)) return true;
  }
  return false;
}

// GetUnknownKeys names each key that no link understands once, in the
// order of the parsed keys, and no other.
void CheckUnknownKeys(const net::TransportString& parsed) {
  const std::vector<std::string> unknown = parsed.GetUnknownKeys();
  size_t next = 0;
  for (const auto& [key, value] : parsed.values()) {
    if (IsKnownKey(key)) continue;
    if (next >= unknown.size() || unknown[next] != key) std::abort();
    ++next;
  }
  if (next != unknown.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  net::TransportString parsed(text);

  // Every accessor copes with whatever was parsed.
  for (const auto& [key, value] : parsed.values()) {
    parsed.GetInt(key);
    if (parsed.GetString(key) != value) std::abort();
  }
  CheckUnknownKeys(parsed);
  net::ParseComPortNumber(text);
  try {
    net::ParseParity(parsed.GetString("Parity"));
  } catch (const std::invalid_argument&) {
  }

  if (parsed.GetType() == net::TransportString::NONE) return 0;
  net::TransportString expected = parsed;
  // A bare empty key printed last becomes a trailing ";", which stands for
  // nothing: it is the one key without a text form there.
  std::string printed = parsed.ToString();
  net::TransportString reparsed(printed);
  auto empty = expected.values().find(std::string());
  bool dropped_empty_key = empty != expected.values().end() &&
                           empty->second.empty() && !reparsed.Has("");
  if (dropped_empty_key) expected.Remove("");
  if (!SameKeysAndValues(expected, reparsed)) std::abort();
  // Otherwise the canonical form is a fixed point.
  if (!dropped_empty_key && reparsed.ToString() != printed) std::abort();
  return 0;
}
