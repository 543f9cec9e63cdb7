// `scada::LocalizedText`: a display text (display names, event messages,
// status texts, passwords) in UTF-16, without a locale. It is the server's one
// alias for wide text: wherever a wide string (`std::wstring`) is named, this
// type (`base::string16`) is meant, so a wide property and a LOCALIZED_TEXT
// value are the same C++ type. Plain values, any thread.

#ifndef CORE_LOCALIZED_TEXT_H_
#define CORE_LOCALIZED_TEXT_H_

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace scada {

using LocalizedText = base::string16;

// Narrow text in the system's ANSI code page (1251) to a display text.
LocalizedText ToLocalizedText(base::StringPiece ansi_text);
// The same; these keep texts from converting to a QualifiedName instead.
LocalizedText ToLocalizedText(const std::string& ansi_text);
LocalizedText ToLocalizedText(const char* ansi_text);

// A display text to narrow text in the system's ANSI code page (1251);
// characters that the code page lacks become '?'.
std::string ToString(const LocalizedText& text);

}  // namespace scada

#endif  // CORE_LOCALIZED_TEXT_H_
