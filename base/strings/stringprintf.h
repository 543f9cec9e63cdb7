// printf-style formatting into new or existing strings. Follows the C
// runtime's printf conversions in the process's C locale ("." as the decimal
// point). The UTF-16 overloads take a UTF-16 format; their "%s" arguments
// are narrow UTF-8 texts (there is no "%ls": convert wide arguments first).
// Reentrant; any thread.
//
// Output that the runtime refuses to format, or that would need more than
// 32 MiB, is not produced: the target stays unchanged and StringPrintf
// returns an empty string.
#ifndef BASE_STRINGS_STRINGPRINTF_H_
#define BASE_STRINGS_STRINGPRINTF_H_

#include <stdarg.h>

#include <string>

#include "base/strings/string16.h"

namespace base {

std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
string16 StringPrintf(const char16* format, ...);

std::string StringPrintV(const char* format, va_list ap)
    __attribute__((format(printf, 1, 0)));
string16 StringPrintV(const char16* format, va_list ap);

void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void StringAppendF(string16* dst, const char16* format, ...);

void StringAppendV(std::string* dst, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void StringAppendV(string16* dst, const char16* format, va_list ap);

}  // namespace base

#endif  // BASE_STRINGS_STRINGPRINTF_H_
