// The UTF-16 string type of the base library. Display texts, localized
// texts and file-name conversions use it; wherever an interface speaks of a
// wide string, it is this type (wchar_t is 32 bits here, so it never is).
#ifndef BASE_STRINGS_STRING16_H_
#define BASE_STRINGS_STRING16_H_

#include <string>

namespace base {

using char16 = char16_t;
using string16 = std::u16string;

}  // namespace base

#endif  // BASE_STRINGS_STRING16_H_
