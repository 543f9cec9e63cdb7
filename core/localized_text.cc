/*
 * Converts between narrow text in the system code page and UTF-16, leaving the work to the base
 * library's conversions.
 */
#include "core/localized_text.h"

#include "base/strings/sys_string_conversions.h"
#include "core/qualified_name.h"

namespace scada {

LocalizedText ToLocalizedText(base::StringPiece ansi_text) {
  return base::SysNativeMBToWide(ansi_text);
}

LocalizedText ToLocalizedText(const std::string& ansi_text) {
  return base::SysNativeMBToWide(ansi_text);
}

// A null pointer gives an empty text.
LocalizedText ToLocalizedText(const char* ansi_text) {
  return base::SysNativeMBToWide(ansi_text ? ansi_text : "");
}

std::string ToString(const LocalizedText& text) {
  return base::SysWideToNativeMB(text);
}

// Only the name is converted; its namespace does not appear.
LocalizedText ToLocalizedText(const QualifiedName& name) {
  return ToLocalizedText(base::StringPiece(name.name));
}

}  // namespace scada
