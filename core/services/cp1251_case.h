// Case folding of narrow text in code page 1251 (the server's ANSI code
// page) with a fixed table: ASCII letters and every Cyrillic letter that the
// code page holds, whatever the process locale. Alias and field names are
// matched with it. Plain functions, any thread.

#ifndef CORE_SERVICES_CP1251_CASE_H_
#define CORE_SERVICES_CP1251_CASE_H_

#include "base/strings/string_piece.h"

namespace scada {

// The lower-case form of one 1251 byte; bytes that are no upper-case letter
// are returned unchanged.
char ToLower1251(char c);

// Equal length and equal bytes after folding both sides.
bool EqualsIgnoreCase1251(base::StringPiece a, base::StringPiece b);

}  // namespace scada

#endif  // CORE_SERVICES_CP1251_CASE_H_
